#include "standard_streams.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <vector>

namespace {

// Standard streams of the test's own: each open or closed, and a null
// device that opens until the opening numbered refused_from, counted from 1.
class Test_Stream_Calls final : public Stream_Calls {
public:
    Test_Stream_Calls(std::array<bool, 3> open, int refused_from, int error)
        : open_(open), refused_from_(refused_from), error_(error)
    {
    }

    bool is_open(int stream) override { return open_.at(static_cast<std::size_t>(stream)); }

    int open_null_device_on(int stream) override
    {
        EXPECT_FALSE(is_open(stream)) << "the null device opened on open stream " << stream;
        ++openings_;
        if (refused_from_ > 0 && openings_ >= refused_from_) {
            return error_;
        }
        open_.at(static_cast<std::size_t>(stream)) = true;
        filled_.push_back(stream);
        return 0;
    }

    const std::vector<int>& filled() const { return filled_; }

private:
    std::array<bool, 3> open_;
    int refused_from_;
    int error_;
    int openings_ = 0;
    std::vector<int> filled_;
};

TEST(StandardStreams, EachClosedStreamGetsTheNullDeviceOrTheRunStops)
{
    const struct {
        const char* name;
        std::array<bool, 3> open;  // standard input, output and error at the start
        int refused_from;          // the first opening of the null device that fails; 0 for none
        std::vector<int> filled;   // the streams it is opened on
        int unfilled;
        bool error_stream_open;
    } cases[] = {
        {"all open", {true, true, true}, 1, {}, -1, false},
        {"output closed", {true, false, true}, 0, {1}, -1, false},
        {"all closed", {false, false, false}, 0, {0, 1, 2}, -1, false},
        {"output closed, no null device", {true, false, true}, 1, {}, 1, true},
        {"input closed, no null device", {false, true, true}, 1, {}, 0, true},
        {"error closed, no null device", {true, true, false}, 1, {}, 2, false},
        {"input and error closed, no null device", {false, true, false}, 1, {}, 0, false},
        {"input and output closed, the second opening fails", {false, false, true}, 2, {0}, 1, true},
        {"all closed, the third opening fails", {false, false, false}, 3, {0, 1}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Test_Stream_Calls calls(c.open, c.refused_from, EACCES);

        const Kept_Streams kept = keep_streams(calls);

        EXPECT_EQ(calls.filled(), c.filled);
        EXPECT_EQ(kept.unfilled_stream, c.unfilled);
        EXPECT_EQ(kept.error, c.unfilled < 0 ? 0 : EACCES);
        EXPECT_EQ(kept.error_stream_open, c.error_stream_open);
    }
}

}  // namespace
