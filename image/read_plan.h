#pragma once

// The page-cache policy of the read path, in one place: from what the system
// says of an input, the order it is read in, and which of its bytes are
// dropped from the cache behind the reads and at its close. A range is
// dropped only where this run found it uncached, so that reading a stack
// once leaves other programs' pages where they were, and adds none of its
// own; where the run cannot tell, nothing is dropped.

#include "page_cache.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// What the page cache held of an input's bytes when it was opened.
enum class Cached {
    all,      // reading them waits for nothing
    some,     // reading some of them waits for the disk, but not all
    none,     // it held not one of them
    unknown,  // the system will not tell, or cannot without reading them
};

// Whether the cache is known to lack some of the bytes, so that reading them
// waits for the disk.
constexpr bool waits_for_the_disk(Cached cached)
{
    return cached == Cached::some || cached == Cached::none;
}

// The ways of reading one input's pixels.
enum class Read_Order {
    // By one thread, chunk by chunk: a stream, or a file too small to share.
    front_to_back,
    // By several workers side by side, each through its own slice of whole
    // chunks: the page cache serves them all at the speed of memory.
    in_slices,
    // By one reader, chunk by chunk in file order into the workers' buffers,
    // which the other workers add from: the disk sees one front moving
    // forward, and each byte is read from it once, into memory of the tool's
    // own, however little the system has to spare for its cache.
    behind_one_reader,
};

// How an input is read that slices workers would share; positional: it may
// be read at any offset, by several threads. One the cache holds, or of which
// the system will not say, is read in slices.
constexpr Read_Order choose_read_order(unsigned slices, bool positional, Cached cached)
{
    if (!positional || slices < 2) {
        return Read_Order::front_to_back;
    }
    return waits_for_the_disk(cached) ? Read_Order::behind_one_reader : Read_Order::in_slices;
}

// What a read of cached bytes says of the cache, for bytes_asked of them.
Cached cached_by_read(Page_Cache::Cached_Read read, std::size_t bytes_asked);

// Whether each read of the pixels is to find out first what the cache holds:
// where the system would not count the cached pages, and the opening found
// the disk waited for, the reads alone can tell what this run fetched.
constexpr bool reads_are_probed(bool counted, Cached cached)
{
    return !counted && waits_for_the_disk(cached);
}

// A file is dropped in steps of this many bytes from its start: the largest
// block the page cache keeps a file in, so that each step frees every block
// it covers.
constexpr std::uint64_t drop_step_bytes = std::uint64_t{2} << 20;

// Steps enough for the largest image the format allows.
constexpr std::size_t most_drop_steps = 4096;

// The steps wholly before byte.
constexpr std::uint64_t steps_before(std::uint64_t byte)
{
    return byte / drop_step_bytes;
}

// What this run found of each drop step of one input. A step is dropped only
// where it was found uncached, and no byte of it was found cached or went
// unasked. Steps are written by one thread at a time; another may read a
// step once the pixels it covers were handed to it, as each is a byte apart.
struct Drop_Record {
    enum class Step : unsigned char { unseen, uncached, kept };
    std::array<Step, most_drop_steps> steps{};
    std::uint64_t file_bytes = 0;
    std::atomic<std::uint64_t> noted_end{0};  // bytes [0, noted_end) were all asked about
};

// Makes the record of a file of file_bytes bytes, of which nothing is known.
void start_record(Drop_Record& record, std::uint64_t file_bytes);

// The record's steps: those of the file, as far as most_drop_steps.
std::size_t step_count(const Drop_Record& record);

// Notes what was found of bytes [offset, offset + bytes), asked about in file
// order: uncached or not. Bytes skipped since the last note count as cached.
void note_bytes(Drop_Record& record, std::uint64_t offset, std::uint64_t bytes, bool found_uncached);

// Notes what a read of cached bytes found of the bytes_asked at offset: none
// came because the first was not cached, or some did.
void note_cached_read(Drop_Record& record, std::uint64_t offset, std::size_t bytes_asked, Page_Cache::Cached_Read read);

// Asks the cache how much of a positional file it holds before any of it is
// read, and notes each step's answer in record. counted is false, and the
// record left empty, where the system will not say.
Cached ask_at_open(Page_Cache& cache, const Input_File& file, Drop_Record& record, bool& counted);

// Whether step is to be dropped.
bool is_dropped(const Drop_Record& record, std::size_t step);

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
        const std::uint64_t from = run_start * drop_step_bytes;
        const std::uint64_t to = step * drop_step_bytes;
        drop(from, to >= record.file_bytes ? 0 : to - from);
    }
}
