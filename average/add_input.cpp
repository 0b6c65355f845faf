#include "add_input.h"

#include "pixel_sums.h"

#include <cstddef>
#include <cstdint>

template <class Sum>
bool add_input(Image_Input& input, Sum* sums, bool first_input, Slice_Workers& workers, std::uint16_t* buffers,
               std::uint32_t buffer_pixels)
{
    // Each worker touches only its own buffer and its own slice of the sums;
    // the input is only read at offsets, which share no state.
    auto job = [&](unsigned worker, std::uint32_t first, std::uint32_t count) {
        std::uint16_t* buffer = buffers + std::size_t{worker} * buffer_pixels;
        return for_each_chunk(first, count, buffer_pixels, [&](std::uint32_t at, std::uint32_t wanted) {
            // A small input's pixels came with its header, often whole.
            const std::uint16_t* pixels = pixels_in_opening(input, at, wanted);
            const std::uint32_t got = pixels != nullptr ? wanted : read_pixels(input, at, wanted, buffer);
            if (pixels == nullptr) {
                pixels = buffer;
            }
            if (first_input) {
                store_pixels(sums + at, pixels, got);
            } else {
                add_pixels(sums + at, pixels, got);
            }
            return got;
        });
    };
    const std::uint32_t count = input.pixel_count;
    const std::uint32_t stop = reads_in_parallel(input) ? workers.run(count, job) : job(0, 0, count);
    if (stop < count) {
        report_pixels_missing(input, stop);
        return false;
    }
    return true;
}

template bool add_input<std::uint32_t>(Image_Input&, std::uint32_t*, bool, Slice_Workers&, std::uint16_t*,
                                       std::uint32_t);
template bool add_input<std::uint64_t>(Image_Input&, std::uint64_t*, bool, Slice_Workers&, std::uint16_t*,
                                       std::uint32_t);
