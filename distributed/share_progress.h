#pragma once

#include "batch_dealer.h"
#include "progress_protocol.h"

#include <mpi.h>

#include <cstddef>
#include <cstdint>

// The protocol's messages between a rank and rank 0 over MPI.
class Mpi_Progress_Link final : public Progress_Link {
public:
    explicit Mpi_Progress_Link(MPI_Comm comm);
    Mpi_Progress_Link(const Mpi_Progress_Link&) = delete;
    Mpi_Progress_Link& operator=(const Mpi_Progress_Link&) = delete;

    void start_update(const Share_Update& update) override;
    bool update_taken() override;
    void wait_until_taken() override;
    void send_last_update(const Share_Update& update) override;
    void send_piece(const unsigned char* piece, std::size_t bytes) override;
    void start_batch_request(std::uint64_t done) override;
    std::uint64_t wait_for_batch() override;
    bool outcome_arrived() override;
    void wait_for_outcome() override;
    bool outcome_goes_on() override;

private:
    MPI_Comm comm_;
    MPI_Request update_ = MPI_REQUEST_NULL;
    std::uint64_t update_words_[3] = {};  // held for update_ until it completes
    MPI_Request outcome_request_ = MPI_REQUEST_NULL;
    std::uint64_t outcome_ = 0;
    MPI_Request batch_request_ = MPI_REQUEST_NULL;  // the answer to a request
    std::uint64_t request_done_ = 0;
    std::uint64_t batch_ = 0;
};

// A rank's side of the protocol, other than rank 0's, over MPI.
class Progress_Sender {
public:
    explicit Progress_Sender(MPI_Comm comm) : link_(comm), reporter_(link_) {}
    Progress_Sender(const Progress_Sender&) = delete;
    Progress_Sender& operator=(const Progress_Sender&) = delete;

    // As Share_Reporter's.
    void inputs_done(std::uint64_t done) { reporter_.inputs_done(done); }
    void ask_ahead(std::uint64_t done) { reporter_.ask_ahead(done); }
    std::uint64_t next_batch(std::uint64_t done) { return reporter_.next_batch(done); }
    bool told_to_stop() { return reporter_.told_to_stop(); }
    void finish(std::uint64_t done, Share_State state, const unsigned char* lines, std::size_t line_bytes)
    {
        reporter_.finish(done, state, lines, line_bytes);
    }
    bool run_goes_on() { return reporter_.run_goes_on(); }

private:
    Mpi_Progress_Link link_;
    Share_Reporter reporter_;
};

// Rank 0's side over MPI: the other ranks' updates and requests as they
// come, from any rank.
class Mpi_Dealer_Link final : public Dealer_Link {
public:
    Mpi_Dealer_Link(MPI_Comm comm, int rank_count);
    ~Mpi_Dealer_Link() override;
    Mpi_Dealer_Link(const Mpi_Dealer_Link&) = delete;
    Mpi_Dealer_Link& operator=(const Mpi_Dealer_Link&) = delete;

    bool poll(Rank_Message& message) override;
    Rank_Message wait() override;
    void receive_piece(int rank, unsigned char* into, std::size_t bytes) override;
    void answer(int rank, std::uint64_t batch) override;
    void send_outcome(bool goes_on) override;

private:
    void post(int which);
    Rank_Message taken(int which, const MPI_Status& status);

    MPI_Comm comm_;
    int rank_count_;
    MPI_Request requests_[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};  // an update, a request
    std::uint64_t update_words_[3] = {};
    std::uint64_t request_done_ = 0;
};
