// Preloaded into the tool by the fault tests to make starting a thread fail,
// as a system at its limit of processes would. PIXMEAN_FAIL_THREAD_AFTER=k
// hands the first k calls of pthread_create to the C library and makes every
// later one fail with EAGAIN. PIXMEAN_COUNT_THREAD_FILE names a file that
// gets the number of calls made, in decimal, when the program exits, so that
// a test can tell a refusal happened.

#include "exit_count.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

using Pthread_Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

Pthread_Create real_pthread_create = nullptr;
unsigned long allowed_threads = ULONG_MAX;
std::atomic<unsigned long> calls{0};

// Runs while the program loads, before any thread it starts.
__attribute__((constructor)) void configure()
{
    real_pthread_create = reinterpret_cast<Pthread_Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* setting = std::getenv("PIXMEAN_FAIL_THREAD_AFTER");
    if (setting != nullptr) {
        allowed_threads = std::strtoul(setting, nullptr, 10);
    }
}

// Runs at exit; a process ended by a signal writes nothing.
__attribute__((destructor)) void report_calls()
{
    const char* path = std::getenv("PIXMEAN_COUNT_THREAD_FILE");
    if (path != nullptr) {
        write_count_file(path, calls.load());
    }
}

}  // namespace

// The C library's declaration names the parameters with reserved names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept
{
    if (calls.fetch_add(1) >= allowed_threads || real_pthread_create == nullptr) {
        return EAGAIN;
    }
    return real_pthread_create(thread, attributes, start, argument);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
