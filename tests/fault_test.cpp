// Black-box fault injection: inputs that are not plain files, paths that look
// like format directives or options or are written in other scripts, process
// limits and failed allocations. Each case runs the built pixmean and checks
// its streams, status and output.

#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int failure_status = 255;  // -1 as a parent sees it

class Faults : public Tool_Test {};

// A directory opens for reading but yields no bytes; a FIFO is read like a
// file, to its end, from a writer that starts before the tool does.
TEST_F(Faults, InputsThatAreNotPlainFiles)
{
    if (tool_is_emulated()) {
        GTEST_SKIP() << "FIFOs and directories are host paths the emulated tool may not see alike";
    }
    put("a.img", make_image("a", 2, 1, {1, 9}));
    std::filesystem::create_directory(dir / "sub.img");
    ASSERT_EQ(mkfifo((dir / "fifo.img").c_str(), 0600), 0);

    const struct {
        const char* name;
        std::string input;
        std::string fifo_bytes;  // written into the FIFO while the tool runs
        std::string stdout_text;
        std::string stderr_text;
        int status;
        std::string output;  // what out.img holds afterwards
    } cases[] = {
        {"directory", "sub.img", "", "read a.img\nread sub.img\nsomething wrong -- return value is 2",
         "EOF in sub.img (header)\n", failure_status, "keep me"},
        {"FIFO with an image", "fifo.img", image_bytes(make_image("f", 2, 1, {4, 2})),
         "read a.img\nread fifo.img\noutput out.img \n", "", 0, image_bytes(make_image("f", 2, 1, {2, 5}))},
        {"FIFO cut in the pixels", "fifo.img", image_bytes(make_image("f", 2, 1, {4})),
         "read a.img\nread fifo.img\nsomething wrong -- return value is 2",
         " Error reading fifo.img at 1\nFile name = fifo.img\n", failure_status, "keep me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes("out.img", "keep me");
        std::optional<Fifo_Writer> writer;
        if (!c.fifo_bytes.empty()) {
            ASSERT_TRUE(writer.emplace(dir / "fifo.img", c.fifo_bytes).started());
        }

        const Run_Result result = run({"a.img", c.input, "out.img"});

        writer.reset();
        EXPECT_EQ(result.out, c.stdout_text);
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(output(), c.output);
    }
}

// Paths reach the messages as arguments, never as format strings, and a
// leading "-" is a path like any other.
TEST_F(Faults, PathsArePrintedLiterally)
{
    const Test_Image a = make_image("a", 2, 1, {1, 9});
    const Test_Image b = make_image("b", 2, 1, {2, 10});
    const std::string odd_names[] = {"%s%n.img", "with space.img", "-dash.img", "--"};
    for (const std::string& name : odd_names) {
        put(name, a);
    }
    put("-b %x.img", b);
    put_bytes("%n not velor.img", "im" + std::string(62, '\0'));
    const bool has_dev_full = !tool_is_emulated() && std::filesystem::exists("/dev/full");
    if (has_dev_full) {
        std::filesystem::create_symlink("/dev/full", dir / "%s full");
    }

    struct Path_Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string stdout_text;
        std::string stderr_text;
        int status;
    };
    std::vector<Path_Case> cases = {
        {"every kind of name",
         {"%s%n.img", "with space.img", "-dash.img", "--", "-b %x.img", "-o %s%n.img"},
         "read %s%n.img\nread with space.img\nread -dash.img\nread --\nread -b %x.img\noutput -o %s%n.img \n",
         "",
         0},
        {"missing input",
         {"%s%n missing", "out.img"},
         "read %s%n missing\ncan not open %s%n missing for input\n"
         "something wrong -- return value is 1",
         "",
         failure_status},
        {"not an image",
         {"-dash.img", "%n not velor.img", "out.img"},
         "read -dash.img\nread %n not velor.img\nsomething wrong -- return value is 2",
         "This is not VeLor image file.\nFile name = %n not velor.img\n",
         failure_status},
        {"output in a missing directory",
         {"-dash.img", "%s%n/out.img"},
         "read -dash.img\ncan not open file3 for output\n",
         "",
         failure_status},
    };
    if (has_dev_full) {
        cases.push_back({"output on a full device",
                         {"-dash.img", "%s full"},
                         "read -dash.img\n",
                         "something wrong in %s full (close)\n",
                         failure_status});
    }
    for (const Path_Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run_Result result = run(c.arguments);
        EXPECT_EQ(result.out, c.stdout_text);
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, c.status);
    }
    // The first run wrote the mean of the five inputs under the last header.
    EXPECT_EQ(output("-o %s%n.img"), image_bytes(make_image("b", 2, 1, {1, 9})));
}

// Names in other scripts than Latin, with spaces, for the inputs and the
// output: both tools open the files the names' bytes name, and print those
// bytes unchanged on either stream. A name that no Windows file can have says
// why; the case is skipped there with that reason.
struct Script_Case {
    const char* name;
    std::vector<std::string> inputs;  // two
    std::string output;
    const char* not_on_windows;  // nullptr for a name Windows can hold
};

void PrintTo(const Script_Case& c, std::ostream* out)
{
    *out << c.name;
}

const Script_Case script_cases[] = {
    {"Cyrillic", {"кадр 1.img", "кадр 2.img"}, "среднее значение.img", nullptr},
    {"Cjk", {"画像 一.img", "画像 二.img"}, "平均 画像.img", nullptr},
    {"Greek", {"εικόνα α.img", "εικόνα β.img"}, "μέσος όρος.img", nullptr},
    {"MixedInFolders", {"данные 数据/κ 1.img", "εικόνες/画像 2.img"}, "данные 数据/μέσος όρος.img", nullptr},
    {"TrailingSpace",
     {"кадр 1.img ", "кадр 2.img"},
     "среднее.img ",
     "Win32 drops a trailing space from a file name, so the tool would open another file"},
    // Cyrillic in the single-byte Windows-1251 code page, as older systems wrote names.
    {"BytesThatAreNotUtf8",
     {"\xca\xe0\xe4\xf0 1.img", "\xea\xe0\xe4\xf0 2.img"},
     "\xff\xfe mean.img",
     "Windows file names are UTF-16, and bytes that are not UTF-8 have no UTF-16 form"},
};

class Script_Paths : public Tool_Test, public ::testing::WithParamInterface<Script_Case> {};

TEST_P(Script_Paths, ReachTheFilesAndEveryMessageUnchanged)
{
    const Script_Case& c = GetParam();
    if (tool_runs_on_windows() && c.not_on_windows != nullptr) {
        GTEST_SKIP() << c.not_on_windows;
    }
    const std::string& first = c.inputs.front();
    const std::string& last = c.inputs.back();
    for (const std::string& path : {first, last, c.output}) {
        std::filesystem::create_directories(std::filesystem::path(dir / path).parent_path());
    }
    put(first, make_image("a", 2, 1, {1, 9}));
    put(last, make_image("b", 2, 1, {2, 10}));
    const std::string mean = image_bytes(make_image("b", 2, 1, {1, 9}));

    // The output does not exist yet, so as an input it cannot be opened.
    Run_Result result = run({c.output, first});
    EXPECT_EQ(result.out,
              "read " + c.output + "\ncan not open " + c.output + " for input\nsomething wrong -- return value is 1");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, failure_status);
    EXPECT_EQ(output(first), image_bytes(make_image("a", 2, 1, {1, 9})));

    const std::vector<std::string> arguments = {first, last, c.output};
    result = run(arguments);
    EXPECT_EQ(result.out, "read " + first + "\nread " + last + "\noutput " + c.output + " \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(output(c.output), mean);

    // A failure line on standard error names the input, and the output stays.
    put_bytes(last, "im" + std::string(62, '\0'));
    result = run(arguments);
    EXPECT_EQ(result.out, "read " + first + "\nread " + last + "\nsomething wrong -- return value is 2");
    EXPECT_EQ(result.err, "This is not VeLor image file.\nFile name = " + last + "\n");
    EXPECT_EQ(result.status, failure_status);
    EXPECT_EQ(output(c.output), mean);

    // velor2pgm reads the mean and writes its greymap over the broken input.
    Run_Options velor2pgm;
    velor2pgm.tool = velor2pgm_tool();
    result = run({c.output, last}, velor2pgm);
    EXPECT_EQ(result.out, "read " + c.output + "\noutput " + last + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(output(last), "P5\n2 1\n65535\n" + std::string("\0\1\0\x09", 4));
}

INSTANTIATE_TEST_SUITE_P(Faults, Script_Paths, ::testing::ValuesIn(script_cases),
                         [](const ::testing::TestParamInfo<Script_Case>& param) {
                             return std::string(param.param.name);
                         });

// Cases that bind the tool's own process: they cannot hold under an emulator,
// and valgrind runs skip them by this fixture's name.
class Limits : public Faults {
protected:
    void SetUp() override
    {
        if (tool_is_emulated()) {
            GTEST_SKIP() << "a process limit would bind the emulator, not the tool";
        }
    }
};

// At most 16 descriptors, three of them the standard streams, cannot hold
// hundreds of inputs at once: each input must be closed before the next opens.
TEST_F(Limits, HundredsOfInputsUnderAnOpenFileLimit)
{
    constexpr int input_count = 300;
    std::vector<std::string> arguments;
    std::string expected_out;
    for (int i = 0; i < input_count; ++i) {
        const std::string name = "in" + std::to_string(i) + ".img";
        put(name, make_image("c", 2, 1, {static_cast<std::uint16_t>(i), 65535}));
        arguments.push_back(name);
        expected_out += "read " + name + "\n";
    }
    arguments.emplace_back("out.img");
    Run_Options options;
    options.open_file_limit = 16;

    const Run_Result result = run(arguments, options);

    EXPECT_EQ(result.out, expected_out + "output out.img \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // 0 + 1 + ... + 299 = 44,850, over 300 inputs: 149 rounded down.
    EXPECT_EQ(output(), image_bytes(make_image("c", 2, 1, {149, 65535})));
}

// The comment and the chunk buffers are never the largest requests, so an
// address-space limit cannot single them out: a preloaded allocator refuses
// one request of the exact size instead. The run must report it and stop.
TEST_F(Limits, EachAllocationThatFailsIsReported)
{
#if defined(PIXMEAN_ASAN)
    GTEST_SKIP() << "the address sanitizer's allocator comes before any preloaded one";
#elif defined(PIXMEAN_TSAN)
    GTEST_SKIP() << "the thread sanitizer's allocator comes before any preloaded one";
#elif !defined(PIXMEAN_FAIL_ALLOC_LIBRARY)
    GTEST_SKIP() << "the refusing allocator is built only beside a tool for this GNU C library host";
#else
    const std::string comment(54321, 'c');  // a request of 54,322 bytes, NUL included
    put("long.img", make_image(comment, 2, 1, {1, 2}));
    // 84 bytes of sums, asked for first, then one thread's chunk buffer of 42
    // bytes. The mean is written a chunk at a time from the sums, so no block
    // is asked for it.
    put("odd.img", make_image("", 7, 3, pattern_pixels(21, 4)));
    // 16 chunks of 131,072 pixels, enough for several threads, whose chunk
    // buffers are one request of 256 KiB per thread. Its pixels are never read.
    put_bytes("wide.img", image_bytes(make_image("", 4096, 512, {})));
    const int threads = std::min(2, test_cpu_count());

    const struct {
        const char* name;
        std::string input;
        std::string refused;  // size:nth
        int cpus;             // 0 for all
        std::string stdout_text;
        std::string stderr_text;
    } cases[] = {
        {"comment", "long.img", "54322:1", 0, "read long.img\nsomething wrong -- return value is 1",
         "Connot allocate memory (VeLor_Header.comment)\nFile name = long.img\n"},
        {"pixels", "odd.img", "42:1", 0, "read odd.img\nsomething wrong -- return value is 1",
         "Cannot allocate memory (pixels)\nFile name = odd.img\n"},
        {"pixels of several threads", "wide.img", std::to_string(threads * 262144) + ":1", threads,
         "read wide.img\nsomething wrong -- return value is 1",
         "Cannot allocate memory (pixels)\nFile name = wide.img\n"},
        {"sums", "odd.img", "84:1", 0, "read odd.img\n", "Cannot allocate memory (sums)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes("out.img", "keep me");
        Run_Options options;
        options.cpu_count = c.cpus;
        options.environment = {"LD_PRELOAD=" PIXMEAN_FAIL_ALLOC_LIBRARY, "PIXMEAN_FAIL_ALLOC=" + c.refused};

        const Run_Result result = run({c.input, "out.img"}, options);

        EXPECT_EQ(result.out, c.stdout_text);
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, failure_status);
        EXPECT_EQ(output(), "keep me");
    }
#endif
}

}  // namespace
