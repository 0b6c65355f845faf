#include "progress_protocol.h"

#include "swapped_streams.h"

#include "run_tool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* state_name(Share_State state)
{
    switch (state) {
    case Share_State::reading:
        return "reading";
    case Share_State::done:
        return "done";
    case Share_State::failed:
        return "failed";
    case Share_State::stopped:
        return "stopped";
    }
    return "?";
}

// A rank's link to rank 0 as a test plays it: rank 0 takes the update in
// flight, or sends its outcome, when the script says so. Every call that
// leaves the rank is logged.
class Scripted_Link final : public Progress_Link {
public:
    void start_update(const Share_Update& update) override
    {
        // Rank 0 holds one unreceived update a rank at most.
        if (in_flight) {
            log += "(second in flight) ";
        }
        in_flight = true;
        log += "update " + std::to_string(update.done) + "; ";
    }
    bool update_taken() override { return !in_flight; }
    void wait_until_taken() override
    {
        if (in_flight) {
            log += "wait; ";
            in_flight = false;
        }
    }
    void send_last_update(const Share_Update& update) override
    {
        if (in_flight) {
            log += "(last with one in flight) ";
        }
        log += "last " + std::to_string(update.done) + " " + state_name(update.state) + " " +
               std::to_string(update.line_bytes) + "; ";
    }
    void send_piece(const unsigned char* piece, std::size_t bytes) override
    {
        log += "piece " + std::to_string(bytes) + "; ";
        pieces.append(reinterpret_cast<const char*>(piece), bytes);
    }
    bool outcome_arrived() override { return outcome_here; }
    void wait_for_outcome() override
    {
        if (!outcome_here) {
            log += "wait for outcome; ";
            outcome_here = true;
        }
    }
    bool outcome_goes_on() override { return goes_on; }

    std::string log;
    std::string pieces;
    bool in_flight = false;
    bool outcome_here = false;
    bool goes_on = true;
};

// Plays a script on a reporter over the link: "done N" and "finish N STATE
// BYTES" are the rank's calls, "ask" is told_to_stop and "goes on?" is
// run_goes_on, whose answers are logged; "take" is rank 0 taking the update
// in flight, and "stop" its outcome arriving, that the run stops.
void play(const std::vector<std::string>& script, Scripted_Link& link, const std::string& lines)
{
    Share_Reporter reporter(link);
    for (const std::string& step : script) {
        std::istringstream words(step);
        std::string call;
        words >> call;
        if (call == "done") {
            std::uint64_t done = 0;
            words >> done;
            reporter.inputs_done(done);
        } else if (call == "take") {
            link.in_flight = false;
        } else if (call == "stop") {
            link.outcome_here = true;
            link.goes_on = false;
        } else if (call == "ask") {
            link.log += reporter.told_to_stop() ? "stop; " : "go; ";
        } else if (call == "finish") {
            std::uint64_t done = 0;
            std::string state;
            std::size_t bytes = 0;
            words >> done >> state >> bytes;
            const Share_State end = state == "done"     ? Share_State::done
                                    : state == "failed" ? Share_State::failed
                                                        : Share_State::stopped;
            reporter.finish(done, end, reinterpret_cast<const unsigned char*>(lines.data()), bytes);
        } else if (call == "goes") {
            link.log += reporter.run_goes_on() ? "goes on; " : "stops; ";
        } else {
            ADD_FAILURE() << "no such step: " << step;
        }
    }
}

TEST(ShareReporter, SendsTheLatestCountWithOneUpdateInFlight)
{
    const struct {
        const char* name;
        std::vector<std::string> script;
        std::string sent;
    } cases[] = {
        {"rank 0 keeping up takes every count",
         {"done 1", "take", "done 2", "take", "done 3", "finish 3 done 0", "goes on?"},
         "update 1; update 2; update 3; wait; last 3 done 0; wait for outcome; goes on; "},
        {"counts made while one is in flight are held back for the latest",
         {"done 1", "done 2", "done 3", "take", "done 4"},
         "update 1; update 4; "},
        // While the next input keeps the rank waiting, rank 0 can print the
        // line of the one before.
        {"a held-back count goes out between inputs", {"done 1", "done 2", "take", "ask"}, "update 1; update 2; go; "},
        {"a count taken is not sent again", {"done 1", "take", "ask", "ask", "done 1"}, "update 1; go; go; "},
        {"a held-back count waits while the one before is in flight", {"done 1", "done 2", "ask"}, "update 1; go; "},
        {"the last update carries a count held back",
         {"done 1", "done 2", "finish 2 done 0"},
         "update 1; wait; last 2 done 0; "},
        {"an outcome before the share ends stops it",
         {"done 1", "take", "stop", "ask", "finish 1 stopped 0", "goes on?"},
         "update 1; stop; last 1 stopped 0; stops; "},
        {"an outcome known is not asked for again", {"stop", "ask", "ask", "goes on?"}, "stop; stop; stops; "},
        {"a failed input's lines follow the last update in pieces",
         {"done 2", "take", "finish 2 failed 70000"},
         "update 2; last 2 failed 70000; piece 65536; piece 4464; "},
        {"lines of a piece exactly", {"finish 0 failed 65536"}, "last 0 failed 65536; piece 65536; "},
        {"a share that did not fail sends no lines",
         {"finish 3 done 10", "goes on?"},
         "last 3 done 0; wait for outcome; goes on; "},
    };
    std::string lines(70000, '\0');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines[i] = static_cast<char>(i * 7 % 251);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted_Link link;
        play(c.script, link, lines);
        EXPECT_EQ(link.log, c.sent);
        EXPECT_TRUE(link.pieces == lines.substr(0, link.pieces.size())) << "the pieces are not the lines, in order";
    }
}

// The lines of one record, as the line capture keeps them.
std::string record(int stream, const std::string& piece)
{
    std::string bytes(1, static_cast<char>(stream));
    for (int b = 0; b < 8; ++b) {
        bytes += static_cast<char>(std::uint64_t{piece.size()} >> (8 * b) & 0xff);
    }
    return bytes + piece;
}

// Rank 0's messages from a rank as a test lists them. At each update it
// takes, the inbox notes what standard output's file holds by then.
class Listed_Inbox final : public Share_Inbox {
public:
    Listed_Inbox(std::deque<Share_Update> updates, std::deque<std::string> pieces, const Swapped_Streams& streams)
        : updates_(std::move(updates)), pieces_(std::move(pieces)), streams_(streams)
    {
    }

    Share_Update receive_update() override
    {
        written_at_update.push_back(streams_.output_written());
        if (updates_.empty()) {
            ADD_FAILURE() << "an update taken that was never sent";
            return {0, Share_State::stopped, 0};
        }
        const Share_Update update = updates_.front();
        updates_.pop_front();
        return update;
    }

    void receive_piece(unsigned char* into, std::size_t bytes) override
    {
        if (pieces_.empty() || pieces_.front().size() != bytes) {
            ADD_FAILURE() << "a piece of " << bytes << " bytes taken that was not sent";
            return;
        }
        pieces_.front().copy(reinterpret_cast<char*>(into), bytes);
        pieces_.pop_front();
    }

    bool all_taken() const { return updates_.empty() && pieces_.empty(); }

    std::vector<std::string> written_at_update;

private:
    std::deque<Share_Update> updates_;
    std::deque<std::string> pieces_;
    const Swapped_Streams& streams_;
};

TEST(FollowShare, PrintsEachInputsLineAsItIsReportedAndTheFailedInputsLines)
{
    const char* const paths[] = {"a", "b", "c", "d", "e", "f"};
    const std::string failure = record(2, "can not open e for input\n");
    const std::string long_failure = record(1, "out\n") + record(2, std::string(70000, 'p') + "\n");
    const struct {
        const char* name;
        std::deque<Share_Update> updates;
        std::deque<std::string> pieces;
        std::string out;
        std::string err;
        Share_State state;
        std::uint64_t failed_input;
        // What standard output's file holds as the last update is awaited:
        // the lines before it are out while the rank may still be reading.
        std::string written_before_last;
    } cases[] = {
        {"counts, then the share done",
         {{2, Share_State::reading, 0}, {3, Share_State::reading, 0}, {5, Share_State::done, 0}},
         {},
         "read b\nread c\nread d\nread e\nread f\n",
         "",
         Share_State::done,
         99,
         "read b\nread c\nread d\n"},
        {"a failed input after one done",
         {{1, Share_State::reading, 0}, {3, Share_State::failed, failure.size()}},
         {failure},
         "read b\nread c\nread d\nread e\n",
         "can not open e for input\n",
         Share_State::failed,
         4,
         "read b\n"},
        {"lines longer than a piece",
         {{0, Share_State::failed, long_failure.size()}},
         {long_failure.substr(0, 65536), long_failure.substr(65536)},
         "read b\nout\n",
         std::string(70000, 'p') + "\n",
         Share_State::failed,
         1,
         ""},
        {"a failed input that printed nothing",
         {{0, Share_State::failed, 0}},
         {},
         "read b\n",
         "",
         Share_State::failed,
         1,
         ""},
        {"a share stopped",
         {{1, Share_State::reading, 0}, {1, Share_State::stopped, 0}},
         {},
         "read b\n",
         "",
         Share_State::stopped,
         99,
         "read b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Swapped_Streams streams;
        Listed_Inbox inbox(c.updates, c.pieces, streams);
        std::uint64_t failed_input = 99;
        const Share_State state = follow_share(inbox, paths, 1, failed_input);
        streams.restore();
        EXPECT_EQ(streams.output_written(), c.out);
        EXPECT_EQ(streams.error_written(), c.err);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(failed_input, c.failed_input);
        EXPECT_TRUE(inbox.all_taken());
        ASSERT_FALSE(inbox.written_at_update.empty());
        EXPECT_EQ(inbox.written_at_update.back(), c.written_before_last);
    }
}

TEST(DrainShare, TakesEveryMessageAndPrintsNothing)
{
    const std::string failure = record(2, std::string(70000, 'x'));
    Swapped_Streams streams;
    Listed_Inbox inbox({{1, Share_State::reading, 0}, {2, Share_State::failed, failure.size()}},
                       {failure.substr(0, 65536), failure.substr(65536)}, streams);
    drain_share(inbox);
    streams.restore();
    EXPECT_TRUE(inbox.all_taken());
    EXPECT_EQ(streams.output_written(), "");
    EXPECT_EQ(streams.error_written(), "");
}

// One failed input whose lines are line_bytes of pieces, made as they are taken.
class Failed_Inbox final : public Share_Inbox {
public:
    explicit Failed_Inbox(std::uint64_t line_bytes) : line_bytes_(line_bytes) {}

    Share_Update receive_update() override { return {0, Share_State::failed, line_bytes_}; }
    void receive_piece(unsigned char* into, std::size_t bytes) override
    {
        std::fill(into, into + bytes, static_cast<unsigned char>(0));
        taken += bytes;
    }

    std::uint64_t taken = 0;

private:
    std::uint64_t line_bytes_;
};

TEST(FollowShare, LinesThatMemoryCannotBeHadForAreTakenAndSaidToBeLost)
{
#if defined(PIXMEAN_ASAN) || defined(PIXMEAN_TSAN)
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than a limit leaves";
#elif defined(PIXMEAN_UNDER_EMULATOR)
    GTEST_SKIP() << "an address-space limit would bind the emulator, not the test";
#endif
    // In a child, whose address space is capped below the lines' 256 MiB.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char* const paths[] = {"a", "b"};
        Swapped_Streams streams;
        std::ifstream statm("/proc/self/statm");
        rlim_t pages = 0;
        statm >> pages;
        const rlimit limit{pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(2);
        }
        Failed_Inbox inbox(std::uint64_t{256} << 20);
        std::uint64_t failed_input = 0;
        const Share_State state = follow_share(inbox, paths, 1, failed_input);
        streams.restore();
        const bool as_said = state == Share_State::failed && failed_input == 1 &&
                             inbox.taken == std::uint64_t{256} << 20 && streams.output_written() == "read b\n" &&
                             streams.error_written() == "[lines lost: no memory]\n";
        _exit(as_said ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not cap its address space";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "lines not had were not all taken, or not said to be lost in one line";
}

}  // namespace
