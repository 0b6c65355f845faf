#pragma once

#include "input_file.h"

#include <cstddef>
#include <cstdint>

// The few questions the tool asks the system about an input's pages in the
// page cache, and the reads of its bytes. system_page_cache() makes the real
// calls; the tests pass a stand-in that holds the pages' state and logs every
// call.
class Page_Cache {
public:
    // How many of the pages of a byte range the cache holds. known is false
    // where the system will not say, as Linux will not of a file the caller
    // may not write.
    struct Count {
        bool known = false;
        std::uint64_t cached_pages = 0;
        std::uint64_t pages = 0;
    };

    // Why a read of cached bytes ended.
    enum class Stop {
        done,          // every byte came, or the file ended
        for_the_disk,  // the next byte is not in the cache
        cannot_tell,   // the system cannot read without waiting, or the read failed
    };

    struct Cached_Read {
        std::size_t bytes = 0;
        Stop stop = Stop::cannot_tell;
    };

    Page_Cache() = default;
    virtual ~Page_Cache() = default;
    Page_Cache(const Page_Cache&) = delete;
    Page_Cache& operator=(const Page_Cache&) = delete;

    // The cache's pages among bytes [offset, offset + bytes) of a positional file.
    virtual Count count_cached(const Input_File& file, std::uint64_t offset, std::uint64_t bytes) = 0;

    // Reads bytes bytes at offset of a positional file, waiting for the disk
    // where it must, as read_at does.
    virtual std::size_t read(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes) = 0;

    // Starts to bring in the pages of a positional file that the cache
    // lacks, without waiting for them. Best effort: only the speed can change.
    virtual void fetch_missing(const Input_File& file) = 0;

    // Reads up to bytes bytes at offset of a positional file, but only those
    // the cache holds; stopping for the disk starts the read-ahead of the rest.
    virtual Cached_Read read_cached(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes) = 0;

    // Drops the whole pages among bytes [offset, offset + bytes) of a
    // positional file, or every page from offset on when bytes is 0. Any
    // thread may call it. Best effort: only the speed can change.
    virtual void drop(const Input_File& file, std::uint64_t offset, std::uint64_t bytes) = 0;
};

// The system's own page cache, for the whole process.
Page_Cache& system_page_cache();

// Tells the system that the file will be read front to back from here on, so
// that it reads further ahead. Best effort: only the speed can change.
void expect_reads_in_order(const Input_File& file);
