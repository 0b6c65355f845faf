#pragma once

#include <cstddef>
#include <cstdint>

// One input file, open for reading. A regular file can be read at any offset,
// from several threads at once; anything else, such as a FIFO, a pipe or a
// device, only front to back from one thread.
struct Input_File {
#if defined(_WIN32)
    void* handle = nullptr;
#else
    int fd = -1;
#endif
    bool positional = false;   // read_at may be used
    std::uint64_t size = 0;    // in bytes, as opened; positional files only
    std::uint64_t offset = 0;  // where read_next goes on
};

// What the page cache holds of a file's bytes, as far as the system will say.
enum class Cached {
    all,      // reading them waits for nothing
    some,     // reading some of them waits for the disk, but not all
    none,     // it holds not one of them
    unknown,  // the system will not tell, or cannot without reading them
};

// Whether the page cache is known to lack some of the file's bytes, so that
// reading them waits for the disk.
constexpr bool waits_for_the_disk(Cached cached)
{
    return cached == Cached::some || cached == Cached::none;
}

// Opens path for reading; false when it cannot be opened.
bool open_input_file(const char* path, Input_File& file);

// Reads bytes bytes at the current offset and moves past them. Fewer come
// back only at the end of the file or on a read error. One thread at a time.
std::size_t read_next(Input_File& file, void* buffer, std::size_t bytes);

// Reads bytes bytes at offset, leaving the current offset alone. Fewer come
// back only at the end of the file or on a read error. Positional files only;
// any number of threads may call it at once.
std::size_t read_at(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes);

// Whether the page cache holds every byte of a positional file, as it was
// opened, asked of the system without reading any. unknown where it will not
// say, as Linux will not of a file the caller may not write.
Cached cached_in_file(const Input_File& file);

// Reads up to bytes bytes at offset of a positional file, but only those the
// page cache holds: it stops where reading on would wait for the disk, and
// starts the read-ahead of what it lacks. Returns the bytes it read. cached
// tells all when they all came or the file ended, some or none when it
// stopped for the disk after some bytes or before the first, unknown where
// the system cannot read without waiting (or the read failed).
std::size_t read_cached_at(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes,
                           Cached& cached);

// Drops from the page cache the whole pages among bytes [offset, offset +
// bytes) of a positional file, or every page from offset on when bytes is 0,
// once they have been read, so that reading a file once does not push others'
// pages out. Any thread may call it. Best effort: only the speed can change.
void drop_from_cache(const Input_File& file, std::uint64_t offset, std::uint64_t bytes);

// Tells the system that the file will be read front to back from here on, so
// that it reads further ahead. Best effort: only the speed can change.
void expect_reads_in_order(const Input_File& file);

// True when path names the file that is open, by whatever name or link.
bool is_same_file(const Input_File& file, const char* path);

// Closes the file; reading it gave the result already, so nothing the close
// reports can change it.
void close_input_file(Input_File& file);
