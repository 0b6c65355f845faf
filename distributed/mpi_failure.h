#pragma once

#include <mpi.h>

// The job's communicators return MPI's errors rather than abort on them, so
// that each step can say what failed. A step that cannot go on hands its
// code here.

// Makes comm, and every communicator split from it, return its errors.
void return_mpi_errors(MPI_Comm comm);

// Where code is not MPI_SUCCESS, prints one line that names the step, as in
// "the reduction of the sums", and MPI's class of the error, then ends the
// whole job with status -1: the other ranks may be waiting on this one, and
// would wait for ever. Returns where code is MPI_SUCCESS.
void end_job_unless_done(int code, const char* step);
