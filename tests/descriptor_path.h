#pragma once

// For the preloaded fault libraries: whether a descriptor is open on a given
// path, as the process's own /proc entry for it tells. Needs nothing but the
// C library, so that it can run inside an interposed system call.

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

inline bool descriptor_names(int fd, const char* path)
{
    char fd_link[32];
    if (std::snprintf(fd_link, sizeof fd_link, "/proc/self/fd/%d", fd) < 0) {
        return false;
    }
    char target[4096];
    const ssize_t length = readlink(fd_link, target, sizeof target);
    return length >= 0 && static_cast<std::size_t>(length) == std::strlen(path) &&
           std::memcmp(target, path, static_cast<std::size_t>(length)) == 0;
}
