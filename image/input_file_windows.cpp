#include "input_file.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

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
