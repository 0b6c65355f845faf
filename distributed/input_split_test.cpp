#include "input_split.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

std::vector<std::uint64_t> split(const std::vector<std::uint64_t>& sizes, unsigned ranks)
{
    std::vector<std::uint64_t> starts(ranks + 1, 99);
    split_by_bytes(sizes.data(), sizes.size(), ranks, starts.data());
    return starts;
}

TEST(InputSplit, SharesAreContiguousAndBalancedByBytes)
{
    const std::uint64_t frame = 8 << 20;
    const struct {
        const char* name;
        std::vector<std::uint64_t> sizes;
        unsigned ranks;
        std::vector<std::uint64_t> starts;
    } cases[] = {
        {"equal frames", {frame, frame, frame, frame, frame, frame}, 3, {0, 2, 4, 6}},
        {"one rank", {frame, 1, frame}, 1, {0, 3}},
        {"one input", {frame}, 2, {0, 1, 1}},
        // Ranks in the middle whose part of the weight holds no input's middle
        // read nothing; the last input is the last rank's.
        {"more ranks than inputs", {frame, frame}, 4, {0, 1, 1, 1, 2}},
        {"a first input of most of the bytes stays rank 0's", {1'000'000'000, 1, 1, 1}, 2, {0, 1, 4}},
        {"a large input in the middle", {10, 10, 1'000'000'000, 10, 10}, 3, {0, 2, 3, 5}},
        // Empty and missing files weigh their open alone, and are shared out by count.
        {"empty files", {0, 0, 0, 0}, 2, {0, 2, 4}},
        {"small files after a large one", {3 * frame, frame, frame, frame}, 2, {0, 1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.sizes, c.ranks), c.starts);
    }
}

TEST(InputSplit, NoShareIsMoreThanOneInputFromAnEvenSplit)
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
        std::vector<std::uint64_t> sizes(static_cast<std::size_t>(1 + next() % 40));
        for (std::uint64_t& size : sizes) {
            size = next() % (trial % 2 == 0 ? 100 : 1'000'000'000);
        }
        const std::vector<std::uint64_t> starts = split(sizes, ranks);
        double total = 0;
        double heaviest = 0;
        for (const std::uint64_t size : sizes) {
            total += static_cast<double>(size + bytes_per_input);
            heaviest = std::max(heaviest, static_cast<double>(size + bytes_per_input));
        }
        ASSERT_EQ(starts.front(), 0U);
        ASSERT_EQ(starts.back(), sizes.size());
        ASSERT_GE(starts[1], 1U) << "rank 0 reads the first input";
        for (unsigned r = 0; r < ranks; ++r) {
            ASSERT_LE(starts[r], starts[r + 1]);
            double share = 0;
            for (std::uint64_t i = starts[r]; i < starts[r + 1]; ++i) {
                share += static_cast<double>(sizes[static_cast<std::size_t>(i)] + bytes_per_input);
            }
            EXPECT_LE(share, total / ranks + heaviest) << "trial " << trial << ", rank " << r;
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

TEST(InputSplit, RankHoldingSkipsEmptyShares)
{
    const std::vector<std::uint64_t> starts = {0, 1, 1, 1, 2};
    EXPECT_EQ(rank_holding(starts.data(), 4, 0), 0U);
    EXPECT_EQ(rank_holding(starts.data(), 4, 1), 3U);
    const std::vector<std::uint64_t> even = {0, 2, 4, 6};
    EXPECT_EQ(rank_holding(even.data(), 3, 3), 1U);
    EXPECT_EQ(rank_holding(even.data(), 3, 5), 2U);
}

}  // namespace
