#include "line_capture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>

namespace {

constexpr std::size_t record_head_bytes = 9;
constexpr char lost_text[] = "[lines lost: no memory]\n";

struct Captured {
    unsigned char* text = nullptr;
    std::size_t bytes = 0;
    std::size_t capacity = 0;
    bool lost = false;
};

Captured captured;

bool append(int stream, const char* piece, std::size_t bytes)
{
    const std::size_t needed = record_head_bytes + bytes;
    if (captured.capacity - captured.bytes < needed) {
        // Room doubles from 4096: a first piece of 5000 bytes needs 5009 with its head, so 8192
        // are reserved.
        std::size_t wanted = captured.capacity == 0 ? 4096 : captured.capacity;
        while (wanted - captured.bytes < needed) {
            wanted *= 2;
        }
        // A failed realloc leaves the old block as it was, so the records kept so far survive and
        // only this piece is lost.
        auto* larger = static_cast<unsigned char*>(std::realloc(captured.text, wanted));
        if (larger == nullptr) {
            captured.lost = true;
            return false;
        }
        captured.text = larger;
        captured.capacity = wanted;
    }
    unsigned char* record = captured.text + captured.bytes;
    record[0] = static_cast<unsigned char>(stream);
    // The lowest byte goes first whatever the machine's own order: a length of 300 is stored as
    // 44, 1 and six zeros.
    for (std::size_t b = 0; b < 8; ++b) {
        record[1 + b] = static_cast<unsigned char>(std::uint64_t{bytes} >> (8 * b));
    }
    std::memcpy(record + record_head_bytes, piece, bytes);
    captured.bytes += needed;
    return true;
}

// The streams' write functions: the stream's number is the cookie. A piece
// not kept is 0 bytes written: the GNU C library takes a -1 from a cookie
// for a count, and an unbuffered stream then goes on writing from past the
// end of the piece.
ssize_t write_piece(void* cookie, const char* piece, std::size_t bytes)
{
    const int stream = *static_cast<const int*>(cookie);
    return append(stream, piece, bytes) ? static_cast<ssize_t>(bytes) : 0;
}

// Each stream holds a pointer to its number and reads it at every write, so the numbers must
// outlive the streams.
int output_number = 1;
int error_number = 2;

// The capture's streams once made, and the streams they stand in for.
std::FILE* capture_output = nullptr;
std::FILE* capture_error = nullptr;
std::FILE* own_output = nullptr;
std::FILE* own_error = nullptr;

std::FILE* open_capture(int& number)
{
    cookie_io_functions_t functions{};
    functions.write = write_piece;
    std::FILE* stream = fopencookie(&number, "w", functions);
    // Unbuffered, so that the pieces of the two streams are kept in the order
    // they were printed.
    if (stream != nullptr && std::setvbuf(stream, nullptr, _IONBF, 0) != 0) {
        (void)std::fclose(stream);
        return nullptr;
    }
    return stream;
}

}  // namespace

bool make_line_capture()
{
    if (capture_output != nullptr) {
        return true;
    }
    std::FILE* output = open_capture(output_number);
    std::FILE* error = open_capture(error_number);
    if (output == nullptr || error == nullptr) {
        if (output != nullptr) {
            (void)std::fclose(output);
        }
        if (error != nullptr) {
            (void)std::fclose(error);
        }
        return false;
    }
    capture_output = output;
    capture_error = error;
    return true;
}

void capture_lines(bool on)
{
    if (capture_output == nullptr || on == (stdout == capture_output)) {
        return;
    }
    (void)std::fflush(stdout);
    // The GNU C library's standard streams are variables that may be set, and
    // every print through them goes to the stream they name.
    if (on) {
        own_output = stdout;
        own_error = stderr;
        stdout = capture_output;
        stderr = capture_error;
    } else {
        stdout = own_output;
        stderr = own_error;
    }
}

bool lines_captured()
{
    return capture_output != nullptr && stdout == capture_output;
}

bool capture_standard_streams()
{
    if (!make_line_capture()) {
        return false;
    }
    capture_lines(true);
    return true;
}

void clear_captured_lines()
{
    // The block and its capacity are kept, so the next lines reuse the memory.
    captured.bytes = 0;
    captured.lost = false;
}

const unsigned char* captured_lines(std::size_t& bytes)
{
    // The note is a record like the others and needs memory too. If it cannot be added, lost stays
    // set and a later call tries again; once added, the flag is cleared so that it is not added
    // twice.
    if (captured.lost && append(2, lost_text, sizeof lost_text - 1)) {
        captured.lost = false;
    }
    bytes = captured.bytes;
    return captured.text;
}

void print_lines_lost()
{
    (void)std::fflush(stdout);
    (void)std::fputs(lost_text, stderr);
}

void print_captured_lines(const unsigned char* text, std::size_t bytes)
{
    std::size_t at = 0;
    while (bytes - at >= record_head_bytes) {
        const int stream = text[at];
        std::uint64_t length = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            length |= std::uint64_t{text[at + 1 + b]} << (8 * b);
        }
        at += record_head_bytes;
        // The length is compared with the bytes left, because at + length could overflow when the
        // length is damaged.
        if (length > bytes - at) {
            return;
        }
        const auto piece_bytes = static_cast<std::size_t>(length);
        if (stream == 2) {
            (void)std::fflush(stdout);
        }
        // Nowhere is left to report a failed print.
        (void)std::fwrite(text + at, 1, piece_bytes, stream == 2 ? stderr : stdout);
        at += piece_bytes;
    }
}
