#include "cache_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Who may learn from mincore what the cache holds of a file: root, its owner
// whatever the mode, and another caller only by the write bit of its class;
// the group's bit decides for a caller in the file's group, by its effective
// group or a supplementary one, even where the others' bit would allow.
TEST(CacheAccess, MincoreIsTrustedForRootTheOwnerAndWritersOnly)
{
    constexpr std::uint32_t owner = 1000;
    constexpr std::uint32_t group = 100;
    const struct {
        const char* name;
        std::vector<std::uint32_t> groups;  // supplementary
        std::uint32_t mode;
        std::uint32_t euid;
        std::uint32_t egid;
        bool trusted;
    } cases[] = {
        {"root, a file it may only read", {}, 0444, 0, 0, true},
        {"the owner, a file of mode 0400", {}, 0400, owner, 5, true},
        {"the owner, a file of mode 0000", {}, 0000, owner, group, true},
        {"another user, a file of mode 0644", {}, 0644, 65534, 65534, false},
        {"another user, a file of mode 0666", {}, 0666, 65534, 65534, true},
        {"the file's group, mode 0664", {}, 0664, 2000, group, true},
        {"the file's group, mode 0644", {}, 0644, 2000, group, false},
        {"the file's group, mode 0646: the others' bit is not the group's", {}, 0646, 2000, group, false},
        {"a supplementary group, mode 0664", {7, group}, 0664, 2000, 5, true},
        {"a supplementary group, mode 0646", {7, group}, 0646, 2000, 5, false},
        {"a supplementary group before others, mode 0664", {group, 7}, 0664, 2000, 5, true},
        {"other groups only, mode 0664", {7, 8}, 0664, 2000, 5, false},
        {"other groups only, mode 0646", {7, 8}, 0646, 2000, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(may_inspect_cache(owner, group, c.mode, c.euid, c.egid, c.groups), c.trusted);
    }
}

}  // namespace
