#pragma once

#include "velor_header.h"

#include <mpi.h>

// The output carries the last input's header and comment, which the rank
// that read the last input holds: it sends them to rank 0. Both return
// MPI_SUCCESS, or the code of the MPI call that failed.
int send_last_header(MPI_Comm comm, const VeLor_Header& header);

// What receive_last_header returns where memory for the comment cannot be
// had; no MPI error code is negative.
constexpr int no_memory_for_comment = -1;

// Rank 0 takes them from rank into header, whose comment it replaces; where
// it fails, header is left as it was.
int receive_last_header(MPI_Comm comm, int rank, VeLor_Header& header);
