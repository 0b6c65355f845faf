#pragma once

#include <cstddef>
#include <cstdint>

// A VeLor image file is a 64-byte header, a comment block and a pixel block.
// Every multi-byte number is little-endian.
//
//   offset  size  field
//        0     2  id              "IM"
//        2     2  comment_length  bytes in the comment block
//        4     2  width           pixels
//        6     2  height          pixels
//        8    56  header_tail     carried through untouched
//       64     comment_length     comment text, no terminator
//        .     2 * width * height pixels, unsigned 16-bit
//
// The raw 64 bytes are kept as read so the header is written back unchanged.
constexpr std::size_t header_size = 64;

struct VeLor_Header {
    unsigned char bytes[header_size];
    char* comment;  // comment_length bytes and a NUL; owned, released with std::free
};

constexpr std::size_t id_offset = 0;
constexpr std::size_t comment_length_offset = 2;
constexpr std::size_t width_offset = 4;
constexpr std::size_t height_offset = 6;

inline std::uint16_t read_u16_le(const unsigned char* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline bool has_velor_id(const VeLor_Header& header)
{
    return header.bytes[id_offset] == 'I' && header.bytes[id_offset + 1] == 'M';
}

inline std::uint16_t comment_length(const VeLor_Header& header)
{
    return read_u16_le(header.bytes + comment_length_offset);
}

inline std::uint16_t image_width(const VeLor_Header& header)
{
    return read_u16_le(header.bytes + width_offset);
}

inline std::uint16_t image_height(const VeLor_Header& header)
{
    return read_u16_le(header.bytes + height_offset);
}

// At most 65,535 * 65,535, which fits in 32 bits; the byte size may not.
inline std::uint32_t pixel_count(const VeLor_Header& header)
{
    return std::uint32_t{image_width(header)} * std::uint32_t{image_height(header)};
}
