// Preloaded into the tool by the fault tests to make positional reads fail,
// as a disk with a bad sector would. PIXMEAN_FAIL_READ_AT="offset[,offset...]"
// makes every pread or preadv2 of a regular file whose byte range covers one
// of those offsets fail with EIO; PIXMEAN_FAIL_READ_FILE, an absolute path,
// narrows this to that one file. Every other read goes to the C library.
// PIXMEAN_LOG_READS, a path, gets a line for each pread, preadv2 and
// posix_fadvise of that file: "read|advise thread offset bytes [advice]".
// PIXMEAN_FAIL_CACHESTAT=ENOSYS or EPERM makes every cachestat call fail so,
// as on a kernel without it, or for a file the caller may not write.

// This file defines pread and pread64 both, and preadv2 and preadv64v2, so
// the header must not rename one to the other, nor wrap them in fortified
// inline forms.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE

#include "descriptor_path.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Pread = ssize_t (*)(int, void*, std::size_t, off64_t);
using Preadv2 = ssize_t (*)(int, const iovec*, int, off64_t, int);
using Fadvise = int (*)(int, off64_t, off64_t, int);
using Syscall = long (*)(long, ...);

constexpr long cachestat_number = 451;  // on every target

constexpr int max_offsets = 8;
std::uint64_t fail_offsets[max_offsets];
int offset_count = 0;
const char* fail_file = nullptr;
Pread real_pread64 = nullptr;
Preadv2 real_preadv64v2 = nullptr;
Fadvise real_posix_fadvise64 = nullptr;
Syscall real_syscall = nullptr;
int cachestat_error = 0;
int log_fd = -1;

// Runs while the program loads, before any thread it starts.
__attribute__((constructor)) void configure()
{
    real_pread64 = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread64"));
    real_preadv64v2 = reinterpret_cast<Preadv2>(dlsym(RTLD_NEXT, "preadv64v2"));
    real_posix_fadvise64 = reinterpret_cast<Fadvise>(dlsym(RTLD_NEXT, "posix_fadvise64"));
    real_syscall = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    fail_file = std::getenv("PIXMEAN_FAIL_READ_FILE");
    const char* cachestat_setting = std::getenv("PIXMEAN_FAIL_CACHESTAT");
    if (cachestat_setting != nullptr) {
        cachestat_error = std::strcmp(cachestat_setting, "EPERM") == 0 ? EPERM : ENOSYS;
    }
    const char* log_path = std::getenv("PIXMEAN_LOG_READS");
    if (log_path != nullptr) {
        log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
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
    return descriptor_names(fd, fail_file);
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

// One line in one write, which O_APPEND keeps whole among the threads'.
void log_call(int fd, const char* call, off64_t offset, std::uint64_t bytes, int advice)
{
    if (log_fd < 0 || !is_chosen_file(fd)) {
        return;
    }
    char line[128];
    const int length = std::snprintf(line, sizeof line, "%s %ld %lld %llu %d\n", call, syscall(SYS_gettid),
                                     static_cast<long long>(offset), static_cast<unsigned long long>(bytes), advice);
    if (length > 0) {
        (void)write(log_fd, line, static_cast<std::size_t>(length));
    }
}

ssize_t checked_pread(int fd, void* buffer, std::size_t count, off64_t offset)
{
    log_call(fd, "read", offset, count, 0);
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
    log_call(fd, "read", offset, count, 0);
    // An offset of -1 reads at the file's own position, which no test fails.
    if (offset >= 0 && covers_fail_offset(fd, count, offset)) {
        errno = EIO;
        return -1;
    }
    return real_preadv64v2(fd, parts, part_count, offset, flags);
}

int logged_fadvise(int fd, off64_t offset, off64_t bytes, int advice)
{
    log_call(fd, "advise", offset, static_cast<std::uint64_t>(bytes), advice);
    return real_posix_fadvise64(fd, offset, bytes, advice);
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

int posix_fadvise64(int fd, off64_t offset, off64_t bytes, int advice)
{
    return logged_fadvise(fd, offset, bytes, advice);
}

int posix_fadvise(int fd, off_t offset, off_t bytes, int advice)
{
    return logged_fadvise(fd, offset, bytes, advice);
}

// Every call passes its arguments as up to six words, which go on as they came.
long syscall(long number, ...)
{
    if (number == cachestat_number && cachestat_error != 0) {
        errno = cachestat_error;
        return -1;
    }
    std::va_list arguments;
    va_start(arguments, number);
    long words[6];
    for (long& word : words) {
        word = va_arg(arguments, long);
    }
    va_end(arguments);
    if (real_syscall == nullptr) {
        real_syscall = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    }
    return real_syscall(number, words[0], words[1], words[2], words[3], words[4], words[5]);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
