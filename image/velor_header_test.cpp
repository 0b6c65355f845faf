/*
 * Checks the header accessors on bytes written out by hand, so that decoding is compared with
 * literal numbers and not with an encoder that could share its mistake. One test decodes the
 * numeric fields from a table, the other tries id pairs in an otherwise zero header.
 */
#include "velor_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// The reference to an array keeps its length in the type, so sizeof first8 is 8 and not the size
// of a pointer.
VeLor_Header header_with(const unsigned char (&first8)[8])
{
    VeLor_Header header{};
    std::memcpy(header.bytes, first8, sizeof first8);
    return header;
}

struct Field_Case {
    unsigned char bytes[8];
    std::uint16_t comment_length;
    std::uint16_t width;
    std::uint16_t height;
    std::uint32_t pixel_count;
};

// Each field is little-endian: a swapped or sign-extended read shows here.
const Field_Case field_cases[] = {
    {{'I', 'M', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0, 0, 0},
    {{'I', 'M', 0x05, 0x00, 0x03, 0x00, 0x02, 0x00}, 5, 3, 2, 6},
    {{'I', 'M', 0x34, 0x12, 0x00, 0x01, 0x01, 0x00}, 0x1234, 256, 1, 256},
    {{'I', 'M', 0x00, 0x80, 0x00, 0x80, 0x02, 0x00}, 0x8000, 32768, 2, 65536},
    {{'I', 'M', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 65535, 65535, 65535, 4294836225U},
    {{'I', 'M', 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}, 0, 16, 0, 0},
};

// In the fourth row 0x00, 0x80 must read as 32768, and 32768 * 2 as 65536, which a 16-bit product
// would cut to 0.
TEST(VeLorHeader, DecodesLittleEndianFields)
{
    for (const Field_Case& c : field_cases) {
        const VeLor_Header header = header_with(c.bytes);
        EXPECT_EQ(comment_length(header), c.comment_length);
        EXPECT_EQ(image_width(header), c.width);
        EXPECT_EQ(image_height(header), c.height);
        EXPECT_EQ(pixel_count(header), c.pixel_count);
    }
}

// The mixed-case pairs each have one right byte, so a check of either byte alone would fail here.
TEST(VeLorHeader, AcceptsOnlyUpperCaseIm)
{
    const struct {
        unsigned char id[2];
        bool accepted;
    } cases[] = {
        {{'I', 'M'}, true},  {{'i', 'm'}, false}, {{'M', 'I'}, false},
        {{'I', 'm'}, false}, {{'i', 'M'}, false}, {{0, 0}, false},
    };
    for (const auto& c : cases) {
        VeLor_Header header{};
        header.bytes[0] = c.id[0];
        header.bytes[1] = c.id[1];
        EXPECT_EQ(has_velor_id(header), c.accepted) << c.id[0] << c.id[1];
    }
}

}  // namespace
