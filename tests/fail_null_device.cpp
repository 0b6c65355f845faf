// Preloaded into the programs by the closed-stream tests to make the null
// device unusable, as a bind mount of it with nodev does: every open of
// /dev/null fails with EACCES. Every other open goes to the C library.

#include "open_interposer.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace {

using Open = int (*)(const char*, int, ...);

Open real_open64 = nullptr;

// Runs while the program loads, before any thread it starts.
__attribute__((constructor)) void configure()
{
    real_open64 = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open64"));
}

}  // namespace

int checked_open(const char* path, int flags, mode_t mode)
{
    if (std::strcmp(path, "/dev/null") == 0) {
        errno = EACCES;
        return -1;
    }
    return real_open64(path, flags, mode);
}
