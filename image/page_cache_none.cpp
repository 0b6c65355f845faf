#include "page_cache.h"

// Where the tool does not ask the page cache, nothing is known of it: every
// input is read in slices, and nothing is dropped.

namespace {

class Unknown_Page_Cache final : public Page_Cache {
public:
    Count count_cached(const Input_File& /*file*/, std::uint64_t /*offset*/, std::uint64_t /*bytes*/) override
    {
        return {};
    }

    std::size_t read(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes) override
    {
        return read_at(file, offset, buffer, bytes);
    }

    void fetch_missing(const Input_File& /*file*/) override {}

    Cached_Read read_cached(const Input_File& /*file*/, std::uint64_t /*offset*/, void* /*buffer*/,
                            std::size_t /*bytes*/) override
    {
        return {0, Stop::cannot_tell};
    }

    void drop(const Input_File& /*file*/, std::uint64_t /*offset*/, std::uint64_t /*bytes*/) override {}
};

}  // namespace

Page_Cache& system_page_cache()
{
    static Unknown_Page_Cache cache;
    return cache;
}

void expect_reads_in_order(const Input_File& /*file*/) {}
