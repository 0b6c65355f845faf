// Black-box tests of velorinfo: a table of files, each with the line it must
// give, and stacks whose shapes differ, against the lines and the status.

#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int usage_status = 255;  // -1 as a parent sees it
constexpr int bad_status = 1;
constexpr int shape_status = 2;
constexpr int both_status = 3;
constexpr int output_failed_status = 4;

// The system's words differ between platforms; the tests check that there
// are some, and the rest of the line exactly.
const std::string any_reason = "<reason>";

// Replaces the text after each "cannot open: " up to the next tab with
// any_reason, once checked that it is not empty.
std::string without_reasons(std::string lines)
{
    const std::string marker = "cannot open: ";
    for (std::size_t at = lines.find(marker); at != std::string::npos; at = lines.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        const std::size_t end = lines.find('\t', start);
        EXPECT_NE(end, start) << "an empty reason in " << lines;
        lines.replace(start, end - start, any_reason);
    }
    return lines;
}

// Expects actual to be expected; a mismatch shows where the two part, not
// the lines of a 65,535-byte comment in full.
void expect_text(const std::string& actual, const std::string& expected)
{
    if (actual == expected) {
        return;
    }
    const auto parted = std::ranges::mismatch(actual, expected);
    const auto at = static_cast<std::size_t>(parted.in1 - actual.begin());
    const std::size_t from = at < 40 ? 0 : at - 40;
    ADD_FAILURE() << "the output parts from the expected at byte " << at << " of " << actual.size() << " (expected "
                  << expected.size() << "):\n  got      \"" << actual.substr(from, 80) << "\"\n  expected \""
                  << expected.substr(from, 80) << "\"";
}

Test_Image frame(std::uint16_t width, std::uint16_t height, std::string comment = "")
{
    return make_image(std::move(comment), width, height, pattern_pixels(std::size_t{width} * height, 3));
}

class Velorinfo : public Tool_Test {
protected:
    Run_Result run(const std::vector<std::string>& arguments) const
    {
        Run_Options options;
        options.tool = velorinfo_tool();
        Run_Result result = Tool_Test::run(arguments, options);
        result.out = without_reasons(result.out);
        return result;
    }
};

TEST_F(Velorinfo, NoFileGivesTheUsage)
{
    const Run_Result result = run({});
    EXPECT_EQ(result.out, "Usage is 'velorinfo file...'\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, usage_status);
}

// --help and --version are options only as the one argument; a file of that
// name is given as ./--help, or among others.
TEST_F(Velorinfo, HelpAndVersionAreTheOneArgument)
{
    put("--help", frame(2, 1));
    const std::string line = "\t2x1\t0\twhole\t\n";
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        bool whole;  // out is all of standard output, not its start
        int status;
    } cases[] = {
        {{"--help"}, "Usage: velorinfo FILE...\n", false, 0},
        {{"--version"}, std::string("velorinfo ") + PIXMEAN_VERSION + "\n", true, 0},
        {{"./--help"}, "./--help" + line + "1 file, 0 bad, 0 of another shape\n", true, 0},
        {{"--help", "--help"}, "--help" + line + "--help" + line + "2 files, 0 bad, 0 of another shape\n", true, 0},
        {{"--version", "--help"},
         "--version\t-\t-\tcannot open: " + any_reason + "\t\n--help" + line + "2 files, 1 bad, 0 of another shape\n",
         true,
         bad_status},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Run_Result result = run(c.arguments);
        if (c.whole) {
            EXPECT_EQ(result.out, c.out);
        } else {
            EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
        }
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
    }
}

// One file per case, given alone and then all in one run: its line, and
// whether it counts as bad.
struct File_Case {
    const char* name;
    std::string bytes;  // the file's content; ignored for the kinds below
    enum Kind { plain, missing, directory, fifo, socket } kind;
    std::string line;  // all but the path and its tab
};

// A Unix socket bound at path, which stays there once closed. False, once
// the reason has been reported, when it cannot be made.
bool make_socket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ADD_FAILURE() << "a socket path of " << path.size() << " bytes is too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return false;
    }
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!bound) {
        ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
    close(fd);
    return bound;
}

std::string tail_of(const Test_Image& image, std::size_t cut_bytes)
{
    const std::string bytes = image_bytes(image);
    return bytes.substr(0, bytes.size() - cut_bytes);
}

std::vector<File_Case> file_cases()
{
    Test_Image past = frame(4, 3, "dark");
    past.trailing = "xyz";
    Test_Image huge_declared = frame(0, 0);
    huge_declared.width = 65535;
    huge_declared.height = 65535;
    const std::string header_of_4x3 = image_bytes(frame(4, 3)).substr(0, 64);
    return {
        {"whole", image_bytes(frame(4, 3, "dark frame 1")), File_Case::plain, "4x3\t12\twhole\tdark frame 1"},
        {"whole with no pixels", image_bytes(frame(0, 7)), File_Case::plain, "0x7\t0\twhole\t"},
        {"missing", "", File_Case::missing, "-\t-\tcannot open: " + any_reason + "\t"},
        {"directory", "", File_Case::directory, "-\t-\tnot a file\t"},
        {"fifo with no writer, never waited on", "", File_Case::fifo, "-\t-\tnot a file\t"},
        // A socket cannot even be opened; it is there, and no file.
        {"socket", "", File_Case::socket, "-\t-\tnot a file\t"},
        // The id is case-sensitive; as in pixmean, a file too short for a
        // header is cut in it, whatever its first bytes.
        {"not VeLor", "im" + std::string(62, '\0'), File_Case::plain, "-\t-\tnot VeLor\t"},
        {"not VeLor and short", "PNG", File_Case::plain, "-\t-\tcut in the header\t"},
        {"empty", "", File_Case::plain, "-\t-\tcut in the header\t"},
        {"cut in the header", header_of_4x3.substr(0, 63), File_Case::plain, "-\t-\tcut in the header\t"},
        {"cut in the comment", tail_of(frame(4, 3, "abcdefghij"), 24 + 6), File_Case::plain,
         "4x3\t10\tcut in the comment\tabcd"},
        {"cut before the pixels", header_of_4x3, File_Case::plain, "4x3\t0\tcut in the pixels at 0 of 12\t"},
        // Half a pixel is no pixel.
        {"cut in the pixels", tail_of(frame(4, 3, "c"), 9), File_Case::plain,
         "4x3\t1\tcut in the pixels at 7 of 12\tc"},
        {"cut in 65535 x 65535 pixels, whose bytes overflow 32 bits", image_bytes(huge_declared) + "abc",
         File_Case::plain, "65535x65535\t0\tcut in the pixels at 1 of 4294836225\t"},
        {"bytes past the pixels", image_bytes(past), File_Case::plain, "4x3\t4\tbytes past the pixels: 3\tdark"},
        {"comment escaped", image_bytes(frame(4, 3, std::string("a\tb\nc\\d\x7f\x01\xff\xe4\xb8\x80 \x00!", 16))),
         File_Case::plain, "4x3\t16\twhole\ta\\x09b\\x0ac\\\\d\\x7f\\x01\\xff\\xe4\\xb8\\x80 \\x00!"},
        // Every byte of the largest comment takes four in the line.
        {"largest comment, all escaped", image_bytes(frame(4, 3, std::string(65535, '\xfe'))), File_Case::plain,
         [] {
             std::string line = "4x3\t65535\twhole\t";
             for (int i = 0; i < 65535; ++i) {
                 line += "\\xfe";
             }
             return line;
         }()},
    };
}

TEST_F(Velorinfo, EachFileGivesItsLine)
{
    std::vector<std::string> all;
    std::string all_lines;
    int bad = 0;
    int i = 0;
    for (const File_Case& c : file_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = "f" + std::to_string(i++) + ".img";
        switch (c.kind) {
        case File_Case::plain:
            put_bytes(path, c.bytes);
            break;
        case File_Case::missing:
            break;
        case File_Case::directory:
            std::filesystem::create_directory(dir / path);
            break;
        case File_Case::fifo:
            if (tool_runs_on_windows()) {
                continue;  // Windows has no FIFO in its file system
            }
            ASSERT_EQ(mkfifo((dir / path).c_str(), 0600), 0) << std::strerror(errno);
            break;
        case File_Case::socket:
            if (tool_runs_on_windows()) {
                continue;  // no test of Windows' sockets in its file system
            }
            ASSERT_TRUE(make_socket(dir / path));
            break;
        }
        const bool whole = c.line.find("\twhole\t") != std::string::npos;
        const std::string line = path + "\t" + c.line + "\n";
        const Run_Result result = run({path});
        expect_text(result.out, line + "1 file, " + (whole ? "0" : "1") + " bad, 0 of another shape\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, whole ? 0 : bad_status);
        // Those of the first one's shape, or with none, go in one run too.
        if (c.line.starts_with("4x3\t") || c.line.starts_with("-\t")) {
            all.push_back(path);
            all_lines += line;
            bad += whole ? 0 : 1;
        }
    }
    // Together, in the order given, with one buffer for every comment.
    const Run_Result result = run(all);
    expect_text(result.out, all_lines + std::to_string(all.size()) + " files, " + std::to_string(bad) +
                                " bad, 0 of another shape\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, bad_status);
}

TEST_F(Velorinfo, TheSystemsReasonIsGiven)
{
    const Run_Result result = run({"missing.img"});
    if (!tool_runs_on_windows()) {
        Run_Options options;
        options.tool = velorinfo_tool();
        const Run_Result raw = Tool_Test::run({"missing.img"}, options);
        EXPECT_EQ(raw.out, "missing.img\t-\t-\tcannot open: " + std::string(std::strerror(ENOENT)) +
                               "\t\n1 file, 1 bad, 0 of another shape\n");
    }
    EXPECT_EQ(result.status, bad_status);
}

// Lines that cannot all be written make every other status untrue. The
// shell that redirects the tool's output is a host program, so the case runs
// where the tool does too.
TEST_F(Velorinfo, StandardOutputThatCannotBeWrittenGivesItsOwnStatus)
{
    if (tool_is_emulated() || tool_runs_on_windows()) {
        GTEST_SKIP() << "the shell that redirects the output would run under the emulator";
    }
    put("a.img", frame(4, 3));
    // Its line is four times the pipe's 64 KiB, so the tool is still writing
    // when the reader, which reads nothing, has gone.
    put("long.img", frame(4, 3, std::string(65535, '\xfe')));
    const struct {
        const char* name;
        const char* command;
    } cases[] = {
        {"a full device", "exec \"$0\" a.img >/dev/full"},
        {"a closed stream", "exec \"$0\" a.img >&-"},
        // Not killed by SIGPIPE: the status says what happened.
        {"a pipe whose reader has gone",
         "{ \"$0\" long.img a.img; echo $? >status; } | true; read status <status; exit \"$status\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Run_Options options;
        options.tool = "/bin/sh";
        const Run_Result result = Tool_Test::run({"-c", c.command, velorinfo_tool()}, options);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, output_failed_status);
    }
}

// A comment that cannot be read is told from a file that cannot be opened:
// a preloaded library fails the read of its first byte, as a bad sector
// would.
TEST_F(Velorinfo, ACommentThatCannotBeReadIsNotAFileThatCannotBeOpened)
{
#if defined(PIXMEAN_FAIL_READ_LIBRARY)
    put("a.img", frame(4, 3, "comment"));
    Run_Options options;
    options.tool = velorinfo_tool();
    options.environment = preload_environment(PIXMEAN_FAIL_READ_LIBRARY);
    options.environment.emplace_back("PIXMEAN_FAIL_READ_AT=64");

    const Run_Result result = Tool_Test::run({"a.img"}, options);

    EXPECT_EQ(result.out, "a.img\t4x3\t7\tcannot read: " + std::string(std::strerror(EIO)) +
                              "\t\n1 file, 1 bad, 0 of another shape\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, bad_status);
#else
    GTEST_SKIP() << "the failing read is preloaded only into a tool built for this host";
#endif
}

// Stacks against the lines of the files whose shape differs from the first
// header's, and the status.
struct Stack_Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, bytes; a missing file has no bytes
    std::string lines;
    int status;
};

std::vector<Stack_Case> stack_cases()
{
    const std::string a = image_bytes(frame(4, 3));
    const std::string marker = "; shape differs from a.img (4x3): ";
    return {
        {"one shape",
         {{"a.img", a}, {"b.img", a}, {"c.img", a}},
         "a.img\t4x3\t0\twhole\t\nb.img\t4x3\t0\twhole\t\nc.img\t4x3\t0\twhole\t\n3 files, 0 bad, 0 of another shape\n",
         0},
        {"fewer, more and as many pixels in another shape",
         {{"a.img", a},
          {"b.img", image_bytes(frame(2, 3))},
          {"c.img", image_bytes(frame(5, 3))},
          {"d.img", image_bytes(frame(3, 4))},
          {"e.img", image_bytes(frame(12, 1))}},
         "a.img\t4x3\t0\twhole\t\n"
         "b.img\t2x3\t0\twhole" +
             marker + "fewer pixels, pixmean adds only these 6\t\n" + "c.img\t5x3\t0\twhole" + marker +
             "more pixels, pixmean stops here\t\n" + "d.img\t3x4\t0\twhole" + marker +
             "same pixel count, pixmean pairs them by index\t\n" + "e.img\t12x1\t0\twhole" + marker +
             "same pixel count, pixmean pairs them by index\t\n" + "5 files, 0 bad, 4 of another shape\n",
         shape_status},
        {"a bad file of another shape counts twice",
         {{"a.img", a}, {"b.img", tail_of(frame(2, 2, "cut"), 2)}},
         "a.img\t4x3\t0\twhole\t\nb.img\t2x2\t3\tcut in the pixels at 3 of 4" + marker +
             "fewer pixels, pixmean adds only these 4\tcut\n2 files, 1 bad, 1 of another shape\n",
         both_status},
        {"a bad file of the same shape",
         {{"a.img", a}, {"b.img", tail_of(frame(4, 3), 2)}},
         "a.img\t4x3\t0\twhole\t\nb.img\t4x3\t0\tcut in the pixels at 11 of 12\t\n2 files, 1 bad, 0 of another shape\n",
         bad_status},
        // The shape comes from the first header read, even one cut short in
        // its comment; files with no header are held to nothing.
        {"the first header read sets the shape",
         {{"x.img", "im" + std::string(62, '\0')},
          {"y.img", ""},
          {"missing", ""},
          {"a.img", tail_of(frame(4, 3, "comment"), 24 + 3)},
          {"b.img", image_bytes(frame(4, 4))}},
         "x.img\t-\t-\tnot VeLor\t\ny.img\t-\t-\tcut in the header\t\nmissing\t-\t-\tcannot open: " + any_reason +
             "\t\na.img\t4x3\t7\tcut in the comment\tcomm\nb.img\t4x4\t0\twhole" + marker +
             "more pixels, pixmean stops here\t\n5 files, 4 bad, 1 of another shape\n",
         both_status},
    };
}

TEST_F(Velorinfo, ShapesAreHeldToTheFirstHeader)
{
    for (const Stack_Case& c : stack_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> paths;
        for (const auto& [path, bytes] : c.files) {
            std::filesystem::remove(dir / path);
            if (path != "missing") {
                put_bytes(path, bytes);
            }
            paths.push_back(path);
        }
        const Run_Result result = run(paths);
        EXPECT_EQ(result.out, c.lines);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
    }
}

// Names in other scripts reach their files and come back as given; a control
// character in a name is escaped, so that each file keeps one line and the
// fields their tabs.
TEST_F(Velorinfo, PathsInAnyScriptPrintAsGiven)
{
    const std::string first = "кадр 数据 1.img";
    const std::string folder = "εικόνες";
    const std::string second = folder + "/画像 2.img";
    std::filesystem::create_directory(dir / folder);
    put(first, frame(2, 2, "α"));
    put(second, frame(2, 1));

    // A backslash is escaped too, so that a name holding "\x09" is told from
    // one holding a tab.
    const Run_Result result = run({first, second, "a\tb\nc.img", "a\\x09b.img"});

    EXPECT_EQ(result.out, first + "\t2x2\t2\twhole\t\\xce\\xb1\n" + second + "\t2x1\t0\twhole; shape differs from " +
                              first + " (2x2): fewer pixels, pixmean adds only these 2\t\n" +
                              "a\\x09b\\x0ac.img\t-\t-\tcannot open: " + any_reason + "\t\n" +
                              "a\\\\x09b.img\t-\t-\tcannot open: " + any_reason +
                              "\t\n4 files, 2 bad, 1 of another shape\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, both_status);
}

}  // namespace
