// Throughput of the two loops of a run beside a memcpy of the same size, at
// the tool's chunk size and at one size that does not fit in cache. Each loop
// touches 6 bytes per pixel (2 of pixels and 4 of sums), and so does the memcpy (3 from,
// 3 to); bytes per second count each of those bytes once.

#include "pixel_block.h"
#include "pixel_sums.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Pixel counts: 128 Ki pixels is the tool's chunk, 256 KiB of pixels read at
// a time, whose 768 KiB with the sums stay in the last-level cache; 16 Mi
// pixels (96 MiB) is well past it.
constexpr std::int64_t chunk = std::int64_t{1} << 17;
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
    state.SetBytesProcessed(state.iterations() * state.range(0) * 6);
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
    std::vector<std::uint16_t> average(count);
    for (auto _ : state) {
        average_pixels(sums, count, 7, average.data());
        benchmark::DoNotOptimize(average.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 6);
    release_sums(sums);
}

// Page-aligned, zero-filled bytes: memcpy between buffers a few bytes off a
// page boundary runs far slower on some processors, which would flatter the
// loops beside it.
std::unique_ptr<char, decltype(&std::free)> page_aligned(std::size_t bytes)
{
    const std::size_t rounded = (bytes + 4095) / 4096 * 4096;
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, rounded)),
                                                       &std::free);
    std::memset(buffer.get(), 0, rounded);
    return buffer;
}

void memcpy_bench(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 3;
    const auto from = page_aligned(bytes);
    const auto to = page_aligned(bytes);
    for (auto _ : state) {
        std::memcpy(to.get(), from.get(), bytes);
        benchmark::DoNotOptimize(to.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 6);
}

BENCHMARK(add_pixels_bench)->Arg(chunk)->Arg(out_of_cache);
BENCHMARK(average_pixels_bench)->Arg(chunk)->Arg(out_of_cache);
BENCHMARK(memcpy_bench)->Arg(chunk)->Arg(out_of_cache);

}  // namespace

BENCHMARK_MAIN();
