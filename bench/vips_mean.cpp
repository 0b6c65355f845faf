// The libvips way to the same result: each input's pixels are opened with
// vips_rawload at their offset past the header and comment, vips_sum adds
// them, and the quotient is taken in double and floored. libvips runs the
// whole pipeline on its own worker threads, one per CPU unless VIPS_CONCURRENCY
// says otherwise.
//
//   vips_mean input1 [input2 ...] output
//   vips_mean --concurrency          (prints the thread count libvips uses)
//
// Only well-formed inputs of one size on a little-endian host are handled;
// failures say little.

#include <vips/vips.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t header_size = 64;

struct Frame {
    unsigned char header[header_size];
    std::vector<char> comment;
    int width;
    int height;
};

unsigned field(const unsigned char* header, int at)
{
    return header[at] | (unsigned{header[at + 1]} << 8);
}

[[noreturn]] void fail(const char* what, const char* path)
{
    std::fprintf(stderr, "vips_mean: %s: %s\n", what, path);
    const char* why = vips_error_buffer();
    if (why != nullptr && *why != '\0') {
        std::fprintf(stderr, "%s", why);
    }
    std::exit(1);
}

// Reads the header and the comment, which the output repeats from the last input.
Frame read_frame(const char* path)
{
    Frame frame{};
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr || std::fread(frame.header, 1, header_size, file) != header_size || frame.header[0] != 'I' ||
        frame.header[1] != 'M') {
        fail("bad header", path);
    }
    frame.comment.resize(field(frame.header, 2));
    if (std::fread(frame.comment.data(), 1, frame.comment.size(), file) != frame.comment.size()) {
        fail("short comment", path);
    }
    std::fclose(file);
    frame.width = static_cast<int>(field(frame.header, 4));
    frame.height = static_cast<int>(field(frame.header, 6));
    return frame;
}

// libvips keeps every input open at once, so a long stack needs more than the
// usual soft limit of open files.
void raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (VIPS_INIT(argv[0]) != 0) {
        vips_error_exit("vips_mean: cannot start libvips");
    }
    if (argc == 2 && std::strcmp(argv[1], "--concurrency") == 0) {
        std::printf("%d\n", vips_concurrency_get());
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: vips_mean input1 [input2 ...] output\n");
        return 2;
    }
    raise_open_file_limit();
    const int input_count = argc - 2;
    std::vector<VipsImage*> inputs(static_cast<std::size_t>(input_count));
    Frame frame{};
    for (int i = 0; i < input_count; ++i) {
        const char* path = argv[i + 1];
        frame = read_frame(path);
        const auto offset = static_cast<guint64>(header_size + frame.comment.size());
        if (vips_rawload(path, &inputs[static_cast<std::size_t>(i)], frame.width, frame.height, 1, "offset", offset,
                         "format", VIPS_FORMAT_USHORT, "interpretation", VIPS_INTERPRETATION_GREY16, nullptr) != 0) {
            fail("cannot load", path);
        }
    }

    // vips_sum adds 16-bit inputs into 32-bit unsigned sums, exact up to
    // 65,537 inputs. In double, (sum + 0.5) / n stays at least 0.5 / n away
    // from every integer, and the rounding errors of 1 / n, the multiply and
    // the add stay below 2^-35 for quotients under 2^16, so its floor is
    // floor(sum / n) exactly.
    const char* output = argv[argc - 1];
    const double n = input_count;
    VipsImage* sum = nullptr;
    VipsImage* wide = nullptr;
    VipsImage* quotient = nullptr;
    VipsImage* floored = nullptr;
    VipsImage* mean = nullptr;
    if (vips_sum(inputs.data(), &sum, input_count, nullptr) != 0 ||
        vips_cast(sum, &wide, VIPS_FORMAT_DOUBLE, nullptr) != 0 ||
        vips_linear1(wide, &quotient, 1.0 / n, 0.5 / n, nullptr) != 0 || vips_floor(quotient, &floored, nullptr) != 0 ||
        vips_cast(floored, &mean, VIPS_FORMAT_USHORT, nullptr) != 0) {
        fail("cannot average", output);
    }
    std::size_t bytes = 0;
    void* pixels = vips_image_write_to_memory(mean, &bytes);
    if (pixels == nullptr) {
        fail("cannot average", output);
    }

    std::FILE* out = std::fopen(output, "wb");
    if (out == nullptr || std::fwrite(frame.header, 1, header_size, out) != header_size ||
        std::fwrite(frame.comment.data(), 1, frame.comment.size(), out) != frame.comment.size() ||
        std::fwrite(pixels, 1, bytes, out) != bytes || std::fclose(out) != 0) {
        fail("cannot write", output);
    }
    g_free(pixels);
    for (VipsImage* image : {mean, floored, quotient, wide, sum}) {
        g_object_unref(image);
    }
    for (VipsImage* image : inputs) {
        g_object_unref(image);
    }
    vips_shutdown();
    return 0;
}
