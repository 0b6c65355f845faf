#include "sum_reduction.h"

#include "job_tags.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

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
int reduce_sums_by_chunks(MPI_Comm comm, Sum* sums, std::uint32_t count)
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

namespace {

// MPI's checker in the analyser follows each request along one path: it loses
// the two slots across the loop, does not know that waiting on a null request
// returns at once, and takes the requests left in flight on a failed call,
// where the job ends, for missing waits.
// NOLINTBEGIN(clang-analyzer-optin.mpi.MPI-Checker)

// The chain's state on one rank: the segments in flight to it and from it.
// Segment k comes into receipts[k % 2] and leaves from the rank's own sums.
// count and segment_sums are at least 1.
template <class Sum>
class Chain_Link {
public:
    Chain_Link(MPI_Comm comm, int rank, int ranks, Sum* sums, std::uint32_t count, std::uint32_t segment_sums)
        : comm_(comm), rank_(rank), ranks_(ranks), sums_(sums), count_(count), segment_sums_(segment_sums),
          segments_((count - 1) / segment_sums + 1)
    {
    }
    // After a failed call a receipt may still be in flight into the block:
    // the job ends then, and the block is left to it.
    ~Chain_Link()
    {
        if (ended_well_) {
            std::free(receipts_[0]);
        }
    }
    Chain_Link(const Chain_Link&) = delete;
    Chain_Link& operator=(const Chain_Link&) = delete;

    int run()
    {
        const bool receives = rank_ + 1 < ranks_;
        if (receives) {
            // Both receipts in one block, of two segments or all the sums if fewer.
            const std::size_t each = std::min(count_, segment_sums_);
            receipts_[0] = static_cast<Sum*>(std::malloc(2 * each * sizeof(Sum)));
            if (receipts_[0] == nullptr) {
                return MPI_ERR_NO_MEM;
            }
            receipts_[1] = receipts_[0] + each;
        }
        int code = MPI_SUCCESS;
        for (std::uint32_t k = 0; k < 2 && k < segments_ && receives && code == MPI_SUCCESS; ++k) {
            code = start_receipt(k);
        }
        for (std::uint32_t k = 0; k < segments_ && code == MPI_SUCCESS; ++k) {
            if (receives) {
                code = MPI_Wait(&receipt_requests_[k % 2], MPI_STATUS_IGNORE);
                if (code != MPI_SUCCESS) {
                    break;
                }
                add_segment(k);
                if (k + 2 < segments_) {
                    code = start_receipt(k + 2);
                }
            }
            if (rank_ > 0 && code == MPI_SUCCESS) {
                // A segment's sums are not touched again once sent, but no
                // more than two sends are kept in flight.
                code = MPI_Wait(&send_requests_[k % 2], MPI_STATUS_IGNORE);
                if (code == MPI_SUCCESS) {
                    code = MPI_Isend(sums_ + first_of(k), length_of(k), sum_type<Sum>(), rank_ - 1, sum_segment_tag,
                                     comm_, &send_requests_[k % 2]);
                }
            }
        }
        if (code == MPI_SUCCESS) {
            code = MPI_Waitall(2, send_requests_, MPI_STATUSES_IGNORE);
        }
        ended_well_ = code == MPI_SUCCESS;
        return code;
    }

private:
    std::size_t first_of(std::uint32_t k) const { return std::size_t{k} * segment_sums_; }

    int length_of(std::uint32_t k) const
    {
        return static_cast<int>(std::min<std::size_t>(segment_sums_, count_ - first_of(k)));
    }

    int start_receipt(std::uint32_t k)
    {
        return MPI_Irecv(receipts_[k % 2], length_of(k), sum_type<Sum>(), rank_ + 1, sum_segment_tag, comm_,
                         &receipt_requests_[k % 2]);
    }

    // Integer adds: the totals are exact in whatever order the ranks' sums
    // come together.
    void add_segment(std::uint32_t k)
    {
        Sum* const into = sums_ + first_of(k);
        const Sum* const from = receipts_[k % 2];
        const int length = length_of(k);
        for (int i = 0; i < length; ++i) {
            into[i] += from[i];
        }
    }

    MPI_Comm comm_;
    int rank_;
    int ranks_;
    Sum* sums_;
    std::uint32_t count_;
    std::uint32_t segment_sums_;
    std::uint32_t segments_;
    Sum* receipts_[2] = {nullptr, nullptr};
    MPI_Request receipt_requests_[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    MPI_Request send_requests_[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    bool ended_well_ = false;
};

}  // namespace

template <class Sum>
int reduce_sums_along_chain(MPI_Comm comm, Sum* sums, std::uint32_t count, std::uint32_t segment_sums)
{
    int rank = 0;
    int ranks = 1;
    int code = MPI_Comm_rank(comm, &rank);
    if (code == MPI_SUCCESS) {
        code = MPI_Comm_size(comm, &ranks);
    }
    if (code != MPI_SUCCESS || ranks == 1 || count == 0) {
        return code;
    }
    Chain_Link<Sum> link(comm, rank, ranks, sums, count, std::max(segment_sums, std::uint32_t{1}));
    return link.run();
}
// NOLINTEND(clang-analyzer-optin.mpi.MPI-Checker)

template <class Sum>
int reduce_sums_to_rank_0(MPI_Comm comm, Sum* sums, std::uint32_t count)
{
    return reduce_sums_along_chain(comm, sums, count, segment_bytes / sizeof(Sum));
}

template int reduce_sums_to_rank_0<std::uint32_t>(MPI_Comm, std::uint32_t*, std::uint32_t);
template int reduce_sums_to_rank_0<std::uint64_t>(MPI_Comm, std::uint64_t*, std::uint32_t);
template int reduce_sums_by_chunks<std::uint32_t>(MPI_Comm, std::uint32_t*, std::uint32_t);
template int reduce_sums_by_chunks<std::uint64_t>(MPI_Comm, std::uint64_t*, std::uint32_t);
template int reduce_sums_along_chain<std::uint32_t>(MPI_Comm, std::uint32_t*, std::uint32_t, std::uint32_t);
template int reduce_sums_along_chain<std::uint64_t>(MPI_Comm, std::uint64_t*, std::uint32_t, std::uint32_t);
