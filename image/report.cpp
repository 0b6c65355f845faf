#include "report.h"

#include <cstdarg>
#include <cstdio>

void print_error(const char* format, ...)
{
    // A failure here has nowhere left to be reported.
    (void)std::fflush(stdout);
    va_list arguments;
    va_start(arguments, format);
    (void)std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}
