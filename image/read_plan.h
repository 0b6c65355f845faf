#pragma once

// The page-cache policy of the read path, in one place: from what the system
// says of an input, what is asked and read at its opening, the order it is
// read in, and which of its bytes are dropped from the cache behind the reads
// and at its close. A range is
// dropped only where this run found it uncached, so that reading a stack
// once leaves other programs' pages where they were, and adds none of its
// own; where the run cannot tell, nothing is dropped.

#include "page_cache.h"
#include "pixel_block.h"
#include "velor_header.h"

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

// What the cache held of an input at open, as far as the run can tell.
struct Cache_State {
    Cached cached = Cached::unknown;
    bool counted = false;              // the system counted its pages
    std::uint64_t pages = 0;           // where counted
    std::uint64_t uncached_pages = 0;  // of them
    std::uint64_t stretch_pages = 0;   // of those, the pages of drop steps that held none
};

// A counted input that lacks at most a quarter of its pages is read as a
// cached one, in slices, unless a sixteenth of it lies in whole steps the
// cache lacks: each slice waits for a few holes, which the disk serves side by
// side, where one reader would copy the rest alone at a fraction of the
// memory's speed; but a stretch of the disk longer than half a slice leaves
// its one worker far behind the others. The shares, as fractions 1 / n:
constexpr std::uint64_t most_uncached_fraction = 4;
constexpr std::uint64_t most_stretch_fraction = 16;

// Whether the cache lacks an input in holes only, or short stretches.
constexpr bool mostly_cached(const Cache_State& state)
{
    return state.counted && state.cached == Cached::some &&
           state.uncached_pages * most_uncached_fraction <= state.pages &&
           state.stretch_pages * most_stretch_fraction <= state.pages;
}

// The order for an input of that state, as above: where the cache lacks it in
// holes alone, in slices.
constexpr Read_Order choose_read_order(unsigned slices, bool positional, const Cache_State& state)
{
    return choose_read_order(slices, positional, mostly_cached(state) ? Cached::all : state.cached);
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
std::uint64_t steps_before(std::uint64_t byte);

// What this run found of each drop step of one input. A step is dropped only
// where it was found uncached, and no byte of it was found cached or went
// unasked. Steps are written by one thread at a time; another may read a
// step once the pixels it covers were handed to it, as each is a byte apart.
struct Drop_Record {
    enum class Step : unsigned char { unseen, uncached, kept };
    // The record of a file of file_bytes bytes, of which nothing is known.
    explicit Drop_Record(std::uint64_t bytes) : file_bytes(bytes) {}

    std::array<Step, most_drop_steps> steps{};
    std::uint64_t file_bytes;
    std::atomic<std::uint64_t> noted_end{0};  // bytes [0, noted_end) were all asked about
};

// Notes what was found of bytes [offset, offset + bytes), asked about in file
// order: uncached or not. Bytes skipped since the last note count as cached.
void note_bytes(Drop_Record& record, std::uint64_t offset, std::uint64_t bytes, bool found_uncached);

// Whether step is to be dropped.
bool is_dropped(const Drop_Record& record, std::size_t step);

// A plain file of at most this many bytes is read whole in one call: room
// for the header, a comment of a few KiB and a chunk of pixels, so that a
// small input is opened, read and closed in four system calls.
constexpr std::size_t opening_read_bytes = header_size + 4096 + std::size_t{chunk_pixels} * sizeof(std::uint16_t);

// The first read of a file too large to be read whole at once, unless the
// page cache holds it.
constexpr std::size_t opening_page_bytes = 4096;

// What a run learns of the page cache from one input for those after it. The
// run keeps one for all its inputs; each plan is started from it.
struct Cache_History {
    // Whether the last small file's opening found the cache lacking some of
    // it; true before the first.
    bool small_read_stopped = true;
    // Whether the system counted the pages when last asked.
    bool system_counts = false;
};

// The plan for one input: what the cache held of it, from the opening on, and
// which of its steps were dropped. The reader and the adders carry it out.
// Each input has a plan of its own, made when it is opened.
//
// Of a plain file, the cache is asked first how much of it it holds, and each
// step's answer noted, unless the file is small enough to be read whole at
// open and the last such file was found cached. A small file's one read tells
// whether the cache held all of it; but once it stops for the disk, the
// kernel reads ahead into the rest, which any count that follows would take
// for cached. So a stack held whole costs one read per small input, and one
// that is not is counted before each; a small file whose read stops after one
// found whole is kept, where the system counts, as what it held past the stop
// can no longer be told.
struct Read_Plan {
    // The plan of file, just opened, from what cache says of it; history
    // learns whether the system counted its pages, where it was asked.
    Read_Plan(Cache_History& history, Page_Cache& cache, const Input_File& file);
    Read_Plan(const Read_Plan&) = delete;
    Read_Plan& operator=(const Read_Plan&) = delete;

    Cache_State state;
    bool reads_probed = false;  // reads_are_probed
    Drop_Record drops;
    // Steps [0, dropped_steps) have had their drops done behind the reads.
    std::atomic<std::uint64_t> dropped_steps{0};
};

// One read of a plain file at open: up to end, first only what the cache
// holds where probe. No read is left when end is 0. in_order_after: the file
// is to be read in order from here on, by one reader or by several each
// through its own slice, so the kernel is to read further ahead.
struct Opening_Read {
    std::size_t end = 0;
    bool probe = false;
    bool in_order_after = false;
};

// The next read at open, after reads_done reads brought the first got bytes:
// a small file whole; of a larger one, its first page and, unless the plan
// found the disk waited for, its header, comment and first chunk. The reads
// are probed where the system did not count the pages, the second only where
// the first found its page cached. Reading only the first page of one that is
// not in the cache starts the kernel's read-ahead small, and the pixel reads
// that follow ramp it up.
Opening_Read next_opening_read(const Read_Plan& plan, std::uint64_t file_bytes, unsigned reads_done, std::size_t got);

// Notes what a probed read at open found of the bytes_asked at offset.
void note_opening_read(Read_Plan& plan, const Cache_History& history, std::uint64_t offset, std::size_t bytes_asked,
                       Page_Cache::Cached_Read read);

// Ends the opening: from now on the reads are probed where the plan says, and
// history holds what a small file's opening found.
void finish_opening(Read_Plan& plan, Cache_History& history);

// Whether the pages the cache lacks of an input are to be fetched once it is
// opened, all at once, for the reads to find: where it is read in slices
// though it lacks a few holes, which the slices would otherwise wait for one
// by one. They are a quarter of the input at most.
bool fetches_missing_at_open(const Read_Plan& plan);

// Notes what a probed read of the pixels found.
void note_read(Read_Plan& plan, std::uint64_t offset, std::size_t bytes_asked, Page_Cache::Cached_Read read);

// The order the plan reads an input in, on slices workers. One read in
// slices has no probed reads, which must be noted in file order.
Read_Order planned_order(const Read_Plan& plan, unsigned slices, bool positional);

// Drops what the plan drops of the steps wholly before front, the bytes of
// the file read and done with, that no earlier call dropped. Any thread may
// call it.
void drop_behind_reads(Read_Plan& plan, Page_Cache& cache, const Input_File& file, std::uint64_t front);

// Drops what the plan drops of the steps that no call dropped behind the
// reads: once the file is done with.
void drop_at_close(Read_Plan& plan, Page_Cache& cache, const Input_File& file);
