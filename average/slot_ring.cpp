/*
 * Hands out chunk numbers under one mutex; the chunks' contents stay with the caller. A filler
 * loops over next_to_fill() and filled(), a drainer over next_to_drain() and drained(), while
 * three counters that only rise mark how far the chunks were handed out, taken and drained in
 * order. Slots store chunk + 1, which tells apart the chunks that share a slot.
 */
#include "slot_ring.h"

#include <cassert>

namespace {

// Waits on condition until ready(), counted in waiting meanwhile.
template <class Ready>
void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, unsigned& waiting, Ready ready)
{
    // The count changes under the lock, which wait() releases, so waiting() sees a thread counted
    // only once it has begun to wait.
    while (!ready()) {
        ++waiting;
        condition.wait(lock);
        --waiting;
    }
}

}  // namespace

Slot_Ring::Slot_Ring(std::uint32_t chunk_count, unsigned slot_count)
    : chunk_count_(chunk_count), slot_count_(slot_count)
{
    assert(chunk_count > 0);
    assert(slot_count >= 2 && slot_count <= most_slots);
}

bool Slot_Ring::slot_free(std::uint32_t chunk) const
{
    // With 4 slots, chunk 6 needs drained_[2] > 2, true once chunk 2 has stored 3. The first test
    // keeps the subtraction from wrapping.
    return chunk < slot_count_ || drained_[chunk % slot_count_] > chunk - slot_count_;
}

bool Slot_Ring::is_filled(std::uint32_t chunk) const
{
    return filled_[chunk % slot_count_] == chunk + 1;
}

bool Slot_Ring::next_to_fill(std::uint32_t& chunk)
{
    std::unique_lock lock(mutex_);
    if (closed_ || handed_out_ == chunk_count_) {
        return false;
    }
    // Claimed before the wait, so several fillers can each await a different slot.
    chunk = handed_out_++;
    const std::uint32_t wanted = chunk;
    wait_until(slot_free_, lock, waiting_, [&] { return closed_ || slot_free(wanted); });
    // Tested again because close() also ends the wait, perhaps with the slot still taken.
    return slot_free(wanted);
}

void Slot_Ring::filled(std::uint32_t chunk)
{
    {
        const std::lock_guard lock(mutex_);
        assert(chunk < handed_out_ && slot_free(chunk) && !is_filled(chunk));
        filled_[chunk % slot_count_] = chunk + 1;
    }
    // One drainer takes the chunk; it wakes the next if there is more to take.
    chunk_filled_.notify_one();
}

bool Slot_Ring::next_to_drain(unsigned most, Chunk_Range& taken)
{
    assert(most > 0);
    std::unique_lock lock(mutex_);
    auto ready = [&] { return taken_ == chunk_count_ || closed_ || is_filled(taken_); };
    wait_until(chunk_filled_, lock, waiting_, ready);
    const bool got = taken_ < chunk_count_ && is_filled(taken_);
    if (got) {
        std::uint32_t end = taken_ + 1;
        // With 4 slots and chunks 2 to 5 filled, a run from 2 ends at 4, which wraps to slot 0.
        while (end < chunk_count_ && end - taken_ < most && end % slot_count_ != 0 && is_filled(end)) {
            ++end;
        }
        taken = {taken_, end};
        taken_ = end;
    }
    // Once all is taken or the ring is closed this stays true, so each leaving drainer wakes
    // another.
    const bool more = ready();
    lock.unlock();
    if (more) {
        chunk_filled_.notify_one();
    }
    return got;
}

Chunk_Range Slot_Ring::drained(Chunk_Range taken)
{
    Chunk_Range in_order;
    {
        const std::lock_guard lock(mutex_);
        assert(taken.first < taken.end && taken.end <= taken_);
        for (std::uint32_t chunk = taken.first; chunk < taken.end; ++chunk) {
            assert(is_filled(chunk));
            drained_[chunk % slot_count_] = chunk + 1;
        }
        in_order.first = in_order_;
        // If chunk 1 is drained before chunk 0, its call returns an empty range and chunk 0's call
        // returns [0, 2).
        while (in_order_ < taken_ && drained_[in_order_ % slot_count_] > in_order_) {
            ++in_order_;
        }
        in_order.end = in_order_;
    }
    // The slots freed may be awaited by several fillers, each for its own.
    slot_free_.notify_all();
    return in_order;
}

void Slot_Ring::close()
{
    {
        const std::lock_guard lock(mutex_);
        assert(!closed_);
        closed_ = true;
    }
    slot_free_.notify_all();
    chunk_filled_.notify_all();
}

unsigned Slot_Ring::waiting() const
{
    const std::lock_guard lock(mutex_);
    return waiting_;
}
