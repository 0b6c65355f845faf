// velor2pgm: one VeLor image as a 16-bit binary greymap, for any viewer.
//
//   velor2pgm INPUT OUTPUT
//   velor2pgm --help | --version
//
// The greymap's rows are width pixels long; its samples are the image's
// pixels unchanged, maxval 65535. The header's other bytes and the comment
// are not carried over.

#include "console_text.h"
#include "pixel_block.h"
#include "read_image.h"
#include "report.h"
#include "standard_options.h"
#include "standard_streams.h"
#include "velor_header.h"
#include "write_pgm.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const char help_text[] = "Usage: velor2pgm INPUT OUTPUT\n"
                         "   or: velor2pgm --help | --version\n"
                         "One VeLor image as a 16-bit binary greymap (PGM, maxval 65535): its rows\n"
                         "are the image's rows, its samples the pixels unchanged.\n";

// Writes the greymap of an input whose header and comment have been read,
// reading its pixels a chunk at a time as they are written. Returns false
// once the reason has been printed.
bool convert(Image_Input& input, const VeLor_Header& header, const char* output_path)
{
    const std::uint32_t count = input.pixel_count;
    // The pixels are read whole before the greymap is created where reading
    // them as it is written could leave the output cut short: a greymap
    // written over its own input would be truncated before its pixels were
    // read, and a FIFO or pipe tells only at its end whether they are all
    // there. A plain file's size tells that in advance, so it is read a chunk
    // at a time as the greymap is written.
    const bool read_whole = is_same_file(input.file, output_path) || !input.file.positional;
    const std::uint32_t buffer_pixels = read_whole ? count : std::clamp(count, 1U, chunk_pixels);
    std::uint16_t* buffer = allocate_pixels(buffer_pixels);
    if (buffer == nullptr) {
        print_error("Cannot allocate memory (pixels)\n");
        print_error("File name = %s\n", input.path);
        return false;
    }
    // An input cut short shows before the greymap is created, so that a
    // failed input leaves the output untouched.
    const std::uint32_t ready = read_whole ? read_pixels(input, 0, count, buffer) : pixels_held(input);
    if (ready < count) {
        report_pixels_missing(input, ready);
        release_pixels(buffer);
        return false;
    }
    const bool written = write_pgm(output_path, image_width(header), image_height(header), buffer_pixels,
                                   [&](std::uint32_t first, std::uint32_t wanted) -> std::uint16_t* {
                                       if (read_whole) {
                                           return buffer + first;
                                       }
                                       const std::uint32_t got = read_pixels(input, first, wanted, buffer);
                                       if (got < wanted) {
                                           report_pixels_missing(input, first + got);
                                           return nullptr;
                                       }
                                       return buffer;
                                   });
    release_pixels(buffer);
    return written;
}

}  // namespace

int main(int argc, char** argv)
{
    keep_standard_streams_open();
    show_utf8_on_console();
    if (const Standard_Option option = standard_option(argc, argv); option != Standard_Option::none) {
        return answer_standard_option(option, "velor2pgm", help_text);
    }
    if (argc != 3) {
        std::printf("Usage is 'velor2pgm input output'\n");
        return -1;
    }
    const char* input_path = argv[1];
    const char* output_path = argv[2];

    std::printf("read %s\n", input_path);
    Input_Memory* memory = allocate_input_memory();
    if (memory == nullptr) {
        print_error("Cannot allocate memory (pixels)\n");
        print_error("File name = %s\n", input_path);
        return -1;
    }
    VeLor_Header header{};
    bool converted = false;
    {
        Image_Input input(*memory);
        converted = open_image(input_path, header, input) && convert(input, header, output_path);
    }
    release_input_memory(memory);
    std::free(header.comment);
    if (!converted) {
        return -1;
    }
    std::printf("output %s\n", output_path);
    return 0;
}
