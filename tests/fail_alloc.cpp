// Preloaded into the tool by the fault tests to make one allocation fail, as
// a machine out of memory would. PIXMEAN_FAIL_ALLOC="size:nth" makes the nth
// request for exactly size bytes, through any of the C allocation calls,
// return null with ENOMEM; every other request goes to the C library.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The C library's own entry points, and the standard names this file takes
// over, are reserved names with its parameter names.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-inconsistent-declaration-parameter-name)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::size_t fail_size = 0;
unsigned long fail_nth = 0;
unsigned long seen = 0;
bool configured = false;

// getenv and strtoul allocate nothing, so this is safe inside malloc.
void configure()
{
    configured = true;
    const char* setting = std::getenv("PIXMEAN_FAIL_ALLOC");
    if (setting == nullptr) {
        return;
    }
    char* end = nullptr;
    fail_size = std::strtoul(setting, &end, 10);
    if (*end == ':') {
        fail_nth = std::strtoul(end + 1, nullptr, 10);
    }
}

bool refuse(std::size_t size)
{
    if (!configured) {
        configure();
    }
    if (fail_nth == 0 || size != fail_size || ++seen != fail_nth) {
        return false;
    }
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size)
{
    return refuse(size) ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return refuse(count * size) ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* old, std::size_t size)
{
    return refuse(size) ? nullptr : __libc_realloc(old, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return refuse(size) ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size)
{
    if (refuse(size)) {
        return ENOMEM;
    }
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) {
        return ENOMEM;
    }
    *result = block;
    return 0;
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-inconsistent-declaration-parameter-name)
