// Fuzz target for read_image. The input bytes become the content of a memory
// file, read_image reads it by path, and the result is checked against what
// the bytes themselves describe.

#include "pixel_block.h"
#include "read_image.h"
#include "velor_header.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Pixel blocks above this size are refused by the sanitizer's allocator, as
// a machine short of memory would refuse them: a few bytes of header can ask
// for 8 GiB, and without a cap each such input would map that much. The
// same cap, in MiB, is set in the sanitizer's options below.
constexpr std::uint64_t allocation_cap_bytes = std::uint64_t{64} << 20;

void check(bool condition, const char* what)
{
    if (!condition) {
        (void)std::fprintf(stderr, "read_image fuzz check failed: %s\n", what);
        std::abort();
    }
}

#if defined(__linux__)
// One memory file serves every input; reopening it by path gives read_image a
// fresh stream at offset 0.
struct Input_File {
    int fd = memfd_create("velor-input", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
};

const std::string& store_input(const std::uint8_t* data, std::size_t size)
{
    static const Input_File file;
    check(file.fd >= 0, "memfd_create");
    check(ftruncate(file.fd, 0) == 0, "ftruncate");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        check(written > 0, "pwrite");
        done += static_cast<std::size_t>(written);
    }
    return file.path;
}
#else
// Elsewhere a file in the temporary directory, rewritten for each input.
const std::string& store_input(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = (std::filesystem::temp_directory_path() / "read-image-fuzz-input").string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "open the temporary file");
    check(std::fwrite(data, 1, size, file) == size, "write the temporary file");
    check(std::fclose(file) == 0, "close the temporary file");
    return path;
}
#endif

std::uint16_t u16_le(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

// The sanitizer looks this name up for its default options.
extern "C" const char* __asan_default_options()  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
{
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = store_input(data, size);
    VeLor_Header header{};
    std::uint16_t sentinel = 0;
    std::uint16_t* pixels = &sentinel;  // must come back null on failure
    const bool ok = read_image(path.c_str(), header, pixels);

    const bool is_velor = size >= header_size && data[0] == 'I' && data[1] == 'M';
    const std::size_t comment_bytes = size >= header_size ? u16_le(data + 2) : 0;
    const std::uint64_t count = size >= header_size ? std::uint64_t{u16_le(data + 4)} * u16_le(data + 6) : 0;
    const std::uint64_t pixels_at = header_size + comment_bytes;
    const bool complete = is_velor && size >= pixels_at + 2 * count;

    if (ok) {
        check(complete, "a file that is cut short or not an image was accepted");
        check(std::memcmp(header.bytes, data, header_size) == 0, "the 64 header bytes are those of the file");
        check(header.comment != nullptr, "an accepted file has a comment buffer");
        check(std::memcmp(header.comment, data + header_size, comment_bytes) == 0, "the comment bytes");
        check(header.comment[comment_bytes] == '\0', "a NUL follows the comment");
        check(pixels != nullptr, "an accepted file has a pixel block");
        // Each of width x height pixels is read back: a smaller block trips
        // the address sanitizer, a misplaced one the comparison.
        for (std::uint64_t i = 0; i < count; ++i) {
            check(pixels[i] == u16_le(data + pixels_at + 2 * i), "a pixel differs from the file");
        }
        release_pixels(pixels);
    } else {
        check(pixels == nullptr, "a failed read hands back no pixel block");
        check(!complete || 2 * count > allocation_cap_bytes, "a complete image was refused");
    }
    // The tool leaves these to the end of the process; a fuzzer cannot.
    std::free(header.comment);
    return 0;
}
