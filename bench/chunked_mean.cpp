// The chunked baseline: the same result as pixmean, from a design that never
// holds a whole input. Each input's pixels are read in 256 KiB chunks, and
// each chunk is added into the sums while it is still in cache. It stands for
// the best a single thread can do, and pixmean is measured against it.
//
//   chunked_mean input1 [input2 ...] output
//
// Only well-formed inputs of one size are handled; failures say little.

#include "pixel_block.h"
#include "pixel_sums.h"
#include "velor_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t chunk_bytes = std::size_t{chunk_pixels} * sizeof(std::uint16_t);

// Reads up to size bytes, stopping early only at the end of the file.
std::size_t read_full(int fd, void* data, std::size_t size)
{
    auto* at = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, at + done, size - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

[[noreturn]] void fail(const char* what, const char* path)
{
    std::fprintf(stderr, "chunked_mean: %s: %s\n", what, path);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: chunked_mean input1 [input2 ...] output\n");
        return 2;
    }
    const int input_count = argc - 2;
    VeLor_Header header{};
    std::vector<char> comment;
    // Page-aligned, as the read floor's buffer is, so the kernel's copy runs at full speed.
    const std::unique_ptr<std::uint16_t, decltype(&std::free)> chunk(
        static_cast<std::uint16_t*>(std::aligned_alloc(4096, chunk_bytes)), &std::free);
    std::uint32_t* sums = nullptr;
    std::uint32_t count = 0;

    for (int i = 1; i <= input_count; ++i) {
        const int fd = open(argv[i], O_RDONLY);
        if (fd < 0) {
            fail("cannot open", argv[i]);
        }
        if (read_full(fd, header.bytes, header_size) != header_size || !has_velor_id(header)) {
            fail("bad header", argv[i]);
        }
        comment.resize(comment_length(header));
        if (read_full(fd, comment.data(), comment.size()) != comment.size()) {
            fail("short comment", argv[i]);
        }
        if (i == 1) {
            count = pixel_count(header);
            sums = start_sums(count);
            if (sums == nullptr) {
                fail("no memory for sums", argv[i]);
            }
        } else if (pixel_count(header) != count) {
            fail("size differs from the first input", argv[i]);
        }
        std::uint32_t done = 0;
        while (done < count) {
            const std::uint32_t want = std::min<std::uint32_t>(count - done, chunk_pixels);
            if (read_full(fd, chunk.get(), std::size_t{want} * 2) != std::size_t{want} * 2) {
                fail("short pixels", argv[i]);
            }
            add_pixels(sums + done, chunk.get(), want);
            done += want;
        }
        close(fd);
    }

    std::vector<std::uint16_t> average(count);
    average_pixels(sums, count, static_cast<std::uint32_t>(input_count), average.data());
    std::FILE* out = std::fopen(argv[argc - 1], "wb");
    if (out == nullptr || std::fwrite(header.bytes, 1, header_size, out) != header_size ||
        std::fwrite(comment.data(), 1, comment.size(), out) != comment.size() ||
        std::fwrite(average.data(), sizeof(std::uint16_t), count, out) != count || std::fclose(out) != 0) {
        fail("cannot write", argv[argc - 1]);
    }
    release_sums(sums);
    return 0;
}
