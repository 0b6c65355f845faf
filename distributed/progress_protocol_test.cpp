#include "progress_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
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
    void start_batch_request(std::uint64_t done) override
    {
        if (asked) {
            log += "(second request) ";
        }
        asked = true;
        log += "request " + std::to_string(done) + "; ";
    }
    std::uint64_t wait_for_batch() override
    {
        if (!asked) {
            log += "(no request) ";
        }
        asked = false;
        log += "answer; ";
        return next_batch;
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
    std::uint64_t next_batch = 7;
    bool asked = false;
};

// Plays a script on a reporter over the link: "done N" and "finish N STATE
// BYTES" are the rank's calls, "ahead N" is ask_ahead, "next N" is
// next_batch, "ask" is
// told_to_stop and "goes on?" is run_goes_on, whose answers are logged; "take" is rank 0 taking the update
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
        } else if (call == "ahead") {
            std::uint64_t done = 0;
            words >> done;
            reporter.ask_ahead(done);
        } else if (call == "next") {
            std::uint64_t done = 0;
            words >> done;
            link.log += "batch " + std::to_string(reporter.next_batch(done)) + "; ";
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
        // The request for a batch tells rank 0 the count, which no update
        // repeats, even with one in flight.
        {"a request carries the count",
         {"done 1", "done 2", "next 2", "take", "ask"},
         "update 1; request 2; answer; batch 7; go; "},
        {"a request with an update in flight",
         {"done 1", "done 2", "next 2", "finish 2 done 0"},
         "update 1; request 2; answer; batch 7; wait; last 2 done 0; "},
        // Asked for ahead, the next batch is only waited for once free, and
        // the counts made meanwhile go out as updates.
        {"a batch asked for ahead",
         {"ahead 0", "done 1", "take", "done 2", "next 2", "ahead 2"},
         "request 0; update 1; update 2; answer; batch 7; request 2; "},
        {"a share that ends with a batch asked for ahead takes the answer first",
         {"ahead 3", "finish 3 failed 0"},
         "request 3; answer; last 3 failed 0; "},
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

}  // namespace
