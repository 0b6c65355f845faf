#pragma once

#include "velor_header.h"

#include <cstddef>
#include <cstdint>

// What one file holds, told from its first 64 bytes, its comment and its
// size alone: the pixels are never read.
enum class File_State {
    whole,           // header, comment and every pixel, nothing past them
    cannot_open,     // error says why
    cannot_read,     // error says why
    not_a_file,      // a directory, FIFO, socket, device or the like
    not_velor,       // the first two bytes are not "IM"
    cut_in_header,   // fewer than 64 bytes
    cut_in_comment,  // fewer than comment_length bytes after the header
    cut_in_pixels,   // pixels_present whole pixels of pixel_count(header)
    bytes_past,      // extra_bytes after the last pixel
};

// The largest comment a header can declare, and so the buffer that holds one.
constexpr std::size_t largest_comment = 65535;

struct File_Facts {
    File_State state = File_State::whole;
    int error = 0;                     // errno, or a Windows error code, for cannot_open and cannot_read
    bool header_read = false;          // header holds the file's 64 bytes, which start "IM"
    VeLor_Header header{};             // header.comment is left null
    std::size_t comment_bytes = 0;     // bytes of the comment read into the caller's buffer
    std::uint64_t pixels_present = 0;  // for cut_in_pixels
    std::uint64_t extra_bytes = 0;     // for bytes_past
};

// Opens path, which may name anything, without waiting on a FIFO or a
// device; reads its header and its comment into comment, a buffer of
// largest_comment bytes; and tells from its size whether its pixels are all
// there. Heap-free, so it cannot fail for memory.
File_Facts inspect_image(const char* path, unsigned char* comment);

// The system's text for error, as in File_Facts, without a line end.
const char* error_text(int error);
