// The cost of combining the ranks' sums: a reduction of SUMS_MIB MiB of sums
// into rank 0, timed REPEATS times after one untimed run. Every rank starts
// each run at a barrier; the time is rank 0's, from the barrier until it
// holds the total. Rank 0 checks the total and prints one line of key=value
// figures:
//
//   ranks=4 bits=32 sums_mib=16 repeats=20 algorithm=as-built segment_kib=1024 median_ms=... min_ms=...
//   median_ms_per_mib=...
//
//   mpirun -n N --bind-to none mpi_reduce [SUMS_MIB [REPEATS [BITS [ALGORITHM [SEGMENT_KIB]]]]]
//
// (defaults 16, 20, 32, as-built, and segment_bytes). --bind-to none keeps
// every rank inside the CPUs the job was given, where Open MPI's default
// binding would count cores from the machine's first.
//
// ALGORITHM is one of
//   as-built        pixmean-mpi's own reduce_sums_to_rank_0
//   chain           reduce_sums_along_chain: a pipeline of point-to-point
//                   messages from the last rank to rank 0, in segments of
//                   SEGMENT_KIB KiB of sums
//   chunked         reduce_sums_by_chunks: one MPI_Reduce per bounded chunk,
//                   in whichever algorithm Open MPI picks or is told to by
//                   its MCA parameters
//   whole           one MPI_Reduce of all the sums, so that a segmented
//                   algorithm pipelines the whole of them
//   scatter-gather  per chunk of sums_per_reduction sums a rank, an
//                   MPI_Reduce_scatter_block that leaves each rank the total
//                   of its own block, then an MPI_Gather of the blocks into
//                   rank 0; the chunk's few sums past whole blocks by MPI_Reduce

#include "sum_reduction.h"

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

enum class Algorithm { as_built, chain, chunked, whole, scatter_gather };

struct Settings {
    std::uint64_t sums_mib = 16;
    std::uint64_t repeats = 20;
    std::uint64_t bits = 32;
    Algorithm algorithm = Algorithm::as_built;
    std::uint64_t segment_kib = segment_bytes / 1024;
};

constexpr struct {
    const char* name;
    Algorithm algorithm;
} algorithm_names[] = {
    {"as-built", Algorithm::as_built},
    {"chain", Algorithm::chain},
    {"chunked", Algorithm::chunked},
    {"whole", Algorithm::whole},
    {"scatter-gather", Algorithm::scatter_gather},
};

const char* name_of(Algorithm algorithm)
{
    for (const auto& entry : algorithm_names) {
        if (entry.algorithm == algorithm) {
            return entry.name;
        }
    }
    return "?";
}

bool parse_algorithm(const char* text, Algorithm& algorithm)
{
    for (const auto& entry : algorithm_names) {
        if (std::strcmp(text, entry.name) == 0) {
            algorithm = entry.algorithm;
            return true;
        }
    }
    return false;
}

// A whole decimal number from 1 to most, and nothing after it.
bool parse_number(const char* text, std::uint64_t most, std::uint64_t& value)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || number == 0 || number > most) {
        return false;
    }
    value = number;
    return true;
}

bool parse_settings(int argc, char** argv, Settings& settings)
{
    return argc <= 6 && (argc <= 1 || parse_number(argv[1], 4096, settings.sums_mib)) &&
           (argc <= 2 || parse_number(argv[2], 1000000, settings.repeats)) &&
           (argc <= 3 || parse_number(argv[3], 64, settings.bits)) && (settings.bits == 32 || settings.bits == 64) &&
           (argc <= 4 || parse_algorithm(argv[4], settings.algorithm)) &&
           (argc <= 5 || parse_number(argv[5], std::uint64_t{1} << 20, settings.segment_kib));
}

template <class Sum>
MPI_Datatype sum_type()
{
    return sizeof(Sum) == 4 ? MPI_UINT32_T : MPI_UINT64_T;
}

template <class Sum>
void reduce_whole(MPI_Comm comm, int rank, Sum* sums, std::uint32_t count)
{
    const auto n = static_cast<int>(count);
    if (rank == 0) {
        MPI_Reduce(MPI_IN_PLACE, sums, n, sum_type<Sum>(), MPI_SUM, 0, comm);
    } else {
        MPI_Reduce(sums, nullptr, n, sum_type<Sum>(), MPI_SUM, 0, comm);
    }
}

// block holds sums_per_reduction sums: each rank's share of one chunk.
template <class Sum>
void reduce_scatter_gather(MPI_Comm comm, int rank, int ranks, Sum* sums, std::uint32_t count, std::vector<Sum>& block)
{
    const std::uint64_t chunk = std::uint64_t{sums_per_reduction} * static_cast<unsigned>(ranks);
    for (std::uint64_t at = 0; at < count;) {
        const std::uint64_t left = count - at;
        const std::uint64_t in_chunk = std::min(chunk, left);
        const auto per_rank = static_cast<int>(in_chunk / static_cast<unsigned>(ranks));
        Sum* const first = sums + at;
        if (per_rank > 0) {
            MPI_Reduce_scatter_block(first, block.data(), per_rank, sum_type<Sum>(), MPI_SUM, comm);
            if (rank == 0) {
                std::copy_n(block.data(), per_rank, first);
                MPI_Gather(MPI_IN_PLACE, per_rank, sum_type<Sum>(), first, per_rank, sum_type<Sum>(), 0, comm);
            } else {
                MPI_Gather(block.data(), per_rank, sum_type<Sum>(), nullptr, per_rank, sum_type<Sum>(), 0, comm);
            }
        }
        const std::uint64_t whole_blocks =
            std::uint64_t{static_cast<unsigned>(per_rank)} * static_cast<unsigned>(ranks);
        if (whole_blocks < in_chunk) {
            reduce_whole(comm, rank, first + whole_blocks, static_cast<std::uint32_t>(in_chunk - whole_blocks));
        }
        at += in_chunk;
    }
}

// Times the reduction of sums, filled with rank + 1 on every rank before each
// run; returns the run times on rank 0 (empty elsewhere), or nothing at all
// when a total came out wrong.
template <class Sum>
bool time_reduction(MPI_Comm comm, std::vector<Sum>& sums, const Settings& settings, std::vector<Sum>& block,
                    std::vector<double>& seconds)
{
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &ranks);
    const auto count = static_cast<std::uint32_t>(sums.size());
    const Sum total =
        static_cast<Sum>(std::uint64_t{static_cast<unsigned>(ranks)} * static_cast<unsigned>(ranks + 1) / 2);
    bool right = true;
    const auto segment_sums = static_cast<std::uint32_t>(settings.segment_kib * 1024 / sizeof(Sum));
    for (std::uint64_t run = 0; run <= settings.repeats; ++run) {
        std::fill(sums.begin(), sums.end(), static_cast<Sum>(rank + 1));
        MPI_Barrier(comm);
        const double started = MPI_Wtime();
        switch (settings.algorithm) {
        case Algorithm::as_built:
            reduce_sums_to_rank_0(comm, sums.data(), count);
            break;
        case Algorithm::chain:
            reduce_sums_along_chain(comm, sums.data(), count, segment_sums);
            break;
        case Algorithm::chunked:
            reduce_sums_by_chunks(comm, sums.data(), count);
            break;
        case Algorithm::whole:
            reduce_whole(comm, rank, sums.data(), count);
            break;
        case Algorithm::scatter_gather:
            reduce_scatter_gather(comm, rank, ranks, sums.data(), count, block);
            break;
        }
        const double took = MPI_Wtime() - started;
        if (rank == 0) {
            right = right && std::all_of(sums.begin(), sums.end(), [total](Sum sum) { return sum == total; });
            if (run > 0) {
                seconds.push_back(took);
            }
        }
    }
    return right;
}

template <class Sum>
int run(const Settings& settings)
{
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    std::vector<Sum> sums;
    std::vector<Sum> block;
    std::vector<double> seconds;
    try {
        sums.resize(settings.sums_mib * (std::uint64_t{1} << 20) / sizeof(Sum));
        if (settings.algorithm == Algorithm::scatter_gather) {
            block.resize(sums_per_reduction);
        }
        seconds.reserve(settings.repeats);
    } catch (const std::bad_alloc&) {
        (void)std::fprintf(stderr, "mpi_reduce: no memory for the sums\n");
        return 1;
    }
    if (!time_reduction(MPI_COMM_WORLD, sums, settings, block, seconds)) {
        (void)std::fprintf(stderr, "mpi_reduce: a total on rank 0 is wrong\n");
        return 1;
    }
    if (rank != 0) {
        return 0;
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    std::printf("ranks=%d bits=%llu sums_mib=%llu repeats=%llu algorithm=%s segment_kib=%llu median_ms=%.3f "
                "min_ms=%.3f median_ms_per_mib=%.4f\n",
                ranks, static_cast<unsigned long long>(settings.bits),
                static_cast<unsigned long long>(settings.sums_mib), static_cast<unsigned long long>(settings.repeats),
                name_of(settings.algorithm), static_cast<unsigned long long>(settings.segment_kib), median * 1e3,
                seconds.front() * 1e3, median * 1e3 / static_cast<double>(settings.sums_mib));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    Settings settings;
    int status = 2;
    if (!parse_settings(argc, argv, settings)) {
        if (rank == 0) {
            (void)std::fprintf(
                stderr,
                "usage: mpirun -n N --bind-to none mpi_reduce [SUMS_MIB [REPEATS [BITS [ALGORITHM [SEGMENT_KIB]]]]]\n");
        }
    } else {
        status = settings.bits == 32 ? run<std::uint32_t>(settings) : run<std::uint64_t>(settings);
    }
    MPI_Finalize();
    return status;
}
