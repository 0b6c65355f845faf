#include "pixel_block.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <bit>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// The block most recently handed out, and its usable size.
std::uint16_t* current_block = nullptr;
std::size_t current_bytes = 0;

// The block most recently released, kept for the next request that fits in
// it. A run asks for one input's block after another, and each new block
// would otherwise come from fresh pages that fault in one by one: on large
// blocks that costs more than reading them.
std::uint16_t* spare_block = nullptr;
std::size_t spare_bytes = 0;

// A large block. On Linux it is whole 2 MiB-aligned huge pages, so that each
// fault brings in 2 MiB, not 4 KiB; elsewhere it is a plain allocation. Both
// are released with std::free. The alignment also keeps the kernel's copy of
// file data into the block off a slow path that some processors take when the
// destination lies a few bytes past a page boundary, as malloc's large blocks do.
void* allocate_large(std::size_t bytes, std::size_t& usable)
{
#if defined(__linux__)
    // Rounding up must not wrap: near SIZE_MAX it would make a tiny block.
    if (bytes > SIZE_MAX - (huge_page_bytes - 1)) {
        return nullptr;
    }
    usable = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
    void* block = std::aligned_alloc(huge_page_bytes, usable);
    if (block != nullptr) {
        advise_huge_pages(block, usable);
    }
    return block;
#else
    usable = bytes;
    return std::malloc(bytes);
#endif
}

std::uint16_t* new_block(std::size_t bytes, std::size_t& usable)
{
    if (bytes >= huge_page_bytes) {
        return static_cast<std::uint16_t*>(allocate_large(bytes, usable));
    }
    usable = bytes;
    return static_cast<std::uint16_t*>(std::malloc(bytes == 0 ? 1 : bytes));
}

}  // namespace

std::uint16_t* allocate_pixels(std::uint32_t count)
{
    const std::uint64_t bytes = std::uint64_t{count} * sizeof(std::uint16_t);
    if (bytes > SIZE_MAX) {
        return nullptr;
    }
    std::uint16_t* block = nullptr;
    std::size_t usable = 0;
    if (spare_block != nullptr && spare_bytes >= bytes) {
        block = spare_block;
        usable = spare_bytes;
        spare_block = nullptr;
    } else {
        // A spare that is too small goes first, so that no more than one
        // block is held at a time.
        std::free(spare_block);
        spare_block = nullptr;
        block = new_block(static_cast<std::size_t>(bytes), usable);
    }
    if (block != nullptr) {
        current_block = block;
        current_bytes = usable;
    }
    return block;
}

void release_pixels(std::uint16_t* pixels)
{
    if (pixels == nullptr) {
        return;
    }
    if (pixels != current_block) {
        std::free(pixels);
        return;
    }
    std::free(spare_block);
    spare_block = pixels;
    spare_bytes = current_bytes;
    current_block = nullptr;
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
