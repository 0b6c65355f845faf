#include "standard_streams.h"

#include "report.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdlib>
#include <cstring>

namespace {

constexpr int output_stream = 1;
constexpr int error_stream = 2;

#if defined(_WIN32)

// The C runtime holds descriptors 0 to 2 for the standard streams from
// startup, a missing stream included (its handle is then not used at all),
// and never hands them to a file the program opens.
class System_Stream_Calls final : public Stream_Calls {
public:
    bool is_open(int /*stream*/) override { return true; }
    int open_null_device_on(int /*stream*/, bool /*writable*/) override { return 0; }
};

#else

class System_Stream_Calls final : public Stream_Calls {
public:
    bool is_open(int stream) override { return fcntl(stream, F_GETFD) >= 0 || errno != EBADF; }

    int open_null_device_on(int stream, bool writable) override
    {
        // The lowest free descriptor is taken, and those below this one are
        // open by now: the null device lands on the stream itself.
        const int null_device = open("/dev/null", writable ? O_RDWR : O_RDONLY);
        if (null_device < 0) {
            return errno;
        }
        if (null_device == stream) {
            return 0;
        }
        const int error = dup2(null_device, stream) < 0 ? errno : 0;
        static_cast<void>(close(null_device));
        return error;
    }
};

#endif

}  // namespace

Kept_Streams keep_streams(Stream_Calls& calls, Closed_Output closed_output)
{
    Kept_Streams kept;
    for (int stream = 0; stream <= error_stream; ++stream) {
        if (calls.is_open(stream)) {
            continue;
        }
        const bool writable = stream != output_stream || closed_output == Closed_Output::discards_lines;
        const int error = calls.open_null_device_on(stream, writable);
        if (error != 0) {
            kept.unfilled_stream = stream;
            kept.error = error;
            kept.error_stream_open = calls.is_open(error_stream);
            break;
        }
    }
    return kept;
}

Stream_Calls& system_stream_calls()
{
    static System_Stream_Calls calls;
    return calls;
}

void keep_standard_streams_open(Closed_Output closed_output)
{
    const Kept_Streams kept = keep_streams(system_stream_calls(), closed_output);
    if (kept.unfilled_stream < 0) {
        return;
    }
    // Were the run to go on, the next file it opened would take the closed
    // stream's number, and the lines printed there would land in that file.
    if (kept.error_stream_open) {
        print_error("Cannot open the null device for a closed standard stream: %s\n", std::strerror(kept.error));
    }
    std::exit(-1);
}

void ignore_broken_pipe_signal()
{
#if !defined(_WIN32)
    (void)signal(SIGPIPE, SIG_IGN);  // SIG_ERR only for a signal that does not exist
#endif
}
