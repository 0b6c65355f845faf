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

// The weight a batch of inputs is made up to: a sixteenth of an even share
// of total_weight among rank_count ranks, so that the batches a rank is
// handed as it becomes free balance the job to within one small batch of
// the slowest rank's, and at most 64 MiB, past which a batch's request costs
// nothing beside its reads.
std::uint64_t batch_weight(std::uint64_t total_weight, unsigned rank_count);

// Splits input_count inputs, whose file sizes in bytes are input_bytes, into
// batches of consecutive inputs in order, each weighed by bytes: a batch
// takes inputs until their weight reaches batch_weight's, so that frames of
// mixed sizes make batches of like weight, and holds one input at least.
// Batch b is inputs [starts[b], starts[b + 1]); starts holds input_count + 1
// values at most, from 0 to input_count. Returns the number of batches. A
// pure function of its arguments: every rank that calls it with the same
// sizes gets the same batches.
std::uint64_t split_into_batches(const std::uint64_t* input_bytes, std::uint64_t input_count, unsigned rank_count,
                                 std::uint64_t* starts);

// The batch that holds input, given the starts split_into_batches made.
std::uint64_t batch_holding(const std::uint64_t* starts, std::uint64_t batch_count, std::uint64_t input);
