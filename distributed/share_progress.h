#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>

// How a rank's share of the inputs went: each rank other than 0 tells rank 0
// how many of its inputs, from the first, are read and added, as they are,
// and how its share ended. Rank 0 prints a "read" line for each input
// in order, and decides whether the run goes on to its output.
enum class Share_State : std::uint64_t {
    reading = 0,
    done = 1,     // every input of the share was added
    failed = 2,   // the input after those done failed; its lines follow
    stopped = 3,  // rank 0 said to stop, before the share was done
};

// A rank's side of it, other than rank 0's. One update at most is in flight
// at a time, and it is sent synchronously: while rank 0 is busy, the rank
// goes on reading and only its latest count is sent when rank 0 takes the
// previous one, so rank 0 never has more than one message a rank waiting.
// A count held back while rank 0 had not taken the one before goes out
// between inputs: while one input keeps the rank waiting, such as a FIFO
// whose writer has not come, the line of the input before it may wait too.
class Progress_Sender {
public:
    explicit Progress_Sender(MPI_Comm comm);
    Progress_Sender(const Progress_Sender&) = delete;
    Progress_Sender& operator=(const Progress_Sender&) = delete;

    // done of the share's inputs are read and added.
    void inputs_done(std::uint64_t done);

    // True once rank 0 has decided the run's outcome before the share ends:
    // an input before it failed, and the rest of the share is not needed.
    // Called before each input, it also sends a count that was held back.
    bool told_to_stop();

    // Sends how the share ended, with the failed input's lines; call it once.
    void finish(std::uint64_t done, Share_State state, const unsigned char* lines, std::size_t line_bytes);

    // Waits for rank 0's outcome: true when the run goes on to its output.
    bool run_goes_on();

private:
    // Sends the latest count once the update before it has been taken.
    void send_latest();

    MPI_Comm comm_;
    std::uint64_t latest_done_ = 0;
    std::uint64_t sent_done_ = 0;
    MPI_Request update_ = MPI_REQUEST_NULL;
    std::uint64_t update_words_[3] = {};  // held for update_ until it completes
    MPI_Request outcome_request_ = MPI_REQUEST_NULL;
    std::uint64_t outcome_ = 0;
    bool outcome_known_ = false;
};

// Prints the line that says an input is read.
void print_read_line(const char* path);

// Rank 0's side: follows the share of rank, whose inputs are paths[first] on,
// printing the "read" line of each as it is reported done, and flushing.
// Returns how the share ended. When it failed, at input failed_input (from
// 0), its "read" line and its lines have been printed too.
Share_State follow_share(MPI_Comm comm, int rank, const char* const* paths, std::uint64_t first,
                         std::uint64_t& failed_input);

// Rank 0's side, once the outcome is known: takes the rest of a share's
// messages, whose lines are no longer printed.
void drain_share(MPI_Comm comm, int rank);

// Rank 0 tells every other rank whether the run goes on.
void send_outcome(MPI_Comm comm, int rank_count, bool goes_on);
