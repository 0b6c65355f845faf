// pixmean: the per-pixel mean of a series of VeLor images.
//
//   pixmean INPUT... OUTPUT
//
// Inputs are read in order, one at a time, a chunk at a time, into per-pixel
// sums. The output carries the last input's header and comment and the sums
// divided by the number of inputs, rounded down.

#include "console_text.h"
#include "pixel_sums.h"
#include "run_state.h"
#include "run_steps.h"
#include "standard_streams.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Ends the run at the input that failed, whose step has closed it, so that
// its drops from the page cache are done: the exit skips every destructor.
[[noreturn]] void end_run(Step_End end, int position)
{
    if (end == Step_End::failed) {
        print_failed_input(static_cast<std::uint64_t>(position));
    }
    std::exit(-1);
}

template <class Sum>
int average_inputs(int input_count, char** input_paths, const char* output_path)
{
    Run<Sum> run;
    for (int position = 1; position <= input_count; ++position) {
        const char* path = input_paths[position - 1];
        print_input_read_line(path);
        const Step_End end = position == 1 ? add_first_input(run, path, [](std::uint32_t) { return Step_End::added; })
                                           : add_later_input(run, path);
        if (end != Step_End::added) {
            end_run(end, position);
        }
    }
    write_mean(run, static_cast<std::uint32_t>(input_count), output_path);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    keep_standard_streams_open();
    ignore_broken_pipe_signal();
    show_utf8_on_console();
    if (argc < 3) {
        std::printf("Usage is 'pixmean file1 file 2... output'\n");
        return -1;
    }
    const int input_count = argc - 2;
    const char* output_path = argv[argc - 1];
    if (static_cast<std::uint32_t>(input_count) <= most_inputs_for_32_bit_sums) {
        return average_inputs<std::uint32_t>(input_count, argv + 1, output_path);
    }
    return average_inputs<std::uint64_t>(input_count, argv + 1, output_path);
}
