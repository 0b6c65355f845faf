/*
 * Carries out the steps of a run on the state held in Run, for 32-bit and 64-bit sums alike. Order
 * matters: make_sums sets the sum_count that start_workers sizes its buffers by, and
 * add_later_input and write_mean use the sums and workers both have made. A step that fails prints
 * its lines and returns, leaving what it made to Run's destructor.
 */
#include "run_steps.h"

#include "mean_output.h"
#include "report.h"
#include "stack_rules.h"
#include "write_image.h"

#include <cinttypes>
#include <cstdio>

void print_input_read_line(const char* path)
{
    std::printf("read %s\n", path);
    (void)std::fflush(stdout);
}

void print_failed_input(std::uint64_t position)
{
    std::printf("something wrong -- return value is %" PRIu64, position);
}

void print_no_memory_for_sums()
{
    print_error("Cannot allocate memory (sums)\n");
}

namespace {

void print_no_memory_for_pixels(const char* path)
{
    print_error("Cannot allocate memory (pixels)\n");
    print_error("File name = %s\n", path);
}

}  // namespace

template <class Sum>
bool make_sums(Run<Sum>& run, std::uint32_t count)
{
    run.sum_count = count;
    // A count of 0 still gives a non-null pointer, so null means only that memory ran out.
    run.sums = start_sums<Sum>(count);
    if (run.sums == nullptr) {
        print_no_memory_for_sums();
        return false;
    }
    return true;
}

template <class Sum>
bool start_workers(Run<Sum>& run, const char* path)
{
    // The pool comes first because the chunk buffers are allocated to match it.
    run.workers.emplace(available_cpus(), run.sum_count);
    if (!run.chunks.allocate(*run.workers, run.sum_count)) {
        print_no_memory_for_pixels(path);
        return false;
    }
    return true;
}

template <class Sum>
bool have_input_memory(Run<Sum>& run, const char* path)
{
    // Only the first call allocates; later inputs reuse the same memory.
    if (run.input_memory == nullptr) {
        run.input_memory = allocate_input_memory();
        if (run.input_memory == nullptr) {
            print_no_memory_for_pixels(path);
            return false;
        }
    }
    return true;
}

template <class Sum>
Step_End add_later_input(Run<Sum>& run, const char* path)
{
    if (!have_input_memory(run, path)) {
        return Step_End::failed;
    }
    Image_Input input(*run.input_memory);
    if (!open_image(path, run.header, input)) {
        return Step_End::failed;
    }
    // This has to precede add_input: pixels beyond sum_count would be added past the end of the
    // sums.
    if (later_input_step(run.sum_count, run.header).kind == Stack_Step::refused) {
        print_error("Too many pixels in %s (%u, the first input has %u)\n", path,
                    static_cast<unsigned>(input.pixel_count), static_cast<unsigned>(run.sum_count));
        return Step_End::failed;
    }
    // False adds to the sums; true, as for the first input, would overwrite what earlier inputs
    // left there.
    return add_input(input, run.sums, false, *run.workers, run.chunks, run.between_chunks) ? Step_End::added
                                                                                           : Step_End::failed;
}

template <class Sum>
void write_mean(Run<Sum>& run, std::uint32_t input_count, const char* path)
{
    Image_Output output;
    create_image(path, run.header, output);
    // A result below pixel_count means the writing stopped short. input_count must not be 0, as it
    // divides each sum: inputs 3 and 4 sum to 7, and 7 / 2 is written as 3.
    if (write_mean_in_order(output, run.sums, input_count, *run.workers, run.chunks) < output.pixel_count) {
        fail_unwritten_pixels(output);
    }
    finish_image(output);
    std::printf("output %s \n", path);
}

// The template bodies are visible only here, so another Sum type needs its own lines below to
// link.
template bool make_sums(Run<std::uint32_t>&, std::uint32_t);
template bool make_sums(Run<std::uint64_t>&, std::uint32_t);
template bool start_workers(Run<std::uint32_t>&, const char*);
template bool start_workers(Run<std::uint64_t>&, const char*);
template bool have_input_memory(Run<std::uint32_t>&, const char*);
template bool have_input_memory(Run<std::uint64_t>&, const char*);
template Step_End add_later_input(Run<std::uint32_t>&, const char*);
template Step_End add_later_input(Run<std::uint64_t>&, const char*);
template void write_mean(Run<std::uint32_t>&, std::uint32_t, const char*);
template void write_mean(Run<std::uint64_t>&, std::uint32_t, const char*);
