#include "share_progress.h"

#include "job_tags.h"

namespace {

constexpr std::uint64_t outcome_to_go_on = 1;
constexpr std::uint64_t outcome_to_stop = 0;

bool test(MPI_Request& request)
{
    if (request == MPI_REQUEST_NULL) {
        return true;
    }
    int completed = 0;
    MPI_Test(&request, &completed, MPI_STATUS_IGNORE);
    return completed != 0;
}

// Waits for a request that start_update or the constructor started; one
// never started is null, and done at once. The analyser follows requests
// within one function alone, and so cannot see where these start.
void wait_for(MPI_Request& request)
{
    if (request != MPI_REQUEST_NULL) {
        MPI_Wait(&request, MPI_STATUS_IGNORE);  // NOLINT(clang-analyzer-optin.mpi.MPI-Checker)
    }
}

void put_words(const Share_Update& update, std::uint64_t* words)
{
    words[0] = update.done;
    words[1] = static_cast<std::uint64_t>(update.state);
    words[2] = update.line_bytes;
}

class Mpi_Inbox final : public Share_Inbox {
public:
    Mpi_Inbox(MPI_Comm comm, int rank) : comm_(comm), rank_(rank) {}

    Share_Update receive_update() override
    {
        std::uint64_t words[3] = {};
        MPI_Recv(words, 3, MPI_UINT64_T, rank_, share_progress_tag, comm_, MPI_STATUS_IGNORE);
        return {words[0], static_cast<Share_State>(words[1]), words[2]};
    }

    void receive_piece(unsigned char* into, std::size_t bytes) override
    {
        MPI_Recv(into, static_cast<int>(bytes), MPI_BYTE, rank_, share_lines_tag, comm_, MPI_STATUS_IGNORE);
    }

private:
    MPI_Comm comm_;
    int rank_;
};

}  // namespace

Mpi_Progress_Link::Mpi_Progress_Link(MPI_Comm comm) : comm_(comm)
{
    MPI_Irecv(&outcome_, 1, MPI_UINT64_T, 0, run_outcome_tag, comm_, &outcome_request_);
}

// Synchronous, so that the update is taken only once rank 0 has matched it
// with a receive: rank 0 never holds more than one unreceived update a rank,
// however fast the rank reads while rank 0 is busy. A buffered send would
// complete at once and let every count through, which no output shows: the
// stand-in of the protocol's tests holds the one-in-flight rule instead.
void Mpi_Progress_Link::start_update(const Share_Update& update)
{
    put_words(update, update_words_);
    MPI_Issend(update_words_, 3, MPI_UINT64_T, 0, share_progress_tag, comm_, &update_);
}

bool Mpi_Progress_Link::update_taken()
{
    return test(update_);
}

void Mpi_Progress_Link::wait_until_taken()
{
    wait_for(update_);
}

void Mpi_Progress_Link::send_last_update(const Share_Update& update)
{
    put_words(update, update_words_);
    MPI_Send(update_words_, 3, MPI_UINT64_T, 0, share_progress_tag, comm_);
}

void Mpi_Progress_Link::send_piece(const unsigned char* piece, std::size_t bytes)
{
    MPI_Send(piece, static_cast<int>(bytes), MPI_BYTE, 0, share_lines_tag, comm_);
}

bool Mpi_Progress_Link::outcome_arrived()
{
    return test(outcome_request_);
}

void Mpi_Progress_Link::wait_for_outcome()
{
    wait_for(outcome_request_);
}

bool Mpi_Progress_Link::outcome_goes_on()
{
    return outcome_ == outcome_to_go_on;
}

Share_State follow_share(MPI_Comm comm, int rank, const char* const* paths, std::uint64_t first,
                         std::uint64_t& failed_input)
{
    Mpi_Inbox inbox(comm, rank);
    return follow_share(inbox, paths, first, failed_input);
}

void drain_share(MPI_Comm comm, int rank)
{
    Mpi_Inbox inbox(comm, rank);
    drain_share(inbox);
}

void send_outcome(MPI_Comm comm, int rank_count, bool goes_on)
{
    const std::uint64_t outcome = goes_on ? outcome_to_go_on : outcome_to_stop;
    for (int rank = 1; rank < rank_count; ++rank) {
        MPI_Send(&outcome, 1, MPI_UINT64_T, rank, run_outcome_tag, comm);
    }
}
