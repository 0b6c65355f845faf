// pixmean-mpi: the per-pixel mean of a series of VeLor images, read by the
// ranks of an MPI job.
//
//   pixmean-mpi INPUT... OUTPUT
//   pixmean-mpi [--null] --files-from LIST OUTPUT
//
// Each rank reads a contiguous share of the inputs, balanced by their bytes,
// one at a time into sums of its own, as pixmean reads them all. Rank 0 reads
// the first share, prints every line, adds the other ranks' sums into its own
// and writes the mean: the lines, the output and the status are pixmean's for
// the same inputs.

#include "add_input.h"
#include "chunk_buffers.h"
#include "console_text.h"
#include "input_list.h"
#include "input_split.h"
#include "job_checks.h"
#include "job_inputs.h"
#include "last_header.h"
#include "line_capture.h"
#include "mean_output.h"
#include "pixel_sums.h"
#include "read_image.h"
#include "report.h"
#include "run_state.h"
#include "share_progress.h"
#include "stack_rules.h"
#include "standard_options.h"
#include "standard_streams.h"
#include "sum_reduction.h"
#include "velor_header.h"
#include "worker_pool.h"
#include "write_image.h"

#include <mpi.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

constexpr int failure_status = -1;

// Sent in place of the first input's pixel count when the run ends there.
constexpr std::uint64_t no_first_count = UINT64_MAX;

// What every rank knows of the job.
struct Job {
    MPI_Comm comm = MPI_COMM_WORLD;
    MPI_Comm readers = MPI_COMM_NULL;  // the ranks whose share is not empty
    int rank = 0;
    int rank_count = 1;
    Job_Inputs inputs;
    std::uint64_t* starts = nullptr;  // rank r reads inputs [starts[r], starts[r + 1])
};

// Every end of the process, std::exit included, ends its part in the job.
void end_job()
{
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (finalized == 0) {
        (void)std::fflush(stdout);  // a failed flush has been reported where it mattered
        MPI_Finalize();
    }
}

void print_common_line(std::uint64_t position)
{
    std::printf("something wrong -- return value is %" PRIu64, position);
}

template <class Sum>
bool have_input_memory(Run<Sum>& run, const char* path)
{
    if (run.input_memory == nullptr) {
        run.input_memory = allocate_input_memory();
        if (run.input_memory == nullptr) {
            print_error("Cannot allocate memory (pixels)\n");
            print_error("File name = %s\n", path);
            return false;
        }
    }
    return true;
}

// The rank's sums for a first input of count pixels; prints the line for
// sums that cannot be had.
template <class Sum>
bool start_sums_for(Run<Sum>& run, std::uint32_t count)
{
    run.sum_count = count;
    run.sums = start_sums<Sum>(count);
    if (run.sums == nullptr) {
        print_error("Cannot allocate memory (sums)\n");
        return false;
    }
    return true;
}

// The workers and their buffers, sized as pixmean sizes them for its first
// input, so that every input of the run is read the same way on any rank.
template <class Sum>
bool start_workers(Run<Sum>& run, const char* path)
{
    run.workers.emplace(available_cpus(), run.sum_count);
    if (!run.chunks.allocate(*run.workers, run.sum_count)) {
        print_error("Cannot allocate memory (pixels)\n");
        print_error("File name = %s\n", path);
        return false;
    }
    return true;
}

// Reads one input of a share after the first, which set the sums' size;
// prints its lines and returns false where it fails.
template <class Sum>
bool add_later_input(Run<Sum>& run, const char* path)
{
    if (!have_input_memory(run, path)) {
        return false;
    }
    Image_Input input(*run.input_memory);
    if (!open_image(path, run.header, input)) {
        return false;
    }
    const std::uint32_t count = input.pixel_count;
    if (later_input_step(run.sum_count, run.header).kind == Stack_Step::refused) {
        print_error("Too many pixels in %s (%u, the first input has %u)\n", path, static_cast<unsigned>(count),
                    static_cast<unsigned>(run.sum_count));
        return false;
    }
    return add_input(input, run.sums, false, *run.workers, run.chunks);
}

void broadcast_first_count(Job& job, std::uint64_t& count)
{
    MPI_Bcast(&count, 1, MPI_UINT64_T, 0, job.comm);
}

// Rank 0's share, inputs [0, end), read and printed as pixmean reads and
// prints them. The first input's pixel count sizes every rank's sums; it is
// sent as soon as it is known, or no_first_count where the run ends first,
// and count_sent tells which. Returns false once an input has failed and its
// lines are printed.
template <class Sum>
bool read_first_share(Run<Sum>& run, Job& job, std::uint64_t end, bool& count_sent)
{
    for (std::uint64_t i = 0; i < end; ++i) {
        const char* path = job.inputs.paths[i];
        const std::uint64_t position = i + 1;
        print_read_line(path);
        (void)std::fflush(stdout);
        if (i > 0) {
            if (!add_later_input(run, path)) {
                print_common_line(position);
                return false;
            }
            continue;
        }
        if (!have_input_memory(run, path)) {
            print_common_line(position);
            return false;
        }
        Image_Input input(*run.input_memory);
        if (!open_image(path, run.header, input)) {
            print_common_line(position);
            return false;
        }
        if (!start_sums_for(run, input.pixel_count)) {
            return false;  // pixmean ends without the common line here
        }
        std::uint64_t count = input.pixel_count;
        broadcast_first_count(job, count);
        count_sent = true;
        if (!start_workers(run, path) || !add_input(input, run.sums, true, *run.workers, run.chunks)) {
            print_common_line(position);
            return false;
        }
    }
    return true;
}

// Rank 0's part until every input is read: its own share, then each other
// rank's in turn, whose "read" lines it prints as they are reported. True
// when every input was added; otherwise the lines of the first that failed
// are printed and the ranks still reading are stopped.
template <class Sum>
bool read_as_rank_0(Run<Sum>& run, Job& job)
{
    bool count_sent = false;
    bool added = read_first_share(run, job, job.starts[1], count_sent);
    if (!count_sent) {
        std::uint64_t none = no_first_count;
        broadcast_first_count(job, none);
        return false;
    }
    int followed = 1;
    for (; added && followed < job.rank_count; ++followed) {
        std::uint64_t failed_input = 0;
        const auto first = job.starts[followed];
        if (follow_share(job.comm, followed, job.inputs.paths, first, failed_input) == Share_State::failed) {
            print_common_line(failed_input + 1);
            added = false;
        }
    }
    (void)std::fflush(stdout);
    send_outcome(job.comm, job.rank_count, added);
    for (; followed < job.rank_count; ++followed) {
        drain_share(job.comm, followed);
    }
    return added;
}

// The share of a rank other than 0, inputs [first, end), into its own sums,
// which start at zero. Returns how it ended and, in done, how many of its
// inputs were added; the lines of a failed input are then the captured ones.
template <class Sum>
Share_State read_later_share(Run<Sum>& run, Progress_Sender& progress, const Job& job, std::uint32_t sum_count,
                             std::uint64_t& done)
{
    const std::uint64_t first = job.starts[job.rank];
    const std::uint64_t end = job.starts[job.rank + 1];
    done = 0;
    if (first == end) {
        return Share_State::done;
    }
    clear_captured_lines();
    if (!start_sums_for(run, sum_count) || !start_workers(run, job.inputs.paths[first])) {
        return Share_State::failed;
    }
    for (std::uint64_t i = first; i < end; ++i) {
        if (progress.told_to_stop()) {
            return Share_State::stopped;
        }
        clear_captured_lines();
        if (!add_later_input(run, job.inputs.paths[i])) {
            return Share_State::failed;
        }
        ++done;
        progress.inputs_done(done);
    }
    return Share_State::done;
}

template <class Sum>
bool read_as_later_rank(Run<Sum>& run, Job& job)
{
    std::uint64_t count = 0;
    broadcast_first_count(job, count);
    if (count == no_first_count) {
        return false;
    }
    Progress_Sender progress(job.comm);
    std::uint64_t done = 0;
    const Share_State state = read_later_share(run, progress, job, static_cast<std::uint32_t>(count), done);
    std::size_t line_bytes = 0;
    const unsigned char* lines = captured_lines(line_bytes);
    progress.finish(done, state, lines, line_bytes);
    return progress.run_goes_on();
}

// Rank 0 alone writes the mean, as pixmean writes it, once every rank's sums
// are in its own.
template <class Sum>
void write_mean(Run<Sum>& run, std::uint64_t input_count, const char* output_path)
{
    Image_Output output;
    create_image(output_path, run.header, output);
    const auto divisor = static_cast<std::uint32_t>(input_count);
    if (write_mean_in_order(output, run.sums, divisor, *run.workers, run.chunks) < output.pixel_count) {
        fail_unwritten_pixels(output);
    }
    finish_image(output);
    std::printf("output %s \n", output_path);
}

template <class Sum>
int average_inputs(Job& job, const char* output_path)
{
    Run<Sum> run;
    const bool added = job.rank == 0 ? read_as_rank_0(run, job) : read_as_later_rank(run, job);
    if (!added) {
        return failure_status;
    }
    if (job.readers != MPI_COMM_NULL) {
        reduce_sums_to_rank_0(job.readers, run.sums, run.sum_count);
    }
    const unsigned last_reader = rank_holding(job.starts, static_cast<unsigned>(job.rank_count), job.inputs.count - 1);
    if (job.rank == 0) {
        if (last_reader != 0 && !receive_last_header(job.comm, static_cast<int>(last_reader), run.header)) {
            print_error("Cannot allocate memory (VeLor_Header.comment)\n");
            return failure_status;
        }
        write_mean(run, job.inputs.count, output_path);
    } else if (static_cast<unsigned>(job.rank) == last_reader) {
        send_last_header(job.comm, run.header);
    }
    release_input_memory(run.input_memory);
    release_sums(run.sums);
    std::free(run.header.comment);
    return 0;
}

// Splits the inputs among the ranks by their sizes.
bool split_inputs(Job& job)
{
    std::uint64_t* sizes = input_sizes(job.comm, job.inputs);
    job.starts = static_cast<std::uint64_t*>(
        std::malloc((static_cast<std::size_t>(job.rank_count) + 1) * sizeof(std::uint64_t)));
    int mine = sizes != nullptr && job.starts != nullptr ? 1 : 0;
    int all = 0;
    MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, job.comm);
    if (all == 0 || sizes == nullptr || job.starts == nullptr) {
        print_error("Cannot allocate memory (list)\n");
        std::free(sizes);
        return false;
    }
    split_by_bytes(sizes, job.inputs.count, static_cast<unsigned>(job.rank_count), job.starts);
    std::free(sizes);
    const bool reads = job.starts[job.rank] < job.starts[job.rank + 1];
    MPI_Comm_split(job.comm, reads ? 0 : MPI_UNDEFINED, job.rank, &job.readers);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    keep_standard_streams_open();
    show_utf8_on_console();
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    (void)std::atexit(end_job);
    Job job;
    MPI_Comm_rank(job.comm, &job.rank);
    MPI_Comm_size(job.comm, &job.rank_count);
    if (job.rank != 0) {
        // Rank 0 prints every line; this rank's lines go to it as text.
        (void)capture_standard_streams();
    }

    const Command_Line command = parse_command_line(argc, argv);
    if (command.form == Command_Line::Form::help) {
        return job.rank == 0 ? print_help(command_line_help) : 0;
    }
    if (command.form == Command_Line::Form::version) {
        return job.rank == 0 ? print_version("pixmean-mpi") : 0;
    }
    if (command.form == Command_Line::Form::usage) {
        std::printf(
            "Usage is 'pixmean-mpi file1 file2... output' or 'pixmean-mpi [--null] --files-from list output'\n");
        return failure_status;
    }
    const bool listed = command.form == Command_Line::Form::list ? inputs_from_list(job.comm, command, job.inputs)
                                                                 : inputs_from_arguments(argv, command, job.inputs);
    if (!listed || !job_paths_usable(job.comm, job.inputs, command.output_path) || !split_inputs(job)) {
        std::free(job.starts);
        release_inputs(job.inputs);
        return failure_status;
    }
    const int status = job.inputs.count <= most_inputs_for_32_bit_sums
                           ? average_inputs<std::uint32_t>(job, command.output_path)
                           : average_inputs<std::uint64_t>(job, command.output_path);
    std::free(job.starts);
    release_inputs(job.inputs);
    return status;
}
