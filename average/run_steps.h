#pragma once

#include "add_input.h"
#include "read_image.h"
#include "run_state.h"

#include <cstdint>

// The steps of a run that pixmean and pixmean-mpi take alike: the start of
// the run at its first input, each input after it, and the write of the mean.
// Each step prints its own lines; what it leaves to its caller is the line
// that names the failed input's position, and the end of the run.

// How an input's step ended.
enum class Step_End {
    added,   // its pixels are in the sums
    failed,  // its lines are printed; print_failed_input is to follow
    ended,   // its lines are printed, and no other follows: the run just ends
};

// The line that says an input is read, flushed: out at once, so that a log
// shows the inputs read so far while the run goes on, and after it is
// killed, whichever program or rank reads them. A log that cannot be written
// does not stop the run.
void print_input_read_line(const char* path);

// The last line of a run that fails at its position-th input, from 1.
void print_failed_input(std::uint64_t position);

// The line for sums that cannot be had, which ends the run without another.
void print_no_memory_for_sums();

// Makes the run's sums for a first input of count pixels; false after their
// line where they cannot be had.
template <class Sum>
bool make_sums(Run<Sum>& run, std::uint32_t count);

// Starts the workers and their buffers for the sums' size, which every later
// input and the output are within; false after the lines that name path,
// the input they are made for, where the buffers cannot be had.
template <class Sum>
bool start_workers(Run<Sum>& run, const char* path);

// Makes the memory every input of the run is read through, at the first
// input that needs it, path; false after its lines where it cannot be had.
template <class Sum>
bool have_input_memory(Run<Sum>& run, const char* path);

// An input after the first, whose sums and workers are made: opened, judged
// by the stack rules against the first input's pixel count, and added.
template <class Sum>
Step_End add_later_input(Run<Sum>& run, const char* path);

// The first input: opened, the sums made for its pixel count, then
// sized(count), which returns Step_End::added to go on or how the step ends,
// then the workers started and its pixels stored in the sums. The input is
// closed, and its drops done, before the step returns.
template <class Sum, class Sized>
Step_End add_first_input(Run<Sum>& run, const char* path, Sized&& sized)
{
    if (!have_input_memory(run, path)) {
        return Step_End::failed;
    }
    Image_Input input(*run.input_memory);
    if (!open_image(path, run.header, input)) {
        return Step_End::failed;
    }
    if (!make_sums(run, input.pixel_count)) {
        return Step_End::ended;
    }
    const Step_End told = sized(input.pixel_count);
    if (told != Step_End::added) {
        return told;
    }
    if (!start_workers(run, path) || !add_input(input, run.sums, true, *run.workers, run.chunks, run.between_chunks)) {
        return Step_End::failed;
    }
    return Step_End::added;
}

// Writes the sums divided by input_count into a new output at path, under
// the last input's header, and prints its line. The mean is made a chunk at
// a time, in the workers' buffers, and written in file order as it is made.
// Returns only on success: a failure prints its line and ends the process
// with status -1.
template <class Sum>
void write_mean(Run<Sum>& run, std::uint32_t input_count, const char* path);
