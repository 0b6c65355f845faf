// Black-box: a run stopped by a signal. Whenever it stops while it writes
// its output, the file must be a prefix of the mean the run would have
// written: the header, the comment and the mean's first pixels, no hole
// among them, whatever its size. Its log, standard output in a file, must
// hold the line of every input it began to read. A log that cannot be
// written, on a pipe whose reader has gone, is no reason to stop at all.

#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class Interrupted_Output : public Tool_Test {};

TEST_F(Interrupted_Output, LeavesAPrefixOfTheMean)
{
    if (tool_runs_on_windows()) {
        GTEST_SKIP() << "the signals and their default action are POSIX ones";
    }
    // 32 MiB of mean: long enough to write that the signal lands while it
    // is written, and spread over every worker.
    constexpr std::uint16_t side = 4096;
    constexpr std::size_t pixel_count = std::size_t{side} * side;
    const std::vector<std::uint16_t> first = pattern_pixels(pixel_count, 7);
    const std::vector<std::uint16_t> second = pattern_pixels(pixel_count, 8);
    const std::vector<std::uint16_t> mean = mean_of_two(first, second);
    put("a.img", make_image("first", side, side, first));
    put("b.img", make_image("second frame", side, side, second));
    const std::string whole = image_bytes(make_image("second frame", side, side, mean));
    const std::uint64_t pixel_offset = 64 + std::string("second frame").size();

    const struct {
        const char* name;
        std::uint64_t bytes;  // the output's size when the signal is sent
    } moments[] = {
        {"past the header and comment", pixel_offset + 1},
        {"a quarter written", whole.size() / 4},
        {"three quarters written", whole.size() / 4 * 3},
    };
    const struct {
        const char* name;
        int number;
    } signals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
    for (const auto& moment : moments) {
        for (const auto& signal : signals) {
            SCOPED_TRACE(std::string(signal.name) + ", " + moment.name);
            std::filesystem::remove(dir / "out.img");
            Run_Options options;
            options.stop_signal = signal.number;
            options.stop_path = dir / "out.img";
            options.stop_at_bytes = moment.bytes;

            const Run_Result result = run({"a.img", "b.img", "out.img"}, options);

            // A run that ends before the signal lands has written it all.
            EXPECT_TRUE(result.status == 128 + signal.number || result.status == 0) << "status " << result.status;
            const std::string left = output();
            ASSERT_GE(left.size(), moment.bytes) << "the output shrank";
            ASSERT_LE(left.size(), whole.size());
            std::size_t same = 0;
            while (same < left.size() && left[same] == whole[same]) {
                ++same;
            }
            EXPECT_EQ(same, left.size()) << "of " << left.size() << " bytes, the first " << same << " match";
        }
    }
}

// The third input is a FIFO that no one writes to, so the run waits there
// until it is stopped, and its log must by then hold the three "read" lines.
// Kept in the stream's buffer, they would be lost with the process.
TEST_F(Interrupted_Output, TheLogHoldsTheInputsReadSoFar)
{
    if (tool_is_emulated() || tool_runs_on_windows()) {
        GTEST_SKIP() << "FIFOs and signals are this host's, which the emulated tool or Wine may not see alike";
    }
    put("a.img", make_image("a", 2, 1, {1, 9}));
    put("b.img", make_image("b", 2, 1, {2, 10}));
    put("c.img", make_image("c", 2, 1, {3, 11}));
    ASSERT_EQ(mkfifo((dir / "fifo.img").c_str(), 0600), 0);
    const std::string lines = "read a.img\nread b.img\nread fifo.img\n";

    const struct {
        const char* name;
        int number;
    } signals[] = {{"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
    for (const auto& signal : signals) {
        SCOPED_TRACE(signal.name);
        Run_Options options;
        options.stop_signal = signal.number;
        options.stop_at_bytes = lines.size();
        options.stop_deadline_seconds = 60;

        const Run_Result result = run({"a.img", "b.img", "fifo.img", "c.img", "out.img"}, options);

        EXPECT_EQ(result.out, lines);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 128 + signal.number);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.img"));
    }
}

// The log is only a log: on a pipe whose reader has gone, as on a full
// device, the lines are lost and the run goes on to the whole mean and its
// own status, not ended by SIGPIPE at its first line.
TEST_F(Interrupted_Output, ALogThatCannotBeWrittenCostsOnlyTheLog)
{
    if (tool_is_emulated() || tool_runs_on_windows()) {
        GTEST_SKIP() << "the shell that gives the tool its standard output would run under the emulator";
    }
    // Input i holds 100 * p + i at pixel p: the 40 inputs average to
    // 100 * p + 19 (19.5 rounded down).
    std::vector<std::string> arguments;
    for (int i = 0; i < 40; ++i) {
        std::vector<std::uint16_t> pixels(8);
        for (std::size_t p = 0; p < pixels.size(); ++p) {
            pixels[p] = static_cast<std::uint16_t>(100 * p + static_cast<std::size_t>(i));
        }
        arguments.push_back("f" + std::to_string(i) + ".img");
        put(arguments.back(), make_image("frame " + std::to_string(i), 4, 2, pixels));
    }
    arguments.emplace_back("out.img");
    const std::string mean = image_bytes(make_image("frame 39", 4, 2, {19, 119, 219, 319, 419, 519, 619, 719}));

    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"a pipe whose reader has gone", on_a_pipe_whose_reader_has_gone("")},
        {"a full device", "exec \"$0\" \"$@\" >/dev/full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "out.img");
        std::vector<std::string> command = {"-c", c.script, pixmean_tool()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        Run_Options options;
        options.tool = "/bin/sh";

        const Run_Result result = run(command, options);

        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(std::filesystem::exists(dir / "out.img") && output() == mean);
    }
}

}  // namespace
