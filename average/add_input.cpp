#include "add_input.h"

#include "chunks.h"
#include "pixel_sums.h"

#include <algorithm>
#include <array>
#include <cassert>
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

// Runs a call when the scope it was made in ends, however it ends.
template <class Call>
class At_Scope_End {
public:
    explicit At_Scope_End(Call call) : call_(call) {}
    ~At_Scope_End() { call_(); }
    At_Scope_End(const At_Scope_End&) = delete;
    At_Scope_End& operator=(const At_Scope_End&) = delete;

private:
    Call call_;
};

// The chunks of one input on their way from the reader to the adders. Each
// worker's buffer is a slot of the ring: chunk k goes into slot k % slots
// once the adders are done with chunk k - slots. The adders take the chunks
// in file order, each once, as the reader fills them, until the reader
// closes the ring.
class Chunk_Ring {
public:
    Chunk_Ring(std::uint32_t chunk_count, unsigned slots) : chunk_count_(chunk_count), slots_(slots)
    {
        assert(chunk_count > 0);
        // With one slot the reader would wait for itself.
        assert(slots >= 2 && slots <= most_workers);
    }

    // The reader's side. The slot that chunk goes into, once it is free.
    unsigned slot_for(std::uint32_t chunk)
    {
        const unsigned slot = chunk % slots_;
        std::unique_lock lock(mutex_);
        slot_free_.wait(lock, [&] { return !busy_[slot]; });
        return slot;
    }

    // Chunk, the next in order, is in its slot: got pixels of it at pixels.
    void fill(std::uint32_t chunk, const std::uint16_t* pixels, std::uint32_t got)
    {
        const unsigned slot = chunk % slots_;
        {
            const std::lock_guard lock(mutex_);
            assert(!closed_ && chunk == filled_ && chunk < chunk_count_);
            busy_[slot] = true;
            held_[slot] = chunk;
            pixels_[slot] = pixels;
            got_[slot] = got;
            filled_ = chunk + 1;
        }
        chunk_filled_.notify_one();
    }

    // No chunk comes after those filled; the input's pixels were read up to
    // stop. The reader calls it once, on its way out.
    void close(std::uint32_t stop)
    {
        {
            const std::lock_guard lock(mutex_);
            assert(!closed_);
            closed_ = true;
            stop_ = stop;
        }
        chunk_filled_.notify_all();
    }

    // Where the reader stopped, once the ring is closed.
    std::uint32_t stop()
    {
        const std::lock_guard lock(mutex_);
        assert(closed_);
        return stop_;
    }

    // The adders' side. The next chunk to add, waiting for the reader to fill
    // it; false once the ring is closed and every chunk filled was taken.
    bool take(std::uint32_t& chunk, const std::uint16_t*& pixels, std::uint32_t& got)
    {
        std::unique_lock lock(mutex_);
        chunk_filled_.wait(lock, [&] { return taken_ < filled_ || closed_; });
        if (taken_ == filled_) {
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
    const std::uint32_t chunk_count_;
    const unsigned slots_;
    std::mutex mutex_;
    std::condition_variable slot_free_;
    std::condition_variable chunk_filled_;
    bool closed_ = false;
    std::uint32_t stop_ = 0;
    std::uint32_t filled_ = 0;
    std::uint32_t taken_ = 0;
    std::uint32_t done_in_order_ = 0;
    std::array<bool, most_workers> busy_{};
    std::array<std::uint32_t, most_workers> held_{};
    std::array<const std::uint16_t*, most_workers> pixels_{};
    std::array<std::uint32_t, most_workers> got_{};
};

// The reader's job: the input in file order, a chunk at a time, into the
// slots' buffers, worker w's at buffers + w * chunk_pixels. It stops at the
// first chunk that comes back short, which places the stop exactly, and
// closes the ring on every way out.
// cppcheck-suppress constParameter ; read_chunk reads through it, which may move its offset
void read_into_ring(Image_Input& input, Chunk_Ring& ring, std::uint16_t* buffers)
{
    const std::uint32_t count = input.pixel_count;
    std::uint32_t stop = 0;
    const At_Scope_End close_ring([&] { ring.close(stop); });
    for (std::uint32_t chunk = 0; chunk < chunks_in(count); ++chunk) {
        const unsigned slot = ring.slot_for(chunk);
        const std::uint32_t at = chunk * chunk_pixels;
        const std::uint32_t wanted = std::min(chunk_pixels, count - at);
        std::uint32_t got = 0;
        const std::uint16_t* pixels = read_chunk(input, at, wanted, buffers + std::size_t{slot} * chunk_pixels, got);
        ring.fill(chunk, pixels, got);
        stop = at + got;
        if (got < wanted) {
            return;
        }
    }
}

// The file's bytes up to the end of the chunks before chunk.
std::uint64_t bytes_before_chunk(const Image_Input& input, std::uint32_t chunk)
{
    const std::uint64_t pixels = std::min(std::uint64_t{chunk} * chunk_pixels, std::uint64_t{input.pixel_count});
    return input.pixel_offset + pixels * sizeof(std::uint16_t);
}

// An adder's job: the chunks it takes from the ring, into the sums. The adder
// that finds chunks done in order drops what the plan drops of the bytes they
// came from: off the reader's path, as freeing pages takes time.
template <class Sum>
void add_from_ring(const Image_Input& input, Chunk_Ring& ring, Sum* sums, bool first_input)
{
    std::uint32_t chunk = 0;
    const std::uint16_t* pixels = nullptr;
    std::uint32_t got = 0;
    while (ring.take(chunk, pixels, got)) {
        sum_chunk(sums, first_input, chunk * chunk_pixels, pixels, got);
        std::uint32_t first_done = 0;
        std::uint32_t end_done = 0;
        ring.done(chunk, first_done, end_done);
        if (first_done < end_done) {
            drop_behind_reads(input, bytes_before_chunk(input, end_done));
        }
    }
}

// Worker 0 reads the input into the ring; the others add from it.
template <class Sum>
std::uint32_t add_behind_one_reader(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                                    std::uint16_t* buffers)
{
    const unsigned worker_count = workers.workers_for(input.pixel_count);
    Chunk_Ring ring(chunks_in(input.pixel_count), worker_count);
    auto job = [&](unsigned worker) {
        if (worker == 0) {
            read_into_ring(input, ring, buffers);
        } else {
            add_from_ring(input, ring, sums, first_input);
        }
    };
    workers.run_on_each(worker_count, job);
    return ring.stop();
}

template <class Sum>
std::uint32_t add_in_slices(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                            std::uint16_t* buffers)
{
    // Each worker touches only its own buffer and its own slice of the sums;
    // the input is only read at offsets, which share no state, as the plan
    // probes no reads of an input it reads in slices.
    assert(!reads_probed(input));
    auto job = [&](unsigned worker, std::uint32_t first, std::uint32_t count) {
        return add_chunks_in_order(input, sums, first_input, first, count,
                                   buffers + std::size_t{worker} * chunk_pixels);
    };
    return workers.run_in_slices(input.pixel_count, job);
}

}  // namespace

template <class Sum>
std::uint32_t read_into_sums(Read_Order order, Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                             std::uint16_t* buffers)
{
    switch (order) {
    case Read_Order::in_slices:
        return add_in_slices(input, sums, first_input, workers, buffers);
    case Read_Order::behind_one_reader:
        return add_behind_one_reader(input, sums, first_input, workers, buffers);
    case Read_Order::front_to_back:
        break;
    }
    return add_chunks_in_order(input, sums, first_input, 0, input.pixel_count, buffers);
}

template <class Sum>
bool add_input(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers, std::uint16_t* buffers)
{
    const Read_Order order = planned_order(input, workers.workers_for(input.pixel_count));
    const std::uint32_t stop = read_into_sums(order, input, sums, first_input, workers, buffers);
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
