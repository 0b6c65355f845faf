#include "pixel_sums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Mean_Case {
    std::vector<std::uint16_t> values;  // one pixel position across the inputs
    std::uint16_t mean;
};

// Written out by hand, not computed: truncation, no sign extension of values
// at or above 0x8000, and the largest sum a run can hold.
const Mean_Case mean_cases[] = {
    {{1, 2, 2}, 1},
    {{3, 4}, 3},
    {{7}, 7},
    {{0, 0, 1}, 0},
    {{65535, 65535, 65535}, 65535},
    // Added as -32768, 0x8000 would make a sum that halves to 0xC000.
    {{0x8000, 0}, 0x4000},
    {{65535, 0}, 32767},
};

TEST(PixelSums, MeanRoundsDown)
{
    for (const Mean_Case& c : mean_cases) {
        std::uint32_t* sums = start_sums(1);
        ASSERT_NE(sums, nullptr);
        for (std::uint16_t value : c.values) {
            add_pixels(sums, &value, 1);
        }
        std::uint16_t mean = 0;
        average_pixels(sums, 1, static_cast<std::uint32_t>(c.values.size()), &mean);
        EXPECT_EQ(mean, c.mean) << "first value " << c.values.front();
        release_sums(sums);
    }
}

TEST(PixelSums, LargestRunDoesNotWrap)
{
    // 65,537 inputs of 65,535 sum to 2^32 - 1 exactly.
    const std::uint16_t pixel = 65535;
    std::uint32_t* sums = start_sums(1);
    ASSERT_NE(sums, nullptr);
    for (int i = 0; i < 65537; ++i) {
        add_pixels(sums, &pixel, 1);
    }
    EXPECT_EQ(sums[0], 0xFFFFFFFFU);
    std::uint16_t mean = 0;
    average_pixels(sums, 1, 65537, &mean);
    EXPECT_EQ(mean, 65535);
    release_sums(sums);
}

TEST(PixelSums, RunsLongerThan32BitSumsHoldStayExact)
{
    // 65,538 inputs of 65,535 sum to 2^32 + 65,534, which 32 bits wrap to
    // 65,534 and a mean of 0.
    const std::uint16_t pixel = 65535;
    auto* sums = start_sums<std::uint64_t>(1);
    ASSERT_NE(sums, nullptr);
    store_pixels(sums, &pixel, 1);
    for (int i = 1; i < 65538; ++i) {
        add_pixels(sums, &pixel, 1);
    }
    EXPECT_EQ(sums[0], 0x10000FFFEU);
    std::uint16_t mean = 0;
    average_pixels(sums, 1, 65538, &mean);
    EXPECT_EQ(mean, 65535);
    release_sums(sums);
}

// The mean is computed without a divide instruction, so it is checked against
// one. The computed quotient never falls as the sum grows, so agreeing with
// the plain divide at both ends of every step, q * n and q * n + n - 1, makes
// it agree on every sum between them: the check is exact, not a sample.
void expect_exact_means(std::uint32_t n, std::uint32_t largest_quotient)
{
    std::vector<std::uint32_t> sums;
    for (std::uint64_t q = 0; q <= largest_quotient; ++q) {
        const std::uint64_t low = q * n;
        const std::uint64_t high = std::min<std::uint64_t>(low + n - 1, 0xFFFFFFFFU);
        sums.push_back(static_cast<std::uint32_t>(low));
        sums.push_back(static_cast<std::uint32_t>(high));
    }
    const auto count = static_cast<std::uint32_t>(sums.size());
    std::vector<std::uint16_t> mean(count);
    average_pixels(sums.data(), count, n, mean.data());
    for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(mean[i], static_cast<std::uint16_t>(sums[i] / n)) << "sum " << sums[i] << " over " << n;
    }
}

TEST(PixelSums, MeanEqualsPlainDivideForEveryReachableSum)
{
    // Every run of up to 1,024 inputs and the longest runs there can be:
    // each sum a run of n inputs can reach, 0 to 65,535 * n, is covered.
    for (std::uint32_t n = 1; n <= 1024; ++n) {
        expect_exact_means(n, 65535);
    }
    for (std::uint32_t n = 65000; n <= 65537; ++n) {
        expect_exact_means(n, 65535);
    }
    // Powers of two and their neighbours, where the multiplier and the
    // shifts change form.
    for (int bit = 11; bit <= 16; ++bit) {
        for (std::uint32_t n : {(1U << bit) - 1, 1U << bit, (1U << bit) + 1}) {
            expect_exact_means(n, 65535);
        }
    }
}

TEST(PixelSums, StartsAtZeroAndAddsOnlyTheGivenCount)
{
    const std::uint32_t count = 1000;
    std::uint32_t* sums = start_sums(count);
    ASSERT_NE(sums, nullptr);
    const std::vector<std::uint16_t> pixels(count, 9);

    add_pixels(sums, pixels.data(), count);
    add_pixels(sums, pixels.data(), count / 2);

    for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(sums[i], i < count / 2 ? 18U : 9U) << "index " << i;
    }
    release_sums(sums);
}

TEST(PixelSums, StoringReplacesWhatTheSumsHeldAndOnlyThere)
{
    std::uint32_t sums[4] = {7, 7, 7, 7};
    const std::uint16_t pixels[] = {0xFFFF, 0x8001, 2};
    store_pixels(sums + 1, pixels, 3);
    EXPECT_EQ(sums[0], 7U);
    EXPECT_EQ(sums[1], 0xFFFFU);
    EXPECT_EQ(sums[2], 0x8001U);
    EXPECT_EQ(sums[3], 2U);
}

TEST(PixelSums, EmptySumsAreNotAFailure)
{
    std::uint32_t* sums = start_sums(0);
    EXPECT_NE(sums, nullptr);
    release_sums(sums);
}

TEST(PixelSums, ByteSizeBeyondSizeMaxIsRefused)
{
    // 65,535 x 16,385 sums take 4,295,163,900 bytes, which a 32-bit size_t
    // wraps to 196,604: sums that small would be added far past their end.
    const std::uint32_t count = 65535U * 16385U;
    if (std::uint64_t{count} * sizeof(std::uint32_t) <= SIZE_MAX) {
        GTEST_SKIP() << "only a 32-bit size_t can wrap these sums' byte size; the i686 build runs this";
    }
    std::uint32_t* sums = start_sums(count);
    EXPECT_EQ(sums, nullptr);
    release_sums(sums);
}

}  // namespace
