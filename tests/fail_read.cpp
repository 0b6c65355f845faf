// Preloaded into the tool by the fault tests to make positional reads fail,
// as a disk with a bad sector would. PIXMEAN_FAIL_READ_AT="offset[,offset...]"
// makes every pread or preadv2 of a regular file whose byte range covers one
// of those offsets fail with EIO; PIXMEAN_FAIL_READ_FILE, an absolute path,
// narrows this to that one file. Every other read goes to the C library.

// This file defines pread and pread64 both, and preadv2 and preadv64v2, so
// the header must not rename one to the other, nor wrap them in fortified
// inline forms.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Pread = ssize_t (*)(int, void*, std::size_t, off64_t);
using Preadv2 = ssize_t (*)(int, const iovec*, int, off64_t, int);

constexpr int max_offsets = 8;
std::uint64_t fail_offsets[max_offsets];
int offset_count = 0;
const char* fail_file = nullptr;
Pread real_pread64 = nullptr;
Preadv2 real_preadv64v2 = nullptr;

// Runs while the program loads, before any thread it starts.
__attribute__((constructor)) void configure()
{
    real_pread64 = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread64"));
    real_preadv64v2 = reinterpret_cast<Preadv2>(dlsym(RTLD_NEXT, "preadv64v2"));
    fail_file = std::getenv("PIXMEAN_FAIL_READ_FILE");
    const char* setting = std::getenv("PIXMEAN_FAIL_READ_AT");
    while (setting != nullptr && *setting != '\0' && offset_count < max_offsets) {
        char* end = nullptr;
        fail_offsets[offset_count++] = std::strtoull(setting, &end, 10);
        setting = *end == ',' ? end + 1 : nullptr;
    }
}

bool is_chosen_file(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    if (fail_file == nullptr) {
        return true;
    }
    char fd_link[32];
    if (std::snprintf(fd_link, sizeof fd_link, "/proc/self/fd/%d", fd) < 0) {
        return false;
    }
    char target[4096];
    const ssize_t length = readlink(fd_link, target, sizeof target);
    return length >= 0 && static_cast<std::size_t>(length) == std::strlen(fail_file) &&
           std::memcmp(target, fail_file, static_cast<std::size_t>(length)) == 0;
}

bool covers_fail_offset(int fd, std::size_t count, off64_t offset)
{
    if (count == 0 || offset < 0) {
        return false;
    }
    const auto first = static_cast<std::uint64_t>(offset);
    for (int i = 0; i < offset_count; ++i) {
        if (fail_offsets[i] >= first && fail_offsets[i] - first < count) {
            return is_chosen_file(fd);
        }
    }
    return false;
}

ssize_t checked_pread(int fd, void* buffer, std::size_t count, off64_t offset)
{
    if (covers_fail_offset(fd, count, offset)) {
        errno = EIO;
        return -1;
    }
    return real_pread64(fd, buffer, count, offset);
}

ssize_t checked_preadv2(int fd, const iovec* parts, int part_count, off64_t offset, int flags)
{
    std::size_t count = 0;
    for (int i = 0; i < part_count; ++i) {
        count += parts[i].iov_len;
    }
    // An offset of -1 reads at the file's own position, which no test fails.
    if (offset >= 0 && covers_fail_offset(fd, count, offset)) {
        errno = EIO;
        return -1;
    }
    return real_preadv64v2(fd, parts, part_count, offset, flags);
}

}  // namespace

// The C library's declarations name the parameters with reserved names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

ssize_t pread64(int fd, void* buffer, std::size_t count, off64_t offset)
{
    return checked_pread(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset)
{
    return checked_pread(fd, buffer, count, offset);
}

ssize_t preadv64v2(int fd, const iovec* parts, int part_count, off64_t offset, int flags)
{
    return checked_preadv2(fd, parts, part_count, offset, flags);
}

ssize_t preadv2(int fd, const iovec* parts, int part_count, off_t offset, int flags)
{
    return checked_preadv2(fd, parts, part_count, offset, flags);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
