#pragma once

// Prints a failure line on standard error. Standard output is flushed first so
// that, when both streams share a file or pipe, lines keep the order they were
// printed in.
[[gnu::format(printf, 1, 2)]] void print_error(const char* format, ...);
