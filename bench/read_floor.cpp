// The read floor: reads every input in full through one 1 MiB buffer and does
// nothing else. No averaging tool can read the same files faster, so its time
// is the floor under every other contender's.
//
//   read_floor input1 [input2 ...] output    (the output is not written)

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: read_floor input1 [input2 ...] output\n");
        return 2;
    }
    // Page-aligned: on some processors the kernel's copy into a buffer that
    // starts a few bytes past a page boundary runs several times slower, and
    // malloc's large blocks start 16 bytes past one.
    constexpr std::size_t buffer_size = std::size_t{1} << 20;
    const std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, buffer_size)),
                                                             &std::free);
    unsigned long long total = 0;
    for (int i = 1; i < argc - 1; ++i) {
        const int fd = open(argv[i], O_RDONLY);
        if (fd < 0) {
            std::perror(argv[i]);
            return 1;
        }
        ssize_t got = 0;
        while ((got = read(fd, buffer.get(), buffer_size)) > 0) {
            total += static_cast<unsigned long long>(got);
        }
        close(fd);
        if (got < 0) {
            std::perror(argv[i]);
            return 1;
        }
    }
    // The byte count keeps the reads from looking unused.
    return total == 0 ? 1 : 0;
}
