#include "read_image.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

#if defined(__linux__)

// An image file written for one test and removed after it: a header for
// width x height pixels, and only the first pixel_bytes of them.
class Image_File {
public:
    Image_File(std::uint16_t width, std::uint16_t height, std::uint64_t pixel_bytes)
    {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("pixmean-read-image-" + std::to_string(random()) + ".img");
        std::string file = "IM";
        for (const unsigned field : {0U, unsigned{width}, unsigned{height}}) {
            file.push_back(static_cast<char>(field & 0xFF));
            file.push_back(static_cast<char>(field >> 8));
        }
        file.resize(64 + static_cast<std::size_t>(pixel_bytes), '\x5A');
        std::ofstream(path_, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    ~Image_File()
    {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    Image_File(const Image_File&) = delete;
    Image_File& operator=(const Image_File&) = delete;

    std::string path() const { return path_.string(); }

    // Drops the file from the page cache; false where its pages stay, as on
    // a file system in memory.
    bool evict() const
    {
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        bool evicted = fd >= 0 && fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 &&
                       fstat(fd, &status) == 0 && status.st_size > 0;
        const auto size = static_cast<std::size_t>(status.st_size);
        void* map = evicted ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (map != MAP_FAILED) {
            const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            std::vector<unsigned char> resident((size + page - 1) / page);
            evicted = mincore(map, size, resident.data()) == 0 &&
                      std::none_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1U) != 0; });
            munmap(map, size);
        }
        if (fd >= 0) {
            close(fd);
        }
        return evicted;
    }

    // Reads the file's first page alone into the page cache.
    void read_first_page() const
    {
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char page[4096];
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        EXPECT_EQ(pread(fd, page, sizeof page, 0), static_cast<ssize_t>(sizeof page));
        close(fd);
    }

    // Reads the whole file, which brings it into the page cache.
    void read_all() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::vector<char> bytes(1 << 16);
        while (in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        }
    }

private:
    std::filesystem::path path_;
};

// What open_image found of the page cache for the file at path.
Cached cached_when_opened(const std::string& path)
{
    VeLor_Header header{};
    Input_Memory* memory = allocate_input_memory();
    Cached cached = Cached::unknown;
    if (memory == nullptr) {
        ADD_FAILURE() << "no memory for the input";
        return cached;
    }
    {
        Image_Input input(*memory);
        if (open_image(path.c_str(), header, input)) {
            cached = input.cached;
        } else {
            ADD_FAILURE() << "cannot open " << path;
        }
    }
    release_input_memory(memory);
    std::free(header.comment);
    return cached;
}

#endif

// Opening an input asks the page cache whether it holds the file: none of it
// when it was evicted, some when it holds only the first page, which the
// header's read would bring in; all once the file has been read, and all for
// a file cut short of its pixels that the cache holds up to its end. A file
// read whole at open and one whose first chunk alone is read then are asked
// alike.
TEST(ReadImage, OpeningTellsWhetherThePageCacheHoldsTheFile)
{
#if !defined(__linux__)
    GTEST_SKIP() << "the page cache is asked only on Linux";
#else
    const struct {
        const char* name;
        std::uint16_t width;
        std::uint16_t height;
        std::uint64_t pixel_bytes;  // of the 2 * width * height the header gives
    } files[] = {
        {"small, read whole at open", 256, 256, std::uint64_t{2} * 256 * 256},
        {"large", 2048, 1024, std::uint64_t{2} * 2048 * 1024},
        {"large, cut short of its pixels", 2048, 2048, std::uint64_t{2} * 2048 * 1024 + 1},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const Image_File file(f.width, f.height, f.pixel_bytes);
        file.read_all();
        const Cached read = cached_when_opened(file.path());
        if (read == Cached::unknown) {
            GTEST_SKIP() << "this system cannot read a file without waiting for the disk";
        }
        EXPECT_EQ(read, Cached::all) << "after the whole file was read";
        if (!file.evict()) {
            GTEST_SKIP() << "the temporary directory's file system keeps its files in memory";
        }
        EXPECT_EQ(cached_when_opened(file.path()), Cached::none) << "after the file was evicted";
        // An input of which nothing was cached is dropped again once read.
        EXPECT_EQ(cached_when_opened(file.path()), Cached::none) << "after opening it again";
        file.read_first_page();
        EXPECT_EQ(cached_when_opened(file.path()), Cached::some) << "with its first page alone cached";
        // What was cached of it stays, and what was read with it.
        EXPECT_NE(cached_when_opened(file.path()), Cached::none) << "after opening it again";
        file.read_all();
        EXPECT_EQ(cached_when_opened(file.path()), Cached::all) << "after it was read again";
    }
#endif
}

}  // namespace
