// The four-call loop: the least a single thread can do per input to average a
// stack of small frames. Each input costs exactly four system calls: open,
// one read of the header and the comment together, one read of all its
// pixels into one buffer, and close; the pixels are then added into 32-bit
// sums. A single read cannot learn the comment's length before it reads, so
// the loop is specialised for the stack: it takes the header's and the
// comment's size from the first input, read once before the loop, and
// requires every input's header to give the same comment length and size.
//
//   small_frame_loop input1 [input2 ...] output
//
// The output is the truncated mean, with the first input's header and
// comment. A short read is reported, never retried, so that no input costs
// more than its four calls; one read returns at most about 2 GiB on Linux,
// which bounds the frames this handles. Failures say little.

#include "pixel_block.h"
#include "pixel_sums.h"
#include "velor_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const char* path)
{
    std::fprintf(stderr, "small_frame_loop: %s: %s\n", what, path);
    std::exit(1);
}

// One read of exactly size bytes, or a failure: a retry would be a fifth call.
void read_once(int fd, void* data, std::size_t size, const char* what, const char* path)
{
    if (read(fd, data, size) != static_cast<ssize_t>(size)) {
        fail(what, path);
    }
}

bool write_full(int fd, const void* data, std::size_t size)
{
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = write(fd, at, size);
        if (put <= 0) {
            return false;
        }
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

using Pixels = std::unique_ptr<std::uint16_t, decltype(&release_pixels)>;
using Sums = std::unique_ptr<std::uint32_t, decltype(&release_sums)>;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: small_frame_loop input1 [input2 ...] output\n");
        return 2;
    }
    const int input_count = argc - 2;
    if (static_cast<std::uint64_t>(input_count) > most_inputs_for_32_bit_sums) {
        fail("too many inputs for 32-bit sums", argv[argc - 1]);
    }

    // The first input's header, read on its own and only once, sizes the
    // loop's reads; the loop reads that input again like every other.
    VeLor_Header first{};
    {
        const int fd = open(argv[1], O_RDONLY);
        if (fd < 0) {
            fail("cannot open", argv[1]);
        }
        read_once(fd, first.bytes, header_size, "bad header", argv[1]);
        close(fd);
        if (!has_velor_id(first)) {
            fail("bad header", argv[1]);
        }
    }
    const std::size_t head_bytes = header_size + comment_length(first);
    const std::uint32_t count = pixel_count(first);
    const std::size_t pixel_bytes = std::size_t{count} * sizeof(std::uint16_t);

    // The header and comment of the input being read, and of the first, which
    // the output carries.
    std::vector<unsigned char> head(head_bytes);
    std::vector<unsigned char> first_head;
    // Page-aligned, as every contender's buffer is, so the kernel's copy runs at full speed.
    const Pixels pixels(allocate_pixels(count), &release_pixels);
    const Sums sums(start_sums(count), &release_sums);
    if (pixels == nullptr || sums == nullptr) {
        fail("no memory for the pixels and sums", argv[1]);
    }

    for (int i = 1; i <= input_count; ++i) {
        const int fd = open(argv[i], O_RDONLY);
        if (fd < 0) {
            fail("cannot open", argv[i]);
        }
        read_once(fd, head.data(), head_bytes, "short header", argv[i]);
        // Same id, comment length, width and height as the first input.
        if (std::memcmp(head.data(), first.bytes, width_offset + 4) != 0) {
            fail("header differs from the first input's", argv[i]);
        }
        read_once(fd, pixels.get(), pixel_bytes, "short pixels", argv[i]);
        close(fd);
        convert_pixel_byte_order(pixels.get(), count);
        if (i == 1) {
            store_pixels(sums.get(), pixels.get(), count);
            first_head = head;
        } else {
            add_pixels(sums.get(), pixels.get(), count);
        }
    }

    // The mean goes into the pixel buffer, which is free now.
    average_pixels(sums.get(), count, static_cast<std::uint32_t>(input_count), pixels.get());
    convert_pixel_byte_order(pixels.get(), count);
    const int out = open(argv[argc - 1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || !write_full(out, first_head.data(), first_head.size()) ||
        !write_full(out, pixels.get(), pixel_bytes) || close(out) != 0) {
        fail("cannot write", argv[argc - 1]);
    }
    return 0;
}
