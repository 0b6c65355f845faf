#include "add_input.h"

#include "pixel_sums.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace {

template <class Sum>
void sum_chunk(Sum* sums, bool first_input, std::uint32_t at, const std::uint16_t* pixels, std::uint32_t count)
{
    if (first_input) {
        store_pixels(sums + at, pixels, count);
    } else {
        add_pixels(sums + at, pixels, count);
    }
}

// Reads pixels [at, at + wanted) into buffer, or finds them in place where
// the first read of the file brought them; returns where they are, and in
// got how many came.
const std::uint16_t* read_chunk(Image_Input& input, std::uint32_t at, std::uint32_t wanted, std::uint16_t* buffer,
                                std::uint32_t& got)
{
    const std::uint16_t* in_place = pixels_in_opening(input, at, wanted);
    if (in_place != nullptr) {
        got = wanted;
        return in_place;
    }
    got = read_pixels(input, at, wanted, buffer);
    return buffer;
}

// Reads pixels [first, first + count) into the sums, chunk by chunk in order,
// through buffer; returns where it stopped, as for_each_chunk does.
template <class Sum>
std::uint32_t add_chunks_in_order(Image_Input& input, Sum* sums, bool first_input, std::uint32_t first,
                                  std::uint32_t count, std::uint16_t* buffer)
{
    return for_each_chunk(first, count, chunk_pixels, [&](std::uint32_t at, std::uint32_t wanted) {
        std::uint32_t got = 0;
        const std::uint16_t* pixels = read_chunk(input, at, wanted, buffer, got);
        sum_chunk(sums, first_input, at, pixels, got);
        return got;
    });
}

// The chunks of one input on their way from the reader to the adders. Each
// worker's buffer is a slot of the ring: chunk k goes into slot k % slots
// once the adders are done with chunk k - slots. The adders take the chunks
// in file order, each once, as the reader fills them.
class Chunk_Ring {
public:
    Chunk_Ring(std::uint32_t chunks, unsigned slots) : chunks_(chunks), slots_(slots) {}

    // The reader's side. The slot that chunk goes into, once it is free.
    unsigned slot_for(std::uint32_t chunk)
    {
        const unsigned slot = chunk % slots_;
        std::unique_lock lock(mutex_);
        slot_free_.wait(lock, [&] { return !busy_[slot]; });
        return slot;
    }

    // Chunk is in its slot, got pixels of it at pixels; last when no chunk
    // comes after it.
    void fill(std::uint32_t chunk, const std::uint16_t* pixels, std::uint32_t got, bool last)
    {
        const unsigned slot = chunk % slots_;
        {
            const std::lock_guard lock(mutex_);
            busy_[slot] = true;
            held_[slot] = chunk;
            pixels_[slot] = pixels;
            got_[slot] = got;
            filled_ = chunk + 1;
            if (last) {
                chunks_ = filled_;
            }
        }
        if (last) {
            chunk_filled_.notify_all();
        } else {
            chunk_filled_.notify_one();
        }
    }

    // The adders' side. The next chunk to add, waiting for the reader to fill
    // it; false when every chunk that will come has been taken.
    bool take(std::uint32_t& chunk, const std::uint16_t*& pixels, std::uint32_t& got)
    {
        std::unique_lock lock(mutex_);
        chunk_filled_.wait(lock, [&] { return taken_ < filled_ || taken_ == chunks_; });
        if (taken_ == chunks_) {
            return false;
        }
        chunk = taken_++;
        pixels = pixels_[chunk % slots_];
        got = got_[chunk % slots_];
        return true;
    }

    // Chunk has been added; its slot may take the next. Every chunk before
    // the first is done then; those from first on are found done by this
    // call alone, and so are handed to no other.
    void done(std::uint32_t chunk, std::uint32_t& first, std::uint32_t& end)
    {
        {
            const std::lock_guard lock(mutex_);
            busy_[chunk % slots_] = false;
            first = done_in_order_;
            // A chunk is done once its slot is free or holds a later one.
            while (done_in_order_ < filled_ &&
                   (held_[done_in_order_ % slots_] != done_in_order_ || !busy_[done_in_order_ % slots_])) {
                ++done_in_order_;
            }
            end = done_in_order_;
        }
        slot_free_.notify_one();
    }

private:
    std::uint32_t chunks_;  // lowered to the chunks filled when the reader stops short
    const unsigned slots_;
    std::mutex mutex_;
    std::condition_variable slot_free_;
    std::condition_variable chunk_filled_;
    std::uint32_t filled_ = 0;
    std::uint32_t taken_ = 0;
    std::uint32_t done_in_order_ = 0;
    std::array<bool, most_workers> busy_{};
    std::array<std::uint32_t, most_workers> held_{};
    std::array<const std::uint16_t*, most_workers> pixels_{};
    std::array<std::uint32_t, most_workers> got_{};
};

// Pages of a file read once are dropped behind the reads in steps of this
// many bytes, from the file's start: a whole number of the largest blocks the
// page cache keeps a file in, so that each step frees every block it covers.
constexpr std::uint64_t drop_step_bytes = std::uint64_t{2} << 20;

// Worker 0 reads the input in file order, a chunk at a time, into the
// workers' buffers; the others add each chunk from there. The reader stops at
// the first chunk that comes back short, which places the stop exactly.
template <class Sum>
std::uint32_t add_behind_one_reader(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                                    std::uint16_t* chunks)
{
    const std::uint32_t count = input.pixel_count;
    const unsigned worker_count = workers.workers_for(count);
    Chunk_Ring ring(chunks_in(count), worker_count);
    std::uint32_t stop = count;
    auto read = [&] {
        const std::uint32_t last = chunks_in(count) - 1;
        for (std::uint32_t chunk = 0; chunk <= last; ++chunk) {
            const unsigned slot = ring.slot_for(chunk);
            const std::uint32_t at = chunk * chunk_pixels;
            const std::uint32_t wanted = std::min(chunk_pixels, count - at);
            std::uint32_t got = 0;
            const std::uint16_t* pixels = read_chunk(input, at, wanted, chunks + std::size_t{slot} * chunk_pixels, got);
            const bool short_read = got < wanted;
            ring.fill(chunk, pixels, got, short_read || chunk == last);
            if (short_read) {
                stop = at + got;
                return;
            }
        }
    };
    // The steps of the file before the chunks done in order, each dropped
    // by the adder that finds its chunks done: off the reader's path, as
    // freeing pages takes time.
    auto step_before = [&](std::uint32_t chunk) {
        const std::uint64_t byte = input.pixel_offset + std::uint64_t{chunk} * chunk_pixels * sizeof(std::uint16_t);
        return chunk == 0 ? 0 : byte / drop_step_bytes * drop_step_bytes;
    };
    auto add = [&] {
        std::uint32_t chunk = 0;
        const std::uint16_t* pixels = nullptr;
        std::uint32_t got = 0;
        while (ring.take(chunk, pixels, got)) {
            sum_chunk(sums, first_input, chunk * chunk_pixels, pixels, got);
            std::uint32_t first_done = 0;
            std::uint32_t end_done = 0;
            ring.done(chunk, first_done, end_done);
            const std::uint64_t from = step_before(first_done);
            const std::uint64_t to = step_before(end_done);
            if (from < to) {
                drop_bytes_read(input, from, to - from);
            }
        }
    };
    auto job = [&](unsigned worker) {
        if (worker == 0) {
            read();
        } else {
            add();
        }
    };
    workers.run_on_each(worker_count, job);
    return stop;
}

template <class Sum>
std::uint32_t add_in_slices(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                            std::uint16_t* chunks)
{
    // Each worker touches only its own buffer and its own slice of the sums;
    // the input is only read at offsets, which share no state.
    auto job = [&](unsigned worker, std::uint32_t first, std::uint32_t count) {
        return add_chunks_in_order(input, sums, first_input, first, count, chunks + std::size_t{worker} * chunk_pixels);
    };
    return workers.run_in_slices(input.pixel_count, job);
}

}  // namespace

Read_Order choose_read_order(std::uint32_t pixel_count, unsigned worker_count, bool positional, Cached cached)
{
    if (!positional || slices_for(pixel_count, worker_count) == 1) {
        return Read_Order::front_to_back;
    }
    return waits_for_the_disk(cached) ? Read_Order::behind_one_reader : Read_Order::in_slices;
}

template <class Sum>
std::uint32_t read_into_sums(Read_Order order, Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                             std::uint16_t* chunks)
{
    switch (order) {
    case Read_Order::in_slices:
        return add_in_slices(input, sums, first_input, workers, chunks);
    case Read_Order::behind_one_reader:
        return add_behind_one_reader(input, sums, first_input, workers, chunks);
    case Read_Order::front_to_back:
        break;
    }
    return add_chunks_in_order(input, sums, first_input, 0, input.pixel_count, chunks);
}

template <class Sum>
bool add_input(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers, std::uint16_t* chunks)
{
    const Read_Order order =
        choose_read_order(input.pixel_count, workers.worker_count(), reads_in_parallel(input), input.cached);
    const std::uint32_t stop = read_into_sums(order, input, sums, first_input, workers, chunks);
    if (stop < input.pixel_count) {
        report_pixels_missing(input, stop);
        return false;
    }
    return true;
}

template std::uint32_t read_into_sums<std::uint32_t>(Read_Order, Image_Input&, std::uint32_t*, bool, Worker_Pool&,
                                                     std::uint16_t*);
template std::uint32_t read_into_sums<std::uint64_t>(Read_Order, Image_Input&, std::uint64_t*, bool, Worker_Pool&,
                                                     std::uint16_t*);
template bool add_input<std::uint32_t>(Image_Input&, std::uint32_t*, bool, Worker_Pool&, std::uint16_t*);
template bool add_input<std::uint64_t>(Image_Input&, std::uint64_t*, bool, Worker_Pool&, std::uint16_t*);
