// Preloaded into the tool by the fault tests to make one write of a file
// fail, as a full disk or a signal would, and those after it work, as they do
// once room is freed. PIXMEAN_FAIL_WRITE_FILE, an absolute path, names the
// file, and PIXMEAN_FAIL_WRITE_NTH=n chooses the nth write or pwrite of it,
// counted from 1. That write writes nothing and fails with the error that
// PIXMEAN_FAIL_WRITE_ERROR names, ENOSPC (the default) or EINTR. With
// PIXMEAN_FAIL_WRITE_BYTES=k, the nth write instead writes its first k bytes
// at most and returns what it wrote, and the write after it is the one that
// fails. Every other write goes to the C library.

// This file defines pwrite and pwrite64 both, so the header must not rename
// one to the other.
#undef _FILE_OFFSET_BITS

#include "descriptor_path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Write = ssize_t (*)(int, const void*, std::size_t);
using Pwrite = ssize_t (*)(int, const void*, std::size_t, off64_t);

Write real_write = nullptr;
Pwrite real_pwrite64 = nullptr;
const char* fail_file = nullptr;
long fail_nth = 0;
int fail_error = ENOSPC;
bool cut_short = false;
std::size_t cut_bytes = 0;  // where cut_short
std::atomic<long> writes_seen{0};

// Runs while the program loads, before any thread it starts.
__attribute__((constructor)) void configure()
{
    real_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    real_pwrite64 = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
    fail_file = std::getenv("PIXMEAN_FAIL_WRITE_FILE");
    const char* nth = std::getenv("PIXMEAN_FAIL_WRITE_NTH");
    fail_nth = nth != nullptr ? std::strtol(nth, nullptr, 10) : 0;
    const char* error = std::getenv("PIXMEAN_FAIL_WRITE_ERROR");
    fail_error = error != nullptr && std::strcmp(error, "EINTR") == 0 ? EINTR : ENOSPC;
    const char* bytes = std::getenv("PIXMEAN_FAIL_WRITE_BYTES");
    cut_short = bytes != nullptr;
    cut_bytes = bytes != nullptr ? std::strtoull(bytes, nullptr, 10) : 0;
}

bool is_chosen_file(int fd)
{
    if (fail_file == nullptr) {
        return false;
    }
    return descriptor_names(fd, fail_file);
}

// What becomes of one write of count bytes.
struct Fate {
    bool fails = false;     // it writes nothing, and errno is set
    std::size_t bytes = 0;  // where it does not fail: the bytes to write
};

// The fate of this write, of fd; each write of the chosen file is counted once.
Fate fate_of(int fd, std::size_t count)
{
    if (fail_nth <= 0 || !is_chosen_file(fd)) {
        return {false, count};
    }
    const long seen = ++writes_seen;
    if (cut_short && seen == fail_nth) {
        return {false, cut_bytes < count ? cut_bytes : count};
    }
    if (seen != (cut_short ? fail_nth + 1 : fail_nth)) {
        return {false, count};
    }
    errno = fail_error;
    return {true, 0};
}

}  // namespace

// The C library's declarations name the parameters with reserved names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

ssize_t write(int fd, const void* buffer, std::size_t count)
{
    const Fate fate = fate_of(fd, count);
    return fate.fails ? -1 : real_write(fd, buffer, fate.bytes);
}

ssize_t pwrite64(int fd, const void* buffer, std::size_t count, off64_t offset)
{
    const Fate fate = fate_of(fd, count);
    return fate.fails ? -1 : real_pwrite64(fd, buffer, fate.bytes, offset);
}

ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset)
{
    const Fate fate = fate_of(fd, count);
    return fate.fails ? -1 : real_pwrite64(fd, buffer, fate.bytes, offset);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
