// Black-box tests of velor2pgm: the greymap's bytes are checked exactly, and
// its samples are decoded back into the pixels they came from.

#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int failure_status = 255;  // -1 as a parent sees it
const std::string usage_line = "Usage is 'velor2pgm input output'\n";

std::string big_endian(const std::vector<std::uint16_t>& samples)
{
    std::string bytes;
    for (std::uint16_t sample : samples) {
        bytes.push_back(static_cast<char>(sample >> 8));
        bytes.push_back(static_cast<char>(sample & 0xFF));
    }
    return bytes;
}

// The samples of a greymap with the given header, high byte first.
std::vector<std::uint16_t> decode_samples(const std::string& pgm, const std::string& header)
{
    std::vector<std::uint16_t> samples;
    for (std::size_t i = header.size(); i + 1 < pgm.size(); i += 2) {
        const auto high = static_cast<unsigned char>(pgm[i]);
        const auto low = static_cast<unsigned char>(pgm[i + 1]);
        samples.push_back(static_cast<std::uint16_t>(high << 8 | low));
    }
    return samples;
}

class Velor2pgm : public Tool_Test {
protected:
    Run_Result run(const std::vector<std::string>& arguments)
    {
        Run_Options options;
        options.tool = velor2pgm_tool();
        return Tool_Test::run(arguments, options);
    }
    std::string output(const std::string& name = "out.pgm") const { return Tool_Test::output(name); }
};

TEST_F(Velor2pgm, HeaderAndSamplesAreExact)
{
    // Width and height differ, and the samples tell the byte orders apart.
    Test_Image input;
    input.comment = "not carried over";
    input.width = 3;
    input.height = 2;
    input.pixels = {0x0000, 0x0001, 0x0100, 0x00FF, 0xFF00, 0xFFFF};
    input.tail.fill(0x5A);
    input.trailing = "ignored";
    put("in.img", input);

    const Run_Result result = run({"in.img", "out.pgm"});

    EXPECT_EQ(result.out, "read in.img\noutput out.pgm\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(output(),
              std::string("P5\n3 2\n65535\n") + std::string("\x00\x00\x00\x01\x01\x00\x00\xFF\xFF\x00\xFF\xFF", 12));
}

TEST_F(Velor2pgm, PixelsComeBackUnchanged)
{
    const struct {
        const char* name;
        std::uint16_t width;
        std::uint16_t height;
        std::string header;
    } cases[] = {
        {"one pixel", 1, 1, "P5\n1 1\n65535\n"},
        // Pixels are read and written in chunks of 131,072. Exactly one chunk
        // needs no second; the widths below divide no chunk, so rows straddle
        // the chunks' ends, and the last chunk is short: a chunk read from the
        // wrong place, twice, or not at all shows in the samples.
        {"exactly one chunk", 256, 512, "P5\n256 512\n65535\n"},
        {"three and a half chunks", 1000, 459, "P5\n1000 459\n65535\n"},
        {"widest row, over three chunks", 65535, 7, "P5\n65535 7\n65535\n"},
        {"no pixels", 0, 7, "P5\n0 7\n65535\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Test_Image input;
        input.width = c.width;
        input.height = c.height;
        input.pixels = pattern_pixels(std::size_t{c.width} * c.height, 11);
        put("in.img", input);

        const Run_Result result = run({"in.img", "out.pgm"});

        EXPECT_EQ(result.status, 0);
        const std::string pgm = output();
        ASSERT_EQ(pgm.substr(0, c.header.size()), c.header);
        EXPECT_EQ(pgm.size(), c.header.size() + 2 * input.pixels.size());
        EXPECT_EQ(decode_samples(pgm, c.header), input.pixels);
    }
}

TEST_F(Velor2pgm, OutputMayNameTheInput)
{
    Test_Image input;
    input.width = 2;
    input.height = 1;
    input.pixels = {0x1234, 0xABCD};
    put("same", input);

    const Run_Result result = run({"same", "same"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(output("same"), "P5\n2 1\n65535\n" + big_endian(input.pixels));
}

TEST_F(Velor2pgm, FailuresPrintTheirLinesAndLeaveTheOutputAlone)
{
    Test_Image good;
    good.width = 2;
    good.height = 2;
    good.pixels = {1, 2, 3, 4};
    put("good.img", good);
    put_bytes("bad.img", "im" + std::string(62, '\0'));
    Test_Image large;
    large.width = 256;
    large.height = 64;
    large.pixels = pattern_pixels(16384, 3);
    put("large.img", large);

    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string stdout_text;
        std::string stderr_text;
    } cases[] = {
        {"no paths", {}, usage_line, ""},
        {"one path", {"good.img"}, usage_line, ""},
        {"three paths", {"good.img", "good.img", "out.pgm"}, usage_line, ""},
        {"missing input", {"missing.img", "out.pgm"}, "read missing.img\ncan not open missing.img for input\n", ""},
        {"not an image",
         {"bad.img", "out.pgm"},
         "read bad.img\n",
         "This is not VeLor image file.\nFile name = bad.img\n"},
        {"missing directory",
         {"good.img", "no/such/dir/out.pgm"},
         "read good.img\ncan not open no/such/dir/out.pgm for output\n",
         ""},
        // A small greymap sits in the stream's buffer until the final flush.
        {"full device at close",
         {"good.img", "/dev/full"},
         "read good.img\n",
         "something wrong in /dev/full (close)\n"},
        {"full device in the samples",
         {"large.img", "/dev/full"},
         "read large.img\n",
         "something wrong in /dev/full (pgm data)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes("out.pgm", "keep me");

        const Run_Result result = run(c.arguments);

        EXPECT_EQ(result.out, c.stdout_text);
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, failure_status);
        EXPECT_EQ(output(), "keep me");
    }
}

// A FIFO tells only at its end whether every pixel came, so its pixels are
// all read before the greymap is created: one cut short, even after several
// chunks, leaves an existing output byte for byte, and a whole one is
// converted like a file.
TEST_F(Velor2pgm, AFifoInputCutShortLeavesTheOutputAlone)
{
    if (tool_runs_on_windows()) {
        GTEST_SKIP() << "Windows has no FIFO in its file system";
    }
    // Three and a half chunks of 131,072 pixels.
    Test_Image input;
    input.comment = "fifo";
    input.width = 1000;
    input.height = 459;
    input.pixels = pattern_pixels(std::size_t{input.width} * input.height, 5);
    const std::string bytes = image_bytes(input);
    const std::string header = "P5\n1000 459\n65535\n";
    const std::string kept = "an existing greymap, to be kept\n";
    // 64 + 4 bytes come before the pixels.
    const struct {
        const char* name;
        std::size_t bytes;
        std::string err;
    } cases[] = {
        {"cut in the third chunk", 600001, " Error reading in.fifo at 299966\nFile name = in.fifo\n"},
        {"cut in the last pixel", bytes.size() - 1, " Error reading in.fifo at 458999\nFile name = in.fifo\n"},
        {"whole", bytes.size(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "in.fifo");
        ASSERT_EQ(mkfifo((dir / "in.fifo").c_str(), 0600), 0) << std::strerror(errno);
        put_bytes("out.pgm", kept);
        Fifo_Writer writer(dir / "in.fifo", bytes.substr(0, c.bytes));

        const Run_Result result = run({"in.fifo", "out.pgm"});

        EXPECT_TRUE(writer.finished()) << "the FIFO was not read to its end";
        EXPECT_EQ(result.err, c.err);
        if (c.err.empty()) {
            EXPECT_EQ(result.out, "read in.fifo\noutput out.pgm\n");
            EXPECT_EQ(result.status, 0);
            const std::string pgm = output();
            ASSERT_EQ(pgm.substr(0, header.size()), header);
            EXPECT_EQ(decode_samples(pgm, header), input.pixels);
        } else {
            EXPECT_EQ(result.out, "read in.fifo\n");
            EXPECT_EQ(result.status, failure_status);
            EXPECT_TRUE(output() == kept) << "the output was changed";
        }
    }
}

// A program started without a standard stream must not hand its number to
// the first file it opens: /dev/stdout or /dev/stderr, named as the output,
// would then be the input itself, which the greymap would overwrite. With
// the stream on the null device, the greymap goes there and the input stays.
TEST_F(Velor2pgm, AClosedStandardStreamNeverNamesTheInput)
{
    if (tool_is_emulated() || tool_runs_on_windows()) {
        GTEST_SKIP() << "the closed descriptor must be the tool's own, not an emulator's or Wine's";
    }
    Test_Image input;
    input.width = 3;
    input.height = 2;
    input.pixels = {1, 2, 3, 4, 5, 6};
    const std::string bytes = image_bytes(input);
    const struct {
        int stream;
        const char* output;
        std::string out;
    } cases[] = {
        {1, "/dev/stdout", ""},
        {2, "/dev/stderr", "read in.img\noutput /dev/stderr\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        if (!std::filesystem::exists(c.output)) {
            GTEST_SKIP() << "no " << c.output;
        }
        put_bytes("in.img", bytes);
        Run_Options options;
        options.tool = velor2pgm_tool();
        options.closed_stream = c.stream;

        const Run_Result result = Tool_Test::run({"in.img", c.output}, options);

        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(output("in.img") == bytes) << "the input was overwritten";
    }
}

// --help and --version are options only as the one argument: with an output
// after it, --help is the input's name.
TEST_F(Velor2pgm, HelpAndVersionAreTheOneArgument)
{
    put("--help", make_image("h", 1, 1, {7}));
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        bool whole;  // out is all of standard output, not its start
        int status;
    } cases[] = {
        {{"--help"}, "Usage: velor2pgm INPUT OUTPUT\n", false, 0},
        {{"--version"}, std::string("velor2pgm ") + PIXMEAN_VERSION + "\n", true, 0},
        {{"--help", "out.pgm"}, "read --help\noutput out.pgm\n", true, 0},
        {{"--version", "--help", "out.pgm"}, usage_line, true, failure_status},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Run_Result result = run(c.arguments);
        if (!c.whole) {
            EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
        } else {
            EXPECT_EQ(result.out, c.out);
        }
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
    }
    EXPECT_EQ(output(), "P5\n1 1\n65535\n" + big_endian({7}));
}

}  // namespace
