/*
 * Works out what the page cache held of an input, and from that how it is opened, the order its
 * pixels are read in and which steps are dropped again. The constructor counts cached pages where
 * it can; otherwise probed reads fill in the same state and step record. next_opening_read decides
 * from what note_opening_read stored, so each probed read must be noted before the next is asked
 * for, and finish_opening comes after the last. Drops may come from several threads, which share
 * out the steps through one atomic counter.
 */
#include "read_plan.h"

#include <algorithm>
#include <cassert>

Cached cached_by_read(Page_Cache::Cached_Read read, std::size_t bytes_asked)
{
    switch (read.stop) {
    case Page_Cache::Stop::done:
        return Cached::all;
    case Page_Cache::Stop::for_the_disk:
        // Some bytes before the stop mean the cache held a part. A request for no bytes proves
        // nothing missing, so it is not taken for none.
        return read.bytes == 0 && bytes_asked > 0 ? Cached::none : Cached::some;
    case Page_Cache::Stop::cannot_tell:
        break;
    }
    return Cached::unknown;
}

std::uint64_t steps_before(std::uint64_t byte)
{
    // Rounds down, so a step that byte lies inside is left out: 2 MiB + 68 gives 1, 2 MiB - 1
    // gives 0.
    return byte / drop_step_bytes;
}

namespace {

// The record's steps: those of the file, as far as most_drop_steps.
std::size_t step_count(const Drop_Record& record)
{
    // Rounds up, so a short last step counts: 2 MiB + 1 bytes make 2 steps. Steps past the limit
    // have no record and are never dropped.
    const std::uint64_t steps = (record.file_bytes + drop_step_bytes - 1) / drop_step_bytes;
    return static_cast<std::size_t>(std::min<std::uint64_t>(steps, most_drop_steps));
}

// Marks each step that bytes [from, to) touch, even in part. kept is final: one cached byte keeps
// the whole step, whichever finding came first.
void mark_steps(Drop_Record& record, std::uint64_t from, std::uint64_t to, bool found_uncached)
{
    // An empty range touches no step, and to - 1 below would wrap around at 0.
    if (from >= to) {
        return;
    }
    // Counting from the last byte, to - 1, leaves the next step alone when the range ends on a
    // boundary: [0, 2 MiB) marks step 0 only.
    const std::size_t end =
        std::min<std::size_t>(static_cast<std::size_t>(steps_before(to - 1) + 1), step_count(record));
    for (auto step = static_cast<std::size_t>(steps_before(from)); step < end; ++step) {
        Drop_Record::Step& state = record.steps[step];
        if (!found_uncached) {
            state = Drop_Record::Step::kept;
        } else if (state == Drop_Record::Step::unseen) {
            state = Drop_Record::Step::uncached;
        }
    }
}

}  // namespace

void note_bytes(Drop_Record& record, std::uint64_t offset, std::uint64_t bytes, bool found_uncached)
{
    const std::uint64_t noted = record.noted_end.load(std::memory_order_relaxed);
    // Marks the gap since the last note as kept; where offset is not past noted, the range is
    // empty and nothing changes.
    mark_steps(record, noted, offset, false);
    mark_steps(record, offset, offset + bytes, found_uncached);
    record.noted_end.store(std::max(noted, offset + bytes), std::memory_order_relaxed);
}

bool is_dropped(const Drop_Record& record, std::size_t step)
{
    // The last step ends with the file, so it can qualify though it is short. A step asked about
    // only in part does not, as its remaining bytes may have been cached.
    const std::uint64_t step_end = std::min((step + 1) * drop_step_bytes, record.file_bytes);
    return step < step_count(record) && record.steps[step] == Drop_Record::Step::uncached &&
           step_end <= record.noted_end.load(std::memory_order_relaxed);
}

namespace {

// Notes what a read of cached bytes found of the bytes_asked at offset: none
// came because the first was not cached, or some did.
void note_cached_read(Drop_Record& record, std::uint64_t offset, std::size_t bytes_asked, Page_Cache::Cached_Read read)
{
    // A partial or unknown answer keeps every step the request touches.
    note_bytes(record, offset, bytes_asked, cached_by_read(read, bytes_asked) == Cached::none);
}

// Calls drop(offset, bytes) on each run of dropped steps among steps
// [first, end), in order; bytes is 0 for a run that goes on to the file's end.
template <class Drop>
void for_each_drop(const Drop_Record& record, std::uint64_t first, std::uint64_t end, Drop&& drop)
{
    end = end < step_count(record) ? end : step_count(record);
    for (std::uint64_t step = first; step < end;) {
        if (!is_dropped(record, static_cast<std::size_t>(step))) {
            ++step;
            continue;
        }
        const std::uint64_t run_start = step;
        while (step < end && is_dropped(record, static_cast<std::size_t>(step))) {
            ++step;
        }
        // Neighbouring steps go in one call: steps 1 and 2 of a 5 MiB file give offset 2 MiB and
        // bytes 0, as the run's end at 6 MiB passes the file's.
        const std::uint64_t from = run_start * drop_step_bytes;
        const std::uint64_t to = step * drop_step_bytes;
        drop(from, to >= record.file_bytes ? 0 : to - from);
    }
}

// Asks the cache how much of a file it holds, step by step where it holds
// some; a step that cannot be asked counts as cached.
void count_at_open(Read_Plan& plan, Cache_History& history, Page_Cache& cache, const Input_File& file)
{
    Cache_State& state = plan.state;
    const Page_Cache::Count whole = cache.count_cached(file, 0, file.size);
    history.system_counts = whole.known;
    if (!whole.known) {
        return;
    }
    state.counted = true;
    state.pages = whole.pages;
    // The min keeps the unsigned difference from wrapping around should the cache report more
    // cached pages than pages.
    state.uncached_pages = whole.pages - std::min(whole.cached_pages, whole.pages);
    // One count settles every step when none or all of the pages are cached, or when there is a
    // single step; only a mixed file of several steps is asked again.
    if (whole.cached_pages == 0 || whole.cached_pages >= whole.pages || step_count(plan.drops) == 1) {
        state.cached = whole.cached_pages == 0             ? Cached::none
                       : whole.cached_pages >= whole.pages ? Cached::all
                                                           : Cached::some;
        state.stretch_pages = whole.cached_pages == 0 ? whole.pages : 0;
        note_bytes(plan.drops, 0, file.size, whole.cached_pages == 0);
        return;
    }
    state.cached = Cached::some;
    for (std::size_t step = 0; step < step_count(plan.drops); ++step) {
        const std::uint64_t from = step * drop_step_bytes;
        const std::uint64_t bytes = std::min(drop_step_bytes, file.size - from);
        const Page_Cache::Count part = cache.count_cached(file, from, bytes);
        const bool uncached = part.known && part.cached_pages == 0;
        state.stretch_pages += uncached ? part.pages : 0;
        note_bytes(plan.drops, from, bytes, uncached);
    }
}

}  // namespace

Read_Plan::Read_Plan(Cache_History& history, Page_Cache& cache, const Input_File& file)
    : drops(file.positional ? file.size : 0)
{
    // The members are initialised by now, so the count can write to state and drops. An input
    // without positional reads has a record of 0 bytes, hence no steps and no drops.
    if (file.positional && (file.size > opening_read_bytes || history.small_read_stopped)) {
        count_at_open(*this, history, cache, file);
    }
}

Opening_Read next_opening_read(const Read_Plan& plan, std::uint64_t file_bytes, unsigned reads_done, std::size_t got)
{
    const Cache_State& state = plan.state;
    if (file_bytes <= opening_read_bytes) {
        // The second call returns an end of 0, which stops the opening.
        return reads_done == 0 ? Opening_Read{static_cast<std::size_t>(file_bytes), !state.counted} : Opening_Read{};
    }
    if (reads_done == 0) {
        return {opening_page_bytes, !state.counted, true};
    }
    // A first read that came short ends the opening here. An unknown state does not count as
    // waiting, so the second read still follows, unprobed.
    if (reads_done == 1 && got == opening_page_bytes && !waits_for_the_disk(state.cached)) {
        return {opening_read_bytes, !state.counted && state.cached == Cached::all};
    }
    return {};
}

void note_opening_read(Read_Plan& plan, const Cache_History& history, std::uint64_t offset, std::size_t bytes_asked,
                       Page_Cache::Cached_Read read)
{
    const Cached found = cached_by_read(read, bytes_asked);
    // Only an uncounted file is probed, so system_counts comes from an earlier input here. Storing
    // some rather than none keeps the file from being dropped, yet still makes finish_opening set
    // small_read_stopped.
    if (plan.drops.file_bytes <= opening_read_bytes && found == Cached::none && history.system_counts) {
        plan.state.cached = Cached::some;
        note_bytes(plan.drops, offset, bytes_asked, false);
        return;
    }
    // A page found cached after the first makes a file found empty of the
    // cache at its start held in part.
    plan.state.cached = offset > 0 && found == Cached::none ? Cached::some : found;
    // Where the first page was found cached, its step is already kept, and stays so even if this
    // read found nothing.
    note_cached_read(plan.drops, offset, bytes_asked, read);
}

void finish_opening(Read_Plan& plan, Cache_History& history)
{
    if (plan.drops.file_bytes <= opening_read_bytes) {
        history.small_read_stopped = waits_for_the_disk(plan.state.cached);
    }
    plan.reads_probed = reads_are_probed(plan.state.counted, plan.state.cached);
}

bool fetches_missing_at_open(const Read_Plan& plan)
{
    // A smaller file has nothing left to fetch, as its opening read covers it whole.
    return plan.drops.file_bytes > opening_read_bytes && mostly_cached(plan.state);
}

void note_read(Read_Plan& plan, std::uint64_t offset, std::size_t bytes_asked, Page_Cache::Cached_Read read)
{
    note_cached_read(plan.drops, offset, bytes_asked, read);
}

Read_Order planned_order(const Read_Plan& plan, unsigned slices, bool positional)
{
    // The assertion below holds because probing needs an uncounted input that waits for the disk,
    // while mostly_cached, which alone turns such waiting into slices, needs a counted one.
    const Read_Order order = choose_read_order(slices, positional, plan.state);
    // Probed reads are noted in file order, by one thread at a time.
    assert(order != Read_Order::in_slices || !plan.reads_probed);
    return order;
}

// Claimed steps are not looked at again, even by drop_at_close, so front must not run ahead of the
// notes: a step claimed before its last byte was noted stays in the cache.
void drop_behind_reads(Read_Plan& plan, Page_Cache& cache, const Input_File& file, std::uint64_t front)
{
    const std::uint64_t end = steps_before(front);
    std::uint64_t first = plan.dropped_steps.load(std::memory_order_relaxed);
    // Each caller claims the steps it drops, so that no step is dropped twice.
    do {
        // A failed exchange reloads first, so a caller overtaken by another stops here or claims
        // only what is left. With front at 4 MiB + 68 and first at 1, step 1 alone is claimed.
        if (first >= end) {
            return;
        }
    } while (!plan.dropped_steps.compare_exchange_weak(first, end, std::memory_order_relaxed));
    for_each_drop(plan.drops, first, end,
                  [&](std::uint64_t offset, std::uint64_t bytes) { cache.drop(file, offset, bytes); });
}

void drop_at_close(Read_Plan& plan, Page_Cache& cache, const Input_File& file)
{
    // Takes all remaining steps at once, including a short last one, which drop_behind_reads does
    // not reach; a second call finds none left.
    const std::uint64_t first = plan.dropped_steps.exchange(step_count(plan.drops), std::memory_order_relaxed);
    for_each_drop(plan.drops, first, step_count(plan.drops),
                  [&](std::uint64_t offset, std::uint64_t bytes) { cache.drop(file, offset, bytes); });
}
