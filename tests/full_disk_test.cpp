// Black-box: the output on a file system that fills up while the pixels are
// written. The file that is left must hold all that fitted, in order: the
// header, the comment and the pixels up to where the room ran out, with no
// hole.

#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int failure_status = 255;  // -1 as a parent sees it

#if defined(__linux__)

// A tmpfs of the given size on an existing directory, unmounted when the
// object goes. error is 0 when it is mounted, else the errno of the mount.
class Small_Tmpfs {
public:
    Small_Tmpfs(std::string directory, const char* size) : directory_(std::move(directory))
    {
        const std::string options = std::string("size=") + size;
        error_ = mount("tmpfs", directory_.c_str(), "tmpfs", 0, options.c_str()) == 0 ? 0 : errno;
    }
    ~Small_Tmpfs()
    {
        // A lazy unmount still takes the mount away should a file in it be open.
        if (error_ == 0 && umount(directory_.c_str()) != 0) {
            umount2(directory_.c_str(), MNT_DETACH);
        }
    }
    Small_Tmpfs(const Small_Tmpfs&) = delete;
    Small_Tmpfs& operator=(const Small_Tmpfs&) = delete;

    int error() const { return error_; }

private:
    std::string directory_;
    int error_ = 0;
};

// Where the data of a file ends: the offset of its first hole, which is its
// size when it has none. -1 when it cannot be opened or asked.
std::int64_t first_hole(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    const off_t hole = lseek(fd, 0, SEEK_HOLE);
    close(fd);
    return hole;
}

// The bytes free on the file system that holds path; 0 when it cannot be asked.
std::uint64_t free_bytes(const std::string& path)
{
    struct statvfs status {};
    return statvfs(path.c_str(), &status) == 0 ? std::uint64_t{status.f_bavail} * status.f_frsize : 0;
}

#if defined(PIXMEAN_LOG_SHORT_WRITE_LIBRARY)
// Where the first of the logged short writes, in file order, ended: its
// offset plus the bytes it wrote. -1 when none was logged.
std::int64_t first_short_write_end(const std::string& log)
{
    std::ifstream lines(log);
    std::int64_t first_offset = -1;
    std::int64_t end = -1;
    long long offset = 0;
    unsigned long long asked = 0;
    long long result = 0;
    while (lines >> offset >> asked >> result) {
        if (first_offset < 0 || offset < first_offset) {
            first_offset = offset;
            end = offset + std::max(result, 0LL);
        }
    }
    return end;
}
#endif

#endif

class Full_Disk : public Tool_Test {};

TEST_F(Full_Disk, LeavesTheOutputAsAWriterInOrderWould)
{
#if !defined(__linux__)
    GTEST_SKIP() << "the small file system is a Linux tmpfs";
#else
    if (tool_is_emulated() || tool_runs_on_windows()) {
        GTEST_SKIP() << "the tool must write straight into this host's tmpfs, not through an emulator or Wine";
    }
    std::filesystem::create_directory(dir / "full");
    Small_Tmpfs tmpfs(dir / "full", "2m");
    if (tmpfs.error() == EPERM) {
        GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN, which this test does not have";
    }
    ASSERT_EQ(tmpfs.error(), 0) << "mount: " << std::strerror(tmpfs.error());

    // 8 MiB of pixels over 2 MiB of room. An odd comment length puts the
    // pixels at an odd offset, so a page-sized partial write would stop
    // inside a pixel.
    constexpr std::uint16_t side = 2048;
    constexpr std::size_t pixel_count = std::size_t{side} * side;
    const std::vector<std::uint16_t> frames[] = {pattern_pixels(pixel_count, 1), pattern_pixels(pixel_count, 2),
                                                 pattern_pixels(pixel_count, 3)};
    const char* names[] = {"a.img", "b.img", "c.img"};
    std::vector<std::uint16_t> mean(pixel_count);
    for (std::size_t i = 0; i < pixel_count; ++i) {
        mean[i] = static_cast<std::uint16_t>((std::uint32_t{frames[0][i]} + frames[1][i] + frames[2][i]) / 3);
    }
    std::string expected_out;
    for (int i = 0; i < 3; ++i) {
        Test_Image frame = make_image("frame " + std::to_string(i) + " odd", side, side, frames[i]);
        frame.tail.fill(static_cast<unsigned char>(0xA0 + i));
        put(names[i], frame);
        expected_out += std::string("read ") + names[i] + "\n";
    }
    // The last input's header and comment.
    Test_Image last = make_image("frame 2 odd", side, side, mean);
    last.tail.fill(0xA2);
    const std::string whole = image_bytes(last);
    const std::size_t pixel_offset = 64 + last.comment.size();
    ASSERT_EQ(pixel_offset % 2, 1U);

    const struct {
        const char* name;
        int cpus;  // 0 for all
    } cases[] = {
        {"all CPUs, one slice each", 0},
        {"one CPU, one slice in order", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "full/out.img");
        std::filesystem::remove(dir / "short_writes");
        Run_Options options;
#if defined(PIXMEAN_LOG_SHORT_WRITE_LIBRARY)
        options.environment = preload_environment(PIXMEAN_LOG_SHORT_WRITE_LIBRARY);
        options.environment.push_back("PIXMEAN_SHORT_WRITE_LOG=" + (dir / "short_writes"));
#endif
        options.cpu_count = c.cpus;
        const std::uint64_t room = free_bytes(dir / "full");
        ASSERT_GT(room, pixel_offset);

        const Run_Result result = run({"a.img", "b.img", "c.img", "full/out.img"}, options);

        EXPECT_EQ(result.out, expected_out);
        EXPECT_EQ(result.err, "something wrong in data3 area 1  4194304\n");
        EXPECT_EQ(result.status, failure_status);
        const std::string left = output("full/out.img");
        ASSERT_GE(left.size(), pixel_offset) << "cut below the header and comment";
        ASSERT_LT(left.size(), whole.size()) << "the tmpfs did not fill";
        // A write may stop inside a pixel, and a page short of the room.
        const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        EXPECT_GE(left.size() + page, std::min<std::uint64_t>(room, whole.size()))
            << "of " << room << " bytes free, " << left.size() << " were kept";
        EXPECT_TRUE(left == whole.substr(0, left.size())) << "the first " << left.size() << " bytes differ";
        EXPECT_EQ(first_hole(dir / "full/out.img"), static_cast<std::int64_t>(left.size()));
#if defined(PIXMEAN_LOG_SHORT_WRITE_LIBRARY)
        // Every byte before the first short write in file order was written,
        // and so were the whole pixels it wrote itself: the file keeps them.
        const std::int64_t stop = first_short_write_end(dir / "short_writes");
        ASSERT_GE(stop, static_cast<std::int64_t>(pixel_offset)) << "no short write of a pixel was logged";
        const std::size_t whole_pixels_end = pixel_offset + (static_cast<std::size_t>(stop) - pixel_offset) / 2 * 2;
        EXPECT_GE(left.size(), whole_pixels_end) << "the first short write ended at byte " << stop;
#endif
    }
#endif
}

// One write of the output fails with ENOSPC, as on a disk whose last room
// is taken, and the writes after it would work, as once room is freed: the
// run must stop at that write, so that the file holds what went before it,
// in order. The header, the comment and the pixels are written in that
// order, one write each but for the pixels, which one CPU writes a chunk at
// a time. The lines are those of a writer through a 4 KiB stream buffer: a
// failure in the first 4 KiB shows in the part that reaches past them.
TEST_F(Full_Disk, AWriteThatFailsOnceLeavesAPrefixOfTheMean)
{
#if !defined(PIXMEAN_FAIL_WRITE_LIBRARY)
    GTEST_SKIP() << "the failing write is built only beside a tool for this GNU C library host";
#else
    // 1031 x 1021 pixels: eight chunks and part of a ninth.
    constexpr std::uint16_t width = 1031;
    constexpr std::uint16_t height = 1021;
    constexpr std::size_t pixel_count = std::size_t{width} * height;
    const std::vector<std::uint16_t> first = pattern_pixels(pixel_count, 5);
    const std::vector<std::uint16_t> second = pattern_pixels(pixel_count, 6);
    const std::vector<std::uint16_t> mean = mean_of_two(first, second);
    const std::string out_path = (std::filesystem::canonical(dir.path()) / "out.img").string();
    const std::string comment_line = "something wrong in comment3 of out.img (header)\n";
    const std::string pixels_line = "something wrong in data3 area 1  " + std::to_string(pixel_count) + "\n";

    const struct {
        std::size_t comment_bytes;
        std::string lines[3];  // for a failure of the first, second and third write
    } cases[] = {
        {0, {pixels_line, pixels_line, pixels_line}},
        {3, {pixels_line, pixels_line, pixels_line}},
        {5000, {comment_line, comment_line, pixels_line}},
        {65535, {comment_line, comment_line, pixels_line}},
    };
    for (const auto& c : cases) {
        std::string comment(c.comment_bytes, ' ');
        for (std::size_t i = 0; i < c.comment_bytes; ++i) {
            comment[i] = static_cast<char>('a' + i % 26);
        }
        put("a.img", make_image("first", width, height, first));
        put("b.img", make_image(comment, width, height, second));
        const std::string whole = image_bytes(make_image(comment, width, height, mean));
        const std::size_t pixel_offset = 64 + c.comment_bytes;
        // Where each write starts: the header, the comment unless it is
        // empty, then the pixels.
        std::vector<std::size_t> starts = {0};
        if (c.comment_bytes > 0) {
            starts.push_back(64);
        }
        starts.resize(3, pixel_offset);
        for (std::size_t nth = 1; nth <= 3; ++nth) {
            SCOPED_TRACE("a comment of " + std::to_string(c.comment_bytes) + " bytes, write " + std::to_string(nth) +
                         " failed");
            std::filesystem::remove(dir / "out.img");
            Run_Options options;
            options.environment = preload_environment(PIXMEAN_FAIL_WRITE_LIBRARY);
            options.environment.push_back("PIXMEAN_FAIL_WRITE_FILE=" + out_path);
            options.environment.push_back("PIXMEAN_FAIL_WRITE_NTH=" + std::to_string(nth));
            options.cpu_count = 1;

            const Run_Result result = run({"a.img", "b.img", "out.img"}, options);

            EXPECT_EQ(result.out, "read a.img\nread b.img\n");
            EXPECT_EQ(result.err, c.lines[nth - 1]);
            EXPECT_EQ(result.status, failure_status);
            const std::string left = output();
            const std::size_t start = starts[nth - 1];
            if (start < pixel_offset) {
                EXPECT_EQ(left.size(), start);
            } else {
                // Whole chunks of pixels, but not all of them.
                EXPECT_GE(left.size(), pixel_offset);
                EXPECT_LT(left.size(), whole.size());
                EXPECT_EQ((left.size() - pixel_offset) % 2, 0U);
            }
            EXPECT_TRUE(left == whole.substr(0, left.size())) << "the " << left.size() << " bytes are not a prefix";
        }
    }
#endif
}

// A write of the output that the system takes only in part, then one that
// fails with ENOSPC: the file keeps exactly the bytes the system took, the
// header, the comment and the pixels up to the byte, even where that byte
// lies inside a pixel, and the line is the one for the first byte not
// written, told in 4 KiB blocks. A write that a signal interrupts before it
// writes anything is made again, and the run ends as if it never was.
TEST_F(Full_Disk, AWriteCutShortOrInterruptedKeepsEveryByteTaken)
{
#if !defined(PIXMEAN_FAIL_WRITE_LIBRARY)
    GTEST_SKIP() << "the failing write is built only beside a tool for this GNU C library host";
#else
    // 1031 x 1021 pixels after a comment of 5000 bytes: the header, the
    // comment, then on one CPU eight writes of a 256 KiB chunk each and one
    // of 8150 bytes, the 11th write, which starts at byte 2102216. The file
    // has 2110366 bytes; its last 4 KiB block starts at byte 2109440.
    constexpr std::uint16_t width = 1031;
    constexpr std::uint16_t height = 1021;
    constexpr std::size_t pixel_count = std::size_t{width} * height;
    const std::string comment = "long comment " + std::string(4987, 'c');
    const std::vector<std::uint16_t> first = pattern_pixels(pixel_count, 7);
    const std::vector<std::uint16_t> second = pattern_pixels(pixel_count, 8);
    put("a.img", make_image("first", width, height, first));
    put("b.img", make_image(comment, width, height, second));
    const std::string whole = image_bytes(make_image(comment, width, height, mean_of_two(first, second)));
    ASSERT_EQ(whole.size(), 2110366U);
    const std::string out_path = (std::filesystem::canonical(dir.path()) / "out.img").string();
    const std::string pixels_line = "something wrong in data3 area 1  1052651\n";
    const std::string close_line = "something wrong in out.img (close)\n";

    const struct {
        const char* name;
        int nth;            // the write cut short or interrupted, from 1
        const char* bytes;  // what it writes before the next fails; nullptr: it fails itself
        const char* error;
        std::size_t kept;  // the output's size; whole.size() for the whole mean
        std::string err;   // empty for a run that succeeds
    } cases[] = {
        {"the first chunk cut inside its last pixel", 3, "262143", "ENOSPC", 5064 + 262143, pixels_line},
        {"the last chunk cut inside the image's last pixel", 11, "8149", "ENOSPC", whole.size() - 1, close_line},
        {"the comment cut past its first 4 KiB block", 2, "4033", "ENOSPC", 4097, pixels_line},
        {"the last chunk cut past the start of the last block", 11, "7225", "ENOSPC", 2109441, close_line},
        {"the last chunk cut before the start of the last block", 11, "7223", "ENOSPC", 2109439, pixels_line},
        {"the header interrupted", 1, nullptr, "EINTR", whole.size(), ""},
        {"the comment interrupted", 2, nullptr, "EINTR", whole.size(), ""},
        {"a chunk interrupted", 3, nullptr, "EINTR", whole.size(), ""},
        {"the last chunk interrupted", 11, nullptr, "EINTR", whole.size(), ""},
        {"a chunk interrupted after part of it was written", 4, "4097", "EINTR", whole.size(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "out.img");
        Run_Options options;
        options.environment = preload_environment(PIXMEAN_FAIL_WRITE_LIBRARY);
        options.environment.push_back("PIXMEAN_FAIL_WRITE_FILE=" + out_path);
        options.environment.push_back("PIXMEAN_FAIL_WRITE_NTH=" + std::to_string(c.nth));
        options.environment.push_back(std::string("PIXMEAN_FAIL_WRITE_ERROR=") + c.error);
        if (c.bytes != nullptr) {
            options.environment.push_back(std::string("PIXMEAN_FAIL_WRITE_BYTES=") + c.bytes);
        }
        options.cpu_count = 1;

        const Run_Result result = run({"a.img", "b.img", "out.img"}, options);

        const bool succeeds = c.err.empty();
        EXPECT_EQ(result.out, succeeds ? "read a.img\nread b.img\noutput out.img \n" : "read a.img\nread b.img\n");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, succeeds ? 0 : failure_status);
        const std::string left = output();
        EXPECT_EQ(left.size(), c.kept);
        EXPECT_TRUE(left == whole.substr(0, left.size())) << "the " << left.size() << " bytes are not a prefix";
    }
#endif
}

}  // namespace
