// Black-box: the tool started without one of its standard streams, and its
// output write made to fail by a file size limit. Nothing it prints, neither
// its "read" lines nor the failure line, may land in the output file, which
// would otherwise take the closed stream's descriptor.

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

}  // namespace
