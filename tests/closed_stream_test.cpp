// Black-box: the programs started without one of their standard streams.
// Nothing they print may land in a file they open, which would otherwise
// take the closed stream's descriptor: the stream gets the null device, or,
// where that cannot be opened, the program stops before it opens any file.

#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int failure_status = 255;  // -1 as a parent sees it

class Closed_Stream : public Tool_Test {};

TEST_F(Closed_Stream, NeverReachesTheOutput)
{
    if (tool_is_emulated() || tool_runs_on_windows()) {
        GTEST_SKIP() << "the closed descriptor and the file size limit must be the tool's own, not an emulator's or "
                        "Wine's";
    }
    // 8 MiB of mean over a limit of 1 MiB.
    constexpr std::uint16_t side = 2048;
    constexpr std::size_t pixel_count = std::size_t{side} * side;
    constexpr long limit = 1L << 20;
    const std::vector<std::uint16_t> first = pattern_pixels(pixel_count, 3);
    const std::vector<std::uint16_t> second = pattern_pixels(pixel_count, 4);
    const std::vector<std::uint16_t> mean = mean_of_two(first, second);
    put("a.img", make_image("a", side, side, first));
    put("b.img", make_image("b", side, side, second));
    const std::string whole = image_bytes(make_image("b", side, side, mean));
    const std::string out_text = "read a.img\nread b.img\n";
    const std::string err_text = "something wrong in data3 area 1  4194304\n";

    for (int stream = 0; stream <= 2; ++stream) {
        SCOPED_TRACE("descriptor " + std::to_string(stream) + " closed");
        std::filesystem::remove(dir / "out.img");
        Run_Options options;
        options.closed_stream = stream;
        options.file_size_limit = limit;

        const Run_Result result = run({"a.img", "b.img", "out.img"}, options);

        EXPECT_EQ(result.out, stream == 1 ? "" : out_text);
        EXPECT_EQ(result.err, stream == 2 ? "" : err_text);
        EXPECT_EQ(result.status, failure_status);
        const std::string left = output();
        ASSERT_GT(left.size(), 64U);
        ASSERT_LE(left.size(), static_cast<std::size_t>(limit));
        EXPECT_TRUE(left == whole.substr(0, left.size())) << "the output holds more than the mean";
    }
}

// Each program, started without one standard stream where the null device
// cannot be opened, says so on standard error, where that is open, and ends
// with status -1 before it opens a file: no line on standard output, no
// output made.
TEST_F(Closed_Stream, WithoutANullDeviceNoFileIsOpened)
{
#if !defined(PIXMEAN_FAIL_NULL_DEVICE_LIBRARY)
    GTEST_SKIP() << "the null device is made to fail only beside programs built for this GNU C library host";
#else
    put("a.img", make_image("a", 2, 1, {1, 9}));
    put("b.img", make_image("b", 2, 1, {2, 10}));
    const std::string line = "Cannot open the null device for a closed standard stream: Permission denied\n";
    const struct {
        const char* name;
        std::string tool;  // empty for pixmean
        std::vector<std::string> arguments;
        const char* output;  // the file a run that went on would make; null for none
    } programs[] = {
        {"pixmean", "", {"a.img", "b.img", "out.img"}, "out.img"},
        {"velor2pgm", velor2pgm_tool(), {"a.img", "out.pgm"}, "out.pgm"},
        {"velorinfo", velorinfo_tool(), {"a.img", "b.img"}, nullptr},
    };
    for (const auto& program : programs) {
        for (int stream = 0; stream <= 2; ++stream) {
            SCOPED_TRACE(std::string(program.name) + ", descriptor " + std::to_string(stream) + " closed");
            Run_Options options;
            options.tool = program.tool;
            options.closed_stream = stream;
            options.environment = preload_environment(PIXMEAN_FAIL_NULL_DEVICE_LIBRARY);

            const Run_Result result = run(program.arguments, options);

            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, stream == 2 ? "" : line);
            EXPECT_EQ(result.status, failure_status);
            if (program.output != nullptr) {
                EXPECT_FALSE(std::filesystem::exists(dir / program.output));
            }
        }
    }
    // With every stream open, the null device is not needed.
    Run_Options options;
    options.environment = preload_environment(PIXMEAN_FAIL_NULL_DEVICE_LIBRARY);
    const Run_Result result = run({"a.img", "b.img", "out.img"}, options);
    EXPECT_EQ(result.out, "read a.img\nread b.img\noutput out.img \n");
    EXPECT_EQ(result.status, 0);
#endif
}

}  // namespace
