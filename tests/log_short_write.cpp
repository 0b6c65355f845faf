// Preloaded into the tool by the full-disk test to see where its positional
// writes stopped. Every pwrite that writes fewer bytes than it was asked to
// adds a line "offset asked result" to the file that PIXMEAN_SHORT_WRITE_LOG
// names, result being -1 for a failure. The writes themselves go to the C
// library unchanged.

// This file defines pwrite and pwrite64 both, so the header must not rename
// one to the other.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

using Pwrite = ssize_t (*)(int, const void*, std::size_t, off64_t);

Pwrite real_pwrite64 = nullptr;
const char* log_path = nullptr;

// Runs while the program loads, before any thread it starts.
__attribute__((constructor)) void configure()
{
    real_pwrite64 = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
    log_path = std::getenv("PIXMEAN_SHORT_WRITE_LOG");
}

// One write of one line to a file opened for appending, so that the lines of
// threads that write at once do not mix.
void log_short_write(off64_t offset, std::size_t asked, ssize_t result)
{
    char line[96];
    const int length =
        std::snprintf(line, sizeof line, "%lld %zu %zd\n", static_cast<long long>(offset), asked, result);
    const int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    if (length > 0) {
        const ssize_t written = write(fd, line, static_cast<std::size_t>(length));
        (void)written;  // a line missing fails the test that reads the log
    }
    (void)close(fd);
}

ssize_t logged_pwrite(int fd, const void* buffer, std::size_t count, off64_t offset)
{
    const ssize_t result = real_pwrite64(fd, buffer, count, offset);
    if (log_path != nullptr && (result < 0 || static_cast<std::size_t>(result) < count)) {
        const int error = errno;
        log_short_write(offset, count, result);
        errno = error;
    }
    return result;
}

}  // namespace

// The C library's declarations name the parameters with reserved names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

ssize_t pwrite64(int fd, const void* buffer, std::size_t count, off64_t offset)
{
    return logged_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset)
{
    return logged_pwrite(fd, buffer, count, offset);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
