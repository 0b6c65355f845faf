// pixmean: the per-pixel mean of a series of VeLor images.
//
//   pixmean input1 [input2 ...] output
//
// Inputs are read in order, one at a time, a chunk at a time, into per-pixel
// sums. The output carries the last input's header and comment and the sums
// divided by the number of inputs, rounded down.

#include "add_input.h"
#include "console_text.h"
#include "pixel_block.h"
#include "pixel_sums.h"
#include "read_image.h"
#include "report.h"
#include "slice_workers.h"
#include "velor_header.h"
#include "write_image.h"

#include <algorithm>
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

template <class Sum>
int average_inputs(int input_count, char** input_paths, const char* output_path)
{
    VeLor_Header header{};
    Sum* sums = nullptr;
    std::uint32_t sum_count = 0;
    std::optional<Slice_Workers> workers;  // started for the first input's size
    std::uint16_t* chunks = nullptr;       // one chunk buffer for each worker

    for (int position = 1; position <= input_count; ++position) {
        const char* path = input_paths[position - 1];
        std::printf("read %s\n", path);
        Image_Input input;
        if (!open_image(path, header, input)) {
            fail_on_input(position);
        }
        const std::uint32_t count = input.pixel_count;
        if (position == 1) {
            sum_count = count;
            sums = start_sums<Sum>(sum_count);
            if (sums == nullptr) {
                print_error("Cannot allocate memory (sums)\n");
                std::exit(-1);
            }
            // Every later input, and the output, has at most this many
            // pixels, so these workers and their buffers serve the whole run.
            workers.emplace(available_cpus(), count);
            // Worker w's buffer starts w chunks in. A first input of less
            // than a chunk is read through one buffer of its own size.
            chunks = allocate_pixels(workers->workers_for(count) * std::min(count, chunk_pixels));
            if (chunks == nullptr) {
                print_error("Cannot allocate memory (pixels)\n");
                print_error("File name = %s\n", path);
                fail_on_input(position);
            }
        } else if (count > sum_count) {
            print_error("Too many pixels in %s (%u, the first input has %u)\n", path, static_cast<unsigned>(count),
                        static_cast<unsigned>(sum_count));
            fail_on_input(position);
        }
        if (!add_input(input, sums, position == 1, *workers, chunks)) {
            fail_on_input(position);
        }
        close_image(input);
    }

    // The mean is made a chunk at a time, in the workers' buffers, and
    // written as it is made.
    Image_Output output;
    create_image(output_path, header, output);
    const auto n = static_cast<std::uint32_t>(input_count);
    auto write_mean = [&](unsigned worker, std::uint32_t first, std::uint32_t count) {
        std::uint16_t* buffer = chunks + std::size_t{worker} * chunk_pixels;
        return for_each_chunk(first, count, chunk_pixels, [&](std::uint32_t at, std::uint32_t chunk) {
            average_pixels(sums + at, chunk, n, buffer);
            return write_pixels(output, at, chunk, buffer);
        });
    };
    const std::uint32_t count = output.pixel_count;
    const std::uint32_t written = output.positional ? workers->run(count, write_mean) : write_mean(0, 0, count);
    if (written < count) {
        fail_unwritten_pixels(output, written);
    }
    finish_image(output);
    std::printf("output %s \n", output_path);

    release_pixels(chunks);
    release_sums(sums);
    std::free(header.comment);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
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
