#pragma once

#include "image_fixture.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The settings for Run_Options::environment that preload library into the
// tool. AddressSanitizer's runtime wants to come first among the libraries;
// told not to check, it still intercepts what the preloaded functions hand on.
inline std::vector<std::string> preload_environment(const std::string& library)
{
    std::vector<std::string> environment = {"LD_PRELOAD=" + library};
#if defined(PIXMEAN_ASAN)
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan_options != nullptr ? asan_options : "") +
                          ":verify_asan_link_order=0");
#endif
    return environment;
}

// A test that runs a tool in a fresh directory of its own, so that the paths
// in its messages are the short names the test passes.
class Tool_Test : public ::testing::Test {
protected:
    void put(const std::string& name, const Test_Image& content) { write_file(dir / name, image_bytes(content)); }
    void put_bytes(const std::string& name, const std::string& bytes) { write_file(dir / name, bytes); }
    std::string output(const std::string& name = "out.img") const { return read_file(dir / name); }

    Run_Result run(const std::vector<std::string>& arguments, Run_Options options = {}) const
    {
        options.working_directory = dir.path().string();
        return run_pixmean(arguments, options);
    }

    Temp_Dir dir;
};

// A child process that runs a job and exits 0 where the job returns true.
// One still running when the object goes is killed.
class Child_Process {
public:
    template <class Job>
    explicit Child_Process(const Job& job) : pid_(fork())
    {
        if (pid_ == 0) {
            _exit(job() ? 0 : 1);
        }
    }
    ~Child_Process()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child_Process(const Child_Process&) = delete;
    Child_Process& operator=(const Child_Process&) = delete;

    bool started() const { return pid_ >= 0; }

    // Waits for the job to end; true when it did all it was to do.
    bool finished()
    {
        int status = 0;
        const bool done = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return done;
    }

private:
    pid_t pid_;
};

// A child process that writes the given bytes into a FIFO and closes it. It
// blocks until a reader opens the FIFO, so one that is never opened, or not
// read to the end, is killed when the object goes.
class Fifo_Writer : public Child_Process {
public:
    Fifo_Writer(const std::string& fifo, const std::string& bytes)
        : Child_Process([&] {
              FILE* out = std::fopen(fifo.c_str(), "wb");
              return out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
                     std::fclose(out) == 0;
          })
    {
    }
};

// A /bin/sh -c script that runs "$0" "$@" with its standard output on a pipe
// whose reader has gone before the program starts, so that its first write
// already meets the broken pipe, and exits with the program's status. tag
// names the script's two files in the working directory, so that several
// processes sharing it each have their own.
inline std::string on_a_pipe_whose_reader_has_gone(const std::string& tag)
{
    const std::string gone = "gone" + tag;
    const std::string status = "status" + tag;
    return "rm -f " + gone + " " + status + "; { while [ ! -e " + gone +
           " ]; do sleep 0.01; done; \"$0\" \"$@\"; echo $? >" + status + "; } | { exec <&-; : >" + gone +
           "; }; read s <" + status + "; exit \"$s\"";
}
