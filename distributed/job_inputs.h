#pragma once

#include "input_list.h"

#include <mpi.h>

#include <cstdint>

// The input paths of the run, the same on every rank.
struct Job_Inputs {
    const char** paths = nullptr;  // count paths, into argv or into list
    std::uint64_t count = 0;
    Input_List list;
};

// Takes the inputs from the command line, on every rank.
bool inputs_from_arguments(char** argv, const Command_Line& command, Job_Inputs& inputs);

// Reads the list on rank 0, where the launcher hands standard input on, and
// sends it to every rank. False on every rank when rank 0 could not read it
// (it has printed why), or a rank has no memory for it.
bool inputs_from_list(MPI_Comm comm, const Command_Line& command, Job_Inputs& inputs);

void release_inputs(Job_Inputs& inputs);

// The file size of every input, in bytes; 0 for one that cannot be asked.
// Each rank asks the system of every rank_count-th path, and the sizes are
// summed across the ranks. nullptr on every rank where a rank has no memory
// for them. Released with std::free.
std::uint64_t* input_sizes(MPI_Comm comm, const Job_Inputs& inputs);
