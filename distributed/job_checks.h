#pragma once

#include "job_inputs.h"

#include <mpi.h>

// Whether the job can go on to read its inputs: none of them names a rank's
// own descriptors, and rank 0 could write the output. The same answer on
// every rank; where it is false, rank 0 has printed the first reason, and
// nothing has been opened.
bool job_paths_usable(MPI_Comm comm, const Job_Inputs& inputs, const char* output_path);
