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

inline bool is_open(const Input_File& file)
{
#if defined(_WIN32)
    return file.handle != nullptr;
#else
    return file.fd >= 0;
#endif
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

// True when path names the file that is open, by whatever name or link.
bool is_same_file(const Input_File& file, const char* path);

// Closes the file; reading it gave the result already, so nothing the close
// reports can change it.
void close_input_file(Input_File& file);
