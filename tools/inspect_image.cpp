#include "inspect_image.h"

#include "stack_rules.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#else
#include "posix_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// A file opened for inspection: its handle and, for a plain file, its size.
struct Opened_File {
#if defined(_WIN32)
    HANDLE handle = INVALID_HANDLE_VALUE;
#else
    int fd = -1;
    std::uint64_t offset = 0;  // where the next read starts
#endif
    bool plain = false;
    std::uint64_t size = 0;
};

#if defined(_WIN32)

// Backup semantics let a directory open, so that it is told apart from a file
// that may not be opened; others may read, write and delete it meanwhile.
bool open_file(const char* path, Opened_File& file, int& error)
{
    file.handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.handle) != FILE_TYPE_DISK || GetFileInformationByHandle(file.handle, &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return true;
    }
    file.plain = true;
    file.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    return true;
}

// Reads up to bytes at the file's position; fewer only at its end or on an
// error, which sets error.
std::size_t read_bytes(Opened_File& file, unsigned char* buffer, std::size_t bytes, int& error)
{
    std::size_t done = 0;
    while (done < bytes) {
        DWORD got = 0;
        if (ReadFile(file.handle, buffer + done, static_cast<DWORD>(bytes - done), &got, nullptr) == 0) {
            error = static_cast<int>(GetLastError());
            break;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

void close_file(Opened_File& file)
{
    (void)CloseHandle(file.handle);  // only read from; nothing is lost
}

#else

// O_NONBLOCK lets a FIFO without a writer, or a device, open at once; the
// status then says it is no file, and it is never read. What cannot be
// opened at all but is there, and is no plain file, such as a socket or a
// device without its driver, is no file either: it is left closed.
bool open_file(const char* path, Opened_File& file, int& error)
{
    file.fd = retry_if_interrupted([&] { return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (file.fd < 0) {
        error = errno;
        struct stat status {};
        if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
            error = 0;
            return true;
        }
        return false;
    }
    struct stat status {};
    if (fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return true;
    }
    file.plain = true;
    file.size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// Reads from file.offset on, by position, and moves file.offset past what
// was read.
std::size_t read_bytes(Opened_File& file, unsigned char* buffer, std::size_t bytes, int& error)
{
    std::size_t done = 0;
    while (done < bytes) {
        const auto at = static_cast<off_t>(file.offset + done);
        const ssize_t got = retry_if_interrupted([&] { return pread(file.fd, buffer + done, bytes - done, at); });
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    file.offset += done;
    return done;
}

void close_file(Opened_File& file)
{
    if (file.fd >= 0) {
        (void)close(file.fd);  // only read from; nothing is lost
    }
}

#endif

// What the header, the comment and the size say of a plain file.
void inspect_plain(Opened_File& file, unsigned char* comment, File_Facts& facts)
{
    const std::size_t got = read_bytes(file, facts.header.bytes, header_size, facts.error);
    if (facts.error != 0) {
        facts.state = File_State::cannot_read;
        return;
    }
    // In pixmean's order: a short file is cut, whatever its first bytes.
    if (got < header_size) {
        facts.state = File_State::cut_in_header;
        return;
    }
    if (!has_velor_id(facts.header)) {
        facts.state = File_State::not_velor;
        return;
    }
    facts.header_read = true;
    const std::size_t wanted = comment_length(facts.header);
    facts.comment_bytes = read_bytes(file, comment, wanted, facts.error);
    if (facts.error != 0) {
        facts.state = File_State::cannot_read;
        return;
    }
    if (facts.comment_bytes < wanted) {
        facts.state = File_State::cut_in_comment;
        return;
    }
    // The size, not a read, tells how many pixels follow. A file that grew or
    // shrank since it was opened is taken at the size it had then.
    const Pixels_Held pixels = pixels_in_file(facts.header, file.size);
    if (pixels.held < pixel_count(facts.header)) {
        facts.state = File_State::cut_in_pixels;
        facts.pixels_present = pixels.held;
    } else if (pixels.bytes_past > 0) {
        facts.state = File_State::bytes_past;
        facts.extra_bytes = pixels.bytes_past;
    }
}

}  // namespace

File_Facts inspect_image(const char* path, unsigned char* comment)
{
    File_Facts facts;
    Opened_File file;
    if (!open_file(path, file, facts.error)) {
        facts.state = File_State::cannot_open;
        return facts;
    }
    if (file.plain) {
        inspect_plain(file, comment, facts);
    } else {
        facts.state = File_State::not_a_file;
    }
    close_file(file);
    return facts;
}

#if defined(_WIN32)

const char* error_text(int error)
{
    static char text[512];
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error),
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    if (length == 0) {
        (void)std::snprintf(text, sizeof text, "error %d", error);
        return text;
    }
    // The system's text ends in "\r\n", which would end the line early.
    DWORD end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ')) {
        --end;
    }
    text[end] = '\0';
    return text;
}

#else

const char* error_text(int error)
{
    return std::strerror(error);
}

#endif
