#include "pixel_block.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <bit>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::size_t page_bytes = 4096;
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

}  // namespace

std::uint16_t* allocate_pixels(std::uint32_t count)
{
    const std::uint64_t bytes = std::uint64_t{count} * sizeof(std::uint16_t);
    if (bytes > SIZE_MAX - (page_bytes - 1)) {
        return nullptr;
    }
#if !defined(_WIN32)
    // malloc's large blocks start 16 bytes past a page boundary, and some
    // processors copy file data several times slower to a destination that
    // lies a few bytes past the source's place in its page.
    if (bytes >= page_bytes) {
        const std::uint64_t whole_pages = (bytes + page_bytes - 1) / page_bytes * page_bytes;
        return static_cast<std::uint16_t*>(std::aligned_alloc(page_bytes, static_cast<std::size_t>(whole_pages)));
    }
#endif
    return static_cast<std::uint16_t*>(std::malloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes)));
}

void release_pixels(std::uint16_t* pixels)
{
    std::free(pixels);
}

void advise_huge_pages(void* data, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole 2 MiB pages inside the range can be huge; when the kernel
    // declines the advice, small pages serve as before.
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge_page_bytes - 1);
    if (end > first) {
        // The hint is best effort: a refusal changes nothing but speed.
        (void)madvise(static_cast<char*>(data) + (first - start), end - first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

// Outside a template, both branches of the if constexpr below are compiled,
// so this cannot sit in the little-endian one.
static_assert(std::endian::native == std::endian::big || std::endian::native == std::endian::little,
              "mixed-endian hosts are not supported");

void convert_pixel_byte_order(std::uint16_t* pixels, std::uint32_t count)
{
    if constexpr (std::endian::native == std::endian::big) {
        for (std::uint32_t i = 0; i < count; ++i) {
            pixels[i] = static_cast<std::uint16_t>((pixels[i] >> 8) | (pixels[i] << 8));
        }
    } else {
        (void)pixels;
        (void)count;
    }
}
