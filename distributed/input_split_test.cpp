#include "input_split.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

std::uint64_t weight(std::uint64_t bytes)
{
    return bytes + bytes_per_input;
}

std::vector<std::uint64_t> batches(const std::vector<std::uint64_t>& sizes, unsigned ranks)
{
    std::vector<std::uint64_t> starts(sizes.size() + 1, 99);
    const std::uint64_t count = split_into_batches(sizes.data(), sizes.size(), ranks, starts.data());
    starts.resize(static_cast<std::size_t>(count) + 1);
    return starts;
}

TEST(InputSplit, ABatchIsASixteenthOfAnEvenShareUpTo64MiB)
{
    const std::uint64_t mib = 1 << 20;
    const struct {
        std::uint64_t total;
        unsigned ranks;
        std::uint64_t weight;
    } cases[] = {
        {0, 1, 1},
        {1000, 8, 7},
        {256 * mib, 1, 16 * mib},
        {256 * mib, 4, 4 * mib},
        {1024 * mib, 1, 64 * mib},
        {UINT64_MAX, 1000, 64 * mib},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(batch_weight(c.total, c.ranks), c.weight) << c.total << " bytes on " << c.ranks << " ranks";
    }
}

TEST(InputSplit, BatchesAreConsecutiveInputsOfLikeWeight)
{
    const std::uint64_t mib = 1 << 20;
    const struct {
        const char* name;
        std::vector<std::uint64_t> sizes;
        unsigned ranks;
        std::vector<std::uint64_t> starts;
    } cases[] = {
        {"one input", {8 * mib}, 4, {0, 1}},
        {"frames of an even share's sixteenth each",
         std::vector<std::uint64_t>(8, mib),
         1,
         {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        // Each weighs its open's 4096 bytes; a batch weighs 4 × 4096 ÷ 16.
        {"empty files, one a batch", std::vector<std::uint64_t>(4, 0), 1, {0, 1, 2, 3, 4}},
        // 32 files of 12,288 bytes weigh 16 KiB each: a batch of 32 KiB is two.
        {"small files gathered",
         std::vector<std::uint64_t>(32, 12288),
         1,
         {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32}},
        // An input past the 64 MiB of a batch ends the one it joins, and the
        // small ones after it gather into the next.
        {"a large input among small ones", {mib, 1024 * mib, mib, mib, mib, mib}, 1, {0, 2, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(batches(c.sizes, c.ranks), c.starts);
    }
}

TEST(InputSplit, EachBatchReachesItsWeightWithItsLastInputAndNoSooner)
{
    // Sizes spread by a multiplicative hash: small ones, where the open's
    // weight counts, and large ones of every order up to a gigabyte.
    std::uint64_t state = 7;
    const auto next = [&state] {
        state = state * 6364136223846793005U + 1442695040888963407U;
        return state >> 33;
    };
    for (int trial = 0; trial < 200; ++trial) {
        const auto ranks = static_cast<unsigned>(1 + next() % 9);
        std::vector<std::uint64_t> sizes(static_cast<std::size_t>(1 + next() % 400));
        std::uint64_t total = 0;
        for (std::uint64_t& size : sizes) {
            size = next() % (trial % 2 == 0 ? 100 : 1'000'000'000);
            total += weight(size);
        }
        const std::uint64_t target = batch_weight(total, ranks);
        const std::vector<std::uint64_t> starts = batches(sizes, ranks);
        ASSERT_EQ(starts.front(), 0U);
        ASSERT_EQ(starts.back(), sizes.size());
        for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
            ASSERT_LT(starts[b], starts[b + 1]) << "trial " << trial << ": batch " << b << " is empty";
            std::uint64_t before_last = 0;
            for (std::uint64_t i = starts[b]; i + 1 < starts[b + 1]; ++i) {
                before_last += weight(sizes[static_cast<std::size_t>(i)]);
            }
            const std::uint64_t whole = before_last + weight(sizes[static_cast<std::size_t>(starts[b + 1] - 1)]);
            EXPECT_LT(before_last, target) << "trial " << trial << ", batch " << b;
            if (b + 2 < starts.size()) {
                EXPECT_GE(whole, target) << "trial " << trial << ", batch " << b;
            }
        }
    }
}

TEST(InputSplit, OnlyRegularFilesAreWeighedByTheirSize)
{
    // A FIFO or a device reports a size that says nothing of what a read of
    // it gives: a folder's 4096, a device's 0, or what its writer has queued.
    const struct {
        const char* name;
        mode_t mode;
        off_t size;
        std::uint64_t bytes;
    } cases[] = {
        {"a regular file", S_IFREG | 0644, 8 << 20, 8 << 20},
        {"an empty regular file", S_IFREG | 0600, 0, 0},
        {"a FIFO with bytes queued", S_IFIFO | 0600, 65536, 0},
        {"a folder", S_IFDIR | 0755, 4096, 0},
        {"a character device", S_IFCHR | 0666, 0, 0},
        {"a block device", S_IFBLK | 0660, 1 << 30, 0},
        {"a socket", S_IFSOCK | 0777, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytes_to_weigh(c.mode, c.size), c.bytes);
    }
}

TEST(InputSplit, TheBatchHoldingAnInput)
{
    const std::vector<std::uint64_t> starts = {0, 1, 4, 6};
    const std::uint64_t holders[] = {0, 1, 1, 1, 2, 2};
    for (std::uint64_t input = 0; input < 6; ++input) {
        EXPECT_EQ(batch_holding(starts.data(), 3, input), holders[input]) << "input " << input;
    }
}

}  // namespace
