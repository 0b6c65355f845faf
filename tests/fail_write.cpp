// Preloaded into the tool by the fault tests to make one write of a file
// fail, as a full disk would, and those after it work, as they do once room
// is freed. PIXMEAN_FAIL_WRITE_FILE, an absolute path, names the file, and
// PIXMEAN_FAIL_WRITE_NTH=n makes the nth write or pwrite of it, counted from
// 1, fail with ENOSPC and write nothing. Every other write goes to the C
// library.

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
std::atomic<long> writes_seen{0};

// Runs while the program loads, before any thread it starts.
__attribute__((constructor)) void configure()
{
    real_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    real_pwrite64 = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
    fail_file = std::getenv("PIXMEAN_FAIL_WRITE_FILE");
    const char* nth = std::getenv("PIXMEAN_FAIL_WRITE_NTH");
    fail_nth = nth != nullptr ? std::strtol(nth, nullptr, 10) : 0;
}

bool is_chosen_file(int fd)
{
    if (fail_file == nullptr) {
        return false;
    }
    return descriptor_names(fd, fail_file);
}

// Whether this write, of fd, is the one to fail; each write of the chosen
// file is counted once.
bool fails(int fd)
{
    if (fail_nth <= 0 || !is_chosen_file(fd)) {
        return false;
    }
    if (++writes_seen != fail_nth) {
        return false;
    }
    errno = ENOSPC;
    return true;
}

}  // namespace

// The C library's declarations name the parameters with reserved names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

ssize_t write(int fd, const void* buffer, std::size_t count)
{
    return fails(fd) ? -1 : real_write(fd, buffer, count);
}

ssize_t pwrite64(int fd, const void* buffer, std::size_t count, off64_t offset)
{
    return fails(fd) ? -1 : real_pwrite64(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset)
{
    return fails(fd) ? -1 : real_pwrite64(fd, buffer, count, offset);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
