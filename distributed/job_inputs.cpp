/*
 * Gives every rank the same input paths and the same table of their sizes. Paths come straight
 * from argv, or from a list that rank 0 reads and broadcasts, after which each rank points into
 * its own copy. Where one rank alone may run out of memory, all_ranks settles the outcome before
 * the next collective, so no rank waits for one that has left.
 */
#include "job_inputs.h"

#include "input_split.h"
#include "mpi_failure.h"
#include "report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Collectives move at most this many values at a time, well within an int.
constexpr std::uint64_t most_per_call = std::uint64_t{1} << 24;

// True on every rank when it is true on all of them.
bool all_ranks(MPI_Comm comm, bool mine)
{
    int own = mine ? 1 : 0;
    int all = 0;
    end_job_unless_done(MPI_Allreduce(&own, &all, 1, MPI_INT, MPI_MIN, comm), "the ranks' agreement");
    return all != 0;
}

// Needs count paths laid end to end in the list, each with its NUL: "a\0bc\0" gives pointers to
// bytes 0 and 2.
bool point_at_paths(Job_Inputs& inputs)
{
    inputs.count = inputs.list.path_count;
    inputs.paths = static_cast<const char**>(std::malloc(inputs.count * sizeof(char*)));
    if (inputs.paths == nullptr || inputs.list.bytes == nullptr) {
        return false;
    }
    const char* path = inputs.list.bytes;
    for (std::uint64_t i = 0; i < inputs.count; ++i) {
        inputs.paths[i] = path;
        while (*path != '\0') {
            ++path;
        }
        ++path;
    }
    return true;
}

// The size of the file at path; 0 where the system will not say.
std::uint64_t file_bytes(const char* path)
{
    struct stat status {};
    if (stat(path, &status) != 0) {
        return 0;
    }
    return bytes_to_weigh(status.st_mode, status.st_size);
}

}  // namespace

bool inputs_from_arguments(char** argv, const Command_Line& command, Job_Inputs& inputs)
{
    inputs.count = static_cast<std::uint64_t>(command.input_count);
    // The array is argv itself, not a copy, so it must not be freed.
    inputs.paths = const_cast<const char**>(argv + command.first_input);
    return true;
}

bool inputs_from_list(MPI_Comm comm, const Command_Line& command, Job_Inputs& inputs)
{
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    // [0] the list's bytes, or UINT64_MAX when it could not be read; [1] its paths.
    std::uint64_t size[2] = {UINT64_MAX, 0};
    if (rank == 0 && read_input_list(command.list_path, command.separator, inputs.list)) {
        size[0] = inputs.list.byte_count;
        size[1] = inputs.list.path_count;
    }
    // Rank 0 sends this even when its read failed, as the other ranks are already waiting and
    // learn of the failure from UINT64_MAX.
    end_job_unless_done(MPI_Bcast(size, 2, MPI_UINT64_T, 0, comm), "the broadcast of the list's size");
    if (size[0] == UINT64_MAX) {
        return false;
    }
    if (rank != 0) {
        inputs.list.bytes = static_cast<char*>(std::malloc(size[0]));
        inputs.list.byte_count = size[0];
        inputs.list.path_count = size[1];
    }
    // On failure here or below, what a rank did allocate stays in inputs for release_inputs.
    if (!all_ranks(comm, inputs.list.bytes != nullptr)) {
        print_error("Cannot allocate memory (list)\n");
        return false;
    }
    // A list of 40,000,000 bytes goes in three calls: 16,777,216 twice, then 6,445,568.
    for (std::uint64_t at = 0; at < size[0]; at += most_per_call) {
        const auto bytes = static_cast<int>(std::min(most_per_call, size[0] - at));
        end_job_unless_done(MPI_Bcast(inputs.list.bytes + at, bytes, MPI_BYTE, 0, comm), "the broadcast of the list");
    }
    if (!all_ranks(comm, point_at_paths(inputs))) {
        print_error("Cannot allocate memory (list)\n");
        return false;
    }
    return true;
}

void release_inputs(Job_Inputs& inputs)
{
    // Only paths made from a list were allocated. This must be asked before the list is released.
    if (inputs.list.bytes != nullptr) {
        std::free(static_cast<void*>(inputs.paths));
    }
    release_input_list(inputs.list);
    inputs = Job_Inputs{};
}

std::uint64_t* input_sizes(MPI_Comm comm, const Job_Inputs& inputs)
{
    int rank = 0;
    int rank_count = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &rank_count);
    // The zeros matter: the sum below adds the entries a rank never fills. At least one element is
    // asked for, since calloc may return null for none, which would look like a lack of memory.
    auto* sizes =
        static_cast<std::uint64_t*>(std::calloc(std::max<std::uint64_t>(inputs.count, 1), sizeof(std::uint64_t)));
    if (!all_ranks(comm, sizes != nullptr)) {
        std::free(sizes);
        return nullptr;
    }
    for (auto i = static_cast<std::uint64_t>(rank); i < inputs.count; i += static_cast<std::uint64_t>(rank_count)) {
        sizes[i] = file_bytes(inputs.paths[i]);
    }
    for (std::uint64_t at = 0; at < inputs.count; at += most_per_call) {
        const auto count = static_cast<int>(std::min(most_per_call, inputs.count - at));
        // Exactly one rank filled each entry, so the sum is that rank's value.
        end_job_unless_done(MPI_Allreduce(MPI_IN_PLACE, sizes + at, count, MPI_UINT64_T, MPI_SUM, comm),
                            "the sum of the inputs' sizes");
    }
    return sizes;
}
