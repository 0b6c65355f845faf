#pragma once

#include <cstdint>

#include <sys/types.h>

// Each input weighs its bytes and this much more, for its open and its
// header: inputs that are empty, or cannot be opened, are still shared out.
constexpr std::uint64_t bytes_per_input = 4096;

// The bytes an input is weighed by, from the mode and size stat gives for it:
// a regular file's size. Any other file (a FIFO, a device, a folder) has no
// size that tells what reading it costs, and weighs its open alone.
std::uint64_t bytes_to_weigh(mode_t mode, off_t size);

// Splits input_count inputs, whose file sizes in bytes are input_bytes, into
// rank_count contiguous shares in order, balanced by weight: rank r takes
// inputs [starts[r], starts[r + 1]), and starts holds rank_count + 1 values,
// from 0 to input_count. Each input goes to the rank in whose part of the
// total weight its middle lies, so no share is more than one input's weight
// from an even split. The first input is always rank 0's. A pure function of
// its arguments: every rank that calls it with the same sizes gets the same
// split.
void split_by_bytes(const std::uint64_t* input_bytes, std::uint64_t input_count, unsigned rank_count,
                    std::uint64_t* starts);

// The rank whose share holds input, given the starts split_by_bytes made.
unsigned rank_holding(const std::uint64_t* starts, unsigned rank_count, std::uint64_t input);
