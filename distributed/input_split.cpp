/*
 * Groups consecutive inputs into batches of similar reading cost. One pass adds up the weights to
 * set the target, and a second opens a new batch whenever the current one has reached it. Sums
 * stop at UINT64_MAX, since a wrapped one would look small.
 */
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

std::uint64_t batch_weight(std::uint64_t total_weight, unsigned rank_count)
{
    constexpr std::uint64_t most_batch_weight = std::uint64_t{64} << 20;
    constexpr std::uint64_t batches_per_rank = 16;
    // Both divisions round down: 1000 on 8 ranks gives 62, then 7. rank_count must not be 0.
    return std::max<std::uint64_t>(1, std::min(most_batch_weight, total_weight / batches_per_rank / rank_count));
}

std::uint64_t split_into_batches(const std::uint64_t* input_bytes, std::uint64_t input_count, unsigned rank_count,
                                 std::uint64_t* starts)
{
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < input_count; ++i) {
        total = std::min(UINT64_MAX - weight_of(input_bytes[i]), total) + weight_of(input_bytes[i]);
    }
    const std::uint64_t target = batch_weight(total, rank_count);
    std::uint64_t batches = 0;
    std::uint64_t weight = target;  // the open batch's; full before the first input
    for (std::uint64_t i = 0; i < input_count; ++i) {
        if (weight >= target) {
            starts[batches++] = i;
            weight = 0;
        }
        // Added after the test above, so the input that reaches the target stays in its batch.
        weight = std::min(UINT64_MAX - weight_of(input_bytes[i]), weight) + weight_of(input_bytes[i]);
    }
    starts[batches] = input_count;
    return batches;
}

std::uint64_t batch_holding(const std::uint64_t* starts, std::uint64_t batch_count, std::uint64_t input)
{
    // Finds the first start past input: with starts 0, 1, 4, input 3 gives index 2, hence batch 1.
    const std::uint64_t* after = std::upper_bound(starts, starts + batch_count, input);
    return static_cast<std::uint64_t>(after - starts) - 1;
}
