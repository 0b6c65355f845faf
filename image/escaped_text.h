#pragma once

#include <cstdio>

// Writes text as it is but for its control characters, each as \xHH, and
// its backslashes, each as \\, so that a path stays on its line and in its
// field, and a \xHH in it is told from the byte it stands for. Bytes from
// 0x80 up, UTF-8 among them, are written as they are.
void put_escaped(std::FILE* stream, const char* text);

// Prints a failure line on standard error as print_error does: before, then
// path escaped as put_escaped escapes it, then the rest formatted.
[[gnu::format(printf, 3, 4)]] void print_path_error(const char* before, const char* path, const char* format, ...);
