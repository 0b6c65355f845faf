#include "read_plan.h"

#include <algorithm>

Cached cached_by_read(Page_Cache::Cached_Read read, std::size_t bytes_asked)
{
    switch (read.stop) {
    case Page_Cache::Stop::done:
        return Cached::all;
    case Page_Cache::Stop::for_the_disk:
        return read.bytes == 0 && bytes_asked > 0 ? Cached::none : Cached::some;
    case Page_Cache::Stop::cannot_tell:
        break;
    }
    return Cached::unknown;
}

void start_record(Drop_Record& record, std::uint64_t file_bytes)
{
    record.file_bytes = file_bytes;
    record.noted_end.store(0, std::memory_order_relaxed);
    std::fill_n(record.steps.begin(), step_count(record), Drop_Record::Step::unseen);
}

std::size_t step_count(const Drop_Record& record)
{
    const std::uint64_t steps = (record.file_bytes + drop_step_bytes - 1) / drop_step_bytes;
    return static_cast<std::size_t>(std::min<std::uint64_t>(steps, most_drop_steps));
}

namespace {

void mark_steps(Drop_Record& record, std::uint64_t from, std::uint64_t to, bool found_uncached)
{
    if (from >= to) {
        return;
    }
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
    mark_steps(record, noted, offset, false);
    mark_steps(record, offset, offset + bytes, found_uncached);
    record.noted_end.store(std::max(noted, offset + bytes), std::memory_order_relaxed);
}

void note_cached_read(Drop_Record& record, std::uint64_t offset, std::size_t bytes_asked, Page_Cache::Cached_Read read)
{
    note_bytes(record, offset, bytes_asked, cached_by_read(read, bytes_asked) == Cached::none);
}

Cached ask_at_open(Page_Cache& cache, const Input_File& file, Drop_Record& record, bool& counted)
{
    start_record(record, file.size);
    const Page_Cache::Count whole = cache.count_cached(file, 0, file.size);
    counted = whole.known;
    if (!whole.known) {
        return Cached::unknown;
    }
    if (whole.cached_pages == 0 || whole.cached_pages >= whole.pages) {
        note_bytes(record, 0, file.size, whole.cached_pages == 0);
        return whole.cached_pages == 0 ? Cached::none : Cached::all;
    }
    // Of a file held in part, each step is asked on its own; a step that
    // cannot be asked counts as cached.
    for (std::size_t step = 0; step < step_count(record); ++step) {
        const std::uint64_t from = step * drop_step_bytes;
        const std::uint64_t bytes = std::min(drop_step_bytes, file.size - from);
        const Page_Cache::Count part = cache.count_cached(file, from, bytes);
        note_bytes(record, from, bytes, part.known && part.cached_pages == 0);
    }
    return Cached::some;
}

bool is_dropped(const Drop_Record& record, std::size_t step)
{
    const std::uint64_t step_end = std::min((step + 1) * drop_step_bytes, record.file_bytes);
    return step < step_count(record) && record.steps[step] == Drop_Record::Step::uncached &&
           step_end <= record.noted_end.load(std::memory_order_relaxed);
}
