// Preloaded into one rank by the MPI tests to make it a slow node, as one
// behind a busy file server: each open of a file whose name ends in ".img"
// waits PIXMEAN_SLOW_OPEN_MS milliseconds first. PIXMEAN_OPEN_LOG, a path,
// gets a line with the name of each such file as it is opened, so that a
// test can count the inputs the rank read. Every other open goes straight
// to the C library.

// This file defines open and open64 both, so the header must not rename one
// to the other, nor wrap them in fortified inline forms.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using Open = int (*)(const char*, int, ...);

long delay_ms = 0;
int log_fd = -1;

__attribute__((constructor)) void configure()
{
    const char* delay = std::getenv("PIXMEAN_SLOW_OPEN_MS");
    delay_ms = delay != nullptr ? std::strtol(delay, nullptr, 10) : 0;
    const char* log_path = std::getenv("PIXMEAN_OPEN_LOG");
    if (log_path != nullptr) {
        const auto real_open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
        log_fd = real_open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
}

void before_open(const char* path)
{
    const std::size_t length = std::strlen(path);
    if (length < 4 || std::strcmp(path + length - 4, ".img") != 0) {
        return;
    }
    if (delay_ms > 0) {
        timespec wait{delay_ms / 1000, delay_ms % 1000 * 1'000'000};
        while (nanosleep(&wait, &wait) != 0) {
        }
    }
    if (log_fd >= 0) {
        // One write a line, so that lines of threads never mix.
        char line[4096];
        const std::size_t bytes = length < sizeof line - 1 ? length : sizeof line - 1;
        std::memcpy(line, path, bytes);
        line[bytes] = '\n';
        (void)!write(log_fd, line, bytes + 1);
    }
}

int call_open(const char* name, const char* path, int flags, mode_t mode)
{
    before_open(path);
    const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
    return real(path, flags, mode);
}

mode_t mode_of(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return call_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return call_open("open64", path, flags, mode);
}

}  // extern "C"
