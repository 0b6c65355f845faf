// Preloaded into the programs by the closed-stream tests to make the null
// device unusable, as a bind mount of it with nodev does: every open of
// /dev/null fails with EACCES. Every other open goes to the C library.

// This file defines open and open64 both, so the header must not rename one
// to the other, nor wrap them in fortified inline forms.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

using Open = int (*)(const char*, int, ...);

Open real_open64 = nullptr;

// Runs while the program loads, before any thread it starts.
__attribute__((constructor)) void configure()
{
    real_open64 = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open64"));
}

// The mode is there only when the flags may create a file.
int checked_open(const char* path, int flags, mode_t mode)
{
    if (std::strcmp(path, "/dev/null") == 0) {
        errno = EACCES;
        return -1;
    }
    return real_open64(path, flags, mode);
}

mode_t mode_of(int flags, std::va_list& arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

}  // namespace

// The C library's declarations name the parameters with reserved names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int open(const char* path, int flags, ...)
{
    std::va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return checked_open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    std::va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return checked_open(path, flags, mode);
}

// A fortified build calls these where the flags are not known when it is
// compiled; they take no mode, as those flags cannot create a file.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __open_2(const char* path, int flags)
{
    return checked_open(path, flags, 0);
}

int __open64_2(const char* path, int flags)
{
    return checked_open(path, flags, 0);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
