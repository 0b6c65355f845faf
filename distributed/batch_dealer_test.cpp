#include "batch_dealer.h"

#include "swapped_streams.h"

#include "captured_record.h"
#include "run_steps.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Thrown by the stand-in when the dealer waits for a message that no rank
// will send: on MPI, the job would hang there.
struct Waits_Forever {};

// Rank 0's link as a test plays it. Messages that have come are there for
// poll and wait; those listed as later come only while the dealer waits.
// Each answer and outcome is logged, and at each wait and at the outcome
// the link notes what standard output's file holds by then.
class Scripted_Dealer_Link final : public Dealer_Link {
public:
    explicit Scripted_Dealer_Link(const Swapped_Streams& streams) : streams_(streams) {}

    bool poll(Rank_Message& message) override
    {
        if (come.empty()) {
            return false;
        }
        message = come.front();
        come.pop_front();
        return true;
    }
    Rank_Message wait() override
    {
        written_at_wait.push_back(streams_.output_written());
        log += "wait; ";
        std::deque<Rank_Message>& from = come.empty() ? later : come;
        if (from.empty()) {
            throw Waits_Forever{};
        }
        const Rank_Message message = from.front();
        from.pop_front();
        return message;
    }
    void receive_piece(int rank, unsigned char* into, std::size_t bytes) override
    {
        std::deque<std::string>& sent = pieces[rank];
        if (sent.empty() || sent.front().size() != bytes) {
            ADD_FAILURE() << "a piece of " << bytes << " bytes taken from rank " << rank << " that it did not send";
            return;
        }
        sent.front().copy(reinterpret_cast<char*>(into), bytes);
        sent.pop_front();
    }
    void answer(int rank, std::uint64_t batch) override
    {
        log += "to r" + std::to_string(rank) + ": " + (batch == no_batch ? "none" : std::to_string(batch)) + "; ";
    }
    void send_outcome(bool goes_on) override
    {
        written_at_outcome = streams_.output_written();
        log += goes_on ? "outcome go; " : "outcome stop; ";
    }

    bool all_taken() const
    {
        return come.empty() && later.empty() &&
               std::all_of(pieces.begin(), pieces.end(), [](const auto& sent) { return sent.second.empty(); });
    }

    std::deque<Rank_Message> come;
    std::deque<Rank_Message> later;
    std::map<int, std::deque<std::string>> pieces;
    std::string log;
    std::vector<std::string> written_at_wait;
    std::string written_at_outcome;

private:
    const Swapped_Streams& streams_;
};

const char* const paths[] = {"a", "b", "c", "d", "e", "f", "g", "h"};

// A job as a case gives it: its batches, by their starts, its ranks, the
// lines of each rank's failed input (another rank's as its pieces, rank 0's
// as the lines it kept), and a script.
struct Job_Case {
    const char* name;
    std::vector<std::uint64_t> starts;
    int rank_count;
    std::map<int, std::string> lines;
    // The dealer's calls: "take", "print", "own N" (print_own_line_now),
    // "own done", "own failed" (lines printed live), "own failed kept", "next"
    // (next_own_batch), "needless N", "finish"; and "out", which logs what
    // standard output's file holds. A rank's message, "rR update N", "rR ask
    // N" (a request), "rR done N", "rR stopped N" or "rR failed N" (a last
    // update), has come by then; led by "later", it comes only to a wait,
    // in the order listed, wherever it stands.
    std::vector<std::string> script;
    std::string log;
    std::string out;
    std::string err;
};

// Text as the log shows it, on one line.
std::string shown(const std::string& text)
{
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', '|');
    return line;
}

void add_message(Scripted_Dealer_Link& link, const Job_Case& job, std::istringstream& words, bool later)
{
    std::string rank_word;
    std::string kind;
    std::uint64_t done = 0;
    words >> rank_word >> kind >> done;
    Rank_Message message;
    message.rank = std::stoi(rank_word.substr(1));
    message.update.done = done;
    if (kind == "ask") {
        message.kind = Rank_Message::Kind::batch_request;
    } else if (kind == "done") {
        message.update.state = Share_State::done;
    } else if (kind == "stopped") {
        message.update.state = Share_State::stopped;
    } else if (kind == "failed") {
        message.update.state = Share_State::failed;
        const auto lines = job.lines.find(message.rank);
        const std::string text = lines == job.lines.end() ? std::string() : lines->second;
        message.update.line_bytes = text.size();
        for (std::size_t at = 0; at < text.size(); at += line_piece_bytes) {
            link.pieces[message.rank].push_back(text.substr(at, line_piece_bytes));
        }
    } else if (kind != "update") {
        ADD_FAILURE() << "no such message: " << kind;
    }
    (later ? link.later : link.come).push_back(message);
}

// Rank 0's calls about its own input: "own done", "own failed [kept]",
// "own N".
void play_own_call(Batch_Dealer& dealer, Scripted_Dealer_Link& link, const Job_Case& job, std::istringstream& words)
{
    std::string what;
    std::string how;
    words >> what >> how;
    const auto kept = job.lines.find(0);
    if (what == "done") {
        dealer.own_input_done();
    } else if (what == "failed" && how == "kept" && kept != job.lines.end()) {
        dealer.own_input_failed(reinterpret_cast<const unsigned char*>(kept->second.data()), kept->second.size());
    } else if (what == "failed") {
        dealer.own_input_failed(nullptr, 0);
    } else {
        const bool live = dealer.print_own_line_now(std::stoull(what));
        link.log += "own " + what + (live ? " live; " : " kept; ");
    }
}

void play_step(Batch_Dealer& dealer, Scripted_Dealer_Link& link, const Job_Case& job, const std::string& step,
               const Swapped_Streams& streams)
{
    std::istringstream words(step);
    std::string call;
    words >> call;
    std::uint64_t number = 0;
    if (call == "take") {
        dealer.take_messages();
    } else if (call == "print") {
        dealer.print_ready_lines();
    } else if (call == "own") {
        play_own_call(dealer, link, job, words);
    } else if (call == "next") {
        number = dealer.next_own_batch();
        link.log += "own batch " + (number == no_batch ? std::string("none") : std::to_string(number)) + "; ";
    } else if (call == "needless") {
        words >> number;
        link.log += "needless " + std::to_string(number) + (dealer.own_input_needless(number) ? " yes; " : " no; ");
    } else if (call == "finish") {
        link.log +=
            dealer.finish() ? "goes on, last reader r" + std::to_string(dealer.last_reader()) + "; " : "stops; ";
    } else if (call == "out") {
        link.log += "out " + shown(streams.output_written()) + "; ";
    } else if (call[0] == 'r') {
        std::istringstream message(step);
        add_message(link, job, message, false);
    } else if (call != "later") {
        ADD_FAILURE() << "no such step: " << step;
    }
}

// Plays a case as rank 0 of a job would: it has begun its first input and
// printed that input's line before the dealer is made.
void play(const Job_Case& job, Scripted_Dealer_Link& link, const Swapped_Streams& streams)
{
    std::vector<int> owners(job.starts.size() - 1);
    std::vector<Rank_Progress> ranks(static_cast<std::size_t>(job.rank_count));
    print_input_read_line(paths[0]);
    Batch_Dealer dealer(link, paths, job.starts.data(), owners.size(), job.rank_count, {owners.data(), ranks.data()});
    for (const std::string& step : job.script) {
        std::istringstream words(step);
        std::string call;
        words >> call;
        if (call == "later") {
            add_message(link, job, words, true);
        }
    }
    try {
        for (const std::string& step : job.script) {
            play_step(dealer, link, job, step, streams);
        }
    } catch (const Waits_Forever&) {
        link.log += "waits forever; ";
    }
}

// What standard output's file held at each wait, and at the outcome.
struct Written {
    std::vector<std::string> at_wait;
    std::string at_outcome;
};

// Plays the case and checks what it printed and sent; returns what the
// output held along the way.
Written check(const Job_Case& job)
{
    SCOPED_TRACE(job.name);
    Swapped_Streams streams;
    Scripted_Dealer_Link link(streams);
    play(job, link, streams);
    streams.restore();
    EXPECT_EQ(link.log, job.log);
    EXPECT_EQ(streams.output_written(), job.out);
    EXPECT_EQ(streams.error_written(), job.err);
    EXPECT_TRUE(link.all_taken()) << "a message or a piece sent was never taken";
    return {link.written_at_wait, link.written_at_outcome};
}

const std::string all_read = "read a\nread b\nread c\nread d\nread e\nread f\nread g\nread h\n";

TEST(BatchDealer, PrintsEachReadLineInInputOrderWhicheverRankReportsFirst)
{
    const Job_Case cases[] = {
        // Batches [a b] [c d] [e f] [g h].
        {"a later rank reports first, and rank 0's line is printed as it begins its input",
         {0, 2, 4, 6, 8},
         3,
         {},
         {"r2 update 2", "r2 ask 2", "r1 update 1", "own done", "take", "print", "out", "own 1", "out", "own done",
          "next", "finish", "later r1 done 2", "later r2 done 4"},
         "to r2: 3; out read a|; own 1 live; out read a|read b|; own batch none; wait; wait; outcome go; "
         "goes on, last reader r2; ",
         all_read,
         ""},
        // Batches [a] [b c] [d] [e f] [g h]: rank 0 is handed [g h] while the
        // lines of b to f still wait, so its own are printed in their turn.
        {"rank 0's lines of a batch handed out of order are printed in their turn",
         {0, 1, 3, 4, 6, 8},
         3,
         {},
         {"own done", "r2 ask 1", "take", "next", "print", "own 6", "own done", "print", "own 7", "own done", "out",
          "next", "finish", "later r1 update 1", "later r1 ask 2", "later r2 done 3", "later r1 done 2"},
         "to r2: 3; own batch 4; own 6 kept; own 7 kept; out read a|; own batch none; wait; wait; to r1: none; "
         "wait; outcome go; wait; goes on, last reader r0; ",
         all_read,
         ""},
        // Batches [a] [b c] [d e] [f]. A request and an update in flight may
        // come in either order: a stale count is not taken for the rank's.
        {"a count that comes after the request that carried a larger one",
         {0, 1, 3, 5, 6},
         3,
         {},
         {"own done", "r1 ask 2", "r1 update 1", "take", "print", "out", "next", "finish", "later r2 done 2",
          "later r1 done 3"},
         "to r1: 3; out read a|read b|read c|; own batch none; wait; wait; outcome go; goes on, last reader r1; ",
         "read a\nread b\nread c\nread d\nread e\nread f\n",
         ""},
        // Batches [a] [b c] [d e] [f g] [h]: rank 1's count of 3 is b, c and
        // f, whose line waits for d and e; g waits for its count.
        {"a rank's count runs on into its next batch",
         {0, 1, 3, 5, 7, 8},
         3,
         {},
         {"own done", "r1 ask 2", "take", "next", "r1 update 3", "take", "print", "out", "own 7", "own done", "next",
          "finish", "later r2 done 2", "later r1 done 4"},
         "to r1: 3; own batch 4; out read a|read b|read c|; own 7 kept; own batch none; wait; wait; outcome go; "
         "goes on, last reader r0; ",
         all_read,
         ""},
        // Four ranks, batches [a b] [c]: ranks 2 and 3 have none.
        {"more ranks than batches",
         {0, 2, 3},
         4,
         {},
         {"r3 done 0", "own done", "take", "print", "own 1", "own done", "next", "finish", "later r2 done 0",
          "later r1 done 1"},
         "own 1 live; own batch none; wait; wait; outcome go; goes on, last reader r1; ",
         "read a\nread b\nread c\n",
         ""},
        {"one rank",
         {0, 1, 2, 3},
         1,
         {},
         {"own done", "next", "print", "own 1", "own done", "next", "print", "own 2", "own done", "next", "finish"},
         "own batch 1; own 1 live; own batch 2; own 2 live; own batch none; outcome go; goes on, last reader r0; ",
         "read a\nread b\nread c\n",
         ""},
    };
    for (const Job_Case& job : cases) {
        (void)check(job);
    }
}

TEST(BatchDealer, DealsBatchesInOrderAsRanksAskAndNonePastAKnownFailure)
{
    const Job_Case cases[] = {
        // Batches [a] [b] [c] [d] [e] [f].
        {"requests are answered in order, rank 0's among them, then none is left",
         {0, 1, 2, 3, 4, 5, 6},
         3,
         {},
         {"r2 ask 1", "r1 ask 1", "take", "own done", "next", "r2 ask 2", "r1 ask 2", "take", "print", "needless 5",
          "own 5", "own done", "next", "finish", "later r2 done 2", "later r1 done 2"},
         "to r2: 3; to r1: 4; own batch 5; to r2: none; to r1: none; needless 5 no; own 5 live; own batch none; "
         "outcome go; wait; wait; goes on, last reader r0; ",
         "read a\nread b\nread c\nread d\nread e\nread f\n",
         ""},
        // Batches [a] [b] [c] [d] [e] [f]: rank 0 holds d when e, rank 1's,
        // fails; f is never dealt.
        {"no batch past a known failure, nor once the outcome is decided",
         {0, 1, 2, 3, 4, 5, 6},
         3,
         {},
         {"own done", "take",       "print",      "next",   "r1 ask 1",        "take",      "r1 failed 1",
          "take",     "print",      "needless 3", "own 3",  "own done",        "next",      "r2 ask 1",
          "take",     "needless 5", "out",        "finish", "later r2 done 1", "needless 0"},
         "own batch 3; to r1: 4; needless 3 no; own 3 kept; own batch none; to r2: none; needless 5 yes; "
         "out read a|read b|; outcome stop; wait; stops; needless 0 yes; ",
         "read a\nread b\nread c\nread d\nread e\nsomething wrong -- return value is 5",
         ""},
        // Batches [a] [b] [c] [d] [e] [f]: rank 0 holds d, b fails on rank
        // 1, then e on rank 2.
        {"a later failure does not hide an earlier one",
         {0, 1, 2, 3, 4, 5, 6},
         3,
         {},
         {"own done", "take", "print", "next", "r2 ask 1", "take", "r1 failed 0", "r2 failed 1", "take", "needless 3",
          "finish"},
         "own batch 3; to r2: 4; needless 3 yes; outcome stop; stops; ",
         "read a\nread b\nsomething wrong -- return value is 2",
         ""},
        // Batches [a] [b] [c]: rank 0's first input failed at once, and a
        // request comes after the outcome, before the rank's last word.
        {"a request once the outcome is out is answered with none",
         {0, 1, 2, 3},
         3,
         {},
         {"own failed", "r2 update 1", "finish", "later r1 ask 1", "later r1 stopped 1", "later r2 stopped 1"},
         "outcome stop; wait; to r1: none; wait; wait; stops; ",
         "read a\nsomething wrong -- return value is 1",
         ""},
    };
    for (const Job_Case& job : cases) {
        (void)check(job);
    }
}

// A rank asks ahead while four rounds of batches may be left after the one
// it begins, and once free in the last four.
TEST(BatchDealer, ARankAsksAheadWhileTwoRoundsMayBeLeft)
{
    const struct {
        std::uint64_t batch;
        std::uint64_t batch_count;
        int rank_count;
        bool ahead;
    } cases[] = {
        {0, 100, 4, true}, {83, 100, 4, true}, {84, 100, 4, false}, {99, 100, 4, false},
        {0, 17, 4, true},  {0, 16, 4, false},  {1, 17, 4, false},   {0, 5, 1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asks_ahead(c.batch, c.batch_count, c.rank_count), c.ahead)
            << "batch " << c.batch << " of " << c.batch_count << " on " << c.rank_count << " ranks";
    }
}

TEST(BatchDealer, ReportsTheFirstFailingInputInInputOrderWithItsLines)
{
    const std::string c_lines = captured_record(1, "out c\n") + captured_record(2, "can not open c for input\n");
    const std::string e_lines = captured_record(2, std::string(70000, 'e') + "\n");
    const std::string d_kept = captured_record(2, "Too many pixels in d (9, the first input has 4)\n");
    const Job_Case cases[] = {
        // Batches [a b] [c d] [e f]: e fails on rank 2 first, and its lines,
        // longer than a piece, are taken and not printed.
        {"a later input failed first on another rank",
         {0, 2, 4, 6},
         3,
         {{1, c_lines}, {2, e_lines}},
         {"r2 failed 0", "own done", "take", "print", "needless 1", "own 1", "own done", "next", "finish",
          "later r1 failed 0"},
         "needless 1 no; own 1 live; own batch none; wait; outcome stop; stops; ",
         "read a\nread b\nread c\nout c\nsomething wrong -- return value is 3",
         "can not open c for input\n"},
        // Batches [a] [b c] [d]: d fails on rank 2 while rank 1 reads b and c.
        {"the failing input second in its batch",
         {0, 1, 3, 4},
         3,
         {{1, c_lines}, {2, e_lines}},
         {"own done", "r2 failed 0", "next", "finish", "later r1 update 1", "later r1 failed 1"},
         "own batch none; wait; wait; outcome stop; stops; ",
         "read a\nread b\nread c\nout c\nsomething wrong -- return value is 3",
         "can not open c for input\n"},
        // Batches [a] [b] [c] [d] [e]: rank 0 is handed d while b waits, and
        // fails there; e, rank 2's, failed after it.
        {"rank 0's own kept lines, in their turn",
         {0, 1, 2, 3, 4, 5},
         3,
         {{0, d_kept}, {2, e_lines}},
         {"own done", "r2 update 1", "take", "next", "r2 ask 1", "take", "print", "own 3", "own failed kept",
          "r2 failed 1", "out", "finish", "later r1 done 1"},
         "own batch 3; to r2: 4; own 3 kept; out read a|; wait; outcome stop; stops; ",
         "read a\nread b\nread c\nread d\nsomething wrong -- return value is 4",
         "Too many pixels in d (9, the first input has 4)\n"},
        // Batches [a] [b] [c] [d] [e]: rank 0 begins e once d's line is out.
        {"rank 0's own input whose lines were printed live",
         {0, 1, 2, 3, 4, 5},
         3,
         {},
         {"own done", "r1 update 1", "r2 ask 1", "r2 update 2", "take", "print", "next", "print", "own 4", "out",
          "own failed", "finish", "later r1 stopped 1", "later r2 stopped 2"},
         "to r2: 3; own batch 4; own 4 live; out read a|read b|read c|read d|read e|; outcome stop; wait; wait; "
         "stops; ",
         "read a\nread b\nread c\nread d\nread e\nsomething wrong -- return value is 5",
         ""},
        {"an input that printed nothing",
         {0, 1, 2},
         2,
         {},
         {"own done", "next", "finish", "later r1 failed 0"},
         "own batch none; wait; outcome stop; stops; ",
         "read a\nread b\nsomething wrong -- return value is 2",
         ""},
        // The caller printed its line and, live, its lines; rank 1's are
        // taken and not printed.
        {"rank 0's first input",
         {0, 1, 2, 3},
         3,
         {{1, c_lines}},
         {"own failed", "finish", "later r1 failed 0", "later r2 done 1"},
         "outcome stop; wait; wait; stops; ",
         "read a\nsomething wrong -- return value is 1",
         ""},
    };
    for (const Job_Case& job : cases) {
        (void)check(job);
    }
}

TEST(BatchDealer, ReadLinesAreOutBeforeEachWait)
{
    // Batches [a] [b c] [d].
    const Job_Case job{"lines printed while the ranks read",
                       {0, 1, 3, 4},
                       3,
                       {{1, captured_record(1, "out c\n")}},
                       {"own done", "next", "finish", "later r1 update 1", "later r2 done 1", "later r1 failed 1"},
                       "own batch none; wait; wait; wait; outcome stop; stops; ",
                       "read a\nread b\nread c\nout c\nsomething wrong -- return value is 3",
                       ""};
    const Written written = check(job);
    const std::vector<std::string> at_wait = {"read a\n", "read a\nread b\n", "read a\nread b\n"};
    EXPECT_EQ(written.at_wait, at_wait);
    // The failed input's last line, which has no newline, is out too.
    EXPECT_EQ(written.at_outcome, job.out);
}

// Rank 1's one message, given at each wait; the pieces of lines that follow
// it are made as they are taken.
class One_Message_Link final : public Dealer_Link {
public:
    explicit One_Message_Link(const Share_Update& update) { message_.update = update; }

    bool poll(Rank_Message& /*message*/) override { return false; }
    Rank_Message wait() override { return message_; }
    void receive_piece(int /*rank*/, unsigned char* into, std::size_t bytes) override
    {
        std::fill(into, into + bytes, static_cast<unsigned char>(0));
        taken += bytes;
    }
    void answer(int /*rank*/, std::uint64_t /*batch*/) override {}
    void send_outcome(bool /*goes_on*/) override {}

    std::uint64_t taken = 0;

private:
    Rank_Message message_{1, Rank_Message::Kind::update, {}};
};

TEST(BatchDealer, LinesThatMemoryCannotBeHadForAreTakenAndSaidToBeLost)
{
#if defined(PIXMEAN_ASAN) || defined(PIXMEAN_TSAN)
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than a limit leaves";
#elif defined(PIXMEAN_UNDER_EMULATOR)
    GTEST_SKIP() << "an address-space limit would bind the emulator, not the test";
#endif
    // In a child, whose address space is capped below rank 1's 256 MiB of
    // lines, and below a copy of the 64 MiB that rank 0 kept.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::uint64_t starts[] = {0, 1, 2, 3};
        const std::size_t kept_bytes = std::size_t{64} << 20;
        auto* kept = static_cast<unsigned char*>(std::calloc(kept_bytes, 1));
        Swapped_Streams streams;
        std::ifstream statm("/proc/self/statm");
        rlim_t pages = 0;
        statm >> pages;
        const rlimit limit{pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20), RLIM_INFINITY};
        if (kept == nullptr || setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(2);
        }
        // Batches [a] [b]: b fails on rank 1.
        One_Message_Link theirs({0, Share_State::failed, std::uint64_t{256} << 20});
        bool as_said = true;
        {
            int owners[2] = {};
            Rank_Progress ranks[2] = {};
            Batch_Dealer dealer(theirs, paths, starts, 2, 2, {owners, ranks});
            dealer.own_input_done();
            as_said = !dealer.finish() && theirs.taken == std::uint64_t{256} << 20;
        }
        // Batches [a] [b] [c]: c fails on rank 0 while b's line waits.
        One_Message_Link done({1, Share_State::done, 0});
        {
            int owners[3] = {};
            Rank_Progress ranks[2] = {};
            Batch_Dealer dealer(done, paths, starts, 3, 2, {owners, ranks});
            dealer.own_input_done();
            as_said = as_said && dealer.next_own_batch() == 2 && !dealer.print_own_line_now(2);
            dealer.own_input_failed(kept, kept_bytes);
            as_said = as_said && !dealer.finish();
        }
        streams.restore();
        as_said =
            as_said &&
            streams.output_written() ==
                "read b\nsomething wrong -- return value is 2read b\nread c\nsomething wrong -- return value is 3" &&
            streams.error_written() == "[lines lost: no memory]\n[lines lost: no memory]\n";
        _exit(as_said ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not cap its address space";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "lines not had were not all taken, or not said to be lost in one line";
}

}  // namespace
