#include "standard_streams.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

namespace {

// A stream the null device was opened on, and whether for writing.
using Filled = std::pair<int, bool>;

// Standard streams of the test's own: each open or closed, and a null
// device that opens until the opening numbered refused_from, counted from 1.
class Test_Stream_Calls final : public Stream_Calls {
public:
    Test_Stream_Calls(std::array<bool, 3> open, int refused_from) : open_(open), refused_from_(refused_from) {}

    bool is_open(int stream) override { return open_.at(static_cast<std::size_t>(stream)); }

    int open_null_device_on(int stream, bool writable) override
    {
        EXPECT_FALSE(is_open(stream)) << "the null device opened on open stream " << stream;
        ++openings_;
        if (refused_from_ > 0 && openings_ >= refused_from_) {
            return EACCES;
        }
        open_.at(static_cast<std::size_t>(stream)) = true;
        filled_.emplace_back(stream, writable);
        return 0;
    }

    const std::vector<Filled>& filled() const { return filled_; }

private:
    std::array<bool, 3> open_;
    int refused_from_;
    int openings_ = 0;
    std::vector<Filled> filled_;
};

TEST(StandardStreams, EachClosedStreamGetsTheNullDeviceOrTheRunStops)
{
    constexpr auto discards = Closed_Output::discards_lines;
    constexpr auto refuses = Closed_Output::refuses_lines;
    const struct {
        const char* name;
        std::array<bool, 3> open;  // standard input, output and error at the start
        Closed_Output closed_output;
        int refused_from;            // the first opening of the null device that fails; 0 for none
        std::vector<Filled> filled;  // the streams it is opened on, and whether for writing
        int unfilled;
        bool error_stream_open;
    } cases[] = {
        {"all open", {true, true, true}, discards, 1, {}, -1, false},
        {"output closed", {true, false, true}, discards, 0, {{1, true}}, -1, false},
        {"all closed", {false, false, false}, discards, 0, {{0, true}, {1, true}, {2, true}}, -1, false},
        {"all closed, lines refused", {false, false, false}, refuses, 0, {{0, true}, {1, false}, {2, true}}, -1, false},
        {"output closed, no null device", {true, false, true}, discards, 1, {}, 1, true},
        {"input closed, no null device", {false, true, true}, discards, 1, {}, 0, true},
        {"error closed, no null device", {true, true, false}, discards, 1, {}, 2, false},
        {"input and error closed, no null device", {false, true, false}, discards, 1, {}, 0, false},
        {"input and output closed, the second opening fails", {false, false, true}, discards, 2, {{0, true}}, 1, true},
        {"all closed, the third opening fails", {false, false, false}, refuses, 3, {{0, true}, {1, false}}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Test_Stream_Calls calls(c.open, c.refused_from);

        const Kept_Streams kept = keep_streams(calls, c.closed_output);

        EXPECT_EQ(calls.filled(), c.filled);
        EXPECT_EQ(kept.unfilled_stream, c.unfilled);
        EXPECT_EQ(kept.error, c.unfilled < 0 ? 0 : EACCES);
        EXPECT_EQ(kept.error_stream_open, c.error_stream_open);
    }
}

}  // namespace
