#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

// For a test: standard output and standard error set to temporary files
// until restore() or the end of the object, so that what the code under test
// prints can be read back. Standard output is fully buffered, as it is in a
// file or a pipe; with merged, standard error, unbuffered, writes into the
// same file, so the file shows the order in which bytes left the process.
class Swapped_Streams {
public:
    explicit Swapped_Streams(bool merged = false)
        : output_(std::tmpfile()), error_(merged ? fdopen(dup(fileno(output_)), "w") : std::tmpfile()),
          old_output_(stdout), old_error_(stderr)
    {
        (void)std::setvbuf(output_, nullptr, _IOFBF, 1 << 16);
        (void)std::setvbuf(error_, nullptr, _IONBF, 0);
        stdout = output_;
        stderr = error_;
    }
    ~Swapped_Streams()
    {
        restore();
        (void)std::fclose(output_);
        (void)std::fclose(error_);
    }
    Swapped_Streams(const Swapped_Streams&) = delete;
    Swapped_Streams& operator=(const Swapped_Streams&) = delete;

    // Puts the process's own streams back, first flushing the swapped ones.
    void restore()
    {
        if (stdout == output_) {
            (void)std::fflush(output_);
            (void)std::fflush(error_);
            stdout = old_output_;
            stderr = old_error_;
        }
    }

    // What has reached each file so far; bytes still in a stream's buffer
    // have not.
    std::string output_written() const { return written(output_); }
    std::string error_written() const { return written(error_); }

private:
    static std::string written(std::FILE* file)
    {
        struct stat status {};
        std::string bytes;
        if (fstat(fileno(file), &status) == 0 && status.st_size > 0) {
            bytes.resize(static_cast<std::size_t>(status.st_size));
            bytes.resize(
                static_cast<std::size_t>(std::max<ssize_t>(pread(fileno(file), bytes.data(), bytes.size(), 0), 0)));
        }
        return bytes;
    }

    std::FILE* output_;
    std::FILE* error_;
    std::FILE* old_output_;
    std::FILE* old_error_;
};
