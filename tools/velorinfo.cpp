// velorinfo: what each VeLor image of a stack holds, one line per file, told
// from its header, its comment and its size, before the stack is averaged.
//
//   velorinfo FILE...
//   velorinfo --help | --version
//
// Each line is the path, WIDTHxHEIGHT, the comment length, the state and the
// comment, separated by tabs; a last line counts the files. The exit status
// is 1 when a file is not whole, 2 when a shape differs from the first
// header's, 3 for both, 4 when standard output cannot be written, a pipe
// whose reader has gone included.

#include "console_text.h"
#include "escaped_text.h"
#include "inspect_image.h"
#include "stack_rules.h"
#include "standard_options.h"
#include "standard_streams.h"
#include "velor_header.h"

#if !defined(_WIN32)
#include <csignal>
#endif

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

// Each escaped byte becomes at most four.
char escaped_comment[4 * largest_comment + 1];
unsigned char comment[largest_comment];

const char hex_digits[] = "0123456789abcdef";

const char help_text[] = "Usage: velorinfo FILE...\n"
                         "   or: velorinfo --help | --version\n"
                         "What each VeLor image of a stack holds, one line per file: the path,\n"
                         "WIDTHxHEIGHT, the comment length, the state and the comment, separated by\n"
                         "tabs; a last line counts the files. A file named --help or --version is\n"
                         "given alone as ./--help or ./--version.\n";

// A failed write sets the stream's error flag, which main checks once, at
// the end: the writes themselves go unchecked.
void put(const char* text)
{
    (void)std::fputs(text, stdout);
}

void put_byte(unsigned char byte)
{
    (void)std::putchar(byte);
}

[[gnu::format(printf, 1, 2)]] void put_format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    (void)std::vprintf(format, arguments);
    va_end(arguments);
}

// A path or a message, escaped so that it stays on its line and in its
// field.
void put_text(const char* text)
{
    put_escaped(stdout, text);
}

// Printable ASCII as it is, a backslash as \\, any other byte as \xHH.
const char* escape_comment(const unsigned char* bytes, std::size_t count)
{
    char* out = escaped_comment;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char byte = bytes[i];
        if (byte == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else if (byte >= 0x20 && byte < 0x7F) {
            *out++ = static_cast<char>(byte);
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex_digits[byte >> 4];
            *out++ = hex_digits[byte & 0xF];
        }
    }
    *out = '\0';
    return escaped_comment;
}

void put_state(const File_Facts& facts)
{
    switch (facts.state) {
    case File_State::whole:
        put("whole");
        break;
    case File_State::cannot_open:
        put("cannot open: ");
        put_text(error_text(facts.error));
        break;
    case File_State::cannot_read:
        put("cannot read: ");
        put_text(error_text(facts.error));
        break;
    case File_State::not_a_file:
        put("not a file");
        break;
    case File_State::not_velor:
        put("not VeLor");
        break;
    case File_State::cut_in_header:
        put("cut in the header");
        break;
    case File_State::cut_in_comment:
        put("cut in the comment");
        break;
    case File_State::cut_in_pixels:
        put_format("cut in the pixels at %" PRIu64 " of %" PRIu32, facts.pixels_present, pixel_count(facts.header));
        break;
    case File_State::bytes_past:
        put_format("bytes past the pixels: %" PRIu64, facts.extra_bytes);
        break;
    }
}

// The first file whose header was read: the shape the others are held to.
struct First_Shape {
    const char* path = nullptr;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// Appends the marker of a shape that differs from the first, with what
// pixmean does with such an input. Returns whether it differs.
bool put_shape_marker(const VeLor_Header& header, const First_Shape& first)
{
    if (image_width(header) == first.width && image_height(header) == first.height) {
        return false;
    }
    put("; shape differs from ");
    put_text(first.path);
    put_format(" (%ux%u): ", unsigned{first.width}, unsigned{first.height});
    const Stack_Step step = later_input_step(std::uint32_t{first.width} * first.height, header);
    switch (step.kind) {
    case Stack_Step::refused:
        put("more pixels, pixmean stops here");
        break;
    case Stack_Step::adds_fewer:
        put_format("fewer pixels, pixmean adds only these %" PRIu32, step.pixels_added);
        break;
    case Stack_Step::paired_by_index:
        put("same pixel count, pixmean pairs them by index");
        break;
    }
    return true;
}

struct Counts {
    unsigned long files = 0;
    unsigned long bad = 0;
    unsigned long other_shape = 0;
};

void put_line(const char* path, const File_Facts& facts, First_Shape& first, Counts& counts)
{
    put_text(path);
    if (facts.header_read) {
        put_format("\t%ux%u\t%u\t", unsigned{image_width(facts.header)}, unsigned{image_height(facts.header)},
                   unsigned{comment_length(facts.header)});
    } else {
        put("\t-\t-\t");
    }
    put_state(facts);
    ++counts.files;
    if (facts.state != File_State::whole) {
        ++counts.bad;
    }
    if (facts.header_read) {
        if (first.path == nullptr) {
            first = {path, image_width(facts.header), image_height(facts.header)};
        } else if (put_shape_marker(facts.header, first)) {
            ++counts.other_shape;
        }
    }
    put_byte('\t');
    put(escape_comment(comment, facts.header_read ? facts.comment_bytes : 0));
    put_byte('\n');
}

// A pipe whose reader has gone fails the write, as any other output that
// cannot be written does, rather than ending the program by its signal: the
// status then says so.
void fail_writes_to_a_closed_pipe()
{
#if !defined(_WIN32)
    (void)std::signal(SIGPIPE, SIG_IGN);  // SIG_ERR only for a signal that does not exist
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    // The status tells whether the lines reached standard output, so one
    // that is closed stays closed to them.
    keep_standard_streams_open(Closed_Output::refuses_lines);
    show_utf8_on_console();
    if (argc < 2) {
        put("Usage is 'velorinfo file...'\n");
        return -1;
    }
    if (const Standard_Option option = standard_option(argc, argv); option != Standard_Option::none) {
        return answer_standard_option(option, "velorinfo", help_text);
    }
    fail_writes_to_a_closed_pipe();
    First_Shape first;
    Counts counts;
    // Once standard output has failed, the lines of the other files would be
    // lost too, so they are not looked at.
    for (int i = 1; i < argc && std::ferror(stdout) == 0; ++i) {
        const File_Facts facts = inspect_image(argv[i], comment);
        put_line(argv[i], facts, first, counts);
    }
    put_format("%lu file%s, %lu bad, %lu of another shape\n", counts.files, counts.files == 1 ? "" : "s", counts.bad,
               counts.other_shape);
    // The lines are what the program is for: if they did not all reach
    // standard output, no status below would be true.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return 4;
    }
    return (counts.bad > 0 ? 1 : 0) | (counts.other_shape > 0 ? 2 : 0);
}
