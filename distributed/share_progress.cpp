#include "share_progress.h"

#include "job_tags.h"
#include "mpi_failure.h"

namespace {

constexpr std::uint64_t outcome_to_go_on = 1;
constexpr std::uint64_t outcome_to_stop = 0;

// MPI_Test sets a completed request to null, so asking again returns true at once.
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

void Mpi_Progress_Link::start_batch_request(std::uint64_t done)
{
    request_done_ = done;
    end_job_unless_done(MPI_Irecv(&batch_, 1, MPI_UINT64_T, 0, batch_answer_tag, comm_, &batch_request_),
                        "the request for a batch");
    end_job_unless_done(MPI_Send(&request_done_, 1, MPI_UINT64_T, 0, batch_request_tag, comm_),
                        "the request for a batch");
}

std::uint64_t Mpi_Progress_Link::wait_for_batch()
{
    end_job_unless_done(MPI_Wait(&batch_request_, MPI_STATUS_IGNORE),  // NOLINT(clang-analyzer-optin.mpi.MPI-Checker)
                        "the request for a batch");
    return batch_;
}

Mpi_Dealer_Link::Mpi_Dealer_Link(MPI_Comm comm, int rank_count) : comm_(comm), rank_count_(rank_count)
{
    if (rank_count_ > 1) {
        post(0);
        post(1);
    }
}

// Every rank's last word has come by the end: the receives still posted
// would take nothing.
Mpi_Dealer_Link::~Mpi_Dealer_Link()
{
    for (MPI_Request& request : requests_) {
        if (request != MPI_REQUEST_NULL) {
            (void)MPI_Cancel(&request);
            (void)MPI_Wait(&request, MPI_STATUS_IGNORE);  // NOLINT(clang-analyzer-optin.mpi.MPI-Checker)
        }
    }
}

void Mpi_Dealer_Link::post(int which)
{
    const int code =
        which == 0
            ? MPI_Irecv(update_words_, 3, MPI_UINT64_T, MPI_ANY_SOURCE, share_progress_tag, comm_, &requests_[0])
            : MPI_Irecv(&request_done_, 1, MPI_UINT64_T, MPI_ANY_SOURCE, batch_request_tag, comm_, &requests_[1]);
    end_job_unless_done(code, "the following of the ranks");
}

Rank_Message Mpi_Dealer_Link::taken(int which, const MPI_Status& status)
{
    Rank_Message message;
    message.rank = status.MPI_SOURCE;
    if (which == 0) {
        message.kind = Rank_Message::Kind::update;
        message.update = {update_words_[0], static_cast<Share_State>(update_words_[1]), update_words_[2]};
    } else {
        message.kind = Rank_Message::Kind::batch_request;
        message.update.done = request_done_;
    }
    post(which);
    return message;
}

bool Mpi_Dealer_Link::poll(Rank_Message& message)
{
    if (rank_count_ < 2) {
        return false;
    }
    int which = MPI_UNDEFINED;
    int completed = 0;
    MPI_Status status{};
    end_job_unless_done(MPI_Testany(2, requests_, &which, &completed, &status), "the following of the ranks");
    if (completed == 0 || which == MPI_UNDEFINED) {
        return false;
    }
    message = taken(which, status);
    return true;
}

Rank_Message Mpi_Dealer_Link::wait()
{
    int which = MPI_UNDEFINED;
    MPI_Status status{};
    end_job_unless_done(MPI_Waitany(2, requests_, &which, &status), "the following of the ranks");
    if (which == MPI_UNDEFINED) {
        // No receive is posted: a job of one rank has no one to wait for.
        end_job_unless_done(MPI_ERR_REQUEST, "the following of the ranks");
    }
    return taken(which, status);
}

void Mpi_Dealer_Link::receive_piece(int rank, unsigned char* into, std::size_t bytes)
{
    end_job_unless_done(
        MPI_Recv(into, static_cast<int>(bytes), MPI_BYTE, rank, share_lines_tag, comm_, MPI_STATUS_IGNORE),
        "the following of the ranks");
}

void Mpi_Dealer_Link::answer(int rank, std::uint64_t batch)
{
    end_job_unless_done(MPI_Send(&batch, 1, MPI_UINT64_T, rank, batch_answer_tag, comm_), "the following of the ranks");
}

void Mpi_Dealer_Link::send_outcome(bool goes_on)
{
    const std::uint64_t outcome = goes_on ? outcome_to_go_on : outcome_to_stop;
    for (int rank = 1; rank < rank_count_; ++rank) {
        MPI_Send(&outcome, 1, MPI_UINT64_T, rank, run_outcome_tag, comm_);
    }
}
