#pragma once

#include <sys/types.h>

// A library preloaded to take the place of the C library's open, open64 and
// their fortified forms (open_interposer.cpp) defines this: each of them
// calls it with the mode, which is there only when the flags may create a
// file, and 0 otherwise.
int checked_open(const char* path, int flags, mode_t mode);
