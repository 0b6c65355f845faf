#include "own_descriptors.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Symbolic links followed from one path: /dev/stdin leads to /proc/self/fd/0
// in one, a user's link to it in two.
constexpr int most_links = 8;

// The first parts of a path, which are all the decision needs.
constexpr int parts_kept = 2;

bool is_pid(std::string_view part, long own_pid)
{
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%ld", own_pid);
    return length > 0 && part == std::string_view(digits, static_cast<std::size_t>(length));
}

// Copies folder, "/" and name into out, PATH_MAX bytes; false where they do
// not fit, as the system would not take them either.
bool join(char* out, const char* folder, const char* name)
{
    const bool slash = folder[0] != '\0' && folder[std::strlen(folder) - 1] != '/';
    const int length = std::snprintf(out, PATH_MAX, "%s%s%s", folder, slash ? "/" : "", name);
    return length > 0 && length < PATH_MAX;
}

}  // namespace

bool names_own_descriptors(const char* path, long own_pid)
{
    if (path[0] != '/') {
        return false;
    }
    std::string_view parts[parts_kept];
    int depth = 0;
    for (const char* p = path; *p != '\0';) {
        while (*p == '/') {
            ++p;
        }
        const char* start = p;
        while (*p != '\0' && *p != '/') {
            ++p;
        }
        const std::string_view part(start, static_cast<std::size_t>(p - start));
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            depth = depth > 0 ? depth - 1 : 0;
            continue;
        }
        // A part deeper than those kept is only counted: a ".." back to the
        // kept ones finds them as they were.
        if (depth < parts_kept) {
            parts[depth] = part;
        }
        ++depth;
    }
    if (depth < 2) {
        return false;
    }
    if (parts[0] == "dev") {
        return parts[1] == "stdin" || parts[1] == "stdout" || parts[1] == "stderr" || parts[1] == "fd";
    }
    if (parts[0] == "proc") {
        return parts[1] == "self" || parts[1] == "thread-self" || is_pid(parts[1], own_pid);
    }
    return false;
}

bool leads_to_own_descriptors(const char* path)
{
    const long own_pid = static_cast<long>(getpid());
    char current[PATH_MAX];
    if (names_own_descriptors(path, own_pid)) {
        return true;
    }
    if (!join(current, "", path)) {
        return false;  // longer than the system takes
    }
    for (int links = 0; links <= most_links; ++links) {
        char* slash = std::strrchr(current, '/');
        const char* name = slash == nullptr ? current : slash + 1;
        const char* folder = current;
        if (slash == nullptr) {
            folder = ".";
        } else if (slash == current) {
            folder = "/";
        } else {
            *slash = '\0';  // current is the folder, name what follows it
        }
        char resolved[PATH_MAX];
        char joined[PATH_MAX];
        if (realpath(folder, resolved) == nullptr || !join(joined, resolved, name)) {
            return false;
        }
        if (names_own_descriptors(joined, own_pid)) {
            return true;
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(joined, target, sizeof target - 1);
        if (length < 0) {
            return false;  // not a link, or gone: what the folder said stands
        }
        target[length] = '\0';
        if (names_own_descriptors(target, own_pid)) {
            return true;
        }
        if (!join(current, target[0] == '/' ? "" : resolved, target)) {
            return false;
        }
    }
    return false;
}
