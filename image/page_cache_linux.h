#pragma once

// How Linux is asked what the page cache holds of a file where cachestat is
// not there to say, with the ids of the caller that the answer depends on
// passed in, so that a test can ask as any caller.

#include "input_file.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The ids a process is judged by; more groups than this leave the answer unknown.
struct Caller_Ids {
    static constexpr std::size_t most_groups = 64;
    std::uint32_t euid = 0;
    std::uint32_t egid = 0;
    std::array<std::uint32_t, most_groups> groups{};  // supplementary
    std::size_t group_count = 0;
};

// This process's ids; false where they cannot be had.
bool own_ids(Caller_Ids& ids);

// Counts the cached pages of bytes [offset, offset + bytes) of a positional
// file by mincore, whose answer is the truth only for some callers: false,
// and nothing counted, where it would not be for caller, or the system fails.
bool count_by_mincore(const Input_File& file, std::uint64_t offset, std::uint64_t bytes, const Caller_Ids& caller,
                      std::uint64_t& cached_pages);
