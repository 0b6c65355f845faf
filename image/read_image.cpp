#include "read_image.h"

#include "pixel_block.h"
#include "report.h"
#include "stack_rules.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The buffer is held as 16-bit elements so that pixels can be used in place; file offsets need
// this byte view.
const unsigned char* opening_of(const Image_Input& input)
{
    return reinterpret_cast<const unsigned char*>(input.memory->opening);
}

// Where the bytes of pixel number pixel start in the file.
std::uint64_t offset_of_pixel(const Image_Input& input, std::uint64_t pixel)
{
    return input.pixel_offset + pixel * sizeof(std::uint16_t);
}

// Whether the opening read holds pixels [first, first + count) in host
// order, in place: all of them, at an even offset, on a host of the file's
// byte order.
bool opening_holds(const Image_Input& input, std::uint32_t first, std::uint32_t count)
{
    if constexpr (std::endian::native != std::endian::little) {
        return false;
    }
    const std::uint64_t offset = offset_of_pixel(input, first);
    const std::uint64_t bytes = std::uint64_t{count} * sizeof(std::uint16_t);
    return offset % sizeof(std::uint16_t) == 0 && offset + bytes <= input.opening_bytes;
}

// Pixel first in the opening read, where it holds it in place.
const std::uint16_t* opening_pixels(const Image_Input& input, std::uint32_t first)
{
    const std::uint64_t offset = offset_of_pixel(input, first);
    return input.memory->opening + offset / sizeof(std::uint16_t);
}

// The plan of the input, which is open.
Read_Plan& plan_of(const Image_Input& input)
{
    return *input.memory->plan;
}

// Reads bytes bytes of a plain file at offset from the file: with probed
// reads, first those the cache holds, which tells the read plan what it held.
std::size_t read_file_bytes(const Image_Input& input, std::uint64_t offset, unsigned char* buffer, std::size_t bytes)
{
    Read_Plan& plan = plan_of(input);
    std::size_t done = 0;
    if (plan.reads_probed) {
        const Page_Cache::Cached_Read cached = input.cache->read_cached(input.file, offset, buffer, bytes);
        note_read(plan, offset, bytes, cached);
        done = cached.bytes;
    }
    if (done == bytes) {
        return done;
    }
    return done + input.cache->read(input.file, offset + done, buffer + done, bytes - done);
}

// Reads bytes bytes of a plain file at offset: those the opening read holds
// come from it, the rest from the file. Fewer come back only where the file
// ends or cannot be read.
std::size_t read_plain_bytes(const Image_Input& input, std::uint64_t offset, void* buffer, std::size_t bytes)
{
    auto* bytes_out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    if (offset < input.opening_bytes) {
        // The test above keeps this subtraction from wrapping. With 1,000 opening bytes, a request
        // for 300 at 900 copies 100 here and leaves 200 to be read at 1,000.
        done = std::min<std::size_t>(bytes, input.opening_bytes - static_cast<std::size_t>(offset));
        std::memcpy(bytes_out, opening_of(input) + offset, done);
    }
    if (done == bytes) {
        return done;
    }
    return done + read_file_bytes(input, offset + done, bytes_out + done, bytes - done);
}

// Reads the next bytes of the header or the comment, which lie at offset.
std::size_t read_section(Image_Input& input, std::uint64_t offset, void* buffer, std::size_t bytes)
{
    // read_next takes no offset, so the header must be read before the comment, with nothing
    // skipped between.
    return input.file.positional ? read_plain_bytes(input, offset, buffer, bytes)
                                 : read_next(input.file, buffer, bytes);
}

// Reads a plain file's first bytes into the opening buffer, as the read plan
// says. Should a read come back short, for whatever reason, the bytes it
// lacks are read where they are needed, so every fault shows where it would
// without it.
void read_opening(Image_Input& input)
{
    const Input_File& file = input.file;
    Read_Plan& plan = plan_of(input);
    Cache_History& history = input.memory->history;
    auto* opening = reinterpret_cast<unsigned char*>(input.memory->opening);
    std::size_t got = 0;
    unsigned reads = 0;
    for (Opening_Read next = next_opening_read(plan, file.size, reads, got); next.end > got;
         next = next_opening_read(plan, file.size, reads, got)) {
        if (next.in_order_after) {
            expect_reads_in_order(file);
        }
        if (next.probe) {
            const Page_Cache::Cached_Read cached = input.cache->read_cached(file, got, opening + got, next.end - got);
            note_opening_read(plan, history, got, next.end - got, cached);
            got += cached.bytes;
        }
        if (got < next.end) {
            got += input.cache->read(file, got, opening + got, next.end - got);
        }
        ++reads;
    }
    input.opening_bytes = got;
    finish_opening(plan, history);
    if (fetches_missing_at_open(plan)) {
        input.cache->fetch_missing(file);
    }
}

// On success the header owns the new comment and the input knows where its pixels lie. On failure
// header.bytes may already be overwritten, but the old comment is untouched.
bool read_header_and_comment(Image_Input& input, VeLor_Header& header)
{
    const char* path = input.path;
    if (read_section(input, 0, header.bytes, header_size) != header_size) {
        print_error("EOF in %s (header)\n", path);
        return false;
    }
    if (!has_velor_id(header)) {
        print_error("This is not VeLor image file.\n");
        print_error("File name = %s\n", path);
        return false;
    }

    const std::size_t comment_bytes = comment_length(header);
    // The extra byte holds the terminator and keeps the size above zero for an empty comment, so a
    // null result means failure.
    auto* comment = static_cast<char*>(std::malloc(comment_bytes + 1));
    if (comment == nullptr) {
        print_error("Connot allocate memory (VeLor_Header.comment)\n");
        print_error("File name = %s\n", path);
        return false;
    }
    if (read_section(input, header_size, comment, comment_bytes) != comment_bytes) {
        std::free(comment);
        print_error("EOF found (comment)\n");
        print_error("File name = %s\n", path);
        return false;
    }
    comment[comment_bytes] = '\0';
    // The old comment is freed only once its replacement is complete; it must be null or come from
    // malloc.
    std::free(header.comment);
    header.comment = comment;

    input.pixel_offset = header_size + comment_bytes;
    input.pixel_count = pixel_count(header);
    return true;
}

}  // namespace

Input_Memory* allocate_input_memory()
{
    return new (std::nothrow) Input_Memory;
}

// Release this only after the inputs using it are closed, as close_image still reads the plan in
// it.
void release_input_memory(Input_Memory* memory)
{
    delete memory;
}

Image_Input::~Image_Input()
{
    close_image(*this);
}

bool open_image(const char* path, VeLor_Header& header, Image_Input& input)
{
    close_image(input);
    // Field by field: the opening buffer is not worth clearing.
    input.path = path;
    input.pixel_offset = 0;
    input.pixel_count = 0;
    input.opening_bytes = 0;
    input.cached = Cached::unknown;
    if (!open_input_file(path, input.file)) {
        std::printf("can not open %s for input\n", path);
        return false;
    }
    const Read_Plan& plan = input.memory->plan.emplace(input.memory->history, *input.cache, input.file);
    if (input.file.positional) {
        read_opening(input);
    }
    input.cached = plan.state.cached;
    if (!read_header_and_comment(input, header)) {
        close_image(input);
        return false;
    }
    return true;
}

std::uint32_t read_pixels(Image_Input& input, std::uint32_t first, std::uint32_t count, std::uint16_t* pixels)
{
    const std::size_t bytes = std::size_t{count} * sizeof(std::uint16_t);
    std::size_t bytes_read = 0;
    if (input.file.positional) {
        const std::uint64_t offset = offset_of_pixel(input, first);
        bytes_read = read_plain_bytes(input, offset, pixels, bytes);
    } else {
        bytes_read = read_next(input.file, pixels, bytes);
    }
    // A stray odd byte at the end is not a pixel.
    const auto pixels_read = static_cast<std::uint32_t>(bytes_read / sizeof(std::uint16_t));
    convert_pixel_byte_order(pixels, pixels_read);
    return pixels_read;
}

const std::uint16_t* pixels_in_opening(const Image_Input& input, std::uint32_t first, std::uint32_t count)
{
    return opening_holds(input, first, count) ? opening_pixels(input, first) : nullptr;
}

std::uint32_t pixels_held(const Image_Input& input)
{
    if (!input.file.positional) {
        // No size is consulted here, so the header's count is taken and a shortage shows only on
        // reading.
        return input.pixel_count;
    }
    return static_cast<std::uint32_t>(pixels_in_file(input.pixel_offset, input.pixel_count, input.file.size).held);
}

Pixels_Read read_chunk(Image_Input& input, std::uint32_t first, std::uint32_t count, std::uint16_t* pixels)
{
    if (opening_holds(input, first, count)) {
        return {opening_pixels(input, first), count};
    }
    return {pixels, read_pixels(input, first, count, pixels)};
}

Read_Order planned_order(const Image_Input& input, unsigned slices)
{
    return planned_order(plan_of(input), slices, input.file.positional);
}

void drop_behind_chunks(const Image_Input& input, std::uint32_t chunk_end)
{
    const std::uint64_t pixels = std::min(std::uint64_t{chunk_end} * chunk_pixels, std::uint64_t{input.pixel_count});
    const std::uint64_t front = offset_of_pixel(input, pixels);
    Read_Plan& plan = plan_of(input);
    drop_behind_reads(plan, *input.cache, input.file, front);
}

void report_pixels_missing(const Image_Input& input, std::uint32_t pixels_read)
{
    print_error(" Error reading %s at %u\n", input.path, static_cast<unsigned>(pixels_read));
    print_error("File name = %s\n", input.path);
}

void close_image(Image_Input& input)
{
    if (!is_open(input.file)) {
        return;
    }
    drop_at_close(plan_of(input), *input.cache, input.file);
    close_input_file(input.file);
    input.memory->plan.reset();
}
