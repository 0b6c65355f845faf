#include "slot_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Polls until done() holds, for at most 10 s: a thread the ring never wakes
// shows as a false here rather than as a test that hangs.
template <class Done>
bool eventually(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Fills every chunk it is handed; counts them, and counts itself finished
// when the ring hands out no more.
void fill_all(Slot_Ring& ring, std::atomic<unsigned>& fills, std::atomic<unsigned>& finished)
{
    std::uint32_t chunk = 0;
    while (ring.next_to_fill(chunk)) {
        ring.filled(chunk);
        ++fills;
    }
    ++finished;
}

// Drains every chunk it is given, one at a time, into taken.
void drain_all(Slot_Ring& ring, std::mutex& mutex, std::vector<std::uint32_t>& taken, std::atomic<unsigned>& finished)
{
    Chunk_Range range;
    while (ring.next_to_drain(1, range)) {
        {
            const std::lock_guard lock(mutex);
            taken.push_back(range.first);
        }
        ring.drained(range);
    }
    ++finished;
}

// Joins the threads once finished counts them all. A ring that leaves some
// waiting fails the test and is closed to free them; if it was closed
// already, nothing can, and the test ends the process.
void join_all(std::vector<std::thread>& threads, const std::atomic<unsigned>& finished, Slot_Ring& ring,
              bool closed = false)
{
    const auto count = static_cast<unsigned>(threads.size());
    if (!eventually([&] { return finished.load() == count; })) {
        ADD_FAILURE() << "of " << count << " threads, " << count - finished.load() << " were left waiting";
        if (closed) {
            (void)std::fflush(stdout);
            std::_Exit(1);
        }
        ring.close();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

struct Hand_Off_Case {
    const char* name;
    unsigned slots;
    unsigned fillers;
    unsigned drainers;
    unsigned most;  // chunks a drainer takes at once
    std::uint32_t chunks;
};

// Both sides of one ring at work, and what each saw of the other.
class Hand_Off {
public:
    explicit Hand_Off(const Hand_Off_Case& c)
        : c_(c), ring_(c.chunks, c.slots), in_slot_(c.slots, c.chunks), drains_(c.chunks, 0), drained_(c.chunks, false)
    {
    }

    void run()
    {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < c_.fillers; ++t) {
            threads.emplace_back(&Hand_Off::fill, this);
        }
        for (unsigned t = 0; t < c_.drainers; ++t) {
            threads.emplace_back(&Hand_Off::drain, this);
        }
        join_all(threads, finished_, ring_);
    }

    void check()
    {
        EXPECT_EQ(faults_, std::vector<std::uint32_t>{});
        EXPECT_EQ(std::count(drains_.begin(), drains_.end(), 1U), static_cast<std::ptrdiff_t>(c_.chunks));
        for (std::size_t r = 0; r < runs_.size(); ++r) {
            const Chunk_Range taken = runs_[r];
            EXPECT_LE(taken.end - taken.first, c_.most) << "a run from " << taken.first;
            EXPECT_LE(ring_.slot_of(taken.first) + (taken.end - taken.first), c_.slots) << "a run from " << taken.first;
            if (c_.drainers == 1 && r > 0) {
                EXPECT_EQ(taken.first, runs_[r - 1].end) << "the runs out of order";
            }
        }
        std::sort(in_order_.begin(), in_order_.end(),
                  [](const Chunk_Range& a, const Chunk_Range& b) { return a.first < b.first; });
        std::uint32_t next = 0;
        for (const Chunk_Range& range : in_order_) {
            EXPECT_EQ(range.first, next) << "drained in order twice, or never";
            next = range.end;
        }
        EXPECT_EQ(next, c_.chunks);
    }

private:
    // Each filler is handed later chunks than before, and a chunk only once
    // the one its slot held was drained.
    void fill()
    {
        std::uint32_t chunk = 0;
        std::uint32_t next = 0;
        while (ring_.next_to_fill(chunk)) {
            {
                const std::lock_guard lock(mutex_);
                if (chunk < next || (chunk >= c_.slots && !drained_[chunk - c_.slots])) {
                    faults_.push_back(chunk);
                }
            }
            next = chunk + 1;
            in_slot_[ring_.slot_of(chunk)] = chunk;
            if (chunk % 3 == 0) {
                std::this_thread::yield();
            }
            ring_.filled(chunk);
        }
        ++finished_;
    }

    // Each chunk taken is the one its slot holds; those drained() names are
    // drained, and so is every one before them.
    void drain()
    {
        Chunk_Range taken;
        while (ring_.next_to_drain(c_.most, taken)) {
            {
                const std::lock_guard lock(mutex_);
                runs_.push_back(taken);
                for (std::uint32_t chunk = taken.first; chunk < taken.end; ++chunk) {
                    ++drains_[chunk];
                    if (in_slot_[ring_.slot_of(chunk)] != chunk) {
                        faults_.push_back(chunk);
                    }
                    drained_[chunk] = true;
                }
            }
            const Chunk_Range found = ring_.drained(taken);
            const std::lock_guard lock(mutex_);
            if (found.first < found.end) {
                in_order_.push_back(found);
            }
            const auto end = drained_.begin() + static_cast<std::ptrdiff_t>(found.end);
            if (std::find(drained_.begin(), end, false) != end) {
                faults_.push_back(found.end);
            }
        }
        ++finished_;
    }

    const Hand_Off_Case c_;
    Slot_Ring ring_;
    // The chunk in each slot, written by its filler and read by its drainer
    // with no lock of their own: only the ring orders them.
    std::vector<std::uint32_t> in_slot_;
    std::atomic<unsigned> finished_{0};
    std::mutex mutex_;  // guards what follows
    std::vector<unsigned> drains_;
    std::vector<bool> drained_;
    std::vector<Chunk_Range> runs_;
    std::vector<Chunk_Range> in_order_;
    std::vector<std::uint32_t> faults_;  // chunks handed out too early or out of order, or found wrong
};

// Both sides side by side, the shapes the tool uses and more: every chunk is
// handed over once, a slot is filled again only after its chunk was drained,
// each side gets the chunks in order, a run taken stays within the slots,
// and drained() names each chunk once, in order, only when every one before
// it is drained. The fillers finish out of order, so runs are cut short.
TEST(SlotRing, HandsEveryChunkOverOnceInOrder)
{
    const Hand_Off_Case cases[] = {
        {"one chunk", 2, 1, 1, 1, 1},
        {"two slots, one thread a side", 2, 1, 1, 1, 9},
        {"one reader, seven adders", 8, 1, 7, 1, 37},
        {"seven averagers, one writer of runs", 8, 7, 1, 8, 37},
        {"three a side, runs of two", 3, 3, 3, 2, 20},
        {"the most slots", Slot_Ring::most_slots, 4, 1, Slot_Ring::most_slots, 200},
    };
    for (const Hand_Off_Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hand_Off hand_off(c);
        hand_off.run();
        hand_off.check();
    }
}

// A filler that has filled every slot waits until a chunk is drained, and
// then fills exactly one more; a run of chunks ends at the last slot.
TEST(SlotRing, FullRingHoldsTheFillerUntilAChunkIsDrained)
{
    constexpr unsigned slots = 3;
    Slot_Ring ring(10, slots);
    std::atomic<unsigned> fills{0};
    std::atomic<unsigned> finished{0};
    std::thread filler(fill_all, std::ref(ring), std::ref(fills), std::ref(finished));

    ASSERT_TRUE(eventually([&] { return ring.waiting() == 1; })) << "the filler never waits";
    EXPECT_EQ(fills.load(), slots);
    Chunk_Range taken;
    ASSERT_TRUE(ring.next_to_drain(1, taken));
    EXPECT_EQ(std::make_pair(taken.first, taken.end), std::make_pair(0U, 1U));
    const Chunk_Range found = ring.drained(taken);
    EXPECT_EQ(std::make_pair(found.first, found.end), std::make_pair(0U, 1U));
    EXPECT_TRUE(eventually([&] { return fills.load() == slots + 1 && ring.waiting() == 1; }))
        << "the filler filled " << fills.load() << " chunks";
    // Chunks 1 and 2 fill the last slots, chunk 3 the first again.
    ASSERT_TRUE(ring.next_to_drain(slots, taken));
    EXPECT_EQ(std::make_pair(taken.first, taken.end), std::make_pair(1U, 3U));

    ring.close();
    filler.join();
    EXPECT_EQ(fills.load(), slots + 1);
}

// The filling side closes on its way out, here after 2 of 5 chunks: the
// drainers that wait take those 2, wait again, and then every one of them
// goes.
TEST(SlotRing, ClosedByTheFillerTheDrainersTakeWhatWasFilledAndGo)
{
    constexpr unsigned drainers = 3;
    Slot_Ring ring(5, 4);
    std::mutex mutex;
    std::vector<std::uint32_t> taken;
    std::atomic<unsigned> finished{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < drainers; ++t) {
        threads.emplace_back(drain_all, std::ref(ring), std::ref(mutex), std::ref(taken), std::ref(finished));
    }
    ASSERT_TRUE(eventually([&] { return ring.waiting() == drainers; }));
    for (std::uint32_t expected = 0; expected < 2; ++expected) {
        std::uint32_t chunk = 99;
        ASSERT_TRUE(ring.next_to_fill(chunk));
        EXPECT_EQ(chunk, expected);
        ring.filled(chunk);
    }
    // Only the close can wake them now.
    ASSERT_TRUE(eventually([&] {
        const std::lock_guard lock(mutex);
        return taken.size() == 2 && ring.waiting() == drainers;
    }));
    ring.close();
    join_all(threads, finished, ring, true);

    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::uint32_t>{0, 1}));
    std::uint32_t chunk = 0;
    EXPECT_FALSE(ring.next_to_fill(chunk)) << "a chunk handed out after the close";
}

// The draining side closes when it will take no more, here with three
// fillers waiting on a full ring of two slots: every one of them goes, and
// no chunk is handed out after.
TEST(SlotRing, ClosedByTheDrainerTheWaitingFillersGo)
{
    constexpr unsigned fillers = 3;
    Slot_Ring ring(10, 2);
    std::atomic<unsigned> fills{0};
    std::atomic<unsigned> finished{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < fillers; ++t) {
        threads.emplace_back(fill_all, std::ref(ring), std::ref(fills), std::ref(finished));
    }
    ASSERT_TRUE(eventually([&] { return ring.waiting() == fillers; }));
    ring.close();
    join_all(threads, finished, ring, true);

    EXPECT_EQ(fills.load(), 2U);
    std::uint32_t chunk = 0;
    EXPECT_FALSE(ring.next_to_fill(chunk)) << "a chunk handed out after the close";
}

// One side stalls until every thread of the other waits for it, then frees
// them all at once: the writer of the mean drains a full ring in one run,
// which frees a slot for each averager; the reader of an input fills a chunk
// for each adder. Each thread must go on, whichever it is.
TEST(SlotRing, AStalledSideReleasesEveryWaitingThread)
{
    constexpr unsigned slots = 4;
    constexpr unsigned threads_waiting = 4;
    const bool drainer_stalls[] = {true, false};
    for (const bool writer : drainer_stalls) {
        SCOPED_TRACE(writer ? "a writer releases the averagers" : "a reader releases the adders");
        // The averagers fill the ring, then each waits for a slot for one
        // chunk more; the adders each wait for one chunk.
        const std::uint32_t chunks = writer ? 2 * slots : threads_waiting;
        Slot_Ring ring(chunks, slots);
        std::atomic<unsigned> fills{0};
        std::atomic<unsigned> finished{0};
        std::mutex mutex;
        std::vector<std::uint32_t> taken;
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < threads_waiting; ++t) {
            if (writer) {
                threads.emplace_back(fill_all, std::ref(ring), std::ref(fills), std::ref(finished));
            } else {
                threads.emplace_back(drain_all, std::ref(ring), std::ref(mutex), std::ref(taken), std::ref(finished));
            }
        }
        ASSERT_TRUE(eventually([&] { return ring.waiting() == threads_waiting; })) << "the threads never all wait";

        if (writer) {
            Chunk_Range run;
            ASSERT_TRUE(ring.next_to_drain(slots, run));
            EXPECT_EQ(std::make_pair(run.first, run.end), std::make_pair(0U, slots));
            ring.drained(run);
        } else {
            for (std::uint32_t expected = 0; expected < chunks; ++expected) {
                std::uint32_t chunk = 99;
                ASSERT_TRUE(ring.next_to_fill(chunk));
                EXPECT_EQ(chunk, expected);
                ring.filled(chunk);
            }
        }
        join_all(threads, finished, ring);

        if (writer) {
            EXPECT_EQ(fills.load(), 2 * slots);
            Chunk_Range run;
            ASSERT_TRUE(ring.next_to_drain(slots, run));
            EXPECT_EQ(std::make_pair(run.first, run.end), std::make_pair(slots, 2 * slots));
        } else {
            std::sort(taken.begin(), taken.end());
            EXPECT_EQ(taken, (std::vector<std::uint32_t>{0, 1, 2, 3}));
        }
    }
}

#if !defined(NDEBUG)
// Misuse of the ring stops the program where its asserts are kept, as in the
// checked and the sanitizer builds: each call below breaks a precondition.
TEST(SlotRing, MisuseStopsAtAnAssert)
{
    const struct {
        const char* name;
        void (*misuse)();
        const char* assertion;  // a part of the assert's text
    } cases[] = {
        {"one slot", [] { Slot_Ring ring(4, 1); }, "slot_count >= 2"},
        {"a fill of a chunk not handed out",
         [] {
             Slot_Ring ring(4, 2);
             ring.filled(0);
         },
         "chunk < handed_out_"},
        {"a drain of a chunk not taken",
         [] {
             Slot_Ring ring(4, 2);
             ring.drained({0, 1});
         },
         "taken.end <= taken_"},
        {"a second close",
         [] {
             Slot_Ring ring(4, 2);
             ring.close();
             ring.close();
         },
         "!closed_"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(c.misuse(), c.assertion) << c.name;
    }
}
#endif

}  // namespace
