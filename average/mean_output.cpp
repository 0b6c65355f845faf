#include "mean_output.h"

#include "chunks.h"
#include "pixel_sums.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace {

// More slots than this are left unused.
constexpr unsigned most_slots = 64;

// The chunks of the mean on their way from the workers that average them to
// the one that writes them. Chunk k goes into slot k % slots once chunk
// k - slots has been written; the averagers take the chunks in file order,
// each once, and the writer writes them in that order.
class Mean_Ring {
public:
    Mean_Ring(std::uint32_t chunks, unsigned slots) : chunks_(chunks), slots_(slots)
    {
        assert(chunks > 0);
        assert(slots >= 2 && slots <= most_slots);
    }

    // The averagers' side. The next chunk to average, once its slot is free;
    // false when every chunk has been taken, or the writer stopped before
    // the slot came free.
    bool take(std::uint32_t& chunk)
    {
        std::unique_lock lock(mutex_);
        if (taken_ == chunks_ || stopped_) {
            return false;
        }
        chunk = taken_++;
        const std::uint32_t wanted = chunk;
        slot_free_.wait(lock, [&] { return stopped_ || wanted - written_ < slots_; });
        return wanted - written_ < slots_;
    }

    // Chunk is averaged into its slot.
    void fill(std::uint32_t chunk)
    {
        {
            const std::lock_guard lock(mutex_);
            filled_[chunk % slots_] = chunk + 1;
        }
        chunk_filled_.notify_one();
    }

    // The writer's side. Waits for chunk first, the next to write, and
    // returns how many chunks from it are filled, none past the last slot,
    // so that they lie side by side.
    std::uint32_t filled_from(std::uint32_t first)
    {
        std::unique_lock lock(mutex_);
        chunk_filled_.wait(lock, [&] { return filled_[first % slots_] == first + 1; });
        std::uint32_t count = 1;
        while (first + count < chunks_ && (first + count) % slots_ != 0 &&
               filled_[(first + count) % slots_] == first + count + 1) {
            ++count;
        }
        return count;
    }

    // The chunks before end are written; their slots may take the next.
    void written_to(std::uint32_t end)
    {
        {
            const std::lock_guard lock(mutex_);
            written_ = end;
        }
        slot_free_.notify_all();
    }

    // A write failed: no chunk is to be averaged any more.
    void stop()
    {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        slot_free_.notify_all();
    }

private:
    const std::uint32_t chunks_;
    const unsigned slots_;
    std::mutex mutex_;
    std::condition_variable slot_free_;
    std::condition_variable chunk_filled_;
    std::uint32_t taken_ = 0;
    std::uint32_t written_ = 0;
    bool stopped_ = false;
    std::array<std::uint32_t, most_slots> filled_{};  // one past the chunk each slot holds, 0 for none
};

std::uint16_t* slot_at(std::uint16_t* slots, std::uint32_t chunk, unsigned slot_count)
{
    return slots + static_cast<std::size_t>(chunk % slot_count) * chunk_pixels;
}

// Writes pixels [at, at + pixels) from buffer; returns the whole pixels
// written, from at on.
std::uint32_t write_from(Image_Output& output, std::uint32_t at, std::uint32_t pixels, std::uint16_t* buffer)
{
    return at + write_pixels(output, at, pixels, buffer);
}

}  // namespace

template <class Sum>
std::uint32_t write_mean_in_order(Image_Output& output, const Sum* sums, std::uint32_t input_count,
                                  Worker_Pool& workers, std::uint16_t* slots, unsigned slot_count)
{
    const std::uint32_t count = output.pixel_count;
    const std::uint32_t chunks = chunks_in(count);
    slot_count = std::clamp(slot_count, 1U, most_slots);
    // The pixels in `span` chunks from chunk `from` on.
    auto pixels_of = [&](std::uint32_t from, std::uint32_t span) {
        const std::uint32_t at = from * chunk_pixels;
        return std::min<std::uint64_t>(std::uint64_t{span} * chunk_pixels, count - at);
    };
    const unsigned worker_count = std::min(workers.workers_for(count), slot_count);
    if (worker_count < 2) {
        // One thread averages as many chunks as the slots hold, then writes
        // them at once.
        for (std::uint32_t chunk = 0; chunk < chunks; chunk += slot_count) {
            const std::uint32_t batch = std::min(slot_count, chunks - chunk);
            for (std::uint32_t k = chunk; k < chunk + batch; ++k) {
                average_pixels(sums + std::size_t{k} * chunk_pixels, static_cast<std::uint32_t>(pixels_of(k, 1)),
                               input_count, slot_at(slots, k - chunk, slot_count));
            }
            const std::uint32_t at = chunk * chunk_pixels;
            const auto pixels = static_cast<std::uint32_t>(pixels_of(chunk, batch));
            const std::uint32_t end = write_from(output, at, pixels, slots);
            if (end < at + pixels) {
                return end;
            }
        }
        return count;
    }

    Mean_Ring ring(chunks, slot_count);
    std::uint32_t written = count;
    auto write = [&] {
        for (std::uint32_t chunk = 0; chunk < chunks;) {
            const std::uint32_t ready = ring.filled_from(chunk);
            const std::uint32_t at = chunk * chunk_pixels;
            const auto pixels = static_cast<std::uint32_t>(pixels_of(chunk, ready));
            const std::uint32_t end = write_from(output, at, pixels, slot_at(slots, chunk, slot_count));
            if (end < at + pixels) {
                written = end;
                ring.stop();
                return;
            }
            chunk += ready;
            ring.written_to(chunk);
        }
    };
    auto average = [&] {
        std::uint32_t chunk = 0;
        while (ring.take(chunk)) {
            average_pixels(sums + std::size_t{chunk} * chunk_pixels, static_cast<std::uint32_t>(pixels_of(chunk, 1)),
                           input_count, slot_at(slots, chunk, slot_count));
            ring.fill(chunk);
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
                                                          Worker_Pool&, std::uint16_t*, unsigned);
template std::uint32_t write_mean_in_order<std::uint64_t>(Image_Output&, const std::uint64_t*, std::uint32_t,
                                                          Worker_Pool&, std::uint16_t*, unsigned);
