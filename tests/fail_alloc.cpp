// Preloaded into the tool by the fault tests to make one allocation fail, as
// a machine out of memory would. PIXMEAN_FAIL_ALLOC="size:nth" makes the nth
// request for exactly size bytes, through any of the C allocation calls,
// return null with ENOMEM; PIXMEAN_FAIL_ALLOC="any:nth" does the same to the
// nth request of any size. Every other request goes to the C library.
// PIXMEAN_COUNT_ALLOC_FILE names a file that gets the number of requests
// made, in decimal, when the program exits, so that a test can refuse each
// request of a run in turn.

#include "exit_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
bool fail_any_size = false;
unsigned long fail_nth = 0;
// The tool's threads allocate too, so each request takes its own number.
std::atomic<unsigned long> seen{0};      // requests of the refused size
std::atomic<unsigned long> requests{0};  // requests of any size
// Set by the first request, which comes before main and so before any thread.
bool configured = false;

// getenv, strncmp and strtoul allocate nothing, so this is safe inside malloc.
void configure()
{
    configured = true;
    const char* setting = std::getenv("PIXMEAN_FAIL_ALLOC");
    if (setting == nullptr) {
        return;
    }
    char* end = nullptr;
    if (std::strncmp(setting, "any:", 4) == 0) {
        fail_any_size = true;
        fail_nth = std::strtoul(setting + 4, nullptr, 10);
        return;
    }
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
    requests.fetch_add(1, std::memory_order_relaxed);
    if (fail_nth == 0 || (!fail_any_size && size != fail_size) ||
        seen.fetch_add(1, std::memory_order_relaxed) + 1 != fail_nth) {
        return false;
    }
    errno = ENOMEM;
    return true;
}

// Runs at exit, after main has returned or exit was called; a process ended
// by a signal writes nothing.
__attribute__((destructor)) void report_requests()
{
    const char* path = std::getenv("PIXMEAN_COUNT_ALLOC_FILE");
    if (path != nullptr) {
        write_count_file(path, requests.load(std::memory_order_relaxed));
    }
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
