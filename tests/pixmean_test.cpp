// Black-box tests: the built pixmean runs on files in a temporary directory,
// and its standard output, standard error, exit status and output bytes are
// checked separately.

#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int failure_status = 255;  // -1 as a parent sees it
const std::string usage_line = "Usage is 'pixmean file1 file 2... output'\n";

class Pixmean : public Tool_Test {};

TEST_F(Pixmean, TooFewPathsPrintUsageAndOpenNothing)
{
    put("only.img", make_image("", 1, 1, {5}));
    // pixmean's command line is fixed: --help and --version are paths too.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"only.img"}, {"missing.img"}, {"--help"}, {"--version"}}) {
        const Run_Result result = run(arguments);
        EXPECT_EQ(result.out, usage_line);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, failure_status);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.img"));
    EXPECT_EQ(output("only.img"), image_bytes(make_image("", 1, 1, {5})));
}

TEST_F(Pixmean, ThreeInputsGiveTheTruncatedMeanUnderTheLastHeader)
{
    Test_Image first = make_image("first", 2, 2, {1, 3, 65535, 100});
    Test_Image second = make_image("second one", 2, 2, {2, 4, 65535, 200});
    Test_Image last = make_image("last", 2, 2, {2, 4, 65535, 301});
    first.tail.fill(0x11);
    second.tail.fill(0x22);
    last.tail.fill(0x33);
    put("a.img", first);
    put("b.img", second);
    put("c.img", last);

    const Run_Result result = run({"a.img", "b.img", "c.img", "out.img"});

    EXPECT_EQ(result.out, "read a.img\nread b.img\nread c.img\noutput out.img \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    Test_Image expected = make_image("last", 2, 2, {1, 3, 65535, 200});
    expected.tail.fill(0x33);
    EXPECT_EQ(output(), image_bytes(expected));
}

TEST_F(Pixmean, OneInputIsCopiedWithoutTrailingBytes)
{
    Test_Image input = make_image("dark frame", 3, 2, pattern_pixels(6, 7));
    input.tail[0] = 0xAB;
    input.tail[55] = 0xCD;
    input.trailing = "trailing bytes";
    put("in.img", input);

    const Run_Result result = run({"in.img", "out.img"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "read in.img\noutput out.img \n");
    input.trailing.clear();
    EXPECT_EQ(output(), image_bytes(input));
}

TEST_F(Pixmean, ShorterInputsAddOnlyTheirOwnPixels)
{
    // The middle input covers indexes 0 and 1 only; every index still
    // divides by 3, and the output takes the last input's size.
    put("a.img", make_image("a", 4, 1, {30, 30, 30, 30}));
    put("b.img", make_image("b", 2, 1, {3, 4}));
    put("c.img", make_image("c", 2, 2, {0, 0, 3, 6}));

    const Run_Result result = run({"a.img", "b.img", "c.img", "out.img"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(output(), image_bytes(make_image("c", 2, 2, {11, 11, 11, 12})));
}

TEST_F(Pixmean, LastInputWithHalfThePixelsSetsTheOutputSize)
{
    put("a.img", make_image("big", 4, 2, {10, 20, 30, 40, 50, 60, 70, 80}));
    put("b.img", make_image("small", 2, 2, {1, 2, 3, 4}));

    const Run_Result result = run({"a.img", "b.img", "out.img"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(output(), image_bytes(make_image("small", 2, 2, {5, 11, 16, 22})));
}

TEST_F(Pixmean, OutputMayNameAnInput)
{
    put("a.img", make_image("a", 2, 1, {1, 9}));
    put("b.img", make_image("b", 2, 1, {2, 10}));

    const Run_Result result = run({"a.img", "b.img", "a.img"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "read a.img\nread b.img\noutput a.img \n");
    EXPECT_EQ(output("a.img"), image_bytes(make_image("b", 2, 1, {1, 9})));
}

TEST_F(Pixmean, EmptySectionsAndLargeDimensions)
{
    const struct {
        const char* name;
        Test_Image input;
        std::size_t output_size;
    } cases[] = {
        {"no comment, no pixels", make_image("", 0, 0, {}), 64},
        {"zero height", make_image("", 16, 0, {}), 64},
        {"comment only", make_image("note", 0, 7, {}), 68},
        // Dimensions of 32,768 and above are unsigned: 32,768 * 2 pixels.
        {"width 32768", make_image("", 32768, 2, pattern_pixels(65536, 3)), 64 + 131072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("a.img", c.input);
        put("b.img", c.input);

        const Run_Result result = run({"a.img", "b.img", "out.img"});

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "read a.img\nread b.img\noutput out.img \n");
        EXPECT_EQ(result.err, "");
        const std::string written = output();
        EXPECT_EQ(written.size(), c.output_size);
        EXPECT_EQ(written, image_bytes(c.input));
    }
}

struct Reader_Failure {
    const char* name;
    std::string path;  // the third input
    bool exists;
    std::string bytes;        // its content when it exists
    std::string stdout_line;  // printed between its "read" line and the common line
    std::string stderr_text;
};

std::string header_only(const std::string& id, std::uint16_t comment_length, std::uint16_t width, std::uint16_t height)
{
    Test_Image header = make_image("", width, height, {});
    header.id = id;
    std::string bytes = image_bytes(header);
    bytes[2] = static_cast<char>(comment_length & 0xFF);
    bytes[3] = static_cast<char>(comment_length >> 8);
    return bytes;
}

std::vector<Reader_Failure> reader_failures()
{
    const std::string file_name = "File name = bad.img\n";
    return {
        {"missing file", "bad.img", false, "", "can not open bad.img for input\n", ""},
        {"empty path", "", false, "", "can not open  for input\n", ""},
        {"empty file", "bad.img", true, "", "", "EOF in bad.img (header)\n"},
        {"63 header bytes", "bad.img", true, header_only("IM", 0, 0, 0).substr(0, 63), "", "EOF in bad.img (header)\n"},
        {"lower-case id", "bad.img", true, header_only("im", 0, 0, 0), "",
         "This is not VeLor image file.\n" + file_name},
        {"swapped id", "bad.img", true, header_only("MI", 0, 0, 0), "", "This is not VeLor image file.\n" + file_name},
        {"short comment", "bad.img", true, header_only("IM", 10, 2, 2) + "abcd", "",
         "EOF found (comment)\n" + file_name},
        {"no pixels", "bad.img", true, image_bytes(make_image("c", 2, 2, {})), "",
         " Error reading bad.img at 0\n" + file_name},
        // The stray odd byte is not a whole pixel.
        {"three pixels and a byte", "bad.img", true, image_bytes(make_image("c", 2, 2, {1, 2, 3})) + "x", "",
         " Error reading bad.img at 3\n" + file_name},
        {"more pixels than the first", "bad.img", true, image_bytes(make_image("", 3, 2, {1, 2, 3, 4, 5, 6})), "",
         "Too many pixels in bad.img (6, the first input has 4)\n"},
        // Refused on its header alone: none of its pixels is read.
        {"more pixels than the first, cut short", "bad.img", true, image_bytes(make_image("", 3, 2, {1})), "",
         "Too many pixels in bad.img (6, the first input has 4)\n"},
    };
}

TEST_F(Pixmean, ReaderFailuresStopTheRunAndLeaveTheOutputAlone)
{
    put("a.img", make_image("a", 2, 2, {1, 2, 3, 4}));
    put("b.img", make_image("b", 2, 2, {1, 2, 3, 4}));
    for (const Reader_Failure& c : reader_failures()) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "bad.img");
        if (c.exists) {
            put_bytes(c.path, c.bytes);
        }
        put_bytes("out.img", "keep me");

        const Run_Result result = run({"a.img", "b.img", c.path, "out.img"});

        EXPECT_EQ(result.out, "read a.img\nread b.img\nread " + c.path + "\n" + c.stdout_line +
                                  "something wrong -- return value is 3");
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, failure_status);
        EXPECT_EQ(output(), "keep me");
    }
}

TEST_F(Pixmean, FailedFirstInputCreatesNoOutput)
{
    const Run_Result result = run({"missing.img", "out.img"});

    EXPECT_EQ(result.out, "read missing.img\ncan not open missing.img for input\nsomething wrong -- return value is 1");
    EXPECT_EQ(result.status, failure_status);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.img"));
}

TEST_F(Pixmean, LinesKeepTheirOrderOnOneStream)
{
    put("a.img", make_image("a", 1, 1, {1}));
    put_bytes("bad.img", header_only("im", 0, 0, 0));
    Run_Options merged;
    merged.merge_streams = true;

    const Run_Result result = run({"a.img", "bad.img", "out.img"}, merged);

    EXPECT_EQ(result.out, "read a.img\nread bad.img\nThis is not VeLor image file.\nFile name = bad.img\n"
                          "something wrong -- return value is 2");
    EXPECT_EQ(result.status, failure_status);
}

TEST_F(Pixmean, WriterFailuresEndTheRunWithoutTheClosingLine)
{
    const struct {
        const char* name;
        Test_Image input;
        std::string output_path;
        std::string stdout_line;
        std::string stderr_text;
    } cases[] = {
        {"missing directory", make_image("", 1, 1, {1}), "no/such/dir/out.img", "can not open file3 for output\n", ""},
        // Small sections sit in the stream's buffer until the final flush.
        {"full device at close", make_image("c", 2, 2, {1, 2, 3, 4}), "/dev/full", "",
         "something wrong in /dev/full (close)\n"},
        {"full device in the comment", make_image(std::string(65535, 'c'), 1, 1, {1}), "/dev/full", "",
         "something wrong in comment3 of /dev/full (header)\n"},
        {"full device in the pixels", make_image("", 256, 64, pattern_pixels(16384, 5)), "/dev/full", "",
         "something wrong in data3 area 1  16384\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("a.img", c.input);

        const Run_Result result = run({"a.img", c.output_path});

        EXPECT_EQ(result.out, "read a.img\n" + c.stdout_line);
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, failure_status);
    }
}

// Bytes after the pixel block play no part, however many there are: a file of
// 2 GiB and more opens and reads on a 32-bit host too.
TEST_F(Pixmean, InputsOfTwoGiBAndMoreAreRead)
{
    put("a.img", make_image("a", 2, 1, {10, 20}));
    put("b.img", make_image("b", 2, 1, {30, 41}));
    std::filesystem::resize_file(dir / "b.img", (std::uint64_t{2} << 30) + 4096);

    const Run_Result result = run({"a.img", "b.img", "out.img"});

    EXPECT_EQ(result.out, "read a.img\nread b.img\noutput out.img \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(output(), image_bytes(make_image("b", 2, 1, {20, 30})));
}

// Without any cap: the sums of 65,535 x 65,535 pixels are 16 GiB, and those of
// 65,535 x 32,769 are 8 GiB plus 131,068 bytes, which a 32-bit byte size would
// wrap to 131,068. 65,535 x 32,768 need 8 GiB less 256 KiB. A 32-bit tool can
// hold none of these sums; a 64-bit one may, and then finds the file short
// after its 3 pixels, whichever thread reads them.
TEST_F(Pixmean, DeclaredBlockBeyondTheFileFailsWithoutCrashing)
{
    const std::string failed_input = "read big.img\nsomething wrong -- return value is 1";
    const std::string no_memory = "Cannot allocate memory (sums)\n";
    const std::string short_read = " Error reading big.img at 3\nFile name = big.img\n";
    for (const std::uint16_t height : {std::uint16_t{65535}, std::uint16_t{32769}, std::uint16_t{32768}}) {
        SCOPED_TRACE(height);
        const std::string three_pixels("\1\0\2\0\3\0", 6);
        put_bytes("big.img", header_only("IM", 0, 65535, height) + three_pixels);
        put_bytes("out.img", "keep me");

        const Run_Result result = run({"big.img", "out.img"});

        // The sums are asked for before any pixel is read, and their failure
        // ends the run without the common line.
        if (tool_pointer_bits() == 32) {
            EXPECT_EQ(result.out, "read big.img\n");
            EXPECT_EQ(result.err, no_memory);
        } else if (result.err == no_memory) {
            EXPECT_EQ(result.out, "read big.img\n");
        } else {
            EXPECT_EQ(result.out, failed_input);
            EXPECT_EQ(result.err, short_read);
        }
        EXPECT_EQ(result.status, failure_status);
        EXPECT_EQ(output(), "keep me");
    }
}

// With the address space capped at 256 MiB, neither the 16 GiB of sums for a
// declared 65,535 x 65,535 image nor the 256 MiB for an 8,192 x 8,192 one can
// be had; both are asked for before any pixel is read.
TEST_F(Pixmean, MemoryThatCannotBeHadIsReported)
{
#if defined(PIXMEAN_ASAN)
    GTEST_SKIP() << "the address sanitizer needs more address space than the cap allows";
#elif defined(PIXMEAN_TSAN)
    GTEST_SKIP() << "the thread sanitizer needs more address space than the cap allows";
#endif
    if (tool_is_emulated()) {
        GTEST_SKIP() << "an address-space cap would bind the emulator, not the tool";
    }
    put_bytes("huge.img", header_only("IM", 0, 65535, 65535));
    put_bytes("big.img", header_only("IM", 0, 8192, 8192));
    std::filesystem::resize_file(dir / "big.img", 64 + std::uint64_t{2} * 8192 * 8192);

    const struct {
        const char* input;
        std::string stdout_text;
        std::string stderr_text;
    } cases[] = {
        {"huge.img", "read huge.img\n", "Cannot allocate memory (sums)\n"},
        {"big.img", "read big.img\n", "Cannot allocate memory (sums)\n"},
    };
    Run_Options capped;
    capped.address_space_limit = 256L << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        put_bytes("out.img", "keep me");

        const Run_Result result = run({c.input, "out.img"}, capped);

        EXPECT_EQ(result.out, c.stdout_text);
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, failure_status);
        EXPECT_EQ(output(), "keep me");
    }
}

// The sums of 65,538 inputs of 65535 pass 2^32 - 1; those of 65,537 reach it
// exactly. One 1 x 1 input given that many times fits the command line.
TEST_F(Pixmean, MoreThan65537InputsKeepTheMeanExact)
{
    if (tool_runs_on_windows()) {
        GTEST_SKIP() << "65,538 paths do not fit a Windows command line";
    }
    put("m.img", make_image("", 1, 1, {65535}));
    put("z.img", make_image("", 1, 1, {0}));

    const struct {
        const char* name;
        int copies;      // of m.img
        bool zero_last;  // z.img after them
        std::uint16_t mean;
    } cases[] = {
        {"65,537 inputs", 65537, false, 65535},
        {"65,538 inputs", 65538, false, 65535},
        // 4,294,967,295 / 65,538 is 65,534 and 3 left over.
        {"65,537 inputs and one of 0", 65537, true, 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments(static_cast<std::size_t>(c.copies), "m.img");
        if (c.zero_last) {
            arguments.emplace_back("z.img");
        }
        std::string expected_out;
        for (const std::string& input : arguments) {
            expected_out += "read " + input + "\n";
        }
        arguments.emplace_back("out.img");

        const Run_Result result = run(arguments);

        EXPECT_TRUE(result.out == expected_out + "output out.img \n")
            << "standard output ends in: "
            << result.out.substr(result.out.size() - std::min<std::size_t>(result.out.size(), 200));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(output(), image_bytes(make_image("", 1, 1, {c.mean})));
    }
}

}  // namespace
