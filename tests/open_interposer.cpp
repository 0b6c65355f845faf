// The C library's opens, each handed to the preloaded library's own
// checked_open.

// This file defines open and open64 both, so the header must not rename one
// to the other, nor wrap them in fortified inline forms.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE

#include "open_interposer.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>

namespace {

// Called only on a list its caller has started; the analyser, which looks
// at it alone, cannot see that.
mode_t mode_of(int flags, std::va_list& arguments)
{
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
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
