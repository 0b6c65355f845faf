#include "standard_streams.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#if defined(_WIN32)

// The C runtime holds descriptors 0 to 2 for the standard streams from
// startup, a missing stream included (its handle is then not used at all),
// and never hands them to a file the program opens.
void keep_standard_streams_open() {}

#else

void keep_standard_streams_open()
{
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is taken, and those below this one are
        // open by now: the null device lands on the stream itself.
        const int null_device = open("/dev/null", O_RDWR);
        if (null_device >= 0 && null_device != stream) {
            static_cast<void>(dup2(null_device, stream));
            static_cast<void>(close(null_device));
        }
    }
}

#endif
