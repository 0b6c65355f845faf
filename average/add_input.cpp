#include "add_input.h"

#include "pixel_sums.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace {

// Slices this long ramp the kernel's read-ahead up on their own, and eight
// such fronts keep more of the disk's queue busy than one front does, so a
// large input is read in slices even when it is not in the page cache.
constexpr std::uint64_t long_slice_bytes = std::uint64_t{16} << 20;

// Reads pixels [at, at + wanted) into the sums through buffer, or in place
// where the first read of the file brought them; returns how many it read.
template <class Sum>
std::uint32_t add_chunk(Image_Input& input, Sum* sums, bool first_input, std::uint32_t at, std::uint32_t wanted,
                        std::uint16_t* buffer)
{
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
}

// Reads pixels [first, first + count) into the sums, chunk by chunk in order,
// through buffer; returns where it stopped, as for_each_chunk does.
template <class Sum>
std::uint32_t add_chunks_in_order(Image_Input& input, Sum* sums, bool first_input, std::uint32_t first,
                                  std::uint32_t count, std::uint32_t chunk_pixels, std::uint16_t* buffer)
{
    return for_each_chunk(first, count, chunk_pixels, [&](std::uint32_t at, std::uint32_t wanted) {
        return add_chunk(input, sums, first_input, at, wanted, buffer);
    });
}

void lower_to(std::atomic<std::uint32_t>& lowest, std::uint32_t value)
{
    std::uint32_t seen = lowest.load();
    while (value < seen && !lowest.compare_exchange_weak(seen, value)) {
    }
}

// The chunks of one input that the pacer has read ahead, handed out to the
// other workers in file order, each once. A chunk is handed out only once
// the pacer has passed it, and each chunk passed wakes one worker: waking
// every worker at each step would have them race for one or two chunks.
class Read_Front {
public:
    explicit Read_Front(std::uint32_t chunks) : chunks_(chunks) {}

    std::uint32_t chunks() const { return chunks_; }

    // The pacer has read every chunk below passed; once it stops, for
    // whatever reason, it passes them all.
    void pass(std::uint32_t passed)
    {
        std::uint32_t woken = 0;
        {
            const std::lock_guard lock(mutex_);
            if (passed > ready_) {
                woken = passed - ready_;
                ready_ = passed;
            }
        }
        if (passed == chunks_) {
            ready_to_take_.notify_all();
            return;
        }
        for (; woken > 0; --woken) {
            ready_to_take_.notify_one();
        }
    }

    // The next chunk to read, once the pacer has passed it; the chunk count
    // when none is left.
    std::uint32_t take()
    {
        std::unique_lock lock(mutex_);
        ready_to_take_.wait(lock, [&] { return next_ < ready_ || next_ == chunks_; });
        return next_ == chunks_ ? chunks_ : next_++;
    }

private:
    const std::uint32_t chunks_;
    std::mutex mutex_;
    std::condition_variable ready_to_take_;
    std::uint32_t ready_ = 0;
    std::uint32_t next_ = 0;
};

// Reads the input's pixel bytes front to back, pace_bytes at a time, and
// passes each chunk as the reads complete it. A read that comes back short
// ends the pacing: the workers' own reads then find where and why.
void pace(const Image_Input& input, std::uint16_t* scratch, std::uint32_t chunk_pixels, Read_Front& front)
{
    const std::uint64_t first = input.pixel_offset;
    const std::uint64_t pixel_bytes = std::uint64_t{input.pixel_count} * sizeof(std::uint16_t);
    const std::uint64_t end = first + pixel_bytes;
    const std::uint64_t chunk_bytes = std::uint64_t{chunk_pixels} * sizeof(std::uint16_t);
    const std::uint32_t chunks = front.chunks();
    for (std::uint64_t at = first; at < end;) {
        // Every read but the first starts on a page boundary.
        const std::uint64_t step_end = std::min(end, (at / pace_bytes + 1) * pace_bytes);
        const bool whole = read_ahead(input, at, scratch, static_cast<std::size_t>(step_end - at));
        at = whole ? step_end : end;
        front.pass(at == end ? chunks : static_cast<std::uint32_t>((at - first) / chunk_bytes));
    }
    front.pass(chunks);
}

}  // namespace

template <class Sum>
std::uint32_t add_in_slices(Image_Input& input, Sum* sums, bool first_input, Slice_Workers& workers,
                            const Input_Buffers& buffers)
{
    // Each worker touches only its own buffer and its own slice of the sums;
    // the input is only read at offsets, which share no state.
    auto job = [&](unsigned worker, std::uint32_t first, std::uint32_t count) {
        std::uint16_t* buffer = buffers.chunks + std::size_t{worker} * buffers.chunk_pixels;
        return add_chunks_in_order(input, sums, first_input, first, count, buffers.chunk_pixels, buffer);
    };
    return workers.run(input.pixel_count, job);
}

template <class Sum>
std::uint32_t add_in_file_order(Image_Input& input, Sum* sums, bool first_input, Slice_Workers& workers,
                                const Input_Buffers& buffers)
{
    // Worker 0 reads ahead and the others follow it, each chunk read from the
    // page cache into the reader's own buffer and added into its own part of
    // the sums. With one worker, worker 0 paces first and then adds.
    const std::uint32_t count = input.pixel_count;
    const std::uint32_t chunk = buffers.chunk_pixels;
    const auto chunks = static_cast<std::uint32_t>((std::uint64_t{count} + chunk - 1) / chunk);
    Read_Front front(chunks);
    std::atomic<std::uint32_t> lowest_stop{count};
    const unsigned workers_used = workers.workers_for(count);
    auto add_chunks = [&](unsigned worker) {
        std::uint16_t* buffer = buffers.chunks + std::size_t{worker} * chunk;
        for (std::uint32_t taken = front.take(); taken < chunks; taken = front.take()) {
            const std::uint32_t at = taken * chunk;
            // Past a pixel that could not be read, nothing can change the result.
            if (at >= lowest_stop.load()) {
                continue;
            }
            const std::uint32_t wanted = std::min(chunk, count - at);
            const std::uint32_t got = add_chunk(input, sums, first_input, at, wanted, buffer);
            if (got < wanted) {
                lower_to(lowest_stop, at + got);
            }
        }
    };
    auto job = [&](unsigned worker) {
        if (worker == 0) {
            pace(input, buffers.pace, chunk, front);
            if (workers_used == 1) {
                add_chunks(0);
            }
            return;
        }
        add_chunks(worker);
    };
    workers.run_each(workers_used, job);
    return lowest_stop.load();
}

namespace {

// Reads every pixel of the input into the sums the way that suits it, and
// returns where it stopped.
template <class Sum>
std::uint32_t add_all_pixels(Image_Input& input, Sum* sums, bool first_input, Slice_Workers& workers,
                             const Input_Buffers& buffers)
{
    const std::uint32_t count = input.pixel_count;
    if (!reads_in_parallel(input)) {
        return add_chunks_in_order(input, sums, first_input, 0, count, buffers.chunk_pixels, buffers.chunks);
    }
    // One front, in file order, only where several slices would each be
    // short and the disk would have to serve them all.
    const unsigned slices = workers.workers_for(count);
    const bool in_file_order = slices > 1 && buffers.pace != nullptr &&
                               std::uint64_t{count} * sizeof(std::uint16_t) / slices < long_slice_bytes &&
                               !pixels_cached(input);
    return in_file_order ? add_in_file_order(input, sums, first_input, workers, buffers)
                         : add_in_slices(input, sums, first_input, workers, buffers);
}

}  // namespace

template <class Sum>
bool add_input(Image_Input& input, Sum* sums, bool first_input, Slice_Workers& workers, const Input_Buffers& buffers)
{
    const std::uint32_t stop = add_all_pixels(input, sums, first_input, workers, buffers);
    if (stop < input.pixel_count) {
        report_pixels_missing(input, stop);
        return false;
    }
    return true;
}

template bool add_input<std::uint32_t>(Image_Input&, std::uint32_t*, bool, Slice_Workers&, const Input_Buffers&);
template bool add_input<std::uint64_t>(Image_Input&, std::uint64_t*, bool, Slice_Workers&, const Input_Buffers&);
template std::uint32_t add_in_slices<std::uint32_t>(Image_Input&, std::uint32_t*, bool, Slice_Workers&,
                                                    const Input_Buffers&);
template std::uint32_t add_in_slices<std::uint64_t>(Image_Input&, std::uint64_t*, bool, Slice_Workers&,
                                                    const Input_Buffers&);
template std::uint32_t add_in_file_order<std::uint32_t>(Image_Input&, std::uint32_t*, bool, Slice_Workers&,
                                                        const Input_Buffers&);
template std::uint32_t add_in_file_order<std::uint64_t>(Image_Input&, std::uint64_t*, bool, Slice_Workers&,
                                                        const Input_Buffers&);
