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

HANDLE handle_of(std::FILE* file)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

bool is_plain_file(std::FILE* file)
{
    const HANDLE handle = handle_of(file);
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

// Writes bytes at *offset of a plain file, or at the handle's own position
// where offset is null. Returns the bytes written, from the first: bytes
// unless a write failed.
std::size_t write_bytes(std::FILE* file, const std::uint64_t* offset, const void* data, std::size_t bytes)
{
    const HANDLE handle = handle_of(file);
    const auto* bytes_in = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        OVERLAPPED position{};
        if (offset != nullptr) {
            const std::uint64_t at = *offset + done;
            position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFU);
            position.OffsetHigh = static_cast<DWORD>(at >> 32);
        }
        DWORD written = 0;
        const auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes - done, std::size_t{1} << 30));
        if (WriteFile(handle, bytes_in + done, wanted, &written, offset != nullptr ? &position : nullptr) == 0 ||
            written == 0) {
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

// Writes bytes at *offset of a plain file, or at the descriptor's own
// position where offset is null. Returns the bytes written, from the first:
// bytes unless a write failed.
std::size_t write_bytes(std::FILE* file, const std::uint64_t* offset, const void* data, std::size_t bytes)
{
    const int fd = fileno(file);
    const auto* bytes_in = static_cast<const unsigned char*>(data);
    return move_fully(bytes, [&](std::size_t done, std::size_t wanted) {
        if (offset == nullptr) {
            return write(fd, bytes_in + done, wanted);
        }
        return pwrite(fd, bytes_in + done, wanted, static_cast<off_t>(*offset + done));
    });
}

#endif

// Writes the bytes that start at byte offset of the output, which is where
// those written before end. Returns whether all were written; where not,
// output.failed_at is the first that was not.
bool write_output(Image_Output& output, std::uint64_t offset, const void* data, std::size_t bytes)
{
    const std::size_t written = write_bytes(output.file, output.positional ? &offset : nullptr, data, bytes);
    if (written < bytes) {
        output.failed_at = offset + written;
        return false;
    }
    return true;
}

// Prints the line for the write that failed and ends the process with
// status -1.
[[noreturn]] void fail_output(const Image_Output& output)
{
    const std::uint64_t total = output.pixel_offset + std::uint64_t{output.pixel_count} * sizeof(std::uint16_t);
    switch (reporting_part(output.failed_at, output.pixel_offset, total)) {
    case Output_Part::comment:
        print_error("something wrong in comment3 of %s (header)\n", output.path);
        break;
    case Output_Part::pixels:
        print_error("something wrong in data3 area %u  %u\n", 1U, static_cast<unsigned>(output.pixel_count));
        break;
    case Output_Part::close:
        print_error("something wrong in %s (close)\n", output.path);
        break;
    }
    std::exit(-1);
}

}  // namespace

void create_image(const char* path, const VeLor_Header& header, Image_Output& output)
{
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::printf("can not open file3 for output\n");
        std::exit(-1);
    }
    const std::size_t comment_bytes = comment_length(header);
    output.file = file;
    output.path = path;
    output.pixel_offset = header_size + comment_bytes;
    output.pixel_count = pixel_count(header);
    output.positional = is_plain_file(file);
    if (!write_output(output, 0, header.bytes, header_size) ||
        !write_output(output, header_size, header.comment, comment_bytes)) {
        fail_output(output);
    }
}

std::uint32_t write_pixels(Image_Output& output, std::uint32_t first, std::uint32_t count, std::uint16_t* pixels)
{
    convert_pixel_byte_order(pixels, count);
    const std::uint64_t offset = output.pixel_offset + std::uint64_t{first} * sizeof(std::uint16_t);
    if (write_output(output, offset, pixels, std::size_t{count} * sizeof(std::uint16_t))) {
        return count;
    }
    // A pixel written in part counts as not written.
    return static_cast<std::uint32_t>((output.failed_at - offset) / sizeof(std::uint16_t));
}

void fail_unwritten_pixels(const Image_Output& output)
{
    fail_output(output);
}

void finish_image(Image_Output& output)
{
    // Some file systems, such as NFS, report a failed write only at the close.
    if (std::fclose(output.file) != 0) {
        print_error("something wrong in %s (close)\n", output.path);
        std::exit(-1);
    }
    output.file = nullptr;
}
