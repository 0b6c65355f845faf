#pragma once

#include <cstdint>

// What the command line asks for:
//
//   pixmean-mpi INPUT... OUTPUT
//   pixmean-mpi [--null] --files-from LIST OUTPUT
//
// As for pixmean, every argument of the first form is a path, even one that
// starts with "-"; only a first argument of exactly "--files-from" or "--null"
// is taken as an option, and the second form must then be given whole.
struct Command_Line {
    enum class Form { usage, paths, list };
    Form form = Form::usage;
    int first_input = 0;  // paths: the inputs are argv[first_input] on
    int input_count = 0;
    const char* list_path = nullptr;  // list: "-" for standard input
    char separator = '\n';            // list: what ends each path in it
    const char* output_path = nullptr;
};

Command_Line parse_command_line(int argc, char** argv);

// The inputs named in a list, in order: bytes holds each path and a NUL after
// it. Owned; released with release_input_list.
struct Input_List {
    char* bytes = nullptr;
    std::uint64_t byte_count = 0;  // the NULs included
    std::uint64_t path_count = 0;
};

void release_input_list(Input_List& list);

// Where a list's text is not a list of paths.
struct List_Fault {
    enum class Kind { none, empty_path, no_paths };
    Kind kind = Kind::none;
    std::uint64_t entry = 0;  // empty_path: the entry's number, from 1
};

// Turns the list's text, text_bytes long, into its paths in place: each
// separator becomes a NUL, and one is added after a last path that has none
// (text must have room for that byte). An empty entry anywhere, a path of no
// bytes, is a fault; so is a list without any path.
List_Fault split_list_text(char* text, std::uint64_t text_bytes, char separator, std::uint64_t& path_count);

// Reads the list at path ("-" for standard input) into list. On failure the
// reason has been printed and list holds nothing.
bool read_input_list(const char* path, char separator, Input_List& list);
