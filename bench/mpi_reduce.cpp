// The cost of combining the ranks' sums: pixmean-mpi's own reduction of
// SUMS_MIB MiB of sums into rank 0, in its bounded chunks, timed REPEATS
// times after one untimed run. Every rank starts each run at a barrier; the
// time is rank 0's, from the barrier until it holds the total. Rank 0
// checks the total and prints one line of key=value figures:
//
//   ranks=4 bits=32 sums_mib=16 repeats=20 median_ms=... min_ms=... median_ms_per_mib=...
//
//   mpirun -n N mpi_reduce [SUMS_MIB [REPEATS [BITS]]]    (defaults 16, 20, 32)

#include "sum_reduction.h"

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Settings {
    std::uint64_t sums_mib = 16;
    std::uint64_t repeats = 20;
    std::uint64_t bits = 32;
};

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
    return argc <= 4 && (argc <= 1 || parse_number(argv[1], 4096, settings.sums_mib)) &&
           (argc <= 2 || parse_number(argv[2], 1000000, settings.repeats)) &&
           (argc <= 3 || parse_number(argv[3], 64, settings.bits)) && (settings.bits == 32 || settings.bits == 64);
}

// Times the reduction of sums, filled with rank + 1 on every rank before each
// run; returns the run times on rank 0 (empty elsewhere), or nothing at all
// when a total came out wrong.
template <class Sum>
bool time_reduction(MPI_Comm comm, std::vector<Sum>& sums, std::uint64_t repeats, std::vector<double>& seconds)
{
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &ranks);
    const auto count = static_cast<std::uint32_t>(sums.size());
    const Sum total =
        static_cast<Sum>(std::uint64_t{static_cast<unsigned>(ranks)} * static_cast<unsigned>(ranks + 1) / 2);
    bool right = true;
    for (std::uint64_t run = 0; run <= repeats; ++run) {
        std::fill(sums.begin(), sums.end(), static_cast<Sum>(rank + 1));
        MPI_Barrier(comm);
        const double started = MPI_Wtime();
        reduce_sums_to_rank_0(comm, sums.data(), count);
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
    std::vector<Sum> sums(settings.sums_mib * (std::uint64_t{1} << 20) / sizeof(Sum));
    std::vector<double> seconds;
    if (!time_reduction(MPI_COMM_WORLD, sums, settings.repeats, seconds)) {
        (void)std::fprintf(stderr, "mpi_reduce: a total on rank 0 is wrong\n");
        return 1;
    }
    if (rank != 0) {
        return 0;
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    std::printf("ranks=%d bits=%llu sums_mib=%llu repeats=%llu median_ms=%.3f min_ms=%.3f median_ms_per_mib=%.4f\n",
                ranks, static_cast<unsigned long long>(settings.bits),
                static_cast<unsigned long long>(settings.sums_mib), static_cast<unsigned long long>(settings.repeats),
                median * 1e3, seconds.front() * 1e3, median * 1e3 / static_cast<double>(settings.sums_mib));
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
            (void)std::fprintf(stderr, "usage: mpirun -n N mpi_reduce [SUMS_MIB [REPEATS [BITS]]]\n");
        }
    } else {
        status = settings.bits == 32 ? run<std::uint32_t>(settings) : run<std::uint64_t>(settings);
    }
    MPI_Finalize();
    return status;
}
