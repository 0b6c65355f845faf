/*
 * Judges inputs by arithmetic on header fields and a file length, reading no file and keeping no
 * state. The header form of pixels_in_file works out where the pixels start and leaves the
 * division to the other.
 */
#include "stack_rules.h"

Stack_Step later_input_step(std::uint32_t first_pixels, const VeLor_Header& header)
{
    const std::uint32_t count = pixel_count(header);
    if (count > first_pixels) {
        return {Stack_Step::refused, 0};
    }
    return {count < first_pixels ? Stack_Step::adds_fewer : Stack_Step::paired_by_index, count};
}

Pixels_Held pixels_in_file(const VeLor_Header& header, std::uint64_t file_bytes)
{
    return pixels_in_file(header_size + std::uint64_t{comment_length(header)}, pixel_count(header), file_bytes);
}

Pixels_Held pixels_in_file(std::uint64_t pixel_offset, std::uint32_t count, std::uint64_t file_bytes)
{
    // 65,535 * 65,535 pixels take more bytes than 32 bits hold.
    const std::uint64_t pixel_bytes = std::uint64_t{count} * sizeof(std::uint16_t);
    // Unsigned subtraction would wrap to a huge size for a file that ends before its pixels.
    const std::uint64_t after_comment = file_bytes > pixel_offset ? file_bytes - pixel_offset : 0;
    if (after_comment < pixel_bytes) {
        return {after_comment / sizeof(std::uint16_t), 0};
    }
    return {count, after_comment - pixel_bytes};
}
