// The parallel read floor: reads every input the way a threaded run does and
// does nothing else. The header and comment are read first; then the pixels
// are split into one slice of whole 256 KiB chunks per thread, each thread
// preads its slice a chunk at a time into its own buffer, and all threads meet
// at a barrier before the next input is opened. No threaded averaging of the
// same files can read them faster.
//
//   parallel_read_floor [--threads N] input1 [input2 ...] output
//
// N defaults to the CPUs this process may run on, at most 8. The output is
// not written. Only well-formed inputs are handled; failures say little.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t header_size = 64;
constexpr std::uint64_t chunk_bytes = std::uint64_t{256} << 10;
constexpr unsigned default_thread_cap = 8;

unsigned affinity_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// Page-aligned, as the other floor's buffer is, so the kernel's copy runs at
// full speed.
using Buffer = std::unique_ptr<char, decltype(&std::free)>;
Buffer chunk_buffer()
{
    return {static_cast<char*>(std::aligned_alloc(4096, chunk_bytes)), &std::free};
}

// One input's pixels, as every thread sees them between two barriers.
struct Job {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    unsigned slices = 1;
};

// Reads slice `index` of `slices` of the job's pixels, in whole chunks but for
// the last one; returns the bytes read, or -1 on a read error or a short file.
long long read_slice(const Job& job, unsigned index, char* buffer)
{
    const std::uint64_t chunks = (job.bytes + chunk_bytes - 1) / chunk_bytes;
    const std::uint64_t first = chunks * index / job.slices;
    const std::uint64_t last = chunks * (index + 1) / job.slices;
    const std::uint64_t begin = std::min(first * chunk_bytes, job.bytes);
    const std::uint64_t end = std::min(last * chunk_bytes, job.bytes);
    for (std::uint64_t at = begin; at < end;) {
        const std::size_t want = static_cast<std::size_t>(std::min(chunk_bytes, end - at));
        const ssize_t got = pread(job.fd, buffer, want, static_cast<off_t>(job.offset + at));
        if (got <= 0) {
            return -1;
        }
        at += static_cast<std::uint64_t>(got);
    }
    return static_cast<long long>(end - begin);
}

unsigned field(const unsigned char* header, int at)
{
    return header[at] | (unsigned{header[at + 1]} << 8);
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned threads = std::min(affinity_cpus(), default_thread_cap);
    int first_input = 1;
    if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
        threads = static_cast<unsigned>(std::max(std::atoi(argv[2]), 1));
        first_input = 3;
    }
    if (argc - first_input < 2) {
        std::fprintf(stderr, "usage: parallel_read_floor [--threads N] input1 [input2 ...] output\n");
        return 2;
    }

    Job job;
    bool stop = false;
    std::atomic<bool> failed{false};
    std::atomic<long long> total{0};
    // Thread 0 is the main thread; it opens each input, joins the others at
    // the start barrier, reads its own slice and waits at the end barrier.
    std::barrier start(static_cast<std::ptrdiff_t>(threads));
    std::barrier end(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::thread> workers;
    for (unsigned index = 1; index < threads; ++index) {
        workers.emplace_back([&, index] {
            const Buffer buffer = chunk_buffer();
            for (;;) {
                start.arrive_and_wait();
                if (stop) {
                    return;
                }
                if (index < job.slices) {
                    const long long got = read_slice(job, index, buffer.get());
                    if (got < 0) {
                        failed = true;
                    } else {
                        total += got;
                    }
                }
                end.arrive_and_wait();
            }
        });
    }

    const Buffer buffer = chunk_buffer();
    for (int i = first_input; i < argc - 1 && !failed; ++i) {
        job.fd = open(argv[i], O_RDONLY);
        unsigned char header[header_size];
        if (job.fd < 0 || pread(job.fd, header, header_size, 0) != static_cast<ssize_t>(header_size)) {
            std::fprintf(stderr, "parallel_read_floor: cannot read %s\n", argv[i]);
            failed = true;
            break;
        }
        // The comment is read as the tool reads it, before the pixels.
        const unsigned comment_length = field(header, 2);
        if (comment_length > 0 &&
            pread(job.fd, buffer.get(), comment_length, header_size) != static_cast<ssize_t>(comment_length)) {
            failed = true;
        }
        job.offset = header_size + comment_length;
        job.bytes = std::uint64_t{field(header, 4)} * field(header, 6) * 2;
        // A thread gets at least one whole chunk, so a frame of one chunk or
        // less is read by this thread alone, without waking the others.
        const std::uint64_t chunks = (job.bytes + chunk_bytes - 1) / chunk_bytes;
        job.slices = static_cast<unsigned>(std::clamp<std::uint64_t>(chunks, 1, threads));
        if (job.slices > 1) {
            start.arrive_and_wait();
        }
        const long long got = read_slice(job, 0, buffer.get());
        if (got < 0) {
            failed = true;
        } else {
            total += got;
        }
        if (job.slices > 1) {
            end.arrive_and_wait();
        }
        close(job.fd);
    }
    stop = true;
    start.arrive_and_wait();
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (failed) {
        std::fprintf(stderr, "parallel_read_floor: a read failed or came up short\n");
        return 1;
    }
    // The byte count keeps the reads from looking unused.
    return total == 0 ? 1 : 0;
}
