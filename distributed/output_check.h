#pragma once

// What the system says of the output's path, and of the folder it would be
// created in. Each error is the errno value of the call, 0 where it
// succeeded.
struct Output_Facts {
    int path_error = 0;  // stat of the path: 0 where something is there
    bool is_directory = false;
    int write_error = 0;          // access(W_OK) of what is there, by the effective ids
    bool names_a_folder = false;  // the path ends in "/"
    int folder_error = 0;         // stat of the folder, where nothing is there
    bool folder_is_directory = false;
    int folder_write_error = 0;  // access(W_OK | X_OK) of the folder
};

// Whether the output could be created, or written over, by the process: 0
// where it could, else the errno value that says why not, as opening it for
// writing would give it.
int output_refusal(const Output_Facts& facts);

// Asks the system about path, creating and changing nothing.
Output_Facts ask_output_facts(const char* path);
