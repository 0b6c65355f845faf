#include "share_progress.h"

#include "job_tags.h"
#include "line_capture.h"
#include "run_steps.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::uint64_t outcome_goes_on = 1;
constexpr std::uint64_t outcome_stops = 0;

// The lines of one input are a few hundred bytes, a few paths; more is cut
// off, and rank 0 receives them into a buffer of this size.
constexpr std::size_t most_line_bytes = std::size_t{64} << 10;
unsigned char received_lines[most_line_bytes];

bool test(MPI_Request& request)
{
    if (request == MPI_REQUEST_NULL) {
        return true;
    }
    int completed = 0;
    MPI_Test(&request, &completed, MPI_STATUS_IGNORE);
    return completed != 0;
}

// Waits for a request that inputs_done or the constructor started; one
// never started is null, and done at once. The analyser follows requests
// within one function alone, and so cannot see where these start.
void wait_for(MPI_Request& request)
{
    if (request != MPI_REQUEST_NULL) {
        MPI_Wait(&request, MPI_STATUS_IGNORE);  // NOLINT(clang-analyzer-optin.mpi.MPI-Checker)
    }
}

struct Share_Message {
    std::uint64_t done = 0;
    Share_State state = Share_State::reading;
    std::uint64_t line_bytes = 0;
};

Share_Message receive_share_message(MPI_Comm comm, int rank)
{
    std::uint64_t words[3] = {};
    MPI_Recv(words, 3, MPI_UINT64_T, rank, share_progress_tag, comm, MPI_STATUS_IGNORE);
    return {words[0], static_cast<Share_State>(words[1]), words[2]};
}

void receive_lines(MPI_Comm comm, int rank, std::uint64_t line_bytes, bool print)
{
    const auto bytes = static_cast<int>(std::min<std::uint64_t>(line_bytes, most_line_bytes));
    MPI_Recv(received_lines, bytes, MPI_BYTE, rank, share_lines_tag, comm, MPI_STATUS_IGNORE);
    if (print) {
        print_captured_lines(received_lines, static_cast<std::size_t>(bytes));
    }
}

}  // namespace

Progress_Sender::Progress_Sender(MPI_Comm comm) : comm_(comm)
{
    MPI_Irecv(&outcome_, 1, MPI_UINT64_T, 0, run_outcome_tag, comm_, &outcome_request_);
}

void Progress_Sender::inputs_done(std::uint64_t done)
{
    latest_done_ = done;
    send_latest();
}

void Progress_Sender::send_latest()
{
    if (latest_done_ == sent_done_ || !test(update_)) {
        return;
    }
    update_words_[0] = latest_done_;
    update_words_[1] = static_cast<std::uint64_t>(Share_State::reading);
    update_words_[2] = 0;
    sent_done_ = latest_done_;
    MPI_Issend(update_words_, 3, MPI_UINT64_T, 0, share_progress_tag, comm_, &update_);
}

bool Progress_Sender::told_to_stop()
{
    send_latest();
    if (!outcome_known_) {
        outcome_known_ = test(outcome_request_);
    }
    return outcome_known_;
}

void Progress_Sender::finish(std::uint64_t done, Share_State state, const unsigned char* lines, std::size_t line_bytes)
{
    wait_for(update_);
    const std::size_t sent_bytes = state == Share_State::failed ? std::min(line_bytes, most_line_bytes) : 0;
    update_words_[0] = done;
    update_words_[1] = static_cast<std::uint64_t>(state);
    update_words_[2] = sent_bytes;
    MPI_Send(update_words_, 3, MPI_UINT64_T, 0, share_progress_tag, comm_);
    if (state == Share_State::failed) {
        MPI_Send(lines, static_cast<int>(sent_bytes), MPI_BYTE, 0, share_lines_tag, comm_);
    }
}

bool Progress_Sender::run_goes_on()
{
    if (!outcome_known_) {
        wait_for(outcome_request_);
        outcome_known_ = true;
    }
    return outcome_ == outcome_goes_on;
}

void print_read_line(const char* path)
{
    print_input_read_line(path);
}

Share_State follow_share(MPI_Comm comm, int rank, const char* const* paths, std::uint64_t first,
                         std::uint64_t& failed_input)
{
    std::uint64_t printed = 0;
    for (;;) {
        const Share_Message message = receive_share_message(comm, rank);
        for (; printed < message.done; ++printed) {
            print_read_line(paths[first + printed]);
        }
        if (message.state == Share_State::failed) {
            failed_input = first + message.done;
            print_read_line(paths[failed_input]);
            receive_lines(comm, rank, message.line_bytes, true);
        }
        (void)std::fflush(stdout);  // a failed flush shows in the output's close
        if (message.state != Share_State::reading) {
            return message.state;
        }
    }
}

void drain_share(MPI_Comm comm, int rank)
{
    for (;;) {
        const Share_Message message = receive_share_message(comm, rank);
        if (message.state == Share_State::failed) {
            receive_lines(comm, rank, message.line_bytes, false);
        }
        if (message.state != Share_State::reading) {
            return;
        }
    }
}

void send_outcome(MPI_Comm comm, int rank_count, bool goes_on)
{
    const std::uint64_t outcome = goes_on ? outcome_goes_on : outcome_stops;
    for (int rank = 1; rank < rank_count; ++rank) {
        MPI_Send(&outcome, 1, MPI_UINT64_T, rank, run_outcome_tag, comm);
    }
}
