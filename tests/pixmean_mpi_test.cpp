// Black-box tests of pixmean-mpi: each case runs through the MPI launcher on
// one, three and four ranks (more than the CPUs it is given), over shared
// memory and over TCP, and what it prints, writes and returns is compared
// with what pixmean gives for the same inputs.

#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(PIXMEAN_MPI_PATH)
#define PIXMEAN_MPI_PATH ""
#define PIXMEAN_MPIEXEC ""
#endif
#if !defined(PIXMEAN_MPI_HOSTS_JOB)
#define PIXMEAN_MPI_HOSTS_JOB ""
#endif

namespace {

constexpr int failure_status = 255;

struct Launch {
    const char* name;
    int ranks;
    const char* transport;  // the byte transfer layers Open MPI may use
};

void PrintTo(const Launch& launch, std::ostream* out)
{
    *out << launch.name;
}

// Open MPI's shared-memory transport is "vader" in the 4.x series.
const Launch launches[] = {
    {"OneRankSharedMemory", 1, "vader,self"},   {"ThreeRanksSharedMemory", 3, "vader,self"},
    {"FourRanksSharedMemory", 4, "vader,self"}, {"OneRankTcp", 1, "tcp,self"},
    {"ThreeRanksTcp", 3, "tcp,self"},           {"FourRanksTcp", 4, "tcp,self"},
};

// What a run leaves: its streams, its status and its output file.
struct Outcome {
    Run_Result result;
    std::string output;
};

void expect_same(const Outcome& mpi, const Outcome& reference)
{
    EXPECT_EQ(mpi.result.out, reference.result.out);
    EXPECT_EQ(mpi.result.err, reference.result.err);
    EXPECT_EQ(mpi.result.status, reference.result.status);
    EXPECT_TRUE(mpi.output == reference.output)
        << "the outputs differ: " << mpi.output.size() << " bytes, not " << reference.output.size();
}

class Pixmean_Mpi : public Tool_Test {
protected:
    void SetUp() override
    {
        if (std::string(PIXMEAN_MPI_PATH).empty()) {
            GTEST_SKIP() << "pixmean-mpi is not built: CMake found no MPI, or the tool is another build's";
        }
    }

    // Under ThreadSanitizer a job of one rank runs clean; with more, Open
    // MPI's own transports, not built for the sanitizer, take their locks in
    // orders it reports, which ends the run.
    static bool ranks_run_under_this_build(int ranks)
    {
#if defined(PIXMEAN_TSAN)
        return ranks == 1;
#else
        (void)ranks;
        return true;
#endif
    }

    // The launcher's command for ranks ranks over transport, then the program
    // and its arguments. -q keeps the launcher's own lines off standard error.
    static std::vector<std::string> launch_command(int ranks, const std::string& transport)
    {
        return {"-q", "-n", std::to_string(ranks), "--oversubscribe", "--mca", "pml", "ob1", "--mca", "btl", transport};
    }

    static Run_Options launcher_options()
    {
        Run_Options options;
        options.tool = PIXMEAN_MPIEXEC;
        options.environment = {"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1"};
#if defined(PIXMEAN_ASAN)
        // Open MPI's components, loaded and unloaded as it runs, keep memory
        // to the end, which the leak checker reports with no module to
        // suppress it by.
        const char* asan_options = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan_options != nullptr ? asan_options : "") +
                                      ":detect_leaks=0");
#endif
        return options;
    }

    // Runs pixmean-mpi with arguments, the output named out.img first set to
    // "keep me".
    Outcome run_mpi(const Launch& launch, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command = launch_command(launch.ranks, launch.transport);
        command.emplace_back(PIXMEAN_MPI_PATH);
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run_with_output(command, launcher_options());
    }

    Outcome run_reference(const std::vector<std::string>& arguments)
    {
        return run_with_output(arguments, {});
    }

    Outcome run_with_output(const std::vector<std::string>& arguments, const Run_Options& options)
    {
        put_bytes("out.img", "keep me");
        Outcome outcome;
        outcome.result = run(arguments, options);
        outcome.output = std::filesystem::exists(dir / "out.img") ? output() : "(none)";
        return outcome;
    }

    void expect_as_pixmean(const Launch& launch, const std::vector<std::string>& inputs)
    {
        std::vector<std::string> arguments = inputs;
        arguments.emplace_back("out.img");
        const Outcome reference = run_reference(arguments);
        expect_same(run_mpi(launch, arguments), reference);
    }

    // Eight frames of one size, each its own pixels and comment.
    void put_frames(std::uint16_t width, std::uint16_t height)
    {
        for (int i = 0; i < 8; ++i) {
            const std::size_t count = std::size_t{width} * height;
            Test_Image frame = make_image("frame " + std::to_string(i), width, height,
                                          pattern_pixels(count, static_cast<std::uint16_t>(i * 977)));
            frame.tail.fill(static_cast<unsigned char>(i));
            put("f" + std::to_string(i) + ".img", frame);
        }
    }
};

class Launches : public Pixmean_Mpi, public testing::WithParamInterface<Launch> {
protected:
    void SetUp() override
    {
        Pixmean_Mpi::SetUp();
        if (!IsSkipped() && !ranks_run_under_this_build(GetParam().ranks)) {
            GTEST_SKIP() << "Open MPI's transports make ThreadSanitizer reports in jobs of more than one rank";
        }
    }
};

// The cases of several ranks.
class Mpi_Job : public Pixmean_Mpi {
protected:
    void SetUp() override
    {
        Pixmean_Mpi::SetUp();
        if (!IsSkipped() && !ranks_run_under_this_build(3)) {
            GTEST_SKIP() << "Open MPI's transports make ThreadSanitizer reports in jobs of more than one rank";
        }
    }
};

std::vector<std::string> frames(std::initializer_list<int> numbers)
{
    std::vector<std::string> names;
    for (const int n : numbers) {
        names.push_back("f" + std::to_string(n) + ".img");
    }
    return names;
}

TEST_P(Launches, StacksGivePixmeansMean)
{
    put_frames(16, 8);
    put("half.img", make_image("half", 8, 8, pattern_pixels(64, 11)));
    put("wide.img", make_image("wide", 32, 4, pattern_pixels(128, 13)));
    put("empty.img", make_image("", 0, 0, {}));
    const struct {
        const char* name;
        std::vector<std::string> inputs;
    } cases[] = {
        {"one input", frames({3})},
        {"eight inputs", frames({0, 1, 2, 3, 4, 5, 6, 7})},
        {"an input given twice", frames({0, 1, 2, 0, 4, 5})},
        // The sums are sized by the first input; the output by the last.
        {"a last input with half the pixels", {"f0.img", "f1.img", "f2.img", "f3.img", "f4.img", "half.img"}},
        {"a shorter input in the middle", {"f0.img", "f1.img", "f2.img", "half.img", "f4.img", "f5.img", "f6.img"}},
        {"a first input with half the pixels", {"half.img", "f1.img"}},
        {"the same pixels in another shape", {"f0.img", "f1.img", "wide.img", "f3.img", "f4.img"}},
        {"empty images", {"empty.img", "empty.img", "empty.img", "empty.img"}},
        {"the output among the inputs", {"f0.img", "f1.img", "out.img", "f3.img"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::find(c.inputs.begin(), c.inputs.end(), "out.img") != c.inputs.end()) {
            // The output is read as an input before it is written.
            put("out.img", make_image("out", 16, 8, pattern_pixels(128, 17)));
        }
        expect_as_pixmean(GetParam(), c.inputs);
    }
}

TEST_P(Launches, LargeFramesGivePixmeansMean)
{
    // More than a chunk of pixels, so that each rank reads and adds on
    // several threads and the sums are reduced in more than one piece.
    put_frames(1024, 1100);
    expect_as_pixmean(GetParam(), frames({0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_P(Launches, TheFirstFailingInputIsReportedAsPixmeanReportsIt)
{
    put_frames(16, 8);
    put_bytes("short.img", image_bytes(make_image("c", 16, 8, pattern_pixels(100, 1))));
    put_bytes("not-velor.img", std::string(64, 'x'));
    put_bytes("header.img", "IM");
    put_bytes("comment.img", image_bytes(make_image("comment", 16, 8, {})).substr(0, 66));
    put("big.img", make_image("big", 16, 9, pattern_pixels(144, 3)));
    const struct {
        const char* name;
        std::vector<std::string> inputs;
    } cases[] = {
        {"a missing first input", {"missing.img", "f1.img", "f2.img", "f3.img"}},
        {"a missing input early", {"f0.img", "missing.img", "f2.img", "f3.img", "f4.img", "f5.img", "f6.img"}},
        {"a short input in the middle", {"f0.img", "f1.img", "f2.img", "f3.img", "short.img", "f5.img", "f6.img"}},
        {"a short last input", {"f0.img", "f1.img", "f2.img", "f3.img", "f4.img", "f5.img", "short.img"}},
        {"not a VeLor image", {"f0.img", "f1.img", "f2.img", "f3.img", "not-velor.img", "f5.img"}},
        {"a cut header", {"f0.img", "f1.img", "f2.img", "f3.img", "f4.img", "header.img"}},
        {"a cut comment", {"f0.img", "f1.img", "f2.img", "comment.img", "f4.img", "f5.img"}},
        {"too many pixels, last", {"f0.img", "f1.img", "f2.img", "f3.img", "f4.img", "f5.img", "big.img"}},
        // Only the first failure in the inputs' order is reported, whichever
        // rank finds its own first.
        {"two failures", {"f0.img", "f1.img", "f2.img", "short.img", "f4.img", "f5.img", "missing.img"}},
        {"two failures late", {"f0.img", "f1.img", "f2.img", "f3.img", "f4.img", "missing.img", "short.img"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_as_pixmean(GetParam(), c.inputs);
    }
}

// Rank 0 writes the output once every rank's sums are in its own, and its
// failures end the job as pixmean's end pixmean. An output that could not be
// written at all is refused before any input is read, as pixmean does not.
TEST_P(Launches, WriterFailuresAreReportedAsPixmeanReportsThem)
{
    put_frames(256, 64);
    put("long-comment.img", make_image(std::string(65535, 'c'), 1, 1, {1}));
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"a full device in the pixels", {"f0.img", "f1.img", "f2.img", "f3.img", "/dev/full"}},
        {"a full device in the comment", {"f0.img", "long-comment.img", "/dev/full"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome reference = run_reference(c.arguments);
        ASSERT_EQ(reference.result.status, failure_status);
        const Outcome mpi = run_mpi(GetParam(), c.arguments);
        EXPECT_EQ(mpi.result.out, reference.result.out);
        EXPECT_EQ(mpi.result.err, reference.result.err);
        EXPECT_EQ(mpi.result.status, reference.result.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Mpi, Launches, testing::ValuesIn(launches),
                         [](const testing::TestParamInfo<Launch>& launch) { return std::string(launch.param.name); });

// Started without a launcher, the program is a job of one rank of its own.
TEST_F(Pixmean_Mpi, AloneItGivesPixmeansResult)
{
    put_frames(16, 8);
    put_bytes("short.img", image_bytes(make_image("c", 16, 8, pattern_pixels(100, 1))));
    for (const std::vector<std::string>& inputs :
         {frames({0, 1, 2, 3}), std::vector<std::string>{"f0.img", "f1.img", "short.img", "f3.img"}}) {
        std::vector<std::string> arguments = inputs;
        arguments.emplace_back("out.img");
        const Outcome reference = run_reference(arguments);
        Run_Options options = launcher_options();
        options.tool = PIXMEAN_MPI_PATH;
        expect_same(run_with_output(arguments, options), reference);
    }
}

// 1,000 frames named in a list, one a line or NUL-separated, from a file or
// from standard input.
TEST_F(Mpi_Job, ListsOfAThousandFramesGivePixmeansMean)
{
    std::vector<std::string> inputs;
    std::string lines;
    std::string entries;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "frame " + std::to_string(i) + ".img";
        put(name, make_image(std::to_string(i), 8, 4, pattern_pixels(32, static_cast<std::uint16_t>(i))));
        inputs.push_back(name);
        lines += name + "\n";
        entries += name + '\0';
    }
    put_bytes("lines.txt", lines);
    put_bytes("entries.txt", entries);
    std::vector<std::string> arguments = inputs;
    arguments.emplace_back("out.img");
    const Outcome reference = run_reference(arguments);
    ASSERT_EQ(reference.result.status, 0);

    const Launch three = launches[1];
    const Launch tcp = launches[5];
    for (const auto& list : {std::vector<std::string>{"--files-from", "lines.txt"},
                             std::vector<std::string>{"--null", "--files-from", "entries.txt"}}) {
        SCOPED_TRACE(list.back());
        std::vector<std::string> listed = list;
        listed.emplace_back("out.img");
        expect_same(run_mpi(three, listed), reference);
        expect_same(run_mpi(tcp, listed), reference);
    }
    // The launcher hands its standard input on to rank 0.
    std::vector<std::string> command = {"-c", "exec \"$0\" \"$@\" < lines.txt", PIXMEAN_MPIEXEC};
    for (const std::string& word : launch_command(3, "vader,self")) {
        command.push_back(word);
    }
    command.insert(command.end(), {PIXMEAN_MPI_PATH, "--files-from", "-", "out.img"});
    Run_Options options = launcher_options();
    options.tool = "/bin/sh";
    expect_same(run_with_output(command, options), reference);
}

TEST_F(Mpi_Job, UsageAndListFaultsLeaveTheOutputAlone)
{
    put("a.img", make_image("a", 1, 1, {5}));
    put_bytes("empty-line.txt", "a.img\n\na.img\n");
    put_bytes("empty-entry.txt", std::string("a.img\0\0", 7));
    put_bytes("empty.txt", "");
    const std::string usage =
        "Usage is 'pixmean-mpi file1 file2... output' or 'pixmean-mpi [--null] --files-from list output'\n";
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    } cases[] = {
        {{"out.img"}, usage, ""},
        {{"--files-from", "out.img"}, usage, ""},
        {{"--null", "empty.txt", "out.img"}, usage, ""},
        {{"--files-from", "missing.txt", "out.img"}, "", "can not read list missing.txt\n"},
        {{"--files-from", ".", "out.img"}, "", "can not read list .\n"},
        {{"--files-from", "empty-line.txt", "out.img"}, "", "empty path in list empty-line.txt (line 2)\n"},
        {{"--null", "--files-from", "empty-entry.txt", "out.img"},
         "",
         "empty path in list empty-entry.txt (entry 2)\n"},
        {{"--files-from", "empty.txt", "out.img"}, "", "no paths in list empty.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Outcome outcome = run_mpi(launches[1], c.arguments);
        EXPECT_EQ(outcome.result.out, c.out);
        EXPECT_EQ(outcome.result.err, c.err);
        EXPECT_EQ(outcome.result.status, failure_status);
        EXPECT_EQ(outcome.output, "keep me");
    }
}

// 65,537 inputs of 65,535 and one of 0: their sums pass 2^32 - 1 on the
// whole, though no rank's share does alone. Open MPI hands a rank its
// arguments in one environment variable as well, which the kernel caps at
// 128 KiB, so so many paths come in a list.
TEST_F(Mpi_Job, MoreThan65537InputsKeepTheMeanExact)
{
    put("m.img", make_image("", 1, 1, {65535}));
    put("z.img", make_image("z", 1, 1, {0}));
    std::string list;
    std::string expected_out;
    for (int i = 0; i <= 65537; ++i) {
        const std::string input = i < 65537 ? "m.img" : "z.img";
        list += input + "\n";
        expected_out += "read " + input + "\n";
    }
    put_bytes("list.txt", list);

    const Outcome outcome = run_mpi(launches[1], {"--files-from", "list.txt", "out.img"});

    EXPECT_TRUE(outcome.result.out == expected_out + "output out.img \n")
        << "standard output ends in: "
        << outcome.result.out.substr(outcome.result.out.size() - std::min<std::size_t>(outcome.result.out.size(), 200));
    EXPECT_EQ(outcome.result.err, "");
    EXPECT_EQ(outcome.result.status, 0);
    // 4,294,901,760 / 65,538 is 65,534 and a remainder.
    EXPECT_EQ(outcome.output, image_bytes(make_image("z", 1, 1, {65534})));
}

// Waits up to a minute for the file at path to hold text; true once it does.
bool wait_for_text(const std::string& path, const std::string& text)
{
    for (int tries = 0; tries < 6000; ++tries) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        if (content.str().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The last rank's share is the last frame and a FIFO: its rank waits for the
// FIFO's writer, and by then the lines of every input before it are out.
TEST_F(Mpi_Job, ReadLinesAppearAsTheInputsAreRead)
{
    put_frames(16, 8);
    ASSERT_EQ(mkfifo((dir / "fifo.img").c_str(), 0600), 0);
    const Test_Image last = make_image("fifo", 2, 2, {1, 2, 3, 4});
    std::vector<std::string> arguments = frames({0, 1, 2, 3, 4, 5});
    arguments.insert(arguments.end(), {"fifo.img", "out.img"});
    std::string expected_lines;
    for (std::size_t i = 0; i + 2 < arguments.size(); ++i) {
        expected_lines += "read " + arguments[i] + "\n";
    }

    // The FIFO is written once the lines are out, or after a minute without
    // them, which fails the test.
    Child_Process watcher([&] {
        const bool seen = wait_for_text(dir / "lines.txt", expected_lines);
        std::FILE* fifo = std::fopen((dir / "fifo.img").c_str(), "wb");
        const std::string bytes = image_bytes(last);
        const bool written = fifo != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), fifo) == bytes.size() &&
                             std::fclose(fifo) == 0;
        return seen && written;
    });
    // Rank 0's standard output goes to lines.txt while the run goes on.
    std::vector<std::string> command = {"-c", "\"$0\" \"$@\" > lines.txt; status=$?; cat lines.txt; exit $status",
                                        PIXMEAN_MPIEXEC};
    for (const std::string& word : launch_command(3, "vader,self")) {
        command.push_back(word);
    }
    command.emplace_back(PIXMEAN_MPI_PATH);
    command.insert(command.end(), arguments.begin(), arguments.end());
    Run_Options options = launcher_options();
    options.tool = "/bin/sh";
    ASSERT_TRUE(watcher.started());
    const Outcome outcome = run_with_output(command, options);

    EXPECT_TRUE(watcher.finished()) << "the lines of the inputs before the FIFO did not come out before it was read";
    EXPECT_EQ(outcome.result.out, expected_lines + "read fifo.img\noutput out.img \n");
    EXPECT_EQ(outcome.result.status, 0);
}

// Three ranks, each on a host of its own to Open MPI: network namespaces on
// a bridge, which the launcher reaches through an agent as it would reach
// other machines through ssh. The ranks meet over TCP alone.
TEST_F(Mpi_Job, RanksOnHostsOfTheirOwnGivePixmeansResult)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "network namespaces are made by root alone";
    }
    put_frames(256, 16);
    put_bytes("short.img", image_bytes(make_image("c", 256, 16, pattern_pixels(100, 1))));
    const std::vector<std::string> cases[] = {
        frames({0, 1, 2, 3, 4, 5, 6, 7}),
        {"f0.img", "f1.img", "f2.img", "f3.img", "f4.img", "short.img", "f6.img"},
    };
    for (const std::vector<std::string>& inputs : cases) {
        std::vector<std::string> arguments = inputs;
        arguments.emplace_back("out.img");
        const Outcome reference = run_reference(arguments);
        std::vector<std::string> command = {PIXMEAN_MPI_HOSTS_JOB, PIXMEAN_MPIEXEC, PIXMEAN_MPI_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        Run_Options options = launcher_options();
        options.tool = "/bin/sh";
        const Outcome outcome = run_with_output(command, options);
        if (outcome.result.status == 77 && outcome.result.err.starts_with("cannot make network namespaces")) {
            GTEST_SKIP() << outcome.result.err;
        }
        expect_same(outcome, reference);
    }
}

// A rank killed while it waits for an input ends the job with a failure, and
// leaves the output as it was.
TEST_F(Mpi_Job, ARankKilledDuringTheRunFailsTheJob)
{
    put_frames(16, 8);
    ASSERT_EQ(mkfifo((dir / "fifo.img").c_str(), 0600), 0);  // never written
    const std::string pid_file = dir / "rank-2.pid";
    Child_Process killer([&] {
        for (int tries = 0; tries < 6000; ++tries) {
            std::ifstream file(pid_file);
            pid_t pid = 0;
            if (file >> pid && pid > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return kill(pid, SIGKILL) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    });
    ASSERT_TRUE(killer.started());
    // Rank 2 tells its process id, then becomes pixmean-mpi.
    std::vector<std::string> command = launch_command(3, "vader,self");
    command.insert(command.end(),
                   {"/bin/sh", "-c",
                    "if [ \"$OMPI_COMM_WORLD_RANK\" = 2 ]; then echo $$ > rank-2.pid; fi; exec \"$0\" \"$@\"",
                    PIXMEAN_MPI_PATH});
    const std::vector<std::string> inputs = frames({0, 1, 2, 3, 4, 5});
    command.insert(command.end(), inputs.begin(), inputs.end());
    command.insert(command.end(), {"fifo.img", "out.img"});

    const Outcome outcome = run_with_output(command, launcher_options());

    EXPECT_TRUE(killer.finished());
    EXPECT_NE(outcome.result.status, 0);
    EXPECT_EQ(outcome.output, "keep me");
    EXPECT_EQ(outcome.result.out.find("output"), std::string::npos) << outcome.result.out;
}

// A failing input on the last rank's share whose path is 70,000 bytes: its
// lines come to rank 0 whole, and the job prints what pixmean prints.
TEST_F(Mpi_Job, LongLinesOfAFailingInputOnALaterRankComeWhole)
{
    put_frames(16, 8);
    // Longer than a path may be, so that opening it fails on its length.
    std::string path;
    for (int i = 0; i < 34999; ++i) {
        path += "a/";
    }
    path += "x";
    std::vector<std::string> arguments = frames({0, 1, 2, 3, 4, 5});
    arguments.push_back(path);
    put_bytes("list.txt", [&] {
        std::string list;
        for (const std::string& input : arguments) {
            list += input + "\n";
        }
        return list;
    }());
    arguments.emplace_back("out.img");
    const Outcome reference = run_reference(arguments);
    ASSERT_EQ(reference.result.status, failure_status);
    ASSERT_NE(reference.result.out.find("can not open " + path + " for input\n"), std::string::npos);

    // In a list: Open MPI hands a rank its arguments in one environment
    // variable too, which the kernel caps at 128 KiB.
    std::vector<std::string> command = {"-c", "exec timeout -k 10 120 \"$0\" \"$@\"", PIXMEAN_MPIEXEC, "--bind-to",
                                        "none"};
    for (const std::string& word : launch_command(3, "vader,self")) {
        command.push_back(word);
    }
    command.insert(command.end(), {PIXMEAN_MPI_PATH, "--files-from", "list.txt", "out.img"});
    Run_Options options = launcher_options();
    options.tool = "/bin/sh";
    const Outcome outcome = run_with_output(command, options);

    EXPECT_NE(outcome.result.status, 124) << "the job was stopped after two minutes";
    EXPECT_TRUE(outcome.result.out == reference.result.out)
        << outcome.result.out.size() << " bytes on standard output, not " << reference.result.out.size();
    EXPECT_EQ(outcome.result.err, reference.result.err);
    EXPECT_EQ(outcome.result.status, reference.result.status);
    EXPECT_EQ(outcome.output, "keep me");
}

// Rank 0's standard output is a file the rank opens itself, which the C
// library buffers whole, not a terminal or a pipe of the launcher's: the
// lines of the inputs other ranks report are flushed as they are printed,
// and are in the file while the last rank waits for a FIFO.
TEST_F(Mpi_Job, ReadLinesReachAFileOfRank0sOwnAsTheInputsAreRead)
{
    put_frames(16, 8);
    ASSERT_EQ(mkfifo((dir / "fifo.img").c_str(), 0600), 0);
    std::vector<std::string> arguments = frames({0, 1, 2, 3, 4, 5});
    arguments.insert(arguments.end(), {"fifo.img", "out.img"});
    std::string expected_lines;
    for (std::size_t i = 0; i + 2 < arguments.size(); ++i) {
        expected_lines += "read " + arguments[i] + "\n";
    }
    // The FIFO is written once the lines are in the file, or after a minute
    // without them, which fails the test.
    Child_Process watcher([&] {
        const bool seen = wait_for_text(dir / "log.txt", expected_lines);
        std::FILE* fifo = std::fopen((dir / "fifo.img").c_str(), "wb");
        const std::string bytes = image_bytes(make_image("fifo", 2, 2, {1, 2, 3, 4}));
        const bool written = fifo != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), fifo) == bytes.size() &&
                             std::fclose(fifo) == 0;
        return seen && written;
    });
    std::vector<std::string> command = {"-c", "exec timeout -k 10 120 \"$0\" \"$@\"", PIXMEAN_MPIEXEC, "--bind-to",
                                        "none"};
    for (const std::string& word : launch_command(3, "vader,self")) {
        command.push_back(word);
    }
    command.insert(command.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >> log.txt", PIXMEAN_MPI_PATH});
    command.insert(command.end(), arguments.begin(), arguments.end());
    Run_Options options = launcher_options();
    options.tool = "/bin/sh";
    ASSERT_TRUE(watcher.started());
    const Outcome outcome = run_with_output(command, options);

    EXPECT_TRUE(watcher.finished())
        << "the lines of the inputs before the FIFO were not in the file before it was read";
    EXPECT_EQ(read_file(dir / "log.txt"), expected_lines + "read fifo.img\noutput out.img \n");
    EXPECT_EQ(outcome.result.out, "");
    EXPECT_EQ(outcome.result.status, 0);
}

// The launcher's command for three ranks, binding none of them to a core:
// the machine's CPUs are shared with other work.
std::vector<std::string> unbound_launch()
{
    return {"-q",    "-n",  "3",   "--oversubscribe", "--bind-to", "none",
            "--mca", "pml", "ob1", "--mca",           "btl",       "vader,self"};
}

// What a job refused before it read an input leaves: its one line on
// standard error, no "read" line, status 255 and the output as it was.
class Refused_Job : public Mpi_Job {
protected:
    Outcome run_unbound(const std::vector<std::string>& arguments, const std::vector<std::string>& as_user = {})
    {
        std::vector<std::string> command = as_user;
        command.emplace_back(PIXMEAN_MPIEXEC);
        const std::vector<std::string> launch = unbound_launch();
        command.insert(command.end(), launch.begin(), launch.end());
        command.emplace_back(PIXMEAN_MPI_PATH);
        command.insert(command.end(), arguments.begin(), arguments.end());
        Run_Options options = launcher_options();
        options.tool = command.front();
        command.erase(command.begin());
        return run_with_output(command, options);
    }

    static void expect_refused(const Outcome& outcome, const std::string& err)
    {
        EXPECT_EQ(outcome.result.out, "");
        EXPECT_EQ(outcome.result.err, err);
        EXPECT_EQ(outcome.result.status, failure_status);
        EXPECT_EQ(outcome.output, "keep me");
    }
};

TEST_F(Refused_Job, ListsThatCannotMeanWhatTheySay)
{
    put_frames(4, 2);
    // find -print0 read as lines: the NUL would end the first path early.
    put_bytes("print0.txt", std::string("f1.img\0f2.img\nf3.img\n", 21));
    put_bytes("crlf.txt", "f1.img\r\nf2.img\r\n");
    put_bytes("odd\nname\x1b.txt", "f1.img\nf2.img\r\n");
    const struct {
        std::vector<std::string> arguments;
        std::string err;
    } cases[] = {
        {{"--files-from", "print0.txt", "out.img"},
         "NUL byte in list print0.txt (line 1): a list written by find -print0 needs --null\n"},
        {{"--files-from", "crlf.txt", "out.img"}, "carriage return at the end of a path in list crlf.txt (line 1)\n"},
        {{"--files-from", "odd\nname\x1b.txt", "out.img"},
         "carriage return at the end of a path in list odd\\x0aname\\x1b.txt (line 2)\n"},
        {{"--files-from", "missing\r.txt", "out.img"}, "can not read list missing\\x0d.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        expect_refused(run_unbound(c.arguments), c.err);
    }
}

TEST_F(Refused_Job, InputsThatNameARanksOwnDescriptors)
{
    put_frames(4, 2);
    std::filesystem::create_symlink("/dev/stdin", dir / "link.img");
    const std::string why = ": each rank has standard input and descriptors of its own; name the file itself\n";
    const struct {
        std::vector<std::string> arguments;
        std::string err;
    } cases[] = {
        {{"f0.img", "/dev/stdin", "out.img"}, "pixmean-mpi cannot read /dev/stdin" + why},
        // The first of them in the inputs' order, wherever it is looked at.
        {{"f0.img", "f1.img", "f2.img", "link.img", "/proc/self/fd/0", "out.img"},
         "pixmean-mpi cannot read link.img" + why},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        expect_refused(run_unbound(c.arguments), c.err);
    }
}

TEST_F(Refused_Job, AnOutputThatCannotBeWritten)
{
    put_frames(4, 2);
    std::filesystem::create_directory(dir / "means");
    const std::vector<std::string> inputs = frames({0, 1, 2, 3});
    const struct {
        std::string output;
        std::string err;
    } cases[] = {
        {"no/such/dir/out.img", "cannot write the output no/such/dir/out.img: No such file or directory\n"},
        {"means", "cannot write the output means: Is a directory\n"},
        {"f0.img/out.img", "cannot write the output f0.img/out.img: Not a directory\n"},
        {"no\tdir/out.img", "cannot write the output no\\x09dir/out.img: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> arguments = inputs;
        arguments.push_back(c.output);
        expect_refused(run_unbound(arguments), c.err);
    }
}

// The permissions of a user other than root, which passes access(): the job
// runs as nobody where the test runs as root.
TEST_F(Refused_Job, AnOutputTheUserMayNotWrite)
{
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        if (access(as_user.front().c_str(), X_OK) != 0 || run_unbound({"--version"}, as_user).result.status != 0) {
            GTEST_SKIP() << "the test runs as root, and nobody cannot run a job here through setpriv";
        }
    }
    put_frames(4, 2);
    std::filesystem::create_directory(dir / "shut");
    ASSERT_EQ(chmod((dir / "shut").c_str(), 0555), 0);
    put_bytes("locked.img", "keep me too");
    ASSERT_EQ(chmod((dir / "locked.img").c_str(), 0444), 0);
    const std::vector<std::string> inputs = frames({0, 1, 2, 3});
    for (const std::string output : {"shut/out.img", "locked.img"}) {
        SCOPED_TRACE(output);
        std::vector<std::string> arguments = inputs;
        arguments.push_back(output);
        expect_refused(run_unbound(arguments, as_user), "cannot write the output " + output + ": Permission denied\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "shut/out.img"));
    EXPECT_EQ(output("locked.img"), "keep me too");
}

TEST_F(Refused_Job, HelpAndVersionAreTheOneArgument)
{
    put("--help", make_image("h", 1, 1, {7}));
    const std::string version = std::string("pixmean-mpi ") + PIXMEAN_VERSION + "\n";
    for (const bool launched : {true, false}) {
        SCOPED_TRACE(launched ? "under the launcher" : "alone");
        Run_Options options = launcher_options();
        std::vector<std::string> command;
        if (launched) {
            command = unbound_launch();
            command.emplace_back(PIXMEAN_MPI_PATH);
        } else {
            options.tool = PIXMEAN_MPI_PATH;
        }
        const auto run_with = [&](const std::string& argument) {
            std::vector<std::string> arguments = command;
            arguments.push_back(argument);
            return run_with_output(arguments, options);
        };
        const Outcome help = run_with("--help");
        // One rank prints it, once.
        EXPECT_TRUE(help.result.out.starts_with("Usage: pixmean-mpi INPUT... OUTPUT\n")) << help.result.out;
        EXPECT_EQ(help.result.out.find("Usage:", 1), std::string::npos) << help.result.out;
        EXPECT_EQ(help.result.err, "");
        EXPECT_EQ(help.result.status, 0);
        const Outcome printed = run_with("--version");
        EXPECT_EQ(printed.result.out, version);
        EXPECT_EQ(printed.result.err, "");
        EXPECT_EQ(printed.result.status, 0);
        EXPECT_EQ(printed.output, "keep me");
    }
    // Given with an output, --help is an input, as it is to pixmean.
    const Outcome reference = run_reference({"--help", "out.img"});
    ASSERT_EQ(reference.result.status, 0);
    expect_same(run_unbound({"--help", "out.img"}), reference);
}

}  // namespace
