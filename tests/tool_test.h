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

// A child process that writes the given bytes into a FIFO and closes it. It
// blocks until a reader opens the FIFO, so one that is never opened, or not
// read to the end, is killed when the object goes.
class Fifo_Writer {
public:
    Fifo_Writer(const std::string& fifo, const std::string& bytes) : pid_(fork())
    {
        if (pid_ == 0) {
            FILE* out = std::fopen(fifo.c_str(), "wb");
            const bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
                                 std::fclose(out) == 0;
            _exit(written ? 0 : 1);
        }
    }
    ~Fifo_Writer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Fifo_Writer(const Fifo_Writer&) = delete;
    Fifo_Writer& operator=(const Fifo_Writer&) = delete;

    bool started() const { return pid_ >= 0; }

private:
    pid_t pid_;
};
