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

#include "console_text.h"
#include "input_list.h"
#include "input_split.h"
#include "job_checks.h"
#include "job_inputs.h"
#include "last_header.h"
#include "line_capture.h"
#include "mpi_failure.h"
#include "pixel_sums.h"
#include "report.h"
#include "run_state.h"
#include "run_steps.h"
#include "share_progress.h"
#include "standard_options.h"
#include "standard_streams.h"
#include "sum_reduction.h"

#include <mpi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int failure_status = -1;

// Sent in place of the first input's pixel count when the run ends there.
constexpr std::uint64_t no_first_count = UINT64_MAX;

struct Free {
    void operator()(void* memory) const { std::free(memory); }
};

// A communicator that the job made, freed when it goes.
class Own_Comm {
public:
    Own_Comm() = default;
    ~Own_Comm()
    {
        if (comm != MPI_COMM_NULL) {
            (void)MPI_Comm_free(&comm);
        }
    }
    Own_Comm(const Own_Comm&) = delete;
    Own_Comm& operator=(const Own_Comm&) = delete;

    MPI_Comm comm = MPI_COMM_NULL;
};

// What every rank knows of the job; all of it is released when it goes,
// before the job's end in MPI.
struct Job {
    Job() = default;
    ~Job() { release_inputs(inputs); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    MPI_Comm comm = MPI_COMM_WORLD;
    Own_Comm readers;  // the ranks whose share is not empty
    int rank = 0;
    int rank_count = 1;
    Job_Inputs inputs;
    std::unique_ptr<std::uint64_t[], Free> starts;  // rank r reads inputs [starts[r], starts[r + 1])

    std::uint64_t start_of(int r) const { return starts[static_cast<std::size_t>(r)]; }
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

// True on every rank when mine is true on all of them.
bool on_every_rank(const Job& job, bool mine)
{
    int own = mine ? 1 : 0;
    int all = 0;
    end_job_unless_done(MPI_Allreduce(&own, &all, 1, MPI_INT, MPI_MIN, job.comm), "the ranks' agreement");
    return all != 0;
}

void broadcast_first_count(const Job& job, std::uint64_t& count)
{
    end_job_unless_done(MPI_Bcast(&count, 1, MPI_UINT64_T, 0, job.comm), "the broadcast of the first input's size");
}

// How far rank 0's first input took the other ranks.
enum class Job_Start {
    untold,   // they wait for the first input's pixel count
    stopped,  // they know the count, and that the run ends: a rank had no sums
    started,  // every rank has its sums, and its share is followed
};

// The first input's pixel count sizes every rank's sums; it is sent as soon
// as it is known. A rank that cannot have its sums ends the run as rank 0's
// own sums would, with the same line.
Step_End tell_first_count(const Job& job, std::uint32_t count, Job_Start& start)
{
    std::uint64_t sent = count;
    broadcast_first_count(job, sent);
    start = Job_Start::stopped;
    if (!on_every_rank(job, true)) {
        print_no_memory_for_sums();
        return Step_End::ended;
    }
    start = Job_Start::started;
    return Step_End::added;
}

// Rank 0's share, read and printed as pixmean reads and prints its inputs.
// Returns false once an input has failed and its lines are printed.
template <class Sum>
bool read_first_share(Run<Sum>& run, const Job& job, Job_Start& start)
{
    for (std::uint64_t i = 0; i < job.starts[1]; ++i) {
        const char* path = job.inputs.paths[i];
        print_input_read_line(path);
        const Step_End end =
            i == 0
                ? add_first_input(run, path, [&](std::uint32_t count) { return tell_first_count(job, count, start); })
                : add_later_input(run, path);
        if (end == Step_End::failed) {
            print_failed_input(i + 1);
        }
        if (end != Step_End::added) {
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
bool read_as_rank_0(Run<Sum>& run, const Job& job)
{
    Job_Start start = Job_Start::untold;
    bool added = read_first_share(run, job, start);
    if (start == Job_Start::untold) {
        std::uint64_t none = no_first_count;
        broadcast_first_count(job, none);
        return false;
    }
    if (start == Job_Start::stopped) {
        return false;
    }
    int followed = 1;
    for (; added && followed < job.rank_count; ++followed) {
        std::uint64_t failed_input = 0;
        const auto first = job.start_of(followed);
        if (follow_share(job.comm, followed, job.inputs.paths, first, failed_input) == Share_State::failed) {
            print_failed_input(failed_input + 1);
            added = false;
        }
    }
    (void)std::fflush(stdout);  // the failed input's last line, which has no newline
    send_outcome(job.comm, job.rank_count, added);
    for (; followed < job.rank_count; ++followed) {
        drain_share(job.comm, followed);
    }
    return added;
}

// The share of a rank other than 0, inputs [first, end), into its own sums,
// made before. Returns how it ended and, in done, how many of its inputs
// were added; the lines of a failed input are then the captured ones.
template <class Sum>
Share_State read_later_share(Run<Sum>& run, Progress_Sender& progress, const Job& job, std::uint64_t& done)
{
    const std::uint64_t first = job.start_of(job.rank);
    const std::uint64_t end = job.start_of(job.rank + 1);
    done = 0;
    if (first == end) {
        return Share_State::done;
    }
    clear_captured_lines();
    if (!start_workers(run, job.inputs.paths[first])) {
        return Share_State::failed;
    }
    for (std::uint64_t i = first; i < end; ++i) {
        if (progress.told_to_stop()) {
            return Share_State::stopped;
        }
        clear_captured_lines();
        if (add_later_input(run, job.inputs.paths[i]) != Step_End::added) {
            return Share_State::failed;
        }
        ++done;
        progress.inputs_done(done);
    }
    return Share_State::done;
}

template <class Sum>
bool read_as_later_rank(Run<Sum>& run, const Job& job)
{
    std::uint64_t count = 0;
    broadcast_first_count(job, count);
    if (count == no_first_count) {
        return false;
    }
    // The line of sums that cannot be had is rank 0's to print.
    const bool reads = job.start_of(job.rank) < job.start_of(job.rank + 1);
    if (!on_every_rank(job, !reads || make_sums(run, static_cast<std::uint32_t>(count)))) {
        return false;
    }
    Progress_Sender progress(job.comm);
    std::uint64_t done = 0;
    const Share_State state = read_later_share(run, progress, job, done);
    std::size_t line_bytes = 0;
    const unsigned char* lines = captured_lines(line_bytes);
    progress.finish(done, state, lines, line_bytes);
    return progress.run_goes_on();
}

// Once every input is read, rank 0 takes every rank's sums into its own, and
// the last input's header from the rank that read it, and alone writes the
// mean, as pixmean writes it.
template <class Sum>
int average_inputs(const Job& job, const char* output_path)
{
    Run<Sum> run;
    const bool added = job.rank == 0 ? read_as_rank_0(run, job) : read_as_later_rank(run, job);
    if (!added) {
        return failure_status;
    }
    if (job.readers.comm != MPI_COMM_NULL) {
        end_job_unless_done(reduce_sums_to_rank_0(job.readers.comm, run.sums, run.sum_count),
                            "the reduction of the sums");
    }
    const unsigned last_reader =
        rank_holding(job.starts.get(), static_cast<unsigned>(job.rank_count), job.inputs.count - 1);
    if (job.rank == 0) {
        if (last_reader != 0) {
            const int code = receive_last_header(job.comm, static_cast<int>(last_reader), run.header);
            if (code == no_memory_for_comment) {
                print_error("Cannot allocate memory (VeLor_Header.comment)\n");
                return failure_status;
            }
            end_job_unless_done(code, "the receipt of the last input's header");
        }
        write_mean(run, static_cast<std::uint32_t>(job.inputs.count), output_path);
    } else if (static_cast<unsigned>(job.rank) == last_reader) {
        end_job_unless_done(send_last_header(job.comm, run.header), "the sending of the last input's header");
    }
    return 0;
}

// Splits the inputs among the ranks by their sizes.
bool split_inputs(Job& job)
{
    const std::unique_ptr<std::uint64_t[], Free> sizes(input_sizes(job.comm, job.inputs));
    job.starts.reset(static_cast<std::uint64_t*>(
        std::malloc((static_cast<std::size_t>(job.rank_count) + 1) * sizeof(std::uint64_t))));
    if (!on_every_rank(job, sizes != nullptr && job.starts != nullptr) || sizes == nullptr || job.starts == nullptr) {
        print_error("Cannot allocate memory (list)\n");
        return false;
    }
    split_by_bytes(sizes.get(), job.inputs.count, static_cast<unsigned>(job.rank_count), job.starts.get());
    const bool reads = job.start_of(job.rank) < job.start_of(job.rank + 1);
    end_job_unless_done(MPI_Comm_split(job.comm, reads ? 0 : MPI_UNDEFINED, job.rank, &job.readers.comm),
                        "the split of the readers");
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    keep_standard_streams_open();
    ignore_broken_pipe_signal();
    show_utf8_on_console();
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    (void)std::atexit(end_job);
    return_mpi_errors(MPI_COMM_WORLD);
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
        return failure_status;
    }
    return job.inputs.count <= most_inputs_for_32_bit_sums ? average_inputs<std::uint32_t>(job, command.output_path)
                                                           : average_inputs<std::uint64_t>(job, command.output_path);
}
