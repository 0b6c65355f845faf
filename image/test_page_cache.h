#pragma once

// A page cache of the tests' own, behind the same seam as the system's: it
// holds each page of one file as cached or not, serves reads of cached bytes
// from the file itself, and logs every call, so that a test can check both
// the plan the answers lead to and the calls made for it.

#include "input_file.h"
#include "page_cache.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

class Test_Page_Cache final : public Page_Cache {
public:
    static constexpr std::uint64_t page_bytes = 4096;

    // One for each call of the seam: count_cached, read_cached, drop, read
    // (which waits for the disk where it must) and fetch_missing.
    enum class Call { count, cached_read, drop, blocking_read, fetch_missing };
    struct Logged {
        Call call;
        std::uint64_t offset;
        std::uint64_t bytes;
        bool operator==(const Logged&) const = default;
    };

    // A file of file_bytes bytes, all of it cached or none. counts: whether
    // the cache counts pages; reads: whether it reads without waiting.
    Test_Page_Cache(std::uint64_t file_bytes, bool cached, bool counts, bool reads = true)
        : pages_(static_cast<std::size_t>((file_bytes + page_bytes - 1) / page_bytes), cached), counts_(counts),
          reads_(reads)
    {
    }

    // Sets the pages of bytes [from, to) cached or not.
    void set_cached(std::uint64_t from, std::uint64_t to, bool cached)
    {
        const std::lock_guard lock(mutex_);
        const std::uint64_t end = std::min<std::uint64_t>((to + page_bytes - 1) / page_bytes, pages_.size());
        for (std::uint64_t page = from / page_bytes; page < end; ++page) {
            pages_[static_cast<std::size_t>(page)] = cached;
        }
    }

    std::vector<Logged> calls() const
    {
        const std::lock_guard lock(mutex_);
        return log_;
    }

    std::vector<Logged> calls_of(Call call) const
    {
        std::vector<Logged> some;
        for (const Logged& logged : calls()) {
            if (logged.call == call) {
                some.push_back(logged);
            }
        }
        return some;
    }

    Count count_cached(const Input_File& /*file*/, std::uint64_t offset, std::uint64_t bytes) override
    {
        const std::lock_guard lock(mutex_);
        log_.push_back({Call::count, offset, bytes});
        Count count;
        if (!counts_ || bytes == 0) {
            return count;
        }
        count.known = true;
        const std::uint64_t end =
            std::min<std::uint64_t>((offset + bytes + page_bytes - 1) / page_bytes, pages_.size());
        for (std::uint64_t page = offset / page_bytes; page < end; ++page) {
            ++count.pages;
            count.cached_pages += pages_[static_cast<std::size_t>(page)] ? 1U : 0U;
        }
        return count;
    }

    std::size_t read(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes) override
    {
        {
            const std::lock_guard lock(mutex_);
            log_.push_back({Call::blocking_read, offset, bytes});
        }
        return read_at(file, offset, buffer, bytes);
    }

    void fetch_missing(const Input_File& /*file*/) override
    {
        const std::lock_guard lock(mutex_);
        log_.push_back({Call::fetch_missing, 0, 0});
    }

    Cached_Read read_cached(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes) override
    {
        std::uint64_t cached_bytes = 0;
        {
            const std::lock_guard lock(mutex_);
            log_.push_back({Call::cached_read, offset, bytes});
            if (!reads_) {
                return {0, Stop::cannot_tell};
            }
            std::uint64_t page = offset / page_bytes;
            while (page < pages_.size() && pages_[static_cast<std::size_t>(page)]) {
                ++page;
            }
            cached_bytes = std::min<std::uint64_t>(page * page_bytes - std::min(page * page_bytes, offset), bytes);
        }
        const std::size_t got = read_at(file, offset, buffer, static_cast<std::size_t>(cached_bytes));
        const bool stopped = got < bytes && offset + got < file.size;
        return {got, stopped ? Stop::for_the_disk : Stop::done};
    }

    void drop(const Input_File& /*file*/, std::uint64_t offset, std::uint64_t bytes) override
    {
        const std::lock_guard lock(mutex_);
        log_.push_back({Call::drop, offset, bytes});
        const std::uint64_t end = bytes == 0 ? pages_.size() : (offset + bytes) / page_bytes;
        for (std::uint64_t page = (offset + page_bytes - 1) / page_bytes; page < end; ++page) {
            pages_[static_cast<std::size_t>(page)] = false;
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<bool> pages_;
    bool counts_;
    bool reads_;
    std::vector<Logged> log_;
};
