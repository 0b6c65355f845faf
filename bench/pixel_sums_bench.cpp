// Throughput of the two loops of a run beside a memcpy of the same bytes, at
// one size that fits in cache and one that does not. Bytes per second count
// every byte a loop reads and writes.

#include "pixel_block.h"
#include "pixel_sums.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Pixel counts: 64 Ki pixels (384 KiB of sums and pixels) stays in L2;
// 16 Mi pixels (96 MiB) is well past the last-level cache.
constexpr std::int64_t in_cache = std::int64_t{1} << 16;
constexpr std::int64_t out_of_cache = std::int64_t{1} << 24;

void add_pixels_bench(benchmark::State& state)
{
    const auto count = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint16_t> pixels(count, 40000);
    std::uint32_t* sums = start_sums(count);
    for (auto _ : state) {
        add_pixels(sums, pixels.data(), count);
        benchmark::DoNotOptimize(sums);
        benchmark::ClobberMemory();
    }
    // Reads 2 + 4 bytes and writes 4 bytes per pixel.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 10);
    release_sums(sums);
}

void average_pixels_bench(benchmark::State& state)
{
    const auto count = static_cast<std::uint32_t>(state.range(0));
    std::uint32_t* sums = start_sums(count);
    std::vector<std::uint16_t> pixels(count, 40000);
    for (int i = 0; i < 7; ++i) {
        add_pixels(sums, pixels.data(), count);
    }
    for (auto _ : state) {
        std::uint16_t* average = average_pixels(sums, count, 7);
        benchmark::DoNotOptimize(average);
        release_pixels(average);
    }
    // Reads 4 bytes and writes 2 bytes per pixel.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 6);
    release_sums(sums);
}

// The same bytes as add_pixels moves, copied: 5 bytes per pixel each way.
void memcpy_bench(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 5;
    std::vector<char> from(bytes, 1);
    std::vector<char> to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes) * 2);
}

BENCHMARK(add_pixels_bench)->Arg(in_cache)->Arg(out_of_cache);
BENCHMARK(average_pixels_bench)->Arg(in_cache)->Arg(out_of_cache);
BENCHMARK(memcpy_bench)->Arg(in_cache)->Arg(out_of_cache);

}  // namespace

BENCHMARK_MAIN();
