// The reduction of the sums, run by the launcher on each of its ranks. Every
// rank's sums differ by position and by rank, and the 64-bit ones use their
// high half, so that a segment added at the wrong place, twice or not at all,
// or cut to 32 bits, shows in rank 0's totals. Every rank runs the same cases
// in the same order, as each is one reduction of them all, and fails by its
// own status.

#include "sum_reduction.h"

#include <gtest/gtest.h>

#include <mpi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

template <class Sum>
Sum own_sum(int rank, std::uint64_t position)
{
    const std::uint64_t by_position = (position + 1) * 0x9E3779B97F4A7C15U;
    const std::uint64_t by_rank = (std::uint64_t{1} + static_cast<unsigned>(rank)) * 0xC2B2AE3D27D4EB4FU;
    return static_cast<Sum>(by_position ^ by_rank);
}

// The first of rank 0's totals that is wrong, or count where none is.
template <class Sum>
std::uint64_t first_wrong_total(const std::vector<Sum>& totals, int ranks)
{
    for (std::uint64_t i = 0; i < totals.size(); ++i) {
        Sum expected = 0;
        for (int rank = 0; rank < ranks; ++rank) {
            expected += own_sum<Sum>(rank, i);  // modulo the sum's bits, in any order
        }
        if (totals[i] != expected) {
            return i;
        }
    }
    return totals.size();
}

template <class Sum>
void expect_totals_on_rank_0(std::uint32_t count)
{
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    std::vector<Sum> sums(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        sums[i] = own_sum<Sum>(rank, i);
    }
    EXPECT_EQ(reduce_sums_to_rank_0(MPI_COMM_WORLD, sums.data(), count), MPI_SUCCESS) << "on rank " << rank;
    if (rank == 0) {
        EXPECT_EQ(first_wrong_total(sums, ranks), count);
    }
}

template <class Sum>
void expect_totals_around_segments()
{
    constexpr std::uint32_t segment = segment_bytes / sizeof(Sum);
    for (const std::uint32_t count :
         {std::uint32_t{0}, std::uint32_t{1}, segment - 1, segment, segment + 1, 2 * segment, 3 * segment + 7}) {
        SCOPED_TRACE(std::to_string(count) + " sums of " + std::to_string(8 * sizeof(Sum)) + " bits");
        expect_totals_on_rank_0<Sum>(count);
    }
}

TEST(Sum_Reduction, RankZeroHoldsTheTotalsOf32BitSums)
{
    expect_totals_around_segments<std::uint32_t>();
}

TEST(Sum_Reduction, RankZeroHoldsTheTotalsOf64BitSums)
{
    expect_totals_around_segments<std::uint64_t>();
}

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    MPI_Finalize();
    return status;
}
