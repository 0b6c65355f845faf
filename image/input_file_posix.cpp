#include "input_file.h"

#include "posix_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace {

// Reads until bytes have come, the file ends or a read fails: with pread at
// offset on, or with read at the descriptor's own position when offset is
// null.
std::size_t read_fully(int fd, const std::uint64_t* offset, void* buffer, std::size_t bytes)
{
    auto* bytes_out = static_cast<unsigned char*>(buffer);
    return move_fully(bytes, [&](std::size_t done, std::size_t wanted) {
        return offset != nullptr ? pread(fd, bytes_out + done, wanted, static_cast<off_t>(*offset + done))
                                 : read(fd, bytes_out + done, wanted);
    });
}

}  // namespace

bool open_input_file(const char* path, Input_File& file)
{
    const int fd = retry_if_interrupted([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    file.fd = fd;
    file.positional = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    file.size = file.positional ? static_cast<std::uint64_t>(status.st_size) : 0;
    file.offset = 0;
    return true;
}

std::size_t read_at(const Input_File& file, std::uint64_t offset, void* buffer, std::size_t bytes)
{
    return read_fully(file.fd, &offset, buffer, bytes);
}

std::size_t read_next(Input_File& file, void* buffer, std::size_t bytes)
{
    const std::size_t total = read_fully(file.fd, file.positional ? &file.offset : nullptr, buffer, bytes);
    file.offset += total;
    return total;
}

bool is_same_file(const Input_File& file, const char* path)
{
    struct stat open_status {};
    struct stat other_status {};
    return fstat(file.fd, &open_status) == 0 && stat(path, &other_status) == 0 &&
           open_status.st_dev == other_status.st_dev && open_status.st_ino == other_status.st_ino;
}

void close_input_file(Input_File& file)
{
    if (file.fd >= 0) {
        // A close interrupted by a signal has still released the descriptor;
        // retrying could close one another thread just opened.
        (void)close(file.fd);
        file.fd = -1;
    }
}
