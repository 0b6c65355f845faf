#include "sum_reduction.h"

#include <algorithm>

namespace {

template <class Sum>
MPI_Datatype sum_type();

template <>
MPI_Datatype sum_type<std::uint32_t>()
{
    return MPI_UINT32_T;
}

template <>
MPI_Datatype sum_type<std::uint64_t>()
{
    return MPI_UINT64_T;
}

}  // namespace

template <class Sum>
int reduce_sums_to_rank_0(MPI_Comm comm, Sum* sums, std::uint32_t count)
{
    int rank = 0;
    int code = MPI_Comm_rank(comm, &rank);
    for (std::uint32_t at = 0; code == MPI_SUCCESS && at < count; at += std::min(sums_per_reduction, count - at)) {
        const auto chunk = static_cast<int>(std::min(sums_per_reduction, count - at));
        if (rank == 0) {
            code = MPI_Reduce(MPI_IN_PLACE, sums + at, chunk, sum_type<Sum>(), MPI_SUM, 0, comm);
        } else {
            code = MPI_Reduce(sums + at, nullptr, chunk, sum_type<Sum>(), MPI_SUM, 0, comm);
        }
    }
    return code;
}

template int reduce_sums_to_rank_0<std::uint32_t>(MPI_Comm, std::uint32_t*, std::uint32_t);
template int reduce_sums_to_rank_0<std::uint64_t>(MPI_Comm, std::uint64_t*, std::uint32_t);
