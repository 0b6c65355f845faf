#include "mean_output.h"

#include "chunks.h"
#include "pixel_sums.h"
#include "slot_ring.h"

#include <algorithm>
#include <cstddef>

namespace {

// Writes pixels [at, at + pixels) from buffer; returns the whole pixels
// written, from at on.
std::uint32_t write_from(Image_Output& output, std::uint32_t at, std::uint32_t pixels, std::uint16_t* buffer)
{
    return at + write_pixels(output, at, pixels, buffer);
}

}  // namespace

template <class Sum>
std::uint32_t write_mean_in_order(Image_Output& output, const Sum* sums, std::uint32_t input_count,
                                  Worker_Pool& workers, const Chunk_Buffers& buffers)
{
    const std::uint32_t count = output.pixel_count;
    const std::uint32_t chunks = chunks_in(count);
    // Chunk k is averaged into buffer k % slot_count.
    const unsigned slot_count = buffers.count();
    // The pixels in `span` chunks from chunk `from` on.
    auto pixels_of = [&](std::uint32_t from, std::uint32_t span) {
        const std::uint32_t at = from * chunk_pixels;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{span} * chunk_pixels, count - at));
    };
    auto average_chunk = [&](std::uint32_t chunk) {
        average_pixels(sums + std::size_t{chunk} * chunk_pixels, pixels_of(chunk, 1), input_count,
                       buffers[chunk % slot_count]);
    };
    const unsigned worker_count = std::min(workers.workers_for(count), slot_count);
    if (worker_count < 2) {
        // One thread averages as many chunks as the slots hold, then writes
        // them at once.
        for (std::uint32_t chunk = 0; chunk < chunks; chunk += slot_count) {
            const std::uint32_t batch = std::min(slot_count, chunks - chunk);
            for (std::uint32_t k = chunk; k < chunk + batch; ++k) {
                average_chunk(k);
            }
            const std::uint32_t at = chunk * chunk_pixels;
            const std::uint32_t pixels = pixels_of(chunk, batch);
            const std::uint32_t end = write_from(output, at, pixels, buffers[0]);
            if (end < at + pixels) {
                return end;
            }
        }
        return count;
    }

    // Worker 0 writes the chunks in order, as many at once as are ready side
    // by side; the others average them.
    Slot_Ring ring(chunks, slot_count);
    std::uint32_t written = count;
    auto write = [&] {
        Chunk_Range taken;
        while (ring.next_to_drain(slot_count, taken)) {
            const std::uint32_t at = taken.first * chunk_pixels;
            const std::uint32_t pixels = pixels_of(taken.first, taken.end - taken.first);
            const std::uint32_t end = write_from(output, at, pixels, buffers[taken.first % slot_count]);
            if (end < at + pixels) {
                written = end;
                ring.close();
                return;
            }
            ring.drained(taken);
        }
    };
    auto average = [&] {
        std::uint32_t chunk = 0;
        while (ring.next_to_fill(chunk)) {
            average_chunk(chunk);
            ring.filled(chunk);
        }
    };
    auto job = [&](unsigned worker) {
        if (worker == 0) {
            write();
        } else {
            average();
        }
    };
    workers.run_on_each(worker_count, job);
    return written;
}

template std::uint32_t write_mean_in_order<std::uint32_t>(Image_Output&, const std::uint32_t*, std::uint32_t,
                                                          Worker_Pool&, const Chunk_Buffers&);
template std::uint32_t write_mean_in_order<std::uint64_t>(Image_Output&, const std::uint64_t*, std::uint32_t,
                                                          Worker_Pool&, const Chunk_Buffers&);
