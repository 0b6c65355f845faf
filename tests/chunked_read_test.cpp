// Black-box tests of inputs that are read in many chunks, split over several
// threads: the mean on any number of CPUs, and short inputs, failed reads and
// FIFOs wherever in the pixel block their fault falls. The expected positions
// depend on the chunk grid alone, never on how many threads share it.

#include "image_file.h"
#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int failure_status = 255;  // -1 as a parent sees it

// Pixels are read in chunks of this many on one grid from the block's start.
constexpr std::uint32_t chunk = 131072;
// 64 whole chunks and a last one of 4,096 pixels: enough for eight threads,
// the most the tool starts, and the last thread's part ends in the short chunk.
constexpr std::uint16_t width = 4096;
constexpr std::uint16_t height = 2049;
constexpr std::uint32_t pixel_count = std::uint32_t{width} * height;
constexpr std::uint32_t last_chunk_start = pixel_count / chunk * chunk;

class Chunks : public Tool_Test {
protected:
    // The pixels of every input here; an odd-length comment puts them at odd
    // byte offsets.
    static Test_Image big_image(std::string comment)
    {
        return make_image(std::move(comment), width, height, pattern_pixels(pixel_count, 9));
    }

    // The standard output of a run that stops at the input at position
    // (from 1) of the given paths.
    static std::string stopped_at(const std::vector<std::string>& inputs, int position)
    {
        std::string lines;
        for (int i = 0; i < position; ++i) {
            lines += "read " + inputs[static_cast<std::size_t>(i)] + "\n";
        }
        return lines + "something wrong -- return value is " + std::to_string(position);
    }

    static std::string read_error(std::uint32_t whole_pixels)
    {
        return " Error reading bad.img at " + std::to_string(whole_pixels) + "\nFile name = bad.img\n";
    }

    // The bad input first and then a good one, or the other way round.
    static std::vector<std::string> inputs_with_bad_at(int position)
    {
        return position == 1 ? std::vector<std::string>{"bad.img", "a.img"}
                             : std::vector<std::string>{"a.img", "bad.img"};
    }
};

std::vector<std::string> with_output(std::vector<std::string> inputs)
{
    inputs.emplace_back("out.img");
    return inputs;
}

// The mean of two inputs of the same pixels is those pixels, so a chunk added
// at the wrong place, twice or not at all shows in the output, whatever the
// split over threads.
TEST_F(Chunks, MeanIsTheSameOnAnyNumberOfCpus)
{
    const Test_Image first = big_image("first");
    Test_Image smaller = make_image("smaller, 31.25 chunks", width, 1000, first.pixels);
    smaller.pixels.resize(std::size_t{width} * 1000);
    put("a.img", first);

    const struct {
        const char* name;
        Test_Image last;
    } cases[] = {
        {"same size", big_image("second one")},
        {"smaller last input", smaller},
    };
    for (const auto& c : cases) {
        put("b.img", c.last);
        for (const int cpus : {1, 2, 3, 5, 0}) {
            if (cpus > test_cpu_count()) {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + ", CPUs: " + (cpus == 0 ? "all" : std::to_string(cpus)));
            Run_Options options;
            options.cpu_count = cpus;
            std::filesystem::remove(dir / "out.img");

            const Run_Result result = run({"a.img", "b.img", "out.img"}, options);

            EXPECT_EQ(result.out, "read a.img\nread b.img\noutput out.img \n");
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(output() == image_bytes(c.last)) << "the output differs from the last input";
        }
    }
}

// A short input reports the whole pixels it holds, a stray odd byte not
// counted, whichever thread's part the cut falls in.
TEST_F(Chunks, ShortInputReportsItsWholePixelsWhereverTheCutFalls)
{
    const Test_Image image = big_image("odd");
    const std::string bytes = image_bytes(image);
    const std::size_t pixels_at = 64 + image.comment.size();
    put_bytes("a.img", bytes);

    const struct {
        const char* name;
        std::uint32_t whole_pixels;
        bool stray_byte;
    } cuts[] = {
        {"in the first chunk", 1000, false},
        {"in the first thread's part", 2 * chunk + 5, false},
        {"in a middle thread's part", 32 * chunk + 1, false},
        {"at a chunk boundary", 33 * chunk, false},
        {"in the last thread's part", 62 * chunk + 99, false},
        {"at the start of the short last chunk", last_chunk_start, false},
        {"one pixel short", pixel_count - 1, false},
        {"with a stray byte in a middle part", 40 * chunk + 7, true},
        {"one byte short", pixel_count - 1, true},
    };
    for (const auto& cut : cuts) {
        put_bytes("bad.img", bytes.substr(0, pixels_at + 2 * std::size_t{cut.whole_pixels} + (cut.stray_byte ? 1 : 0)));
        for (const int position : {1, 2}) {
            SCOPED_TRACE(std::string(cut.name) + ", input " + std::to_string(position));
            put_bytes("out.img", "keep me");
            const std::vector<std::string> inputs = inputs_with_bad_at(position);

            const Run_Result result = run(with_output(inputs));

            EXPECT_EQ(result.out, stopped_at(inputs, position));
            EXPECT_EQ(result.err, read_error(cut.whole_pixels));
            EXPECT_EQ(result.status, failure_status);
            EXPECT_TRUE(output() == "keep me") << "out.img was written";
        }
    }
}

// A read that fails outright reports the first pixel of the chunk it was
// reading; when reads fail in several parts, the lowest such position.
TEST_F(Chunks, FailedReadReportsTheChunkItWasReading)
{
#if !defined(PIXMEAN_FAIL_READ_LIBRARY)
    GTEST_SKIP() << "the failing pread is built only beside a tool for this GNU C library host";
#else
    const Test_Image image = big_image("odd");
    const std::uint64_t pixels_at = 64 + image.comment.size();
    const auto byte_of = [&](std::uint32_t pixel) { return pixels_at + 2 * std::uint64_t{pixel}; };
    put("a.img", image);
    put("bad.img", image);

    const struct {
        const char* name;
        std::vector<std::uint64_t> failing_bytes;
        std::uint32_t position;
    } cases[] = {
        {"the first pixel's first byte", {byte_of(0)}, 0},
        {"a high byte in the first thread's part", {byte_of(chunk + 17) + 1}, chunk},
        {"in a middle thread's part", {byte_of(32 * chunk + 4000)}, 32 * chunk},
        {"the last byte before a chunk boundary", {byte_of(33 * chunk) - 1}, 32 * chunk},
        {"the first byte after a chunk boundary", {byte_of(33 * chunk)}, 33 * chunk},
        {"in the last thread's part", {byte_of(61 * chunk + 5)}, 61 * chunk},
        {"the short last chunk's last byte", {byte_of(pixel_count) - 1}, last_chunk_start},
        {"in two parts, the later one given first", {byte_of(60 * chunk + 5), byte_of(20 * chunk + 9)}, 20 * chunk},
    };
    std::vector<std::string> preload = preload_environment(PIXMEAN_FAIL_READ_LIBRARY);
    preload.push_back("PIXMEAN_FAIL_READ_FILE=" + std::filesystem::canonical(dir / "bad.img").string());
    for (const auto& c : cases) {
        std::string offsets;
        for (const std::uint64_t offset : c.failing_bytes) {
            offsets += (offsets.empty() ? "" : ",") + std::to_string(offset);
        }
        for (const int position : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", input " + std::to_string(position));
            put_bytes("out.img", "keep me");
            Run_Options options;
            options.environment = preload;
            options.environment.push_back("PIXMEAN_FAIL_READ_AT=" + offsets);
            const std::vector<std::string> inputs = inputs_with_bad_at(position);

            const Run_Result result = run(with_output(inputs), options);

            EXPECT_EQ(result.out, stopped_at(inputs, position));
            EXPECT_EQ(result.err, read_error(c.position));
            EXPECT_EQ(result.status, failure_status);
            EXPECT_TRUE(output() == "keep me") << "out.img was written";
        }
    }
#endif
}

// One thread reads a FIFO front to back, however many chunks it holds.
TEST_F(Chunks, FifoIsReadFrontToBack)
{
    if (tool_is_emulated()) {
        GTEST_SKIP() << "FIFOs are host paths the emulated tool may not see alike";
    }
    const Test_Image image = big_image("fifo");
    const std::string bytes = image_bytes(image);
    const std::size_t pixels_at = 64 + image.comment.size();
    put("a.img", big_image("first"));
    ASSERT_EQ(mkfifo((dir / "bad.img").c_str(), 0600), 0);

    const struct {
        const char* name;
        int position;             // of the FIFO among the two inputs
        std::size_t pixel_bytes;  // of the image written into the FIFO
        std::string stderr_text;  // empty when the run succeeds
    } cases[] = {
        {"whole, as the second input", 2, 2 * std::size_t{pixel_count}, ""},
        {"whole, as the first input", 1, 2 * std::size_t{pixel_count}, ""},
        {"cut in the sixth chunk", 2, 2 * std::size_t{5 * chunk + 3}, read_error(5 * chunk + 3)},
        {"cut with a stray byte, as the first input", 1, 2 * std::size_t{40 * chunk + 11} + 1,
         read_error(40 * chunk + 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes("out.img", "keep me");
        const std::vector<std::string> inputs = inputs_with_bad_at(c.position);
        const Fifo_Writer writer(dir / "bad.img", bytes.substr(0, pixels_at + c.pixel_bytes));
        ASSERT_TRUE(writer.started());

        const Run_Result result = run(with_output(inputs));

        EXPECT_EQ(result.err, c.stderr_text);
        if (c.stderr_text.empty()) {
            EXPECT_EQ(result.out, "read " + inputs[0] + "\nread " + inputs[1] + "\noutput out.img \n");
            EXPECT_EQ(result.status, 0);
            // Both inputs hold the same pixels; the header is the last one's.
            const Test_Image expected = c.position == 2 ? image : big_image("first");
            EXPECT_TRUE(output() == image_bytes(expected)) << "the output differs from the mean";
        } else {
            EXPECT_EQ(result.out, stopped_at(inputs, c.position));
            EXPECT_EQ(result.status, failure_status);
            EXPECT_TRUE(output() == "keep me") << "out.img was written";
        }
    }
}

// Inputs that are not in the page cache are read in file order behind one
// reader rather than in slices: the mean, every cut and every failed read
// must come out as from inputs in the cache.
TEST_F(Chunks, InputsReadFromTheDiskGiveTheSameResults)
{
    if (tool_is_emulated() || tool_runs_on_windows()) {
        GTEST_SKIP() << "the tool asks the host's page cache only as a Linux program";
    }
    const Test_Image image = big_image("odd");
    const std::string bytes = image_bytes(image);
    const std::uint64_t pixels_at = 64 + image.comment.size();
    const auto byte_of = [&](std::uint32_t pixel) { return pixels_at + 2 * std::uint64_t{pixel}; };
    put_bytes("a.img", bytes);

    const struct {
        const char* name;
        std::uint64_t kept_bytes;    // of bad.img
        std::uint64_t failing_byte;  // where its reads fail; 0 for nowhere
        std::string stderr_text;     // empty when the run succeeds
    } cases[] = {
        {"whole", bytes.size(), 0, ""},
        {"cut in the first chunk", byte_of(1000), 0, read_error(1000)},
        {"cut with a stray byte in a middle part", byte_of(40 * chunk + 7) + 1, 0, read_error(40 * chunk + 7)},
        {"one pixel short", byte_of(pixel_count - 1), 0, read_error(pixel_count - 1)},
        {"a read failing in a middle part", bytes.size(), byte_of(32 * chunk + 4000), read_error(32 * chunk)},
    };
    for (const auto& c : cases) {
#if !defined(PIXMEAN_FAIL_READ_LIBRARY)
        if (c.failing_byte != 0) {
            continue;  // the failing pread is built only beside a tool for this GNU C library host
        }
#endif
        put_bytes("bad.img", bytes.substr(0, static_cast<std::size_t>(c.kept_bytes)));
        for (const int position : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", input " + std::to_string(position));
            put_bytes("out.img", "keep me");
            const std::vector<std::string> inputs = inputs_with_bad_at(position);
            Run_Options options;
#if defined(PIXMEAN_FAIL_READ_LIBRARY)
            if (c.failing_byte != 0) {
                options.environment = preload_environment(PIXMEAN_FAIL_READ_LIBRARY);
                options.environment.push_back("PIXMEAN_FAIL_READ_FILE=" +
                                              std::filesystem::canonical(dir / "bad.img").string());
                options.environment.push_back("PIXMEAN_FAIL_READ_AT=" + std::to_string(c.failing_byte));
            }
#endif
            for (const std::string& input : inputs) {
                if (!evict_from_page_cache(dir / input)) {
                    GTEST_SKIP() << "the temporary directory's file system keeps its files in memory";
                }
            }

            const Run_Result result = run(with_output(inputs), options);

            EXPECT_EQ(result.err, c.stderr_text);
            if (c.stderr_text.empty()) {
                EXPECT_EQ(result.out, "read " + inputs[0] + "\nread " + inputs[1] + "\noutput out.img \n");
                EXPECT_EQ(result.status, 0);
                EXPECT_TRUE(output() == bytes) << "the output differs from the mean";
            } else {
                EXPECT_EQ(result.out, stopped_at(inputs, position));
                EXPECT_EQ(result.status, failure_status);
                EXPECT_TRUE(output() == "keep me") << "out.img was written";
            }
        }
    }
}

}  // namespace
