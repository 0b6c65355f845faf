#pragma once

#include "velor_header.h"

#include <mpi.h>

// The output carries the last input's header and comment, which the rank
// that read the last input holds: it sends them to rank 0.
void send_last_header(MPI_Comm comm, const VeLor_Header& header);

// Rank 0 takes them from rank into header, whose comment it replaces.
// False where memory for the comment cannot be had; header is then left as
// it was.
bool receive_last_header(MPI_Comm comm, int rank, VeLor_Header& header);
