#pragma once

#include <mpi.h>

#include <cstdint>

// Sums are combined this many at a time, 4 MiB of 32-bit sums, by MPI's own
// reduction: MPI's buffers for it stay bounded by that, whatever the frame
// size.
constexpr std::uint32_t sums_per_reduction = std::uint32_t{1} << 20;

// The bytes of sums that one message of the chain carries: small enough that
// every rank of the chain is busy for most of the reduction, large enough
// that each message costs far more than its start.
constexpr std::uint32_t segment_bytes = std::uint32_t{1} << 20;

// Adds every rank's count sums into rank 0's, in place there; the other
// ranks' sums may be changed. Returns MPI_SUCCESS, or the code of the first
// MPI call that failed (MPI_ERR_NO_MEM where a buffer could not be had).
// Each rank of comm must call it with the same count.
template <class Sum>
int reduce_sums_to_rank_0(MPI_Comm comm, Sum* sums, std::uint32_t count);

// reduce_sums_to_rank_0 takes the chain below, the fastest measured on 2 to 8
// ranks over shared memory, TCP and 1 Gb/s links; the chunks are kept beside
// it for the bench to time.

// One MPI_Reduce per chunk of sums_per_reduction sums, in whichever algorithm
// MPI picks; the other ranks' sums are left as they were.
template <class Sum>
int reduce_sums_by_chunks(MPI_Comm comm, Sum* sums, std::uint32_t count);

// A pipeline along the ranks, last to first, in segments of segment_sums
// sums: each rank receives a segment from the rank after it, adds it into its
// own sums and sends them on to the rank before it, while the next segment
// arrives. A rank's extra memory is two segments, and the last rank's none.
template <class Sum>
int reduce_sums_along_chain(MPI_Comm comm, Sum* sums, std::uint32_t count, std::uint32_t segment_sums);
