#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A VeLor image as a test describes it; image_bytes() lays it out as a file.
struct Test_Image {
    std::string id = "IM";
    std::string comment;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint16_t> pixels;     // written as given, whatever width * height says
    std::array<unsigned char, 56> tail{};  // header_tail
    std::string trailing;                  // bytes after the pixel block
};

Test_Image make_image(std::string comment, std::uint16_t width, std::uint16_t height,
                      std::vector<std::uint16_t> pixels);
std::string image_bytes(const Test_Image& image);

// A row of pixels the given size, cycling through values that set both bytes.
std::vector<std::uint16_t> pattern_pixels(std::size_t count, std::uint16_t seed);

// The mean of two rows of pixels of one size, each rounded down.
std::vector<std::uint16_t> mean_of_two(const std::vector<std::uint16_t>& first,
                                       const std::vector<std::uint16_t>& second);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// A fresh directory, removed with everything in it when the object goes.
class Temp_Dir {
public:
    Temp_Dir();
    ~Temp_Dir();
    Temp_Dir(const Temp_Dir&) = delete;
    Temp_Dir& operator=(const Temp_Dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};
