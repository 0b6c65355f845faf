#include "add_input.h"

#include "chunks.h"
#include "pixel_sums.h"
#include "slot_ring.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

template <class Sum>
void sum_chunk(Sum* sums, bool first_input, std::uint32_t at, const Pixels_Read& read)
{
    if (first_input) {
        store_pixels(sums + at, read.pixels, read.count);
    } else {
        add_pixels(sums + at, read.pixels, read.count);
    }
}

// A pass over pixels [at, end) of an input, a chunk at a time in file order,
// up to the first chunk that comes back short, which places the stop exactly.
struct Pass_In_Order {
    std::uint32_t at;  // where the next chunk starts; once at == end, where the pass stopped
    std::uint32_t end;
};

// Reads the next chunk of the pass, which has one left, into buffer, or finds
// it in place, and moves the pass on past it.
Pixels_Read read_next_chunk(Image_Input& input, Pass_In_Order& pass, std::uint16_t* buffer)
{
    const std::uint32_t wanted = std::min(chunk_pixels, pass.end - pass.at);
    const Pixels_Read read = read_chunk(input, pass.at, wanted, buffer);
    pass.at += read.count;
    if (read.count < wanted) {
        pass.end = pass.at;
    }
    return read;
}

// Reads pixels [first, first + count) into the sums, chunk by chunk in order,
// through buffer, calling between_chunks after each; returns where it
// stopped.
template <class Sum>
std::uint32_t add_chunks_in_order(Image_Input& input, Sum* sums, bool first_input, std::uint32_t first,
                                  std::uint32_t count, std::uint16_t* buffer, Between_Chunks between_chunks)
{
    Pass_In_Order pass{first, first + count};
    while (pass.at < pass.end) {
        const std::uint32_t at = pass.at;
        const Pixels_Read read = read_next_chunk(input, pass, buffer);
        sum_chunk(sums, first_input, at, read);
        between_chunks();
    }
    return pass.at;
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

// Where the pixels of the chunk in each slot are, in the slot's buffer or in
// place in the input's opening read, and how many came.
using Chunk_Reads = std::array<Pixels_Read, most_workers>;

// The reader's job: the input in file order, a chunk at a time, into the
// slots' buffers, up to the first chunk that comes back short. It closes the
// ring on every way out.
// cppcheck-suppress constParameter ; read_chunk reads through it, which may move its offset
void read_into_ring(Image_Input& input, Slot_Ring& ring, const Chunk_Buffers& buffers, Chunk_Reads& reads,
                    std::uint32_t& stop, Between_Chunks between_chunks)
{
    const At_Scope_End close_ring([&] { ring.close(); });
    Pass_In_Order pass{0, input.pixel_count};
    // The reader fills the ring alone, so the ring hands it the chunks in
    // order: chunk is always the one at pass.at.
    std::uint32_t chunk = 0;
    while (pass.at < pass.end && ring.next_to_fill(chunk)) {
        const unsigned slot = ring.slot_of(chunk);
        reads[slot] = read_next_chunk(input, pass, buffers[slot]);
        ring.filled(chunk);
        between_chunks();
    }
    stop = pass.at;
}

// An adder's job: the chunks it takes from the ring, into the sums. The adder
// that finds chunks done in order drops what the plan drops of the bytes they
// came from: off the reader's path, as freeing pages takes time.
template <class Sum>
void add_from_ring(const Image_Input& input, Slot_Ring& ring, const Chunk_Reads& reads, Sum* sums, bool first_input)
{
    Chunk_Range taken;
    while (ring.next_to_drain(1, taken)) {
        sum_chunk(sums, first_input, taken.first * chunk_pixels, reads[ring.slot_of(taken.first)]);
        const Chunk_Range done = ring.drained(taken);
        if (done.first < done.end) {
            drop_behind_chunks(input, done.end);
        }
    }
}

// Worker 0 reads the input into the ring; the others add from it.
template <class Sum>
std::uint32_t add_behind_one_reader(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                                    const Chunk_Buffers& buffers, Between_Chunks between_chunks)
{
    const unsigned worker_count = workers.workers_for(input.pixel_count);
    Slot_Ring ring(chunks_in(input.pixel_count), worker_count);
    Chunk_Reads reads{};
    std::uint32_t stop = 0;
    auto job = [&](unsigned worker) {
        if (worker == 0) {
            read_into_ring(input, ring, buffers, reads, stop, between_chunks);
        } else {
            add_from_ring(input, ring, reads, sums, first_input);
        }
    };
    workers.run_on_each(worker_count, job);
    return stop;
}

template <class Sum>
std::uint32_t add_in_slices(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                            const Chunk_Buffers& buffers, Between_Chunks between_chunks)
{
    // Each worker touches only its own buffer and its own slice of the sums;
    // the input is only read at offsets, which share no state, as the plan
    // probes no reads of an input it reads in slices.
    auto job = [&](unsigned worker, std::uint32_t first, std::uint32_t count) {
        return add_chunks_in_order(input, sums, first_input, first, count, buffers[worker],
                                   worker == 0 ? between_chunks : Between_Chunks{});
    };
    return workers.run_in_slices(input.pixel_count, job);
}

}  // namespace

template <class Sum>
std::uint32_t read_into_sums(Read_Order order, Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                             const Chunk_Buffers& buffers, Between_Chunks between_chunks)
{
    switch (order) {
    case Read_Order::in_slices:
        return add_in_slices(input, sums, first_input, workers, buffers, between_chunks);
    case Read_Order::behind_one_reader:
        return add_behind_one_reader(input, sums, first_input, workers, buffers, between_chunks);
    case Read_Order::front_to_back:
        break;
    }
    return add_chunks_in_order(input, sums, first_input, 0, input.pixel_count, buffers[0], between_chunks);
}

template <class Sum>
bool add_input(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers, const Chunk_Buffers& buffers,
               Between_Chunks between_chunks)
{
    const Read_Order order = planned_order(input, workers.workers_for(input.pixel_count));
    const std::uint32_t stop = read_into_sums(order, input, sums, first_input, workers, buffers, between_chunks);
    if (stop < input.pixel_count) {
        report_pixels_missing(input, stop);
        return false;
    }
    return true;
}

template std::uint32_t read_into_sums<std::uint32_t>(Read_Order, Image_Input&, std::uint32_t*, bool, Worker_Pool&,
                                                     const Chunk_Buffers&, Between_Chunks);
template std::uint32_t read_into_sums<std::uint64_t>(Read_Order, Image_Input&, std::uint64_t*, bool, Worker_Pool&,
                                                     const Chunk_Buffers&, Between_Chunks);
template bool add_input<std::uint32_t>(Image_Input&, std::uint32_t*, bool, Worker_Pool&, const Chunk_Buffers&,
                                       Between_Chunks);
template bool add_input<std::uint64_t>(Image_Input&, std::uint64_t*, bool, Worker_Pool&, const Chunk_Buffers&,
                                       Between_Chunks);
