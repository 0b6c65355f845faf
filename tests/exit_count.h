#pragma once

// For the preloaded fault libraries: a count handed to the test in a file, at
// a time when the heap may be refused or the process half torn down. Only
// open, write and close are called; nothing is allocated.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

// Writes count in decimal and a newline to the file at path, replacing what
// it held. A file that cannot be written stays missing or short, which the
// test reading it reports.
inline void write_count_file(const char* path, unsigned long count)
{
    char text[24];
    std::size_t at = sizeof text;
    text[--at] = '\n';
    do {
        text[--at] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count != 0 && at > 0);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const ssize_t written = write(fd, text + at, sizeof text - at);
    (void)written;  // a short file fails the test's read of it
    (void)close(fd);
}
