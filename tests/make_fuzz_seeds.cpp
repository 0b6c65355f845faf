// Writes the read_image fuzzer's seed corpus into the directory given: a valid
// image, one with an empty comment, one with no pixels, and the valid image
// cut at every length short of its end.

#include "image_fixture.h"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: make_fuzz_seeds directory\n");
        return 1;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    Test_Image valid;
    valid.comment = "seed";
    valid.width = 3;
    valid.height = 2;
    valid.pixels = pattern_pixels(6, 1);
    valid.tail.fill(0x5A);
    Test_Image no_comment = valid;
    no_comment.comment.clear();
    Test_Image no_pixels = valid;
    no_pixels.width = 0;
    no_pixels.pixels.clear();

    const std::string valid_bytes = image_bytes(valid);
    write_file(dir / "valid", valid_bytes);
    write_file(dir / "no-comment", image_bytes(no_comment));
    write_file(dir / "no-pixels", image_bytes(no_pixels));
    for (std::size_t length = 0; length < valid_bytes.size(); ++length) {
        write_file(dir / ("cut-" + std::to_string(length)), valid_bytes.substr(0, length));
    }
    std::printf("wrote %zu seeds in %s\n", valid_bytes.size() + 3, dir.c_str());
    return 0;
}
