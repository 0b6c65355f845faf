#include "page_cache.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "posix_calls.h"

// Headers older than the kernel may lack the call's number; it is the same
// on every architecture the tool is built for.
#if !defined(SYS_cachestat)
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__s390x__)
#define SYS_cachestat 451
#endif
#endif

namespace {

class System_Page_Cache final : public Page_Cache {
public:
    Count count_cached(const Input_File& file, std::uint64_t offset, std::uint64_t bytes) override
    {
        Count count;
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
        if (!file.positional || bytes == 0) {
            return count;
        }
        const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        Range range{offset, bytes};
        Counts counts{};
        // ENOSYS on kernels without the call, EPERM for a file the caller may not write.
        if (syscall(SYS_cachestat, file.fd, &range, &counts, 0) == 0) {
            count.known = true;
            count.cached_pages = counts.cached_pages;
            count.pages = (offset + bytes + page - 1) / page - offset / page;
        }
#else
        (void)file;
        (void)offset;
        (void)bytes;
#endif
        return count;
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
