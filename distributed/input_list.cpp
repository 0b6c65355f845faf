/*
 * Turns the program's arguments into a form of run, and a list file into one buffer of
 * NUL-terminated paths laid end to end. A list is read whole into memory, then split in place by
 * overwriting each separator, so no path is copied. The split may write one byte past the text,
 * which is why the reader keeps a byte spare. On success the caller's list owns the buffer until
 * it is released; on failure a message has been printed, the buffer freed and the list left empty.
 */
#include "input_list.h"

#include "escaped_text.h"
#include "report.h"
#include "standard_options.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char command_line_help[] = "Usage: pixmean-mpi INPUT... OUTPUT\n"
                                 "   or: pixmean-mpi [--null] --files-from LIST OUTPUT\n"
                                 "   or: pixmean-mpi --help | --version\n"
                                 "The per-pixel mean of a series of VeLor images, read by the ranks of an MPI\n"
                                 "job: its lines, its output and its status are pixmean's for the same inputs.\n"
                                 "LIST names one input a line, or, with --null, one ended by each NUL byte;\n"
                                 "\"-\" is standard input. Whether OUTPUT can be written is checked before any\n"
                                 "input is read.\n";

namespace {

// The list is read a block at a time into a buffer that doubles as it fills.
constexpr std::size_t list_block_bytes = std::size_t{1} << 20;

bool is_option(const char* argument, const char* option)
{
    return std::strcmp(argument, option) == 0;
}

// Reads the whole of file into a buffer with one byte to spare after it.
// Returns false when a read fails or memory runs out; out_of_memory tells.
bool read_whole(std::FILE* file, char*& text, std::uint64_t& text_bytes, bool& out_of_memory)
{
    std::size_t capacity = 0;
    std::size_t used = 0;
    text = nullptr;
    out_of_memory = false;
    for (;;) {
        // Room is kept for a full block and the spare byte. After the first full block, 1 of
        // 1048577 bytes is left, so the buffer doubles to 2097154, which again leaves room enough.
        if (capacity - used < list_block_bytes + 1) {
            const std::size_t wanted = capacity == 0 ? list_block_bytes + 1 : capacity * 2;
            // Doubling a size_t wraps round when it overflows, which shows as a smaller number.
            if (wanted < capacity) {
                out_of_memory = true;
                break;
            }
            auto* larger = static_cast<char*>(std::realloc(text, wanted));
            if (larger == nullptr) {
                // A failed realloc leaves the old block allocated; text still points to it, and
                // the free after the loop releases it.
                out_of_memory = true;
                break;
            }
            text = larger;
            capacity = wanted;
        }
        const std::size_t got = std::fread(text + used, 1, list_block_bytes, file);
        used += got;
        // A short count means end of file or an error, and only ferror tells them apart. A file of
        // exactly one block takes a second read, which returns 0.
        if (got < list_block_bytes) {
            if (std::ferror(file) != 0) {
                break;
            }
            text_bytes = used;
            return true;
        }
    }
    std::free(text);
    text = nullptr;
    return false;
}

}  // namespace

// Standard options are looked for first, then the list form, then plain paths. Arguments that fit
// none of these return the command with its form as default-constructed.
Command_Line parse_command_line(int argc, char** argv)
{
    Command_Line command;
    switch (standard_option(argc, argv)) {
    case Standard_Option::help:
        command.form = Command_Line::Form::help;
        return command;
    case Standard_Option::version:
        command.form = Command_Line::Form::version;
        return command;
    case Standard_Option::none:
        break;
    }
    if (argc >= 2 && (is_option(argv[1], "--files-from") || is_option(argv[1], "--null"))) {
        const bool null = is_option(argv[1], "--null");
        const int list_at = null ? 3 : 2;
        // With --null the list is argv[3] and argc must be 5; without it, argv[2] and 4. The count
        // is tested first, so that a lone --null does not lead to comparing the null pointer that
        // ends argv.
        if (argc == list_at + 2 && is_option(argv[list_at - 1], "--files-from")) {
            command.form = Command_Line::Form::list;
            command.list_path = argv[list_at];
            command.separator = null ? '\0' : '\n';
            command.output_path = argv[list_at + 1];
        }
        // Returned even when the rest does not fit, so a first argument of --null or --files-from
        // is never taken as an input path.
        return command;
    }
    if (argc >= 3) {
        command.form = Command_Line::Form::paths;
        command.first_input = 1;
        command.input_count = argc - 2;
        command.output_path = argv[argc - 1];
    }
    return command;
}

void release_input_list(Input_List& list)
{
    std::free(list.bytes);
    list = Input_List{};
}

// Needs text[text_bytes] to be writable. Entries in faults count from 1. On a fault the text may
// already be partly split, and path_count holds the entries before the faulty one.
List_Fault split_list_text(char* text, std::uint64_t text_bytes, char separator, std::uint64_t& path_count)
{
    List_Fault fault;
    path_count = 0;
    std::uint64_t entry_start = 0;
    const bool lines = separator != '\0';
    for (std::uint64_t at = 0; at < text_bytes; ++at) {
        // A NUL inside a line would end its path early. Those written below lie behind the scan
        // and are not met again.
        if (lines && text[at] == '\0') {
            fault.kind = List_Fault::Kind::nul_in_line;
            fault.entry = path_count + 1;
            return fault;
        }
        if (text[at] != separator) {
            continue;
        }
        // Comes before the look at text[at - 1], which therefore stays within the entry. A text of
        // just "\n" faults here as entry 1, not as a list without paths.
        if (at == entry_start) {
            fault.kind = List_Fault::Kind::empty_path;
            fault.entry = path_count + 1;
            return fault;
        }
        if (lines && text[at - 1] == '\r') {
            fault.kind = List_Fault::Kind::carriage_return;
            fault.entry = path_count + 1;
            return fault;
        }
        text[at] = '\0';
        ++path_count;
        entry_start = at + 1;
    }
    // The last line may lack its newline, so the loop has not checked its end. With NUL as
    // separator, a carriage return is an ordinary byte of the path.
    if (lines && entry_start < text_bytes && text[text_bytes - 1] == '\r') {
        fault.kind = List_Fault::Kind::carriage_return;
        fault.entry = path_count + 1;
        return fault;
    }
    if (entry_start < text_bytes) {
        text[text_bytes] = '\0';
        ++path_count;
    }
    // Reached with a count of 0 only when the text is empty.
    if (path_count == 0) {
        fault.kind = List_Fault::Kind::no_paths;
    }
    return fault;
}

// Returns true with list owning the buffer, to be freed by release_input_list. Each false return
// comes after a printed message.
bool read_input_list(const char* path, char separator, Input_List& list)
{
    list = Input_List{};
    const bool from_standard_input = is_option(path, "-");
    std::FILE* file = from_standard_input ? stdin : std::fopen(path, "rb");
    if (file == nullptr) {
        print_path_error("can not read list ", path, "\n");
        return false;
    }
    char* text = nullptr;
    std::uint64_t text_bytes = 0;
    bool out_of_memory = false;
    const bool read = read_whole(file, text, text_bytes, out_of_memory);
    if (!from_standard_input) {
        (void)std::fclose(file);  // only read from
    }
    if (!read) {
        if (out_of_memory) {
            print_error("Cannot allocate memory (list)\n");
        } else {
            print_path_error("can not read list ", path, "\n");
        }
        return false;
    }
    std::uint64_t path_count = 0;
    const List_Fault fault = split_list_text(text, text_bytes, separator, path_count);
    switch (fault.kind) {
    case List_Fault::Kind::empty_path:
        print_path_error("empty path in list ", path, " (%s %" PRIu64 ")\n", separator == '\0' ? "entry" : "line",
                         fault.entry);
        break;
    case List_Fault::Kind::no_paths:
        print_path_error("no paths in list ", path, "\n");
        break;
    // This fault and the carriage return arise only when newlines separate the paths, so their
    // messages can always say "line".
    case List_Fault::Kind::nul_in_line:
        print_path_error("NUL byte in list ", path,
                         " (line %" PRIu64 "): a list written by find -print0 needs --null\n", fault.entry);
        break;
    case List_Fault::Kind::carriage_return:
        print_path_error("carriage return at the end of a path in list ", path, " (line %" PRIu64 ")\n", fault.entry);
        break;
    case List_Fault::Kind::none:
        break;
    }
    if (fault.kind != List_Fault::Kind::none) {
        std::free(text);
        return false;
    }
    list.bytes = text;
    // A last path without its separator has had a NUL added after it.
    list.byte_count = text_bytes + (text_bytes > 0 && text[text_bytes - 1] != '\0' ? 1 : 0);
    list.path_count = path_count;
    return true;
}
