#include "input_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include "posix_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#include <sys/uio.h>
#endif

#include <cerrno>
#include <cstdint>
#endif

#include <algorithm>

#if defined(_WIN32)

namespace {

// ReadFile moves at most a DWORD at a time.
constexpr std::size_t largest_read = std::size_t{1} << 30;

// One ReadFile, at offset when one is given. Returns false on an error;
// read is 0 at the end of the file.
bool read_once(void* handle, const std::uint64_t* offset, void* buffer, std::size_t bytes, std::size_t& read)
{
    OVERLAPPED position{};
    if (offset != nullptr) {
        position.Offset = static_cast<DWORD>(*offset & 0xFFFFFFFFU);
        position.OffsetHigh = static_cast<DWORD>(*offset >> 32);
    }
    DWORD done = 0;
    const BOOL ok = ReadFile(static_cast<HANDLE>(handle), buffer, static_cast<DWORD>(std::min(bytes, largest_read)),
                             &done, offset != nullptr ? &position : nullptr);
    read = done;
    // A pipe whose writer has gone reports the end of its data as an error.
    return ok != 0 || GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF;
}

// Reads until bytes have come, the file ends or a read fails: at offset on,
// or at the handle's own position when offset is null.
std::size_t read_fully(void* handle, const std::uint64_t* offset, void* buffer, std::size_t bytes)
{
    auto* bytes_out = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < bytes) {
        const std::uint64_t at = offset != nullptr ? *offset + total : 0;
        std::size_t read = 0;
        if (!read_once(handle, offset != nullptr ? &at : nullptr, bytes_out + total, bytes - total, read) ||
            read == 0) {
            break;
        }
        total += read;
    }
    return total;
}

}  // namespace

bool open_input_file(const char* path, Input_File& file)
{
    // Others may read and write the file meanwhile, as with the C library's
    // streams; a directory does not open without backup semantics.
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    file.handle = handle;
    LARGE_INTEGER size{};
    file.positional = GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &size) != 0;
    file.size = file.positional ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    file.offset = 0;
    return true;
}

std::size_t read_at(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes)
{
    return read_fully(file.handle, &offset, buffer, bytes);
}

std::size_t read_next(Input_File& file, void* buffer, std::size_t bytes)
{
    const std::size_t total = read_fully(file.handle, file.positional ? &file.offset : nullptr, buffer, bytes);
    file.offset += total;
    return total;
}

bool is_same_file(const Input_File& file, const char* path)
{
    HANDLE other = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION open_info{};
    BY_HANDLE_FILE_INFORMATION other_info{};
    const bool same = GetFileInformationByHandle(static_cast<HANDLE>(file.handle), &open_info) != 0 &&
                      GetFileInformationByHandle(other, &other_info) != 0 &&
                      open_info.dwVolumeSerialNumber == other_info.dwVolumeSerialNumber &&
                      open_info.nFileIndexHigh == other_info.nFileIndexHigh &&
                      open_info.nFileIndexLow == other_info.nFileIndexLow;
    (void)CloseHandle(other);
    return same;
}

void close_input_file(Input_File& file)
{
    if (file.handle != nullptr) {
        (void)CloseHandle(static_cast<HANDLE>(file.handle));
        file.handle = nullptr;
    }
}

#else

namespace {

// Reads until bytes have come, the file ends or a read fails: with pread at
// offset on, or with read at the descriptor's own position when offset is
// null.
std::size_t read_fully(int fd, const std::uint64_t* offset, void* buffer, std::size_t bytes)
{
    auto* bytes_out = static_cast<unsigned char*>(buffer);
    return move_fully(bytes, [&](std::size_t done, std::size_t wanted) {
        return offset != nullptr ? pread(fd, bytes_out + done, wanted, static_cast<off_t>(*offset + done))
                                 : read(fd, bytes_out + done, wanted);
    });
}

}  // namespace

bool open_input_file(const char* path, Input_File& file)
{
    const int fd = retry_if_interrupted([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    file.fd = fd;
    file.positional = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    file.size = file.positional ? static_cast<std::uint64_t>(status.st_size) : 0;
    file.offset = 0;
    return true;
}

std::size_t read_at(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes)
{
    return read_fully(file.fd, &offset, buffer, bytes);
}

std::size_t read_next(Input_File& file, void* buffer, std::size_t bytes)
{
    const std::size_t total = read_fully(file.fd, file.positional ? &file.offset : nullptr, buffer, bytes);
    file.offset += total;
    return total;
}

bool is_same_file(const Input_File& file, const char* path)
{
    struct stat open_status {};
    struct stat other_status {};
    return fstat(file.fd, &open_status) == 0 && stat(path, &other_status) == 0 &&
           open_status.st_dev == other_status.st_dev && open_status.st_ino == other_status.st_ino;
}

void close_input_file(Input_File& file)
{
    if (file.fd >= 0) {
        // A close interrupted by a signal has still released the descriptor;
        // retrying could close one another thread just opened.
        (void)close(file.fd);
        file.fd = -1;
    }
}

#endif

#if defined(__linux__)

Cached cached_in_file(const Input_File& file)
{
#if defined(SYS_cachestat)
    struct Range {
        std::uint64_t offset;
        std::uint64_t length;
    };
    struct Counts {
        std::uint64_t cached_pages;
        std::uint64_t dirty_pages;
        std::uint64_t writeback_pages;
        std::uint64_t evicted_pages;
        std::uint64_t recently_evicted_pages;
    };
    if (!file.positional || file.size == 0) {
        return Cached::all;
    }
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    Range range{0, file.size};
    Counts counts{};
    if (syscall(SYS_cachestat, file.fd, &range, &counts, 0) == 0) {
        if (counts.cached_pages == 0) {
            return Cached::none;
        }
        return counts.cached_pages >= (file.size + page - 1) / page ? Cached::all : Cached::some;
    }
#else
    (void)file;
#endif
    return Cached::unknown;
}

std::size_t read_cached_at(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes,
                           Cached& cached)
{
    auto* bytes_out = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    cached = Cached::all;
    while (total < bytes) {
        iovec part{bytes_out + total, std::min(bytes - total, largest_transfer)};
        const ssize_t got = preadv2(file.fd, &part, 1, static_cast<off_t>(offset + total), RWF_NOWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno != EAGAIN) {
                cached = Cached::unknown;
            } else {
                cached = total == 0 ? Cached::none : Cached::some;
            }
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return total;
}

void drop_from_cache(const Input_File& file, std::uint64_t offset, std::uint64_t bytes)
{
    if (file.positional) {
        (void)posix_fadvise(file.fd, static_cast<off_t>(offset), static_cast<off_t>(bytes), POSIX_FADV_DONTNEED);
    }
}

void expect_reads_in_order(const Input_File& file)
{
    // Doubles the read-ahead window of this open file.
    (void)posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

#else

// Elsewhere the page cache is not asked: every input is read in slices.
Cached cached_in_file(const Input_File&)
{
    return Cached::unknown;
}

std::size_t read_cached_at(const Input_File&, std::uint64_t, void*, std::size_t, Cached& cached)
{
    cached = Cached::unknown;
    return 0;
}

void drop_from_cache(const Input_File&, std::uint64_t, std::uint64_t) {}

void expect_reads_in_order(const Input_File&) {}

#endif
