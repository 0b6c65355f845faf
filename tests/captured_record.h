#pragma once

#include <cstdint>
#include <string>

// A record as the line capture keeps it: the stream's number, the piece's
// length in 8 little-endian bytes, the piece.
inline std::string captured_record(int stream, const std::string& piece)
{
    std::string bytes(1, static_cast<char>(stream));
    for (int b = 0; b < 8; ++b) {
        bytes += static_cast<char>(std::uint64_t{piece.size()} >> (8 * b) & 0xff);
    }
    return bytes + piece;
}
