#pragma once

#include <mpi.h>

#include <cstdint>

// Sums are combined this many at a time, 4 MiB of 32-bit sums: MPI's own
// buffers for a reduction stay bounded by that, whatever the frame size.
constexpr std::uint32_t sums_per_reduction = std::uint32_t{1} << 20;

// Adds every rank's count sums into rank 0's, in place there, a bounded
// chunk at a time; the other ranks' sums are left as they were. Returns
// MPI_SUCCESS, or the code of the first reduction that failed.
template <class Sum>
int reduce_sums_to_rank_0(MPI_Comm comm, Sum* sums, std::uint32_t count);
