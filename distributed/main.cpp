// pixmean-mpi: the per-pixel mean of a series of VeLor images, read by the
// ranks of an MPI job.
//
//   pixmean-mpi INPUT... OUTPUT
//   pixmean-mpi [--null] --files-from LIST OUTPUT
//
// The inputs are cut into small batches of consecutive inputs, by their
// bytes. Each rank starts with a batch, and asks rank 0 for the next one
// as it begins one, or near the end once it has read it, so that a slow
// rank takes fewer; it reads its inputs one at a time into sums of its own,
// as pixmean reads them all. Rank 0 reads batches too, answers the others
// between its chunks from its first input on, prints every line in input
// order, adds the other ranks' sums into its own and writes the mean: the
// lines, the output and the status are pixmean's for the same inputs.

#include "batch_dealer.h"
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

#include <algorithm>
#include <chrono>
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
    std::unique_ptr<std::uint64_t[], Free> starts;  // batch b is inputs [starts[b], starts[b + 1])
    std::uint64_t batch_count = 0;
    std::unique_ptr<int[], Free> owners;           // rank 0's: the rank each batch went to
    std::unique_ptr<Rank_Progress[], Free> ranks;  // rank 0's: what it knows of each rank

    // Batch r is rank r's first; a rank without one reads nothing.
    bool reads() const { return static_cast<std::uint64_t>(rank) < batch_count; }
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

// Answers the other ranks as rank 0 reads, between its chunks, at most every
// quarter of a millisecond: often enough that no rank waits long for its
// next batch, and seldom enough to cost a cached read nothing.
void answer_between_chunks(void* context)
{
    static auto last = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= std::chrono::microseconds(250)) {
        last = now;
        static_cast<Batch_Dealer*>(context)->take_messages();
    }
}

// Rank 0's inputs after the first, batch by batch. An input whose line must
// wait for those of inputs before it is read with its lines kept, for the
// dealer to print in their turn; where no lines can be kept, rank 0 waits
// for its turn instead.
template <class Sum>
void read_own_batches(Run<Sum>& run, const Job& job, Batch_Dealer& dealer, bool lines_kept)
{
    for (std::uint64_t batch = 0; batch != no_batch; batch = dealer.next_own_batch()) {
        for (std::uint64_t i = std::max<std::uint64_t>(job.starts[batch], 1); i < job.starts[batch + 1]; ++i) {
            bool live = false;
            for (;;) {
                dealer.take_messages();
                dealer.print_ready_lines();
                if (dealer.own_input_needless(i)) {
                    return;
                }
                live = dealer.print_own_line_now(i);
                if (live || lines_kept) {
                    break;
                }
                dealer.take_next_message();
            }
            if (!live) {
                clear_captured_lines();
                capture_lines(true);
            }
            const Step_End end = add_later_input(run, job.inputs.paths[i]);
            capture_lines(false);
            if (end == Step_End::added) {
                dealer.own_input_done();
                continue;
            }
            std::size_t line_bytes = 0;
            const unsigned char* lines = live ? nullptr : captured_lines(line_bytes);
            dealer.own_input_failed(lines, line_bytes);
            return;
        }
    }
}

// Rank 0's part until every input is read: its first input, which sizes
// every rank's sums, then its batches, while it follows the others' and
// prints every line in input order. True when every input was added;
// otherwise the lines of the first that failed are printed and the ranks
// still reading are stopped. The rank that read the last input is then
// last_reader.
template <class Sum>
bool read_as_rank_0(Run<Sum>& run, const Job& job, int& last_reader)
{
    Job_Start start = Job_Start::untold;
    const char* first = job.inputs.paths[0];
    // The lines of an input rank 0 reads ahead of the lines printed are kept
    // until their turn.
    const bool lines_kept = make_line_capture();
    Mpi_Dealer_Link link(job.comm, job.rank_count);
    Batch_Dealer dealer(link, job.inputs.paths, job.starts.get(), job.batch_count, job.rank_count,
                        {job.owners.get(), job.ranks.get()});
    // The others start once they know the first input's pixel count, and ask
    // for batches while its pixels are read; the hook goes with the dealer.
    run.between_chunks = {answer_between_chunks, &dealer};
    struct Hook_Cleared {
        Between_Chunks& hook;
        ~Hook_Cleared() { hook = {}; }
    } const cleared{run.between_chunks};
    print_input_read_line(first);
    const Step_End end =
        add_first_input(run, first, [&](std::uint32_t count) { return tell_first_count(job, count, start); });
    // Until the others know the count, no rank reads and none asks.
    if (start == Job_Start::untold) {
        if (end == Step_End::failed) {
            print_failed_input(1);
        }
        std::uint64_t none = no_first_count;
        broadcast_first_count(job, none);
        return false;
    }
    if (start == Job_Start::stopped) {
        return false;
    }
    if (end == Step_End::added) {
        dealer.own_input_done();
        read_own_batches(run, job, dealer, lines_kept);
    } else {
        dealer.own_input_failed(nullptr, 0);
    }
    const bool added = dealer.finish();
    if (added) {
        last_reader = dealer.last_reader();
    }
    return added;
}

// The batches of a rank other than 0, from batch rank on, into its own sums,
// made before. Returns how it ended and, in done, how many of its inputs
// were added; the lines of a failed input are then the captured ones. The
// rank's last batch is in last_batch.
template <class Sum>
Share_State read_later_batches(Run<Sum>& run, Progress_Sender& progress, const Job& job, std::uint64_t& done,
                               std::uint64_t& last_batch)
{
    done = 0;
    if (!job.reads()) {
        return Share_State::done;
    }
    std::uint64_t batch = static_cast<std::uint64_t>(job.rank);
    clear_captured_lines();
    if (!start_workers(run, job.inputs.paths[job.starts[batch]])) {
        return Share_State::failed;
    }
    while (batch != no_batch) {
        last_batch = batch;
        if (asks_ahead(batch, job.batch_count, job.rank_count)) {
            progress.ask_ahead(done);
        }
        for (std::uint64_t i = job.starts[batch]; i < job.starts[batch + 1]; ++i) {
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
        batch = progress.next_batch(done);
    }
    return Share_State::done;
}

template <class Sum>
bool read_as_later_rank(Run<Sum>& run, const Job& job, bool& read_last)
{
    std::uint64_t count = 0;
    broadcast_first_count(job, count);
    if (count == no_first_count) {
        return false;
    }
    // The line of sums that cannot be had is rank 0's to print.
    if (!on_every_rank(job, !job.reads() || make_sums(run, static_cast<std::uint32_t>(count)))) {
        return false;
    }
    Progress_Sender progress(job.comm);
    std::uint64_t done = 0;
    std::uint64_t last_batch = no_batch;
    const Share_State state = read_later_batches(run, progress, job, done, last_batch);
    std::size_t line_bytes = 0;
    const unsigned char* lines = captured_lines(line_bytes);
    progress.finish(done, state, lines, line_bytes);
    read_last = last_batch == job.batch_count - 1;
    return progress.run_goes_on();
}

// Once every input is read, rank 0 takes every rank's sums into its own, and
// the last input's header from the rank that read it, and alone writes the
// mean, as pixmean writes it.
template <class Sum>
int average_inputs(const Job& job, const char* output_path)
{
    Run<Sum> run;
    int last_reader = 0;
    bool read_last = false;
    const bool added = job.rank == 0 ? read_as_rank_0(run, job, last_reader) : read_as_later_rank(run, job, read_last);
    if (!added) {
        return failure_status;
    }
    if (job.readers.comm != MPI_COMM_NULL) {
        end_job_unless_done(reduce_sums_to_rank_0(job.readers.comm, run.sums, run.sum_count),
                            "the reduction of the sums");
    }
    if (job.rank == 0) {
        if (last_reader != 0) {
            const int code = receive_last_header(job.comm, last_reader, run.header);
            if (code == no_memory_for_comment) {
                print_error("Cannot allocate memory (VeLor_Header.comment)\n");
                return failure_status;
            }
            end_job_unless_done(code, "the receipt of the last input's header");
        }
        write_mean(run, static_cast<std::uint32_t>(job.inputs.count), output_path);
    } else if (read_last) {
        end_job_unless_done(send_last_header(job.comm, run.header), "the sending of the last input's header");
    }
    return 0;
}

// Cuts the inputs into batches by their sizes; rank 0 also makes what it
// follows the ranks with.
bool split_inputs(Job& job)
{
    const std::unique_ptr<std::uint64_t[], Free> sizes(input_sizes(job.comm, job.inputs));
    const auto count = static_cast<std::size_t>(job.inputs.count);
    job.starts.reset(static_cast<std::uint64_t*>(std::malloc((count + 1) * sizeof(std::uint64_t))));
    if (job.rank == 0) {
        job.owners.reset(static_cast<int*>(std::malloc(count * sizeof(int))));
        job.ranks.reset(
            static_cast<Rank_Progress*>(std::malloc(static_cast<std::size_t>(job.rank_count) * sizeof(Rank_Progress))));
    }
    const bool made =
        sizes != nullptr && job.starts != nullptr && (job.rank != 0 || (job.owners != nullptr && job.ranks != nullptr));
    if (!on_every_rank(job, made) || !made) {
        print_error("Cannot allocate memory (list)\n");
        return false;
    }
    job.batch_count =
        split_into_batches(sizes.get(), job.inputs.count, static_cast<unsigned>(job.rank_count), job.starts.get());
    end_job_unless_done(MPI_Comm_split(job.comm, job.reads() ? 0 : MPI_UNDEFINED, job.rank, &job.readers.comm),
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
