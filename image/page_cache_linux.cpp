#include "page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <type_traits>

#include "cache_access.h"
#include "page_cache_linux.h"
#include "posix_calls.h"

// Headers older than the kernel may lack the call's number; it is the same
// on every architecture the tool is built for.
#if !defined(SYS_cachestat)
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__s390x__)
#define SYS_cachestat 451
#endif
#endif

namespace {

// Whether mincore tells caller the truth about the file.
bool may_inspect(const Input_File& file, const Caller_Ids& caller)
{
    struct stat status {};
    if (fstat(file.fd, &status) != 0) {
        return false;
    }
    return may_inspect_cache(status.st_uid, status.st_gid, status.st_mode, caller.euid, caller.egid,
                             std::span<const std::uint32_t>(caller.groups.data(), caller.group_count));
}

}  // namespace

bool own_ids(Caller_Ids& ids)
{
    static_assert(std::is_same_v<uid_t, std::uint32_t>);
    static_assert(std::is_same_v<gid_t, std::uint32_t>);
    const int group_count = getgroups(static_cast<int>(Caller_Ids::most_groups), ids.groups.data());
    if (group_count < 0) {
        return false;
    }
    ids.euid = geteuid();
    ids.egid = getegid();
    ids.group_count = static_cast<std::size_t>(group_count);
    return true;
}

// A window of the file is mapped at a time: mapping reads nothing, and
// mincore brings no page in. A mapping costs more than the pages it covers,
// so a window is large, and its pages are asked in parts that a small array
// on the stack holds.
bool count_by_mincore(const Input_File& file, std::uint64_t offset, std::uint64_t bytes, const Caller_Ids& caller,
                      std::uint64_t& cached_pages)
{
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (offset > UINT64_MAX - page || bytes > UINT64_MAX - page - offset || !may_inspect(file, caller)) {
        return false;
    }
    constexpr std::size_t part_pages = 1024;
    constexpr std::uint64_t window_bytes = std::uint64_t{16} << 20;
    std::array<unsigned char, part_pages> resident{};
    const std::uint64_t window_pages = std::max<std::uint64_t>(window_bytes / page, 1);
    const std::uint64_t end = (offset + bytes + page - 1) / page * page;
    std::uint64_t counted_pages = 0;
    for (std::uint64_t at = offset / page * page; at < end;) {
        const std::uint64_t pages = std::min((end - at) / page, window_pages);
        const auto length = static_cast<std::size_t>(pages * page);
        void* window = mmap(nullptr, length, PROT_READ, MAP_SHARED, file.fd, static_cast<off_t>(at));
        if (window == MAP_FAILED) {
            return false;
        }
        bool counted = true;
        for (std::size_t done = 0; counted && done < length;) {
            const std::size_t part = std::min(length - done, part_pages * static_cast<std::size_t>(page));
            counted = mincore(static_cast<unsigned char*>(window) + done, part, resident.data()) == 0;
            for (std::size_t i = 0; counted && i < part / page; ++i) {
                counted_pages += resident[i] & 1U;
            }
            done += part;
        }
        (void)munmap(window, length);
        if (!counted) {
            return false;
        }
        at += std::uint64_t{length};
    }
    cached_pages = counted_pages;
    return true;
}

namespace {

// What mincore tells this process of bytes [offset, offset + bytes) of file.
Page_Cache::Count count_own_by_mincore(const Input_File& file, std::uint64_t offset, std::uint64_t bytes,
                                       std::uint64_t pages)
{
    Page_Cache::Count count;
    Caller_Ids ids;
    count.known = own_ids(ids) && count_by_mincore(file, offset, bytes, ids, count.cached_pages);
    count.pages = count.known ? pages : 0;
    return count;
}

// The pages that bytes [offset, offset + bytes) lie in.
std::uint64_t pages_of(std::uint64_t offset, std::uint64_t bytes)
{
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return (offset + bytes + page - 1) / page - offset / page;
}

class System_Page_Cache final : public Page_Cache {
public:
    Count count_cached(const Input_File& file, std::uint64_t offset, std::uint64_t bytes) override
    {
        Count count;
        if (!file.positional || bytes == 0) {
            return count;
        }
        const std::uint64_t pages = pages_of(offset, bytes);
#if defined(SYS_cachestat)
        struct Range {
            std::uint64_t offset;
            std::uint64_t length;
        };
        struct Counts {
            std::uint64_t cached_pages;
            std::uint64_t dirty_pages;
            std::uint64_t writeback_pages;
            std::uint64_t evicted_pages;
            std::uint64_t recently_evicted_pages;
        };
        Range range{offset, bytes};
        Counts counts{};
        if (syscall(SYS_cachestat, file.fd, &range, &counts, 0) == 0) {
            count.known = true;
            count.cached_pages = counts.cached_pages;
            count.pages = pages;
            return count;
        }
#else
        errno = ENOSYS;
#endif
        // ENOSYS on kernels without the call; mincore may answer there. Not
        // for EPERM, a file the caller may not write: the kernel's mincore
        // asks the same question, and where it is refused calls every page
        // resident.
        return errno == ENOSYS ? count_own_by_mincore(file, offset, bytes, pages) : count;
    }

    std::size_t read(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes) override
    {
        return read_at(file, offset, buffer, bytes);
    }

    void fetch_missing(const Input_File& file) override
    {
        if (file.positional) {
            (void)posix_fadvise(file.fd, 0, 0, POSIX_FADV_WILLNEED);
        }
    }

    Cached_Read read_cached(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes) override
    {
        auto* bytes_out = static_cast<unsigned char*>(buffer);
        Cached_Read result{0, Stop::done};
        while (result.bytes < bytes) {
            iovec part{bytes_out + result.bytes, std::min(bytes - result.bytes, largest_transfer)};
            const ssize_t got = retry_if_interrupted(
                [&] { return preadv2(file.fd, &part, 1, static_cast<off_t>(offset + result.bytes), RWF_NOWAIT); });
            if (got == 0) {
                break;
            }
            if (got < 0) {
                result.stop = errno == EAGAIN ? Stop::for_the_disk : Stop::cannot_tell;
                break;
            }
            result.bytes += static_cast<std::size_t>(got);
        }
        return result;
    }

    void drop(const Input_File& file, std::uint64_t offset, std::uint64_t bytes) override
    {
        if (file.positional) {
            (void)posix_fadvise(file.fd, static_cast<off_t>(offset), static_cast<off_t>(bytes), POSIX_FADV_DONTNEED);
        }
    }
};

}  // namespace

Page_Cache& system_page_cache()
{
    static System_Page_Cache cache;
    return cache;
}

void expect_reads_in_order(const Input_File& file)
{
    // Doubles the read-ahead window of this open file.
    (void)posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}
