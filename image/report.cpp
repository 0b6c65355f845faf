#include "report.h"

#include <cstdarg>
#include <cstdio>

void print_error(const char* format, ...)
{
    std::fflush(stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}
