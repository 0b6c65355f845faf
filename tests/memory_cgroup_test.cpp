// Black-box: inputs that are not in the page cache, read by several threads
// inside a memory cgroup whose limit, page cache included, is below their
// total. Pages read ahead can be reclaimed before they are added; the mean
// must stay exact and a cut input must fail at its last whole pixel.

#include "image_file.h"
#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int failure_status = 255;  // -1 as a parent sees it

#if defined(__linux__)

// A memory cgroup of the test's own with a limit, removed when the object
// goes. Made under the root of cgroup v2 where its children may have the
// memory controller, else under this process's own cgroup in v1's memory
// hierarchy. reason() says why there is none.
class Memory_Cgroup {
public:
    explicit Memory_Cgroup(std::uint64_t limit_bytes)
    {
        std::filesystem::path parent;
        if (!find_parent(parent)) {
            return;
        }
        const std::filesystem::path folder = parent / ("pixmean-test-" + std::to_string(getpid()));
        std::error_code error;
        if (!std::filesystem::create_directory(folder, error)) {
            reason_ = "cannot make a cgroup in " + parent.string() + ": " + error.message();
            return;
        }
        folder_ = folder;
        const std::string limit = std::to_string(limit_bytes);
        if (!(version_ == 2 ? set("memory.max", limit) : set("memory.limit_in_bytes", limit))) {
            reason_ = "cannot set the limit of " + folder_.string();
        }
    }
    ~Memory_Cgroup()
    {
        if (folder_.empty()) {
            return;
        }
        // Only the test's own children can be left in it.
        for (int attempt = 0; attempt < 50 && rmdir(folder_.c_str()) != 0 && errno == EBUSY; ++attempt) {
            std::istringstream pids(read_file(folder_ / "cgroup.procs"));
            for (pid_t pid = 0; pids >> pid;) {
                kill(pid, SIGKILL);
            }
            usleep(100'000);
        }
    }
    Memory_Cgroup(const Memory_Cgroup&) = delete;
    Memory_Cgroup& operator=(const Memory_Cgroup&) = delete;

    const std::string& reason() const { return reason_; }
    std::string folder() const { return folder_.string(); }

private:
    bool find_parent(std::filesystem::path& parent)
    {
        // mountinfo: id, parent, device, root, mount point, options, ... "-" type source super-options
        std::istringstream mounts(read_file("/proc/self/mountinfo"));
        std::filesystem::path v1_point;
        std::string v1_root;
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string word;
            std::string root;
            std::string point;
            fields >> word >> word >> word >> root >> point;
            while (fields >> word && word != "-") {
            }
            std::string type;
            std::string super_options;
            fields >> type >> word >> super_options;
            if (type == "cgroup2") {
                std::istringstream enabled(read_file(std::filesystem::path(point) / "cgroup.subtree_control"));
                while (enabled >> word) {
                    if (word == "memory") {
                        version_ = 2;
                        parent = point;
                        return true;
                    }
                }
            } else if (type == "cgroup" && ("," + super_options + ",").find(",memory,") != std::string::npos) {
                v1_point = point;
                v1_root = root;
            }
        }
        if (v1_point.empty()) {
            reason_ = "no memory controller: none enabled in cgroup v2, no v1 memory hierarchy mounted";
            return false;
        }
        // /proc/self/cgroup: "4:memory:/path", the path from the hierarchy's root.
        std::istringstream own(read_file("/proc/self/cgroup"));
        for (std::string line; std::getline(own, line);) {
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
            const std::string path = line.substr(second + 1);
            if (controllers.find(",memory,") != std::string::npos && path.starts_with(v1_root)) {
                v1_point /= std::filesystem::path(path).lexically_relative(v1_root);
            }
        }
        version_ = 1;
        parent = v1_point;
        return true;
    }

    bool set(const std::string& name, const std::string& value) const
    {
        const int fd = open((folder_ / name).c_str(), O_WRONLY);
        const bool written = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        return fd >= 0 && close(fd) == 0 && written;
    }

    int version_ = 0;
    std::filesystem::path folder_;
    std::string reason_;
};

// A tmpfs keeps every file in memory, so nothing there is read from a disk.
bool on_tmpfs(const std::string& path)
{
    constexpr long tmpfs_magic = 0x01021994;
    struct statfs about {};
    return statfs(path.c_str(), &about) == 0 && static_cast<long>(about.f_type) == tmpfs_magic;
}

#endif

#if defined(PIXMEAN_TSAN) || defined(PIXMEAN_ASAN)
constexpr bool under_a_sanitizer = true;
#else
constexpr bool under_a_sanitizer = false;
#endif

class Memory_Limit : public Tool_Test {};

TEST_F(Memory_Limit, EvictedInputsGiveTheExactMeanOrStopAtTheCut)
{
#if !defined(__linux__)
    GTEST_SKIP() << "memory cgroups are Linux's";
#else
    if (under_a_sanitizer) {
        GTEST_SKIP() << "a sanitizer's shadow memory would count against the limit, not the tool's own";
    }
    if (tool_is_emulated() || tool_runs_on_windows()) {
        GTEST_SKIP() << "the limit must bind the tool itself, not an emulator or Wine";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a cgroup needs root";
    }
    if (on_tmpfs(dir.path().string())) {
        GTEST_SKIP() << "the temporary directory is a tmpfs, whose files are never read from a disk";
    }
    // Eight inputs of 8 MiB, each read by several threads, 64 MiB in all.
    // The tool takes 4 bytes a pixel for its sums and a few MiB beside them;
    // the limit leaves about 30 MiB over that, for the page cache and the
    // output among the rest.
    constexpr std::uint16_t side = 2048;
    constexpr std::size_t pixel_count = std::size_t{side} * side;
    constexpr int input_count = 8;
    Memory_Cgroup cgroup(4 * pixel_count + (32 << 20));
    if (!cgroup.reason().empty()) {
        GTEST_SKIP() << cgroup.reason();
    }

    std::vector<std::uint32_t> sums(pixel_count);
    std::vector<std::string> names;
    std::string read_lines;
    for (int i = 0; i < input_count; ++i) {
        const std::vector<std::uint16_t> pixels = pattern_pixels(pixel_count, static_cast<std::uint16_t>(i + 1));
        for (std::size_t p = 0; p < pixel_count; ++p) {
            sums[p] += pixels[p];
        }
        names.push_back("f" + std::to_string(i + 1) + ".img");
        put(names.back(), make_image("frame " + std::to_string(i + 1), side, side, pixels));
        read_lines += "read " + names.back() + "\n";
    }
    std::vector<std::uint16_t> mean(pixel_count);
    for (std::size_t p = 0; p < pixel_count; ++p) {
        mean[p] = static_cast<std::uint16_t>(sums[p] / input_count);
    }
    // Input 6 cut after 3,000,000 whole pixels and one byte, far into the
    // pixels of a thread other than the first.
    const std::string sixth_comment = "frame 6";
    const std::string whole_sixth = image_bytes(make_image(sixth_comment, side, side, pattern_pixels(pixel_count, 6)));
    put_bytes("cut.img", whole_sixth.substr(0, 64 + sixth_comment.size() + 2 * std::size_t{3'000'000} + 1));
    std::vector<std::string> with_cut = names;
    with_cut[5] = "cut.img";

    const struct {
        const char* name;
        std::vector<std::string> inputs;
        std::string stdout_text;
        std::string stderr_text;
        int status;
        std::string output;  // empty for none
    } cases[] = {
        {"every input whole", names, read_lines + "output out.img \n", "", 0,
         image_bytes(make_image("frame 8", side, side, mean))},
        {"input 6 cut", with_cut,
         "read f1.img\nread f2.img\nread f3.img\nread f4.img\nread f5.img\nread cut.img\n"
         "something wrong -- return value is 6",
         " Error reading cut.img at 3000000\nFile name = cut.img\n", failure_status, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "out.img");
        std::vector<std::string> arguments = c.inputs;
        for (const std::string& input : arguments) {
            EXPECT_TRUE(evict_from_page_cache(dir / input)) << input;
        }
        arguments.emplace_back("out.img");
        Run_Options options;
        options.cgroup = cgroup.folder();

        const Run_Result result = run(arguments, options);

        EXPECT_EQ(result.out, c.stdout_text);
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, c.status);
        if (c.output.empty()) {
            EXPECT_FALSE(std::filesystem::exists(dir / "out.img"));
        } else {
            EXPECT_TRUE(output() == c.output) << "the output differs from the exact mean";
        }
    }
#endif
}

}  // namespace
