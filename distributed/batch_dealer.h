#pragma once

#include "progress_protocol.h"

#include <cstddef>
#include <cstdint>

// Rank 0's side of a job whose inputs are handed out in batches as the
// ranks become free: batch r is rank r's at the start, and each rank that
// has read its batches asks for the next, which goes to it in input order.
// Each rank tells how many of the inputs it was handed, in the order it was
// handed them, are read and added, and how it ended (progress_protocol.h).
// Rank 0 prints the "read" line of each input in input order, once it and
// every input before it is read, and decides the run's outcome: it goes on
// once every input is read, and stops at the first input in input order
// that failed, whose lines are printed then.

// What a rank other than 0 sent rank 0.
struct Rank_Message {
    enum class Kind {
        update,         // a share update; a last one when its state is not reading
        batch_request,  // the rank has read its batches and asks for the next
    };
    int rank = 0;
    Kind kind = Kind::update;
    Share_Update update;  // for a request, update.done alone: the rank's count
};

// How rank 0 hears from the other ranks, and answers them.
class Dealer_Link {
public:
    virtual ~Dealer_Link() = default;
    // Takes a message that has come, when one has; false when none has.
    virtual bool poll(Rank_Message& message) = 0;
    // Waits for the next message.
    virtual Rank_Message wait() = 0;
    // Waits for the next piece of the lines of rank's failed input, of bytes
    // bytes, into into.
    virtual void receive_piece(int rank, unsigned char* into, std::size_t bytes) = 0;
    // Answers rank's request with its next batch, or no_batch.
    virtual void answer(int rank, std::uint64_t batch) = 0;
    // Tells every other rank whether the run goes on.
    virtual void send_outcome(bool goes_on) = 0;
};

// What a rank that asks is given once every batch is handed out, or once the
// run's outcome no longer needs the batches left.
constexpr std::uint64_t no_batch = UINT64_MAX;

// Whether a rank that begins batch, of batch_count for rank_count ranks, asks
// for its next one at once, so that the answer comes while it reads rather
// than after: while four rounds of batches or more may be left to hand out.
// A rank that asks ahead holds two batches, and a node at half speed takes
// four rounds' time to read them. Near the end a rank asks once it is free,
// so that no rank holds a batch that a rank free sooner could read first.
constexpr bool asks_ahead(std::uint64_t batch, std::uint64_t batch_count, int rank_count)
{
    return batch_count - batch - 1 >= 4 * static_cast<std::uint64_t>(rank_count);
}

// What the dealer keeps of each rank.
struct Rank_Progress {
    std::uint64_t done = 0;    // of the inputs it was handed, in order
    std::uint64_t before = 0;  // of those, the ones before the batch that lines are printed for
    Share_State state = Share_State::reading;
    std::uint64_t line_bytes = 0;  // of its failed input's lines, still to take
};

// The memory a dealer needs, made by its owner: a rank for each batch, and
// a record for each rank.
struct Dealer_Memory {
    int* owners = nullptr;           // batch_count of them
    Rank_Progress* ranks = nullptr;  // rank_count of them
};

class Batch_Dealer {
public:
    // Inputs paths[0, starts[batch_count]) in batches [starts[b],
    // starts[b + 1]), for rank_count ranks; batches 0 to rank_count - 1 are
    // the ranks' first. Rank 0 has begun the first input, and printed its
    // "read" line.
    Batch_Dealer(Dealer_Link& link, const char* const* paths, const std::uint64_t* starts, std::uint64_t batch_count,
                 int rank_count, Dealer_Memory memory);
    ~Batch_Dealer();
    Batch_Dealer(const Batch_Dealer&) = delete;
    Batch_Dealer& operator=(const Batch_Dealer&) = delete;

    // Takes every message that has come and answers each request: one call,
    // as rank 0 reads an input, keeps the other ranks going. Prints nothing.
    void take_messages();

    // Waits for the next message, takes it and answers it. Prints nothing.
    void take_next_message();

    // Prints the "read" lines, and the lines of a failed input, that may be
    // printed now, in input order and flushed; the outcome may then be
    // decided. Call between rank 0's own inputs.
    void print_ready_lines();

    // Rank 0's next batch, once it has read its last; no_batch when none is
    // left for it.
    std::uint64_t next_own_batch();

    // Before rank 0 reads input, one of its own: true when every input before
    // it has its line printed, in which case the input's "read" line is
    // printed now and its lines may be printed as they come. Otherwise its
    // lines are to be kept, and given to own_input_failed should it fail.
    bool print_own_line_now(std::uint64_t input);

    // Rank 0's input, the one after those it has read, is added.
    void own_input_done();
    // Rank 0's input failed. Its lines are lines, bytes long, kept while it
    // was read, to be printed in their turn; or none (null) when they were
    // printed as they came. The dealer keeps a copy.
    void own_input_failed(const unsigned char* lines, std::size_t bytes);

    // True once rank 0 need not read input, one of its own: the outcome is
    // decided, or an input before it is known to have failed.
    bool own_input_needless(std::uint64_t input) const;

    // Waits until the outcome is decided, printing the lines as it goes,
    // tells it to every rank, then takes every rank's messages to its last.
    // True when the run goes on to its output.
    bool finish();

    // Valid once finish has returned true: the rank that read the last input.
    int last_reader() const;

private:
    void take(const Rank_Message& message);
    std::uint64_t deal(int rank);
    // The input at position in the order rank was handed its inputs: the
    // one after the position inputs it has read.
    std::uint64_t input_at(int rank, std::uint64_t position) const;
    void take_lines(int rank, bool print);
    void decide(bool goes_on);

    Dealer_Link& link_;
    const char* const* paths_;
    const std::uint64_t* starts_;
    std::uint64_t batch_count_;
    int rank_count_;
    int* owners_;
    Rank_Progress* ranks_;

    std::uint64_t dealt_ = 0;                   // batches handed out
    std::uint64_t printed_ = 0;                 // inputs whose lines are printed
    std::uint64_t printing_batch_ = 0;          // the batch that holds input printed_
    bool own_line_printed_ = true;              // input printed_'s line, printed as rank 0 began it
    std::uint64_t known_failure_ = UINT64_MAX;  // the lowest input known to have failed
    unsigned char* own_lines_ = nullptr;        // the lines of rank 0's failed input, kept
    std::size_t own_line_bytes_ = 0;
    bool own_lines_lost_ = false;
    int last_words_ = 0;  // ranks other than 0 whose last update has come
    bool decided_ = false;
    bool goes_on_ = false;
};
