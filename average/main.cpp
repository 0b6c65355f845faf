// pixmean: the per-pixel mean of a series of VeLor images.
//
//   pixmean INPUT... OUTPUT
//
// Inputs are read in order, one at a time, a chunk at a time, into per-pixel
// sums. The output carries the last input's header and comment and the sums
// divided by the number of inputs, rounded down.

#include "add_input.h"
#include "chunk_buffers.h"
#include "console_text.h"
#include "mean_output.h"
#include "pixel_sums.h"
#include "read_image.h"
#include "report.h"
#include "run_state.h"
#include "stack_rules.h"
#include "standard_streams.h"
#include "velor_header.h"
#include "worker_pool.h"
#include "write_image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

[[noreturn]] void fail_on_input(int position)
{
    std::printf("something wrong -- return value is %d", position);
    std::exit(-1);
}

// Ends the run at an input that failed, closed first so that its drops from
// the page cache are done: the exit skips every destructor.
[[noreturn]] void fail_on_open_input(Image_Input& input, int position)
{
    close_image(input);
    fail_on_input(position);
}

// Makes the sums, the workers and their buffers for a first input of count
// pixels. Every later input, and the output, has at most this many pixels,
// so they serve the whole run.
template <class Sum>
void start_run(Run<Sum>& run, std::uint32_t count, Image_Input& first_input)
{
    run.sum_count = count;
    run.sums = start_sums<Sum>(count);
    if (run.sums == nullptr) {
        print_error("Cannot allocate memory (sums)\n");
        close_image(first_input);
        std::exit(-1);
    }
    run.workers.emplace(available_cpus(), count);
    if (!run.chunks.allocate(*run.workers, count)) {
        print_error("Cannot allocate memory (pixels)\n");
        print_error("File name = %s\n", first_input.path);
        fail_on_open_input(first_input, 1);
    }
}

template <class Sum>
void add_every_input(Run<Sum>& run, int input_count, char** input_paths)
{
    for (int position = 1; position <= input_count; ++position) {
        const char* path = input_paths[position - 1];
        std::printf("read %s\n", path);
        // Out at once, so that a log shows the inputs read so far while the
        // run goes on, and after it is killed. A log that cannot be written
        // does not stop the run.
        (void)std::fflush(stdout);
        if (run.input_memory == nullptr) {
            run.input_memory = allocate_input_memory();
            if (run.input_memory == nullptr) {
                print_error("Cannot allocate memory (pixels)\n");
                print_error("File name = %s\n", path);
                fail_on_input(position);
            }
        }
        Image_Input input(*run.input_memory);
        if (!open_image(path, run.header, input)) {
            fail_on_input(position);
        }
        const std::uint32_t count = input.pixel_count;
        if (position == 1) {
            start_run(run, count, input);
        } else if (later_input_step(run.sum_count, run.header).kind == Stack_Step::refused) {
            print_error("Too many pixels in %s (%u, the first input has %u)\n", path, static_cast<unsigned>(count),
                        static_cast<unsigned>(run.sum_count));
            fail_on_open_input(input, position);
        }
        if (!add_input(input, run.sums, position == 1, *run.workers, run.chunks)) {
            fail_on_open_input(input, position);
        }
        close_image(input);
    }
}

// The mean is made a chunk at a time, in the workers' buffers, and written
// in file order as it is made.
template <class Sum>
void write_mean(Run<Sum>& run, std::uint32_t input_count, const char* output_path)
{
    Image_Output output;
    create_image(output_path, run.header, output);
    if (write_mean_in_order(output, run.sums, input_count, *run.workers, run.chunks) < output.pixel_count) {
        fail_unwritten_pixels(output);
    }
    finish_image(output);
    std::printf("output %s \n", output_path);
}

template <class Sum>
int average_inputs(int input_count, char** input_paths, const char* output_path)
{
    Run<Sum> run;
    add_every_input(run, input_count, input_paths);
    write_mean(run, static_cast<std::uint32_t>(input_count), output_path);
    release_input_memory(run.input_memory);
    release_sums(run.sums);
    std::free(run.header.comment);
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
