/*
 * Merges messages from the other ranks with rank 0's own calls into one set of records, from which
 * batches are dealt and lines printed. Each message passes through take, which raises the sender's
 * done count, then answers a request or notes a last update. print_ready_lines walks the inputs in
 * order and checks each against its owner's count, so results that come out of order still print
 * in order. finish repeats both steps until the outcome is decided, then drains the link.
 */
#include "batch_dealer.h"

#include "line_capture.h"
#include "run_steps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Where the pieces of lines go that no memory could be had for.
unsigned char dropped_piece[line_piece_bytes];

}  // namespace

Batch_Dealer::Batch_Dealer(Dealer_Link& link, const char* const* paths, const std::uint64_t* starts,
                           std::uint64_t batch_count, int rank_count, Dealer_Memory memory)
    : link_(link), paths_(paths), starts_(starts), batch_count_(batch_count), rank_count_(rank_count),
      owners_(memory.owners), ranks_(memory.ranks)
{
    // With fewer batches than ranks, the last ranks start without one: 3 batches for 5 ranks leave
    // ranks 3 and 4 with none. Entries of owners_ from dealt_ on are not set until deal hands them
    // out.
    dealt_ = std::min<std::uint64_t>(batch_count_, static_cast<std::uint64_t>(rank_count_));
    for (std::uint64_t b = 0; b < dealt_; ++b) {
        owners_[b] = static_cast<int>(b);
    }
    for (int r = 0; r < rank_count_; ++r) {
        ranks_[r] = Rank_Progress{};
    }
}

Batch_Dealer::~Batch_Dealer()
{
    std::free(own_lines_);
}

void Batch_Dealer::take_messages()
{
    Rank_Message message;
    while (link_.poll(message)) {
        take(message);
    }
}

void Batch_Dealer::take_next_message()
{
    take(link_.wait());
}

std::uint64_t Batch_Dealer::deal(int rank)
{
    // Once an input is known to have failed, every batch before it is out.
    if (decided_ || known_failure_ != UINT64_MAX || dealt_ == batch_count_) {
        return no_batch;
    }
    owners_[dealt_] = rank;
    return dealt_++;
}

void Batch_Dealer::take(const Rank_Message& message)
{
    Rank_Progress& rank = ranks_[message.rank];
    // A request and an update in flight may come in either order.
    rank.done = std::max(rank.done, message.update.done);
    if (message.kind == Rank_Message::Kind::batch_request) {
        link_.answer(message.rank, deal(message.rank));
        return;
    }
    if (message.update.state == Share_State::reading) {
        return;
    }
    rank.state = message.update.state;
    // Success counts as well as failure, since finish waits for one last update from each other
    // rank.
    ++last_words_;
    if (rank.state != Share_State::failed) {
        return;
    }
    rank.line_bytes = message.update.line_bytes;
    // The done count is also the failed input's position, as that input was never added to it. The
    // minimum matters because a later message may report a failure earlier in input order.
    known_failure_ = std::min(known_failure_, input_at(message.rank, rank.done));
}

std::uint64_t Batch_Dealer::input_at(int rank, std::uint64_t position) const
{
    // With batches of 4 inputs and a rank that owns batches 0 and 3, position 5 skips batch 0,
    // leaves 1, and gives input 12 + 1 = 13. A position past all the rank was handed gives
    // UINT64_MAX, which leaves known_failure_ unchanged.
    for (std::uint64_t b = 0; b < dealt_; ++b) {
        if (owners_[b] == rank) {
            const std::uint64_t size = starts_[b + 1] - starts_[b];
            if (position < size) {
                return starts_[b] + position;
            }
            position -= size;
        }
    }
    return UINT64_MAX;
}

void Batch_Dealer::take_lines(int rank, bool print)
{
    // Zeroed as it is read, so that finish does not wait again for lines already taken.
    const std::uint64_t line_bytes = std::exchange(ranks_[rank].line_bytes, 0);
    unsigned char* lines = nullptr;
    if (print && line_bytes > 0 && line_bytes <= SIZE_MAX) {
        lines = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(line_bytes)));
    }
    // Every piece is received even when nothing is printed or malloc failed; otherwise the pieces
    // would stay untaken in the link.
    for (std::uint64_t at = 0; at < line_bytes; at += line_piece_bytes) {
        const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(line_piece_bytes, line_bytes - at));
        link_.receive_piece(rank, lines != nullptr ? lines + at : dropped_piece, bytes);
    }
    if (print && lines != nullptr) {
        print_captured_lines(lines, static_cast<std::size_t>(line_bytes));
    } else if (print && line_bytes > 0) {
        print_lines_lost();
    }
    std::free(lines);
}

void Batch_Dealer::decide(bool goes_on)
{
    decided_ = true;
    goes_on_ = goes_on;
}

void Batch_Dealer::print_ready_lines()
{
    const std::uint64_t input_count = starts_[batch_count_];
    while (!decided_) {
        if (printed_ == input_count) {
            decide(true);
            return;
        }
        while (starts_[printing_batch_ + 1] <= printed_) {
            ranks_[owners_[printing_batch_]].before += starts_[printing_batch_ + 1] - starts_[printing_batch_];
            ++printing_batch_;
        }
        if (printing_batch_ >= dealt_) {
            return;
        }
        const int owner = owners_[printing_batch_];
        const Rank_Progress& rank = ranks_[owner];
        // Continuing with batches of 4 and an owner of batches 0 and 3: for input 13, before is 4
        // and position 5. The input is read once done reaches 6; done at 5 with a failed state
        // means this very input failed.
        const std::uint64_t position = rank.before + (printed_ - starts_[printing_batch_]);
        const bool failed_here = rank.state == Share_State::failed && rank.done == position;
        if (rank.done <= position && !failed_here) {
            return;
        }
        if (!own_line_printed_) {
            print_input_read_line(paths_[printed_]);
        }
        own_line_printed_ = false;
        if (!failed_here) {
            ++printed_;
            continue;
        }
        // Another rank's lines are still in the link, so this call may wait for them; rank 0's
        // were copied by own_input_failed.
        if (owner != 0) {
            take_lines(owner, true);
        } else if (own_lines_ != nullptr) {
            print_captured_lines(own_lines_, own_line_bytes_);
        } else if (own_lines_lost_) {
            print_lines_lost();
        }
        print_failed_input(printed_ + 1);
        decide(false);
    }
}

std::uint64_t Batch_Dealer::next_own_batch()
{
    return deal(0);
}

bool Batch_Dealer::print_own_line_now(std::uint64_t input)
{
    if (decided_ || printed_ != input) {
        return false;
    }
    print_input_read_line(paths_[input]);
    // Keeps print_ready_lines from printing the same line again when it reaches this input.
    own_line_printed_ = true;
    return true;
}

void Batch_Dealer::own_input_done()
{
    ++ranks_[0].done;
}

void Batch_Dealer::own_input_failed(const unsigned char* lines, std::size_t bytes)
{
    Rank_Progress& own = ranks_[0];
    own.state = Share_State::failed;
    known_failure_ = std::min(known_failure_, input_at(0, own.done));
    if (lines != nullptr && bytes > 0) {
        own_lines_ = static_cast<unsigned char*>(std::malloc(bytes));
        if (own_lines_ != nullptr) {
            std::memcpy(own_lines_, lines, bytes);
            own_line_bytes_ = bytes;
        } else {
            own_lines_lost_ = true;
        }
    }
}

bool Batch_Dealer::own_input_needless(std::uint64_t input) const
{
    // Strictly less, so the failed input itself, and those before it, are still needed.
    return decided_ || known_failure_ < input;
}

bool Batch_Dealer::finish()
{
    for (;;) {
        take_messages();
        print_ready_lines();
        if (decided_) {
            break;
        }
        // Waits only after all that has come is taken and printed, so no line is held back during
        // the wait.
        take_next_message();
    }
    (void)std::fflush(stdout);  // the failed input's last line, which may have no newline
    link_.send_outcome(goes_on_);
    // Requests may still arrive here; with decided_ set, deal answers them with no_batch, so no
    // rank is left waiting for an answer.
    while (last_words_ < rank_count_ - 1) {
        take(link_.wait());
    }
    for (int r = 1; r < rank_count_; ++r) {
        if (ranks_[r].line_bytes > 0) {
            take_lines(r, false);
        }
    }
    return goes_on_;
}

int Batch_Dealer::last_reader() const
{
    // A run goes on only after every input is printed, so the last batch has been dealt and its
    // owner is set.
    return owners_[batch_count_ - 1];
}
