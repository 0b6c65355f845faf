// Fuzz target for the reader. The input bytes become the content of a memory
// file, the reader opens it by path and reads its pixels a few at a time, and
// the result is checked against what the bytes themselves describe.

#include "read_image.h"
#include "velor_header.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Pixels are read this many at a time, so that most inputs cross a boundary.
constexpr std::uint32_t fuzz_chunk_pixels = 7;

void check(bool condition, const char* what)
{
    if (!condition) {
        (void)std::fprintf(stderr, "reader fuzz check failed: %s\n", what);
        std::abort();
    }
}

#if defined(__linux__)
// One memory file serves every input; reopening it by path gives read_image a
// fresh stream at offset 0.
struct Memory_File {
    int fd = memfd_create("velor-input", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
};

const std::string& store_input(const std::uint8_t* data, std::size_t size)
{
    static const Memory_File file;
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = store_input(data, size);
    VeLor_Header header{};
    Input_Memory* memory = allocate_input_memory();
    check(memory != nullptr, "allocate the input memory");
    Image_Input input(*memory);
    const bool ok = open_image(path.c_str(), header, input);

    const bool is_velor = size >= header_size && data[0] == 'I' && data[1] == 'M';
    const std::size_t comment_bytes = size >= header_size ? u16_le(data + 2) : 0;
    const std::uint64_t count = size >= header_size ? std::uint64_t{u16_le(data + 4)} * u16_le(data + 6) : 0;
    const std::uint64_t pixels_at = header_size + comment_bytes;
    const bool header_complete = is_velor && size >= pixels_at;

    if (ok) {
        check(header_complete, "a file that is cut short in its header or comment, or is not an image, was opened");
        check(std::memcmp(header.bytes, data, header_size) == 0, "the 64 header bytes are those of the file");
        check(header.comment != nullptr, "an opened file has a comment buffer");
        check(std::memcmp(header.comment, data + header_size, comment_bytes) == 0, "the comment bytes");
        check(header.comment[comment_bytes] == '\0', "a NUL follows the comment");
        check(input.pixel_count == count, "the pixel count is width x height");
        check(input.pixel_offset == pixels_at, "the pixels start after the comment");

        // Every whole pixel the file holds is read back, and no more.
        const std::uint64_t held = std::min<std::uint64_t>(count, (size - pixels_at) / 2);
        check(pixels_held(input) == held, "the pixels a plain file holds are known before they are read");
        std::uint16_t pixels[fuzz_chunk_pixels];
        std::uint64_t read = 0;
        while (read < count) {
            const auto first = static_cast<std::uint32_t>(read);
            const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(count - read, fuzz_chunk_pixels));
            const std::uint16_t* in_place = pixels_in_opening(input, first, wanted);
            const std::uint32_t got = read_pixels(input, first, wanted, pixels);
            check(got <= wanted, "no more pixels than asked for");
            check(in_place == nullptr || got == wanted, "pixels held in place are whole pixels of the file");
            for (std::uint32_t i = 0; i < got; ++i) {
                check(pixels[i] == u16_le(data + pixels_at + 2 * (read + i)), "a pixel differs from the file");
                check(in_place == nullptr || in_place[i] == pixels[i], "a pixel held in place differs from the file");
            }
            read += got;
            if (got < wanted) {
                break;
            }
        }
        check(read == held, "the pixels read are the whole pixels the file holds");
        close_image(input);
    } else {
        check(!header_complete, "a file with a whole header and comment was refused");
    }
    // The tool leaves these to the end of the process; a fuzzer cannot.
    close_image(input);
    release_input_memory(memory);
    std::free(header.comment);
    return 0;
}
