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

// Opens path for reading; false when it cannot be opened.
bool open_input_file(const char* path, Input_File& file);

// Reads bytes bytes at the current offset and moves past them. Fewer come
// back only at the end of the file or on a read error. One thread at a time.
std::size_t read_next(Input_File& file, void* buffer, std::size_t bytes);

// Reads bytes bytes at offset, leaving the current offset alone. Fewer come
// back only at the end of the file or on a read error. Positional files only;
// any number of threads may call it at once.
std::size_t read_at(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes);

// False when the system says that some of the bytes [offset, offset + bytes)
// of a positional file are not in its page cache, so that reading them waits
// for the disk; true otherwise, including where the system cannot tell.
bool is_cached(const Input_File& file, std::uint64_t offset, std::uint64_t bytes);

// Tells the system that the file will be read front to back from here on, so
// that it reads further ahead. Best effort: only the speed can change.
void expect_reads_in_order(const Input_File& file);

// True when path names the file that is open, by whatever name or link.
bool is_same_file(const Input_File& file, const char* path);

// Closes the file; reading it gave the result already, so nothing the close
// reports can change it.
void close_input_file(Input_File& file);
