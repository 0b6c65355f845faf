/*
 * Predicts whether an output path could be opened for writing, without opening it. One function
 * gathers stat and access results into a struct; the other uses that struct alone to pick one
 * errno value, 0 meaning no refusal.
 */
#include "output_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

int output_refusal(const Output_Facts& facts)
{
    if (facts.path_error == 0) {
        if (facts.is_directory) {
            return EISDIR;
        }
        return facts.write_error;
    }
    // With an error such as EACCES the folder was not examined, so its fields still hold their
    // defaults and must not be judged below.
    if (facts.path_error != ENOENT) {
        return facts.path_error;
    }
    // A file is never created under a name that ends in "/".
    if (facts.names_a_folder) {
        return EISDIR;
    }
    if (facts.folder_error != 0) {
        return facts.folder_error;
    }
    if (!facts.folder_is_directory) {
        return ENOTDIR;
    }
    return facts.folder_write_error;
}

Output_Facts ask_output_facts(const char* path)
{
    Output_Facts facts;
    struct stat status {};
    if (stat(path, &status) == 0) {
        facts.is_directory = S_ISDIR(status.st_mode);
        facts.write_error = faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
        return facts;
    }
    facts.path_error = errno;
    const std::size_t length = std::strlen(path);
    facts.names_a_folder = length > 0 && path[length - 1] == '/';
    // A path the system took whole has a folder shorter than PATH_MAX.
    if (facts.path_error != ENOENT || facts.names_a_folder || length >= PATH_MAX) {
        return facts;
    }
    char folder[PATH_MAX] = ".";
    const char* slash = std::strrchr(path, '/');
    if (slash != nullptr) {
        // "/out.img" gives "/", "a/b/out.img" gives "a/b", and "out.img" keeps ".". The length
        // stays below PATH_MAX, leaving room for the terminator.
        const std::size_t folder_length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        std::memcpy(folder, path, folder_length);
        folder[folder_length] = '\0';
    }
    if (stat(folder, &status) != 0) {
        facts.folder_error = errno;
        return facts;
    }
    facts.folder_is_directory = S_ISDIR(status.st_mode);
    // Creating an entry takes search permission on the folder as well as write permission.
    facts.folder_write_error = faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    return facts;
}
