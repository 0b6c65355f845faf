#include "write_image.h"

#include "pixel_block.h"
#include "report.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include "posix_calls.h"

#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace {

#if defined(_WIN32)

bool is_plain_file(std::FILE* file)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

// Returns the bytes written, from the first: bytes unless a write failed.
std::size_t write_at(std::FILE* file, std::uint64_t offset, const void* data, std::size_t bytes)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    const auto* bytes_in = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        OVERLAPPED position{};
        const std::uint64_t at = offset + done;
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFU);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD written = 0;
        const auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes - done, std::size_t{1} << 30));
        if (WriteFile(handle, bytes_in + done, wanted, &written, &position) == 0 || written == 0) {
            break;
        }
        done += written;
    }
    return done;
}

#else

bool is_plain_file(std::FILE* file)
{
    struct stat status {};
    return fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

// Returns the bytes written, from the first: bytes unless a write failed.
std::size_t write_at(std::FILE* file, std::uint64_t offset, const void* data, std::size_t bytes)
{
    const int fd = fileno(file);
    const auto* bytes_in = static_cast<const unsigned char*>(data);
    return move_fully(bytes, [&](std::size_t done, std::size_t wanted) {
        return pwrite(fd, bytes_in + done, wanted, static_cast<off_t>(offset + done));
    });
}

#endif

}  // namespace

void create_image(const char* path, const VeLor_Header& header, Image_Output& output)
{
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::printf("can not open file3 for output\n");
        std::exit(-1);
    }
    if (std::fwrite(header.bytes, 1, header_size, file) != header_size) {
        print_error("something wrong in %s (header3)\n", path);
        std::exit(-1);
    }
    const std::size_t comment_bytes = comment_length(header);
    if (std::fwrite(header.comment, 1, comment_bytes, file) != comment_bytes) {
        print_error("something wrong in comment3 of %s (header)\n", path);
        std::exit(-1);
    }
    output.file = file;
    output.path = path;
    output.pixel_offset = header_size + comment_bytes;
    output.pixel_count = pixel_count(header);
    // Pixels written at their offsets bypass the stream, so what it holds
    // goes out first. Should the flush fail, the stream serves, in order.
    output.positional = is_plain_file(file) && std::fflush(file) == 0;
}

std::uint32_t write_pixels(Image_Output& output, std::uint32_t first, std::uint32_t count, std::uint16_t* pixels)
{
    convert_pixel_byte_order(pixels, count);
    if (output.positional) {
        const std::size_t bytes =
            write_at(output.file, output.pixel_offset + std::uint64_t{first} * sizeof(std::uint16_t), pixels,
                     std::size_t{count} * sizeof(std::uint16_t));
        // A pixel written in part counts as not written.
        return static_cast<std::uint32_t>(bytes / sizeof(std::uint16_t));
    }
    return static_cast<std::uint32_t>(std::fwrite(pixels, sizeof(std::uint16_t), count, output.file));
}

void fail_unwritten_pixels(const Image_Output& output)
{
    print_error("something wrong in data3 area %u  %u\n", 1U, static_cast<unsigned>(output.pixel_count));
    std::exit(-1);
}

void finish_image(Image_Output& output)
{
    // Buffered writes fail late, a full disk included: the flush and the close
    // are where they show.
    const bool flushed = std::fflush(output.file) == 0 && std::ferror(output.file) == 0;
    if (std::fclose(output.file) != 0 || !flushed) {
        print_error("something wrong in %s (close)\n", output.path);
        std::exit(-1);
    }
    output.file = nullptr;
}
