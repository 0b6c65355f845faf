/*
 * Turns test images into file bytes and moves those bytes to and from disk. The layout is a
 * 64-byte header, the comment, the pixels and any trailing bytes, with numbers low byte first.
 * Pixels depend only on count and seed, so a test can build the expected output separately and
 * compare whole strings.
 */
#include "image_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

void append_u16_le(std::string& bytes, std::uint16_t value)
{
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>(value >> 8));
}

}  // namespace

Test_Image make_image(std::string comment, std::uint16_t width, std::uint16_t height, std::vector<std::uint16_t> pixels)
{
    Test_Image result;
    result.comment = std::move(comment);
    result.width = width;
    result.height = height;
    result.pixels = std::move(pixels);
    return result;
}

std::string image_bytes(const Test_Image& image)
{
    std::string bytes = image.id.substr(0, 2);
    // A shorter id is padded with zero bytes, so the fields after it keep their offsets.
    bytes.resize(2, '\0');
    // The field holds 16 bits, so it matches the comment only up to 65535 bytes.
    append_u16_le(bytes, static_cast<std::uint16_t>(image.comment.size()));
    append_u16_le(bytes, image.width);
    append_u16_le(bytes, image.height);
    bytes.append(image.tail.begin(), image.tail.end());
    bytes += image.comment;
    for (std::uint16_t pixel : image.pixels) {
        append_u16_le(bytes, pixel);
    }
    bytes += image.trailing;
    return bytes;
}

std::vector<std::uint16_t> pattern_pixels(std::size_t count, std::uint16_t seed)
{
    std::vector<std::uint16_t> pixels(count);
    std::uint32_t value = seed;
    for (std::uint16_t& pixel : pixels) {
        // Unsigned arithmetic wraps modulo 2^32; seed 1 gives 1103527590, whose upper half, 16838,
        // is the first pixel.
        value = value * 1103515245U + 12345U;
        pixel = static_cast<std::uint16_t>(value >> 16);
    }
    return pixels;
}

std::vector<std::uint16_t> mean_of_two(const std::vector<std::uint16_t>& first,
                                       const std::vector<std::uint16_t>& second)
{
    std::vector<std::uint16_t> mean(first.size());
    for (std::size_t i = 0; i < mean.size(); ++i) {
        // The sum is computed as int, so 65535 + 65534 does not wrap and gives 65534. second must
        // be at least as long as first.
        mean[i] = static_cast<std::uint16_t>((first[i] + second[i]) / 2);
    }
    return mean;
}

void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here also reports a failed open or write, which the destructor would swallow.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Temp_Dir::Temp_Dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "pixmean-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
}

Temp_Dir::~Temp_Dir()
{
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
