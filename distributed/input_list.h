#pragma once

#include <cstdint>

// What the command line asks for:
//
//   pixmean-mpi INPUT... OUTPUT
//   pixmean-mpi [--null] --files-from LIST OUTPUT
//   pixmean-mpi --help | --version
//
// As for pixmean, every argument of the first form is a path, even one that
// starts with "-"; only a first argument of exactly "--files-from" or "--null"
// is taken as an option, and the second form must then be given whole.
// "--help" and "--version" are options only as the one argument.
struct Command_Line {
    enum class Form { usage, paths, list, help, version };
    Form form = Form::usage;
    int first_input = 0;  // paths: the inputs are argv[first_input] on
    int input_count = 0;
    const char* list_path = nullptr;  // list: "-" for standard input
    char separator = '\n';            // list: what ends each path in it
    const char* output_path = nullptr;
};

Command_Line parse_command_line(int argc, char** argv);

// What --help prints: the forms above and a few lines on what they do.
extern const char command_line_help[];

// The inputs named in a list, in order: bytes holds each path and a NUL after
// it. Owned; released with release_input_list.
struct Input_List {
    char* bytes = nullptr;
    std::uint64_t byte_count = 0;  // the NULs included
    std::uint64_t path_count = 0;
};

void release_input_list(Input_List& list);

// Where a list's text is not a list of paths, or not the list it seems.
struct List_Fault {
    enum class Kind { none, empty_path, no_paths, nul_in_line, carriage_return };
    Kind kind = Kind::none;
    std::uint64_t entry = 0;  // but for no_paths: the entry's number, from 1
};

// Turns the list's text, text_bytes long, into its paths in place: each
// separator becomes a NUL, and one is added after a last path that has none
// (text must have room for that byte). An empty entry anywhere, a path of no
// bytes, is a fault; so is a list without any path. In a list of lines, a
// NUL byte (which would end the path there, as a list of NUL-separated paths
// read without --null does) and a carriage return at a line's end (a CRLF
// list) are faults too; a NUL-separated list may hold any other byte.
List_Fault split_list_text(char* text, std::uint64_t text_bytes, char separator, std::uint64_t& path_count);

// Reads the list at path ("-" for standard input) into list. On failure the
// reason has been printed and list holds nothing.
bool read_input_list(const char* path, char separator, Input_List& list);
