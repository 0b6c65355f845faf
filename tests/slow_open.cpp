// Preloaded into one rank by the MPI tests to make it a slow node, as one
// behind a busy file server: each open of a file whose name ends in ".img"
// waits PIXMEAN_SLOW_OPEN_MS milliseconds first. PIXMEAN_OPEN_LOG, a path,
// gets a line with the name of each such file as it is opened, so that a
// test can count the inputs the rank read. Every other open goes straight
// to the C library.

#include "open_interposer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using Open = int (*)(const char*, int, ...);

Open real_open64 = nullptr;
long delay_ms = 0;
int log_fd = -1;

// Runs while the program loads, before any thread it starts.
__attribute__((constructor)) void configure()
{
    real_open64 = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open64"));
    const char* delay = std::getenv("PIXMEAN_SLOW_OPEN_MS");
    delay_ms = delay != nullptr ? std::strtol(delay, nullptr, 10) : 0;
    const char* log_path = std::getenv("PIXMEAN_OPEN_LOG");
    if (log_path != nullptr) {
        log_fd = real_open64(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
}

void wait_and_log(const char* path)
{
    const std::size_t length = std::strlen(path);
    if (length < 4 || std::strcmp(path + length - 4, ".img") != 0) {
        return;
    }
    timespec wait{delay_ms / 1000, delay_ms % 1000 * 1'000'000};
    while (delay_ms > 0 && nanosleep(&wait, &wait) != 0) {
    }
    if (log_fd >= 0) {
        // One write a line, so that the lines of threads never mix.
        char line[4096];
        const std::size_t bytes = length < sizeof line - 1 ? length : sizeof line - 1;
        std::memcpy(line, path, bytes);
        line[bytes] = '\n';
        const ssize_t written = write(log_fd, line, bytes + 1);
        (void)written;  // a line lost shows as an input not counted
    }
}

}  // namespace

int checked_open(const char* path, int flags, mode_t mode)
{
    wait_and_log(path);
    return real_open64(path, flags, mode);
}
