#pragma once

#include "worker_pool.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A run of chunks, [first, end).
struct Chunk_Range {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
};

// Chunks 0 to chunk_count - 1 on their way from the threads that fill them to
// the threads that drain them, through a ring of slots: chunk k goes into
// slot k % slot_count once chunk k - slot_count has been drained. Both sides
// take the chunks in order, each once; fills and drains may end in any order.
// A slot, and whatever the caller keeps for it, is its filler's until
// filled(), then its drainer's until drained(): the ring's lock orders each
// hand-over.
//
// The reader of an input fills and the adders drain; the averagers of the
// mean fill and its writer drains, several chunks at a time. Either side may
// close the ring, on its way out, and every thread waiting in it then goes.
class Slot_Ring {
public:
    // A slot is one of the run's chunk buffers, and the run has one buffer
    // for each worker.
    static constexpr unsigned most_slots = most_workers;

    // chunk_count > 0; 2 <= slot_count <= most_slots, as with one slot the
    // two sides would take turns rather than work side by side.
    Slot_Ring(std::uint32_t chunk_count, unsigned slot_count);

    // The filling side. The next chunk to fill, once its slot is free; false
    // when every chunk has been handed out, or the ring was closed before the
    // slot came free.
    bool next_to_fill(std::uint32_t& chunk);

    // Chunk, handed out by next_to_fill, is in its slot.
    void filled(std::uint32_t chunk);

    // The draining side. Waits for the next chunk to drain to be filled, then
    // takes it and those after it that are filled too, up to most chunks and
    // none past the last slot, so that their slots lie side by side. False
    // when every chunk has been taken, or the ring is closed and every chunk
    // filled before was taken.
    bool next_to_drain(unsigned most, Chunk_Range& taken);

    // The chunks taken, handed out by next_to_drain, are drained; their slots
    // may take later chunks. Returns the chunks found drained in order by
    // this call, from the first not yet drained in order, which no other call
    // returns: every chunk before them is drained too.
    Chunk_Range drained(Chunk_Range taken);

    // No chunk is handed out to fill after it, and the fillers that wait for
    // a slot go; the drainers take what was filled before it, then go too.
    // The filling side calls it once on its way out, or the draining side
    // when it will take no more.
    void close();

    // The slot that chunk goes into.
    unsigned slot_of(std::uint32_t chunk) const { return chunk % slot_count_; }

    // The threads that wait in the ring now, on either side.
    unsigned waiting() const;

private:
    bool slot_free(std::uint32_t chunk) const;
    bool is_filled(std::uint32_t chunk) const;

    const std::uint32_t chunk_count_;
    const unsigned slot_count_;
    mutable std::mutex mutex_;
    std::condition_variable slot_free_;     // the filling side waits on it
    std::condition_variable chunk_filled_;  // the draining side waits on it
    bool closed_ = false;
    std::uint32_t handed_out_ = 0;  // the next chunk to fill
    std::uint32_t taken_ = 0;       // the next chunk to drain
    std::uint32_t in_order_ = 0;    // every chunk before it is drained
    unsigned waiting_ = 0;
    // For each slot, one past the last chunk filled into it and one past the
    // last drained from it; 0 for none.
    std::array<std::uint32_t, most_slots> filled_{};
    std::array<std::uint32_t, most_slots> drained_{};
};
