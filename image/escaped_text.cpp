/*
 * Copies text to a stream in runs of plain bytes, broken at each byte that needs an escape; the
 * error printer puts only its path through this.
 */
#include "escaped_text.h"

#include <cstdarg>

namespace {

const char hex_digits[] = "0123456789abcdef";

// Taken unsigned, as a negative char from UTF-8 would pass for a control character.
bool is_escaped(unsigned char byte)
{
    return byte == '\\' || byte < 0x20 || byte == 0x7F;
}

}  // namespace

void put_escaped(std::FILE* stream, const char* text)
{
    // A failed write sets the stream's error flag, which its owner checks.
    const char* plain = text;
    // No end condition: the terminating null must reach the body, to write out the last run.
    for (const char* p = text;; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte != '\0' && !is_escaped(byte)) {
            continue;
        }
        if (p > plain) {
            (void)std::fwrite(plain, 1, static_cast<std::size_t>(p - plain), stream);
        }
        if (byte == '\0') {
            return;
        }
        if (byte == '\\') {
            (void)std::fputs("\\\\", stream);
        } else {
            // A newline, 0x0A, gives digits 0 and a: \x0a.
            const char escape[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0xF], '\0'};
            (void)std::fputs(escape, stream);
        }
        plain = p + 1;
    }
}

void print_path_error(const char* before, const char* path, const char* format, ...)
{
    // A failure here has nowhere left to be reported.
    (void)std::fflush(stdout);
    (void)std::fputs(before, stderr);
    put_escaped(stderr, path);
    va_list arguments;
    va_start(arguments, format);
    (void)std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}
