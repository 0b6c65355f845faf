#include "line_capture.h"

#include "captured_record.h"
#include "run_tool.h"
#include "swapped_streams.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string captured_text()
{
    std::size_t bytes = 0;
    const unsigned char* text = captured_lines(bytes);
    return bytes == 0 ? std::string() : std::string(reinterpret_cast<const char*>(text), bytes);
}

// The capture's two streams, installed once for the test binary, while the
// binary's own standard streams stay where they were.
struct Capture {
    std::FILE* output = nullptr;
    std::FILE* error = nullptr;
};

const Capture& capture()
{
    static const Capture streams = [] {
        std::FILE* own_output = stdout;
        std::FILE* own_error = stderr;
        Capture made;
        if (capture_standard_streams()) {
            made = {stdout, stderr};
        }
        stdout = own_output;
        stderr = own_error;
        return made;
    }();
    return streams;
}

class LineCapture : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(capture().output, nullptr);
        clear_captured_lines();
    }
    static void print(std::FILE* stream, const std::string& piece)
    {
        ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), stream), piece.size());
    }
};

TEST_F(LineCapture, KeepsEachPieceInOrderWithItsStream)
{
    print(capture().output, "read a.img\n");
    print(capture().error, "can not open b.img for input\n");
    EXPECT_EQ(std::fprintf(capture().output, "something wrong -- return value is %d", 2), 36);
    EXPECT_EQ(captured_text(), captured_record(1, "read a.img\n") +
                                   captured_record(2, "can not open b.img for input\n") +
                                   captured_record(1, "something wrong -- return value is 2"));

    clear_captured_lines();
    EXPECT_EQ(captured_text(), "");
    // Longer than the first block the capture takes, and past 64 KiB.
    const std::string path(70000, 'a');
    print(capture().error, "can not open " + path + " for input\n");
    EXPECT_EQ(captured_text(), captured_record(2, "can not open " + path + " for input\n"));
}

// The pages of address space this process holds.
rlim_t address_space_bytes()
{
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(LineCapture, APieceThatMemoryCannotBeHadForIsSaidToBeLost)
{
#if defined(PIXMEAN_ASAN) || defined(PIXMEAN_TSAN)
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than a limit leaves";
#elif defined(PIXMEAN_UNDER_EMULATOR)
    GTEST_SKIP() << "an address-space limit would bind the emulator, not the test";
#endif
    print(capture().output, "read a.img\n");
    const std::string lost = captured_record(2, "[lines lost: no memory]\n");
    const std::string expected = captured_record(1, "read a.img\n") + captured_record(1, "read b.img\n") +
                                 captured_record(2, "File name = b.img\n") + lost;
    // In a child, whose address space is then capped: the piece of 64 MiB is
    // there to be read, but no room is left to keep it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::size_t piece_bytes = std::size_t{64} << 20;
        auto* piece = static_cast<char*>(std::malloc(piece_bytes));
        const rlimit limit{address_space_bytes() + (rlim_t{16} << 20), RLIM_INFINITY};
        if (piece == nullptr || setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(2);
        }
        const bool refused = std::fwrite(piece, 1, piece_bytes, capture().error) == 0;
        print(capture().output, "read b.img\n");
        print(capture().error, "File name = b.img\n");
        const bool said = captured_text() == expected && captured_text() == expected;
        // A piece lost before a clear is forgotten with the rest.
        const bool refused_again = std::fwrite(piece, 1, piece_bytes, capture().error) == 0;
        clear_captured_lines();
        _exit(refused && said && refused_again && captured_text().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not cap its address space";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "a piece that could not be kept was not said to be lost, once, at the end, or was said after a clear";
}

// Pieces on both streams, one of them empty, a line cut by a piece of the other.
const struct {
    int stream;
    std::string piece;
} replayed[] = {
    {1, "read a.img\nread b.img\n"},
    {2, "Cannot allocate memory\n"},
    {1, "something wrong"},
    {2, "File name = b.img\n"},
    {1, ""},
    {1, " -- return value is 2"},
};

std::string replayed_text()
{
    std::string text;
    for (const auto& r : replayed) {
        text += captured_record(r.stream, r.piece);
    }
    return text;
}

// Replays text into standard output, fully buffered as in a file or a pipe,
// and standard error, both into one file: the file holds the bytes in the
// order they left the process.
std::string replay(const std::string& text)
{
    Swapped_Streams streams(true);
    print_captured_lines(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    streams.restore();
    return streams.output_written();
}

TEST(PrintCapturedLines, FlushesStandardOutputBeforeEachPieceOfStandardError)
{
    const std::string text = replayed_text();
    EXPECT_EQ(replay(text), "read a.img\nread b.img\nCannot allocate memory\nsomething wrongFile name = b.img\n"
                            " -- return value is 2");
    Swapped_Streams streams;
    print_captured_lines(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    streams.restore();
    EXPECT_EQ(streams.output_written(), "read a.img\nread b.img\nsomething wrong -- return value is 2");
    EXPECT_EQ(streams.error_written(), "Cannot allocate memory\nFile name = b.img\n");
}

TEST(PrintCapturedLines, TheLostLineFollowsTheLinesOfStandardOutput)
{
    Swapped_Streams streams(true);
    (void)std::fputs("read b.img\n", stdout);
    print_lines_lost();
    streams.restore();
    EXPECT_EQ(streams.output_written(), "read b.img\n[lines lost: no memory]\n");
}

TEST(PrintCapturedLines, ARecordCutShortIsIgnored)
{
    // Cut at every length, the text gives the pieces of the records whole
    // before the cut, and nothing of the one cut.
    const std::string text = replayed_text();
    for (std::size_t length = 0; length <= text.size(); ++length) {
        SCOPED_TRACE(length);
        std::string expected;
        std::size_t end = 0;
        for (const auto& r : replayed) {
            end += captured_record(r.stream, r.piece).size();
            if (end <= length) {
                expected += r.piece;
            }
        }
        EXPECT_EQ(replay(text.substr(0, length)), expected);
    }
}

}  // namespace
