#include "mpi_failure.h"

#include "line_capture.h"
#include "report.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

void return_mpi_errors(MPI_Comm comm)
{
    (void)MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN);
}

void end_job_unless_done(int code, const char* step)
{
    if (code == MPI_SUCCESS) {
        return;
    }
    int error_class = code;
    (void)MPI_Error_class(code, &error_class);
    char line[256];
    const int length =
        std::snprintf(line, sizeof line, "pixmean-mpi: %s failed (MPI error class %d)\n", step, error_class);
    int rank = 0;
    (void)MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (length > 0 && rank == 0 && !lines_captured()) {
        print_error("%s", line);
    } else if (length > 0) {
        // This rank's streams are kept for rank 0, which may never take them,
        // or rank 0's for itself: the line goes straight to the descriptor
        // the launcher forwards.
        const ssize_t written = write(STDERR_FILENO, line, std::strlen(line));
        (void)written;  // nowhere is left to report a failed write
    }
    MPI_Abort(MPI_COMM_WORLD, 255);
    _exit(255);  // MPI_Abort does not return; should it, the status is the same
}
