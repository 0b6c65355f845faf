#pragma once

// Whether Linux shows a process what the page cache holds of a file's mapped
// pages. It does only to a caller that owns the file or may write it, or to
// root; to any other, mincore calls every page resident. The decision is made
// here from the file's owner, group and mode and the caller's ids alone, so
// that its cases can be tested without the users they need.

#include <cstdint>
#include <span>

// The write bits of a file's mode, as POSIX numbers them.
constexpr std::uint32_t owner_may_write = 0200;
constexpr std::uint32_t group_may_write = 0020;
constexpr std::uint32_t others_may_write = 0002;

// Whether mincore tells the process with effective ids euid and egid, and
// supplementary groups groups, the truth about a file of owner file_uid,
// group file_gid and mode. As the kernel does, a caller in the file's group
// is judged by the group's bits alone, and any other by the others' bits.
constexpr bool may_inspect_cache(std::uint32_t file_uid, std::uint32_t file_gid, std::uint32_t mode, std::uint32_t euid,
                                 std::uint32_t egid, std::span<const std::uint32_t> groups)
{
    if (euid == 0 || file_uid == euid) {
        return true;
    }
    bool in_group = file_gid == egid;
    for (const std::uint32_t group : groups) {
        in_group = in_group || group == file_gid;
    }
    return (mode & (in_group ? group_may_write : others_may_write)) != 0;
}
