#pragma once

// Test images as files on the disk, and what the page cache holds of them:
// the one place the unit and black-box tests make, cache and evict them.
// Header-only, so that a unit test built for any platform can take it.

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

// A plain image file written for one test and removed after it: a header for
// width x height pixels, comment, and pixels that differ from their
// neighbours, cut to its first bytes.
class Image_File {
public:
    Image_File(std::uint16_t width, std::uint16_t height, const std::string& comment, std::uint64_t bytes = UINT64_MAX)
        : path_(unique_path())
    {
        std::string file = "IM";
        for (const unsigned field : {static_cast<unsigned>(comment.size()), unsigned{width}, unsigned{height}}) {
            file.push_back(static_cast<char>(field & 0xFF));
            file.push_back(static_cast<char>(field >> 8));
        }
        file.resize(64, '\0');
        file += comment;
        const std::uint32_t count = std::uint32_t{width} * height;
        pixels_.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            pixels_[i] = static_cast<std::uint16_t>(i * 2654435761U >> 16);
            file.push_back(static_cast<char>(pixels_[i] & 0xFF));
            file.push_back(static_cast<char>(pixels_[i] >> 8));
        }
        file.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, file.size())));
        size_ = file.size();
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
    std::uint64_t size() const { return size_; }
    const std::vector<std::uint16_t>& pixels() const { return pixels_; }

private:
    static std::filesystem::path unique_path()
    {
        std::random_device random;
        return std::filesystem::temp_directory_path() / ("pixmean-image-" + std::to_string(random()) + ".img");
    }

    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    std::vector<std::uint16_t> pixels_;
};

#if defined(__linux__)

// Which of a file's pages the page cache holds, by mincore; empty when it
// cannot be asked.
inline std::vector<bool> cached_pages(const std::string& path)
{
    std::vector<bool> cached;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_size == 0) {
        if (fd >= 0) {
            close(fd);
        }
        return cached;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> resident((size + page - 1) / page);
        if (mincore(map, size, resident.data()) == 0) {
            for (const unsigned char r : resident) {
                cached.push_back((r & 1U) != 0);
            }
        }
        munmap(map, size);
    }
    close(fd);
    return cached;
}

inline std::size_t count_cached(const std::vector<bool>& pages)
{
    return static_cast<std::size_t>(std::count(pages.begin(), pages.end(), true));
}

// Drops bytes [offset, offset + bytes) of a file from the page cache, or all
// from offset on when bytes is 0, once they are on the disk. False where
// pages stay, as on a file system in memory: then the test cannot evict.
inline bool evict_from_page_cache(const std::string& path, std::uint64_t offset = 0, std::uint64_t bytes = 0)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool dropped = fdatasync(fd) == 0 && posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(bytes),
                                                             POSIX_FADV_DONTNEED) == 0;
    close(fd);
    const std::vector<bool> pages = cached_pages(path);
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t end = bytes == 0 ? pages.size() : (offset + bytes) / page;
    bool evicted = dropped && !pages.empty();
    for (std::uint64_t p = (offset + page - 1) / page; evicted && p < end && p < pages.size(); ++p) {
        evicted = !pages[static_cast<std::size_t>(p)];
    }
    return evicted;
}

// Reads bytes [offset, offset + bytes) of a file, by itself, into the page
// cache: no read-ahead brings in more.
inline void read_into_page_cache(const std::string& path, std::uint64_t offset, std::uint64_t bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::vector<char> buffer(1 << 16);
    for (std::uint64_t at = offset; at < offset + bytes;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), offset + bytes - at));
        const ssize_t got = pread(fd, buffer.data(), wanted, static_cast<off_t>(at));
        if (got <= 0) {
            break;
        }
        at += static_cast<std::uint64_t>(got);
    }
    close(fd);
}

// Whether the kernel counts a file's cached pages for this process, as the
// tool asks it to where it can; where it cannot, the tool can tell only by
// its reads, and its own read-ahead hides what it fetched.
inline bool kernel_counts_cached_pages(const std::string& path)
{
    struct Range {
        std::uint64_t offset;
        std::uint64_t length;
    };
    std::uint64_t counts[5] = {};
    Range range{0, 0};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool counted = fd >= 0 && syscall(451, fd, &range, counts, 0) == 0;  // cachestat on every target
    if (fd >= 0) {
        close(fd);
    }
    return counted;
}

// Reads a whole file into the page cache.
inline void read_into_page_cache(const std::string& path)
{
    read_into_page_cache(path, 0, std::filesystem::file_size(path));
}

#endif
