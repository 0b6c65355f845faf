#pragma once

// Defined when the tests, and so the tool built with them, run under
// AddressSanitizer, whose allocator neither heeds an address-space limit
// nor lets a preloaded one stand in.
#if defined(__SANITIZE_ADDRESS__)
#define PIXMEAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIXMEAN_ASAN 1
#endif
#endif

// Defined likewise under ThreadSanitizer, which reserves terabytes of address
// space for its shadow memory and brings an allocator of its own.
#if defined(__SANITIZE_THREAD__)
#define PIXMEAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PIXMEAN_TSAN 1
#endif
#endif

#include <cstdint>
#include <string>
#include <vector>

struct Run_Result {
    int status = -1;  // exit status as a parent sees it, 0 to 255
    std::string out;  // standard output, or both streams when merged
    std::string err;
    std::uint64_t peak_resident_bytes = 0;  // the tool's own peak, as the kernel counts it
    bool timed_out = false;                 // killed at Run_Options::deadline_seconds
};

struct Run_Options {
    bool merge_streams = false;            // standard output and error into one file
    long address_space_limit = 0;          // RLIMIT_AS in bytes, 0 for none
    long open_file_limit = 0;              // RLIMIT_NOFILE, 0 for none
    long stack_limit = 0;                  // RLIMIT_STACK in bytes, 0 for none
    int cpu_count = 0;                     // run on the first this many of the test's CPUs; 0 for all of them
    std::string working_directory;         // empty for the test's own
    std::string cgroup;                    // a cgroup folder the tool joins before it starts; empty for the test's own
    std::string tool;                      // program to run; empty for pixmean
    std::vector<std::string> environment;  // NAME=value settings added to the test's own
    int closed_stream = -1;                // a standard stream, 0 to 2, that the tool starts without; -1 for none
    long file_size_limit = 0;              // RLIMIT_FSIZE in bytes, 0 for none; a write past it fails, SIGXFSZ ignored
    // Once the file stop_path names, or standard output where it is empty,
    // has grown to stop_at_bytes, the tool is sent stop_signal; 0 for none.
    // One that has not grown so far after stop_deadline_seconds, where that
    // is set, is sent SIGKILL: the bound of a hang, not a measure of speed.
    int stop_signal = 0;
    std::string stop_path;
    std::uint64_t stop_at_bytes = 0;
    int stop_deadline_seconds = 0;
    // A run still going after deadline_seconds, where that is set, is
    // killed, with every process it started in its process group, and fails
    // the test unless deadline_fails is false: the bound of a hang, not a
    // measure of speed.
    int deadline_seconds = 0;
    bool deadline_fails = true;
};

// The pixmean under test ($PIXMEAN_TOOL, or the one this test was built
// against), and the built velor2pgm and velorinfo, for Run_Options::tool.
std::string pixmean_tool();
std::string velor2pgm_tool();
std::string velorinfo_tool();

// Runs the built pixmean with the given arguments, standard input empty.
// The tool is the one this test was built against, or $PIXMEAN_TOOL, unless
// options.tool names another program.
// Standard output and error read as on any platform: when the tool runs on
// Windows, whose text streams end each line in "\r\n", a bare "\n" fails the
// test and every "\r\n" is read as "\n".
Run_Result run_pixmean(const std::vector<std::string>& arguments, const Run_Options& options = {});

// True when the tool runs under an emulator, where process limits would bind
// the emulator rather than the tool.
bool tool_is_emulated();

// True when the tool is a Windows program, whose command line is limited to
// 32,767 characters and whose file names are UTF-16.
bool tool_runs_on_windows();

// The number of CPUs this test may run on, which bounds Run_Options::cpu_count.
int test_cpu_count();

// The width in bits of the tool's size_t, which bounds what it can allocate.
int tool_pointer_bits();
