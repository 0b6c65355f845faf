#include "input_split.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

std::uint64_t weight_of(std::uint64_t bytes)
{
    return bytes > UINT64_MAX - bytes_per_input ? UINT64_MAX : bytes + bytes_per_input;
}

}  // namespace

std::uint64_t bytes_to_weigh(mode_t mode, off_t size)
{
    if (!S_ISREG(mode) || size < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(size);
}

void split_by_bytes(const std::uint64_t* input_bytes, std::uint64_t input_count, unsigned rank_count,
                    std::uint64_t* starts)
{
    // In floating point: the total weight of a million frames times the rank
    // count passes 2^64. A double holds both to 2^-53 of the total, and every
    // rank computes the same values.
    double total = 0;
    for (std::uint64_t i = 0; i < input_count; ++i) {
        total += static_cast<double>(weight_of(input_bytes[i]));
    }
    starts[0] = 0;
    unsigned rank = 0;
    double before = 0;  // the weight of the inputs before input i
    for (std::uint64_t i = 0; i < input_count; ++i) {
        const double weight = static_cast<double>(weight_of(input_bytes[i]));
        const double middle = before + weight / 2;
        const auto share = static_cast<unsigned>(std::min<double>(rank_count - 1, middle / total * rank_count));
        // The first input is rank 0's; a rounding never takes a share back.
        const unsigned holder = i == 0 ? 0 : std::max(rank, share);
        while (rank < holder) {
            starts[++rank] = i;
        }
        before += weight;
    }
    while (rank < rank_count) {
        starts[++rank] = input_count;
    }
}

unsigned rank_holding(const std::uint64_t* starts, unsigned rank_count, std::uint64_t input)
{
    // The last share that starts at or before input and is not empty.
    const std::uint64_t* after = std::upper_bound(starts, starts + rank_count, input);
    return static_cast<unsigned>(after - starts) - 1;
}
