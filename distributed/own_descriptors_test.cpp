/*
 * Checks both ways of telling whether a path names the process's own descriptors. The first test
 * gives paths as text with a fixed pid, so nothing has to exist. The second builds files and links
 * in a temporary folder and needs the system's own /dev and /proc, since folders and links are
 * really resolved there.
 */
#include "own_descriptors.h"

#include "image_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

TEST(OwnDescriptors, DecidedFromThePathsText)
{
    constexpr long pid = 4321;
    // Parts are kept by depth: /dev/fd/3/../..//stdin climbs to depth 3, falls back to 1, and
    // stdin then replaces fd as the second part.
    const struct {
        const char* path;
        bool refused;
    } cases[] = {
        {"/dev/stdin", true},
        {"/dev/stdout", true},
        {"/dev/stderr", true},
        {"/dev/fd/0", true},
        {"/dev/fd/63", true},  // a shell's <(...)
        {"/dev/fd", true},
        {"/proc/self/fd/0", true},
        {"/proc/self/root/data/f.img", true},
        {"/proc/thread-self/fd/3", true},
        {"/proc/4321/fd/0", true},
        {"//dev//./stdin", true},
        {"/data/../dev/stdin", true},
        {"/../dev/stdin", true},
        {"/dev/fd/3/../..//stdin", true},
        {"/dev/null", false},
        {"/dev/stdin.img", false},
        {"/dev/sda", false},
        {"/devices/stdin", false},
        {"/proc/1/fd/0", false},
        {"/proc/43210/fd/0", false},
        {"/proc/cpuinfo", false},
        {"/data/dev/stdin", false},
        {"/dev/stdin/../null", false},
        {"/dev/fd/../null", false},  // the text alone decides here
        {"dev/stdin", false},        // relative: its folder tells
        {"stdin", false},
        {"/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(names_own_descriptors(c.path, pid), c.refused);
    }
}

TEST(OwnDescriptors, FoldersAndLinksAreResolved)
{
    const Temp_Dir dir;
    write_file(dir / "f.img", "");
    std::filesystem::create_symlink("/dev/stdin", dir / "to-stdin");
    std::filesystem::create_symlink("to-stdin", dir / "to-link");
    std::filesystem::create_symlink(dir / "to-stdin", dir / "to-link-by-its-path");
    // Here the folder gives the path away: fds/0 has its folder resolved into /proc under the real
    // pid before any link is read.
    std::filesystem::create_symlink("/proc/self/fd", dir / "fds");
    std::filesystem::create_symlink("/dev", dir / "devices");
    std::filesystem::create_symlink("f.img", dir / "to-file");
    // A link to itself yields the same path on every pass, so only the limit on links ends the
    // search, with false after nine reads.
    std::filesystem::create_symlink("loop", dir / "loop");
    const struct {
        std::string path;
        bool refused;
    } cases[] = {
        {"/dev/stdin", true},
        {dir / "to-stdin", true},
        {dir / "to-link", true},
        {dir / "fds/0", true},
        {dir / "devices/stdin", true},
        {dir / "f.img", false},
        {dir / "to-file", false},
        {dir / "loop", false},
        {dir / "missing/f.img", false},
        {"/dev/null", false},
        {dir / "to-link-by-its-path", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(leads_to_own_descriptors(c.path.c_str()), c.refused);
    }
    // A relative path, from the folder it is in.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path("/dev");
    EXPECT_TRUE(leads_to_own_descriptors("stdin"));
    EXPECT_TRUE(leads_to_own_descriptors("./fd/0"));
    EXPECT_FALSE(leads_to_own_descriptors("null"));
    // The working directory belongs to the whole process, so tests run after this one would
    // otherwise start in /dev.
    std::filesystem::current_path(before);
}

}  // namespace
