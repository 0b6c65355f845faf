#include "add_input.h"

#include "pixel_sums.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

template <class Sum>
bool add_input(Image_Input& input, Sum* sums, bool first_input, Slice_Workers& workers, std::uint16_t* buffers,
               std::uint32_t buffer_pixels)
{
    // Each worker touches only its own buffer and its own slice of the sums;
    // the input is only read at offsets, which share no state.
    const Slice_Job job = [&](unsigned worker, std::uint32_t first, std::uint32_t count) {
        std::uint16_t* buffer = buffers + std::size_t{worker} * buffer_pixels;
        const std::uint32_t end = first + count;
        for (std::uint32_t at = first; at < end;) {
            const std::uint32_t wanted = std::min(end - at, buffer_pixels);
            const std::uint32_t got = read_pixels(input, at, wanted, buffer);
            if (first_input) {
                store_pixels(sums + at, buffer, got);
            } else {
                add_pixels(sums + at, buffer, got);
            }
            at += got;
            if (got < wanted) {
                return at;
            }
        }
        return end;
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
