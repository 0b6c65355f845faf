/*
 * Checks reporting_part against a table of output layouts; no file is written, since the answer
 * follows from three byte counts alone.
 */
#include "write_image.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The lines of a writer through a 4 KiB stream buffer: a failure shows in
// the part given the first byte past the failed byte's block.
TEST(WriteImage, AFailedWriteIsReportedWhereABufferedWriterFindsIt)
{
    const struct {
        const char* name;
        // Counted from 0 at the header's start. Byte 8191 lies in the block ending at 8192, short
        // of the total 100000 and past offset 64, so pixels; byte 98304 starts a block ending at
        // 102400, beyond the total, so close.
        std::uint64_t failed;
        // A block end equal to this offset already counts as pixels, as in the row with 4096.
        std::uint64_t pixel_offset;
        std::uint64_t total;
        Output_Part part;
    } cases[] = {
        {"a small output, at its first byte", 0, 65, 73, Output_Part::close},
        {"an output of 4 KiB, at its first byte", 0, 64, 4096, Output_Part::close},
        {"an output of 4 KiB and a byte, at its first byte", 0, 64, 4097, Output_Part::pixels},
        {"a comment of 65,535 bytes, in the header", 0, 65599, 65601, Output_Part::comment},
        {"a comment of 65,535 bytes, in its last block", 65536, 65599, 65601, Output_Part::close},
        {"a comment that ends at 4 KiB, in the header", 0, 4096, 4098, Output_Part::pixels},
        {"a comment of 5000 bytes, at its first byte", 64, 5064, 2110366, Output_Part::comment},
        {"a comment of 5000 bytes, at the first pixel", 5064, 5064, 2110366, Output_Part::pixels},
        {"the last byte of a block", 8191, 64, 100000, Output_Part::pixels},
        {"the first byte of the last block", 98304, 64, 100000, Output_Part::close},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; EXPECT_EQ lets the later rows still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reporting_part(c.failed, c.pixel_offset, c.total), c.part);
    }
}

}  // namespace
