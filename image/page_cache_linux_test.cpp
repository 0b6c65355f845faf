#include "page_cache_linux.h"

#include "image_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

// mincore counts every page a range touches, its last partial page too,
// whatever the windows it is mapped in, for a caller it tells the truth; for
// one it would not, as for a stranger to a file of mode 0644, it counts
// nothing. The pages found cached are those the test sees by mincore itself,
// as the machine's reclaim may take one at any time.
TEST(PageCacheLinux, MincoreCountsEveryPageOfARangeForACallerItTells)
{
    const Image_File file(2048, 2048, "even");  // 8 MiB and 68 bytes: 2,049 pages
    ASSERT_EQ(chmod(file.path().c_str(), 0644), 0);
    read_into_page_cache(file.path());
    Input_File input;
    ASSERT_TRUE(open_input_file(file.path().c_str(), input));
    Caller_Ids own;
    ASSERT_TRUE(own_ids(own));
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const struct {
        const char* name;
        std::uint64_t offset;
        std::uint64_t bytes;
    } ranges[] = {
        {"the whole file", 0, file.size()},
        {"from the second 2 MiB on", std::uint64_t{2} << 20, file.size() - (std::uint64_t{2} << 20)},
        {"its last byte", file.size() - 1, 1},
        {"across two pages", 3 * page + 5, page},
        {"past the first 16 MiB window", 0, std::uint64_t{20} << 20},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.name);
        const std::vector<bool> seen = cached_pages(file.path());
        std::uint64_t expected = 0;
        const std::uint64_t end = std::min<std::uint64_t>((r.offset + r.bytes + page - 1) / page, seen.size());
        for (std::uint64_t p = r.offset / page; p < end; ++p) {
            expected += seen[static_cast<std::size_t>(p)] ? 1U : 0U;
        }
        std::uint64_t cached = 0;
        ASSERT_TRUE(count_by_mincore(input, r.offset, r.bytes, own, cached));
        EXPECT_EQ(cached, expected);
    }
    if (own.euid != 65534) {
        Caller_Ids stranger;
        stranger.euid = 65534;
        stranger.egid = 65534;
        std::uint64_t cached = 0;
        EXPECT_FALSE(count_by_mincore(input, 0, file.size(), stranger, cached)) << "mincore trusted for a stranger";
    }
    close_input_file(input);
}

}  // namespace
