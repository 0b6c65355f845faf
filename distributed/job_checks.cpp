/*
 * Settles, with the same answer on every rank, whether the job's paths can be used. It is
 * collective: all ranks of comm must call it with the same inputs.
 */
#include "job_checks.h"

#include "escaped_text.h"
#include "mpi_failure.h"
#include "output_check.h"
#include "own_descriptors.h"

#include <cstdint>
#include <cstring>

bool job_paths_usable(MPI_Comm comm, const Job_Inputs& inputs, const char* output_path)
{
    int rank = 0;
    int rank_count = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &rank_count);
    // Each rank resolves every rank_count-th path; the first refused wins.
    std::uint64_t refused = UINT64_MAX;
    // With 3 ranks, rank 1 takes paths 1, 4, 7 and so on. It can stop at its first refusal, as
    // later ones could not lower the minimum.
    for (auto i = static_cast<std::uint64_t>(rank); i < inputs.count; i += static_cast<std::uint64_t>(rank_count)) {
        if (leads_to_own_descriptors(inputs.paths[i])) {
            refused = i;
            break;
        }
    }
    end_job_unless_done(MPI_Allreduce(MPI_IN_PLACE, &refused, 1, MPI_UINT64_T, MPI_MIN, comm),
                        "the check of the inputs");
    // All ranks hold the same minimum here, so they leave together and none is left waiting in the
    // broadcast below.
    if (refused != UINT64_MAX) {
        if (rank == 0) {
            print_path_error("pixmean-mpi cannot read ", inputs.paths[refused],
                             ": each rank has standard input and descriptors of its own; name the file itself\n");
        }
        return false;
    }
    // Rank 0 alone writes the output, so its view of the path is the one.
    int error = rank == 0 ? output_refusal(ask_output_facts(output_path)) : 0;
    end_job_unless_done(MPI_Bcast(&error, 1, MPI_INT, 0, comm), "the check of the output");
    if (error != 0) {
        if (rank == 0) {
            print_path_error("cannot write the output ", output_path, ": %s\n", std::strerror(error));
        }
        return false;
    }
    return true;
}
