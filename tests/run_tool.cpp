#include "run_tool.h"

#include "image_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string_view>

namespace {

// PIXMEAN_TOOL_PATH and PIXMEAN_EMULATOR (a ;-separated command, maybe empty)
// come from the build.
std::vector<std::string> tool_command(const std::string& tool)
{
    std::vector<std::string> command;
    std::string_view emulator = PIXMEAN_EMULATOR;
    while (!emulator.empty()) {
        const std::size_t end = emulator.find(';');
        if (end != 0) {
            command.emplace_back(emulator.substr(0, end));
        }
        if (end == std::string_view::npos) {
            break;
        }
        emulator.remove_prefix(end + 1);
    }
    if (!tool.empty()) {
        command.push_back(tool);
    } else {
        command.push_back(pixmean_tool());
    }
    return command;
}

// The child's status when a process limit could not be set or its cgroup
// not joined: a test that asks for a limit must not pass without it.
constexpr int limit_refused_status = 124;

// These run in the forked child, before exec: async-signal-safe calls only.

void refuse(std::string_view what, std::string_view name)
{
    for (const std::string_view part : {what, name, std::string_view("\n")}) {
        const ssize_t written = write(STDERR_FILENO, part.data(), part.size());
        (void)written;  // the status alone still says it
    }
    _exit(limit_refused_status);
}

// Moves the calling process into the cgroup whose cgroup.procs is given;
// the pid is spelled out by hand, as no formatting call is safe here.
void join_cgroup(const std::string& procs)
{
    char digits[24];
    char* start = digits + sizeof digits;
    auto pid = static_cast<unsigned long>(getpid());
    do {
        *--start = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    const int fd = open(procs.c_str(), O_WRONLY);
    const auto length = static_cast<std::size_t>(digits + sizeof digits - start);
    if (fd < 0 || write(fd, start, length) != static_cast<ssize_t>(length) || close(fd) != 0) {
        refuse("cannot join ", procs);
    }
}

void set_limit(int resource, std::string_view name, long value)
{
    if (value > 0) {
        const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
        if (setrlimit(resource, &limit) != 0) {
            refuse("setrlimit refused ", name);
        }
    }
}

// The test's environment with the given settings added; a setting replaces
// one of the same name.
std::vector<std::string> tool_environment(const std::vector<std::string>& settings)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view line(*entry);
        const std::size_t equals = line.find('=');
        const auto same_name = [&](const std::string& setting) {
            return equals != std::string_view::npos && setting.starts_with(line.substr(0, equals + 1));
        };
        if (std::ranges::none_of(settings, same_name)) {
            environment.emplace_back(line);
        }
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    return environment;
}

std::vector<char*> pointers_to(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The first count CPUs of those the test may run on.
cpu_set_t first_cpus(int count)
{
    cpu_set_t own;
    CPU_ZERO(&own);
    if (sched_getaffinity(0, sizeof own, &own) != 0) {
        throw std::runtime_error("sched_getaffinity failed");
    }
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &own)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    return chosen;
}

// Drops the "\r" of each "\r\n"; a "\n" without one is a failure.
std::string from_windows_text(const std::string& text, const char* stream)
{
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            ADD_FAILURE() << stream << " ends a line in a bare \"\\n\" at byte " << i << ": " << text;
        }
        lines += text[i];
    }
    return lines;
}

// The forked child's part: its streams, folder, CPUs, cgroup and limits,
// then the tool itself. Only async-signal-safe calls from here to exec.
[[noreturn]] void become_tool(const Run_Options& options, const std::string& out_path, const std::string& err_path,
                              const cpu_set_t& cpus, const std::string& cgroup_procs, const std::vector<char*>& argv,
                              const std::vector<char*>& envp)
{
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = options.merge_streams ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(127);
    }
    if (options.closed_stream >= 0) {
        close(options.closed_stream);
    }
    if (options.deadline_seconds > 0 && setpgid(0, 0) != 0) {
        _exit(127);
    }
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
        _exit(127);
    }
    if (options.cpu_count > 0 && sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
        _exit(127);
    }
    if (!cgroup_procs.empty()) {
        join_cgroup(cgroup_procs);
    }
    set_limit(RLIMIT_AS, "RLIMIT_AS", options.address_space_limit);
    set_limit(RLIMIT_NOFILE, "RLIMIT_NOFILE", options.open_file_limit);
    set_limit(RLIMIT_STACK, "RLIMIT_STACK", options.stack_limit);
    set_limit(RLIMIT_FSIZE, "RLIMIT_FSIZE", options.file_size_limit);
    if (options.file_size_limit > 0) {
        // An ignored signal stays ignored across exec.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) {
            refuse("sigaction refused ", "SIGXFSZ");
        }
    }
    // Descriptors above 2 must not count against an open-file limit.
    for (int fd = 3; fd < 1024; ++fd) {
        close(fd);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Polls the size of path until it reaches options.stop_at_bytes, then sends
// the child options.stop_signal; returns early should the child end first,
// leaving it to be waited for.
void stop_when_grown(pid_t child, const std::string& path, const Run_Options& options)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.stop_deadline_seconds);
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
            return;
        }
        struct stat status {};
        if (stat(path.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) >= options.stop_at_bytes) {
            kill(child, options.stop_signal);
            return;
        }
        if (options.stop_deadline_seconds > 0 && std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            return;
        }
        const timespec pause{0, 20'000};
        nanosleep(&pause, nullptr);
    }
}

// Waits up to options.deadline_seconds for the child to end, leaving it to be
// waited for; kills its process group, and returns false, if it has not.
bool ended_by_deadline(pid_t child, const Run_Options& options)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.deadline_seconds);
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-child, SIGKILL);
            return false;
        }
        const timespec pause{0, 2'000'000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

bool tool_is_emulated()
{
    return std::string_view(PIXMEAN_EMULATOR).find_first_not_of(';') != std::string_view::npos;
}

bool tool_runs_on_windows()
{
    return PIXMEAN_TOOL_ON_WINDOWS;
}

int test_cpu_count()
{
    cpu_set_t own;
    CPU_ZERO(&own);
    return sched_getaffinity(0, sizeof own, &own) == 0 ? CPU_COUNT(&own) : 1;
}

std::string pixmean_tool()
{
    const char* override_path = std::getenv("PIXMEAN_TOOL");
    return override_path != nullptr ? override_path : PIXMEAN_TOOL_PATH;
}

std::string velor2pgm_tool()
{
    return PIXMEAN_VELOR2PGM_PATH;
}

std::string velorinfo_tool()
{
    return PIXMEAN_VELORINFO_PATH;
}

Run_Result run_pixmean(const std::vector<std::string>& arguments, const Run_Options& options)
{
    const Temp_Dir capture;
    const std::string out_path = capture / "stdout";
    const std::string err_path = capture / "stderr";

    std::vector<std::string> command = tool_command(options.tool);
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::vector<char*> argv = pointers_to(command);
    std::vector<std::string> environment = tool_environment(options.environment);
    const std::vector<char*> envp = pointers_to(environment);
    const cpu_set_t cpus = first_cpus(options.cpu_count);
    const std::string cgroup_procs = options.cgroup.empty() ? std::string() : options.cgroup + "/cgroup.procs";

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        become_tool(options, out_path, err_path, cpus, cgroup_procs, argv, envp);
    }
    if (options.deadline_seconds > 0) {
        (void)setpgid(child, child);  // as the child does, whichever comes first
    }

    int wait_status = 0;
    rusage usage{};
    if (options.stop_signal != 0) {
        stop_when_grown(child, options.stop_path.empty() ? out_path : options.stop_path, options);
    }
    const bool timed_out = options.deadline_seconds > 0 && !ended_by_deadline(child, options);
    if (timed_out && options.deadline_fails) {
        ADD_FAILURE() << "timed out after " << options.deadline_seconds << " s: " << argv[0];
    }
    while (wait4(child, &wait_status, 0, &usage) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("wait4 failed");
        }
    }
    Run_Result result;
    result.timed_out = timed_out;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    // Linux counts the peak in KiB.
    result.peak_resident_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    result.out = read_file(out_path);
    result.err = options.merge_streams ? std::string() : read_file(err_path);
    const bool limited = options.address_space_limit > 0 || options.open_file_limit > 0 || options.stack_limit > 0 ||
                         options.file_size_limit > 0 || !options.cgroup.empty();
    if (limited && result.status == limit_refused_status) {
        ADD_FAILURE() << "the tool did not run under its limits: " << result.err;
    }
    if (PIXMEAN_TOOL_ON_WINDOWS) {
        result.out = from_windows_text(result.out, "standard output");
        result.err = from_windows_text(result.err, "standard error");
    }
    return result;
}

int tool_pointer_bits()
{
    return PIXMEAN_TOOL_POINTER_BITS;
}
