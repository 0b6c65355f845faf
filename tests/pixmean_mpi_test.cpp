// Black-box tests of pixmean-mpi: each case runs through the MPI launcher on
// one, three and four ranks (more than the CPUs it is given), over shared
// memory and over TCP, and what it prints, writes and returns is compared
// with what pixmean gives for the same inputs.

#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#if defined(PIXMEAN_HAS_SPLIT)
#include "input_split.h"
#endif

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if !defined(PIXMEAN_MPI_PATH)
#define PIXMEAN_MPI_PATH ""
#define PIXMEAN_MPIEXEC ""
#endif
#if !defined(PIXMEAN_MPI_HOSTS_JOB)
#define PIXMEAN_MPI_HOSTS_JOB ""
#endif
#if !defined(PIXMEAN_SLURM_ONE_NODE)
#define PIXMEAN_SLURM_ONE_NODE ""
#endif
#if !defined(PIXMEAN_MPI_PAGE)
#define PIXMEAN_MPI_PAGE ""
#endif
#if !defined(PIXMEAN_LSAN_SUPPRESSIONS)
#define PIXMEAN_LSAN_SUPPRESSIONS ""
#endif

namespace {

constexpr int failure_status = 255;

// Far beyond any job of the tests, even under a sanitizer.
constexpr int job_deadline_seconds = 240;

enum class Launcher { mpirun, srun };

// The fields in the order a row of the table reads, padding and all.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
struct Launch {
    const char* name;
    int ranks;
    const char* transport;  // the byte transfer layers Open MPI may use
    Launcher launcher = Launcher::mpirun;
};

void PrintTo(const Launch& launch, std::ostream* out)
{
    *out << launch.name;
}

// Open MPI's shared-memory transport is "vader" in the 4.x series.
const Launch launches[] = {
    {"OneRankSharedMemory", 1, "vader,self"},
    {"ThreeRanksSharedMemory", 3, "vader,self"},
    {"FourRanksSharedMemory", 4, "vader,self"},
    {"OneRankTcp", 1, "tcp,self"},
    {"ThreeRanksTcp", 3, "tcp,self"},
    {"FourRanksTcp", 4, "tcp,self"},
    {"OneRankSrun", 1, "vader,self", Launcher::srun},
    {"ThreeRanksSrun", 3, "vader,self", Launcher::srun},
    {"FourRanksSrun", 4, "vader,self", Launcher::srun},
};

// Whether the one-node Slurm of slurm_one_node.sh is up: the SLURM_CONF
// setting that reaches it, or else why it cannot be used. Asked once a test
// program, as the node is there for the whole run or not at all.
struct Slurm_Status {
    std::string conf_setting;  // SLURM_CONF=PATH; empty where Slurm is not up
    std::string why_not;
};

const Slurm_Status& slurm_status()
{
    static const Slurm_Status status = [] {
        Slurm_Status found;
        if (std::string(PIXMEAN_SLURM_ONE_NODE).empty()) {
            found.why_not = "the tests were built without the script that starts Slurm";
            return found;
        }
        Run_Options options;
        options.tool = "/bin/sh";
        const Run_Result result = run_pixmean({PIXMEAN_SLURM_ONE_NODE, "status"}, options);
        std::string line = result.out.substr(0, result.out.find('\n'));
        if (result.status == 0 && line.starts_with("SLURM_CONF=")) {
            found.conf_setting = line;
        } else {
            found.why_not = line.empty() ? result.err : line;
        }
        return found;
    }();
    return status;
}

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
    // Unbound, each rank runs on the CPUs the launcher was given: Open MPI's
    // default binding would put them on cores counted from the machine's
    // first, whatever CPUs the test may run on.
    static std::vector<std::string> launch_command(int ranks, const std::string& transport)
    {
        std::vector<std::string> command = {"-q", "-n", std::to_string(ranks), "--oversubscribe", "--bind-to", "none"};
        command.insert(command.end(), {"--mca", "pml", "ob1", "--mca", "btl", transport});
        return command;
    }

    static Run_Options launcher_options()
    {
        Run_Options options;
        options.tool = PIXMEAN_MPIEXEC;
        options.environment = {"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1"};
        // What Open MPI keeps to the end is not the program's leak; every
        // other block still held at exit is.
        options.environment.push_back(std::string("LSAN_OPTIONS=print_suppressions=0:suppressions=") +
                                      PIXMEAN_LSAN_SUPPRESSIONS);
#if defined(PIXMEAN_ASAN)
        // Open MPI's libraries keep no frame pointers, where the fast
        // unwinder stops: a block they keep would show only the frame of a
        // component they unloaded since, which no module name matches. A
        // case may preload a library into a rank after the runtime.
        const char* asan_options = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan_options != nullptr ? asan_options : "") +
                                      ":fast_unwind_on_malloc=0:verify_asan_link_order=0");
#endif
        // A job that hangs fails its test with a message, its processes killed.
        options.deadline_seconds = job_deadline_seconds;
        return options;
    }

    // srun's command for ranks ranks. srun -Q still prints a line of its own
    // on standard error for the ranks that end with a status other than 0
    // ("srun: error: HOST: task 0: Exited with exit code 255"), which pixmean
    // does not print; -Q twice leaves out all but srun's fatal lines. A job
    // srun cannot start still differs from pixmean in its status. A job that
    // hangs is ended by Slurm after 10 minutes, rather than holding the
    // node's CPUs once the test is stopped.
    static std::vector<std::string> srun_command(int ranks)
    {
        std::vector<std::string> command = {"--mpi=pmix", "-Q", "-Q", "--time=10", "-n", std::to_string(ranks)};
        if (test_cpu_count() < ranks) {
            // Slurm gives each rank a CPU of its own, and waits for them.
            command.emplace_back("--overcommit");
        }
        return command;
    }

    // What srun needs beside the launcher's settings: the one-node Slurm,
    // and the transports of the launch, which srun has no option to pass.
    static Run_Options srun_options(const Launch& launch)
    {
        Run_Options options = launcher_options();
        options.tool = "srun";
        options.environment.insert(options.environment.end(), {slurm_status().conf_setting, "OMPI_MCA_pml=ob1",
                                                               std::string("OMPI_MCA_btl=") + launch.transport});
        return options;
    }

    // Runs pixmean-mpi with arguments, the output named out.img first set to
    // "keep me".
    Outcome run_mpi(const Launch& launch, const std::vector<std::string>& arguments)
    {
        if (launch.launcher == Launcher::srun) {
            std::vector<std::string> command = srun_command(launch.ranks);
            command.emplace_back(PIXMEAN_MPI_PATH);
            command.insert(command.end(), arguments.begin(), arguments.end());
            return run_with_output(command, srun_options(launch));
        }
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

    // The rank whose first batch holds input in a job of ranks ranks, as
    // pixmean-mpi cuts inputs into batches: by their sizes, 0 for what is
    // not a plain file. Batch r is rank r's first; the batches after them go
    // to the ranks as they become free, and for an input in one of those the
    // answer is ranks.
    unsigned rank_first_reading(const std::vector<std::string>& inputs, std::size_t input, unsigned ranks) const
    {
        std::vector<std::uint64_t> sizes;
        for (const std::string& path : inputs) {
            struct stat status {};
            const bool plain = stat((dir / path).c_str(), &status) == 0 && S_ISREG(status.st_mode);
            sizes.push_back(plain ? static_cast<std::uint64_t>(status.st_size) : 0);
        }
        std::vector<std::uint64_t> starts(sizes.size() + 1);
#if defined(PIXMEAN_HAS_SPLIT)
        const std::uint64_t count = split_into_batches(sizes.data(), sizes.size(), ranks, starts.data());
        const std::uint64_t batch = batch_holding(starts.data(), count, input);
        return batch < ranks ? static_cast<unsigned>(batch) : ranks;
#else
        (void)input;
        ADD_FAILURE() << "the batches are not built beside the tests";
        return ranks;
#endif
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
        if (!IsSkipped() && GetParam().launcher == Launcher::srun && slurm_status().conf_setting.empty()) {
            GTEST_SKIP() << "Slurm is not up: " << slurm_status().why_not;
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
    // The ranks pass their sums on in segments of 2^18 32-bit sums.
    put("two-segments-a.img", make_image("a", 512, 1024, pattern_pixels(524288, 19)));
    put("two-segments-b.img", make_image("b", 512, 1024, pattern_pixels(524288, 23)));
    put("past-a-segment-a.img", make_image("a", 513, 512, pattern_pixels(262656, 29)));
    put("past-a-segment-b.img", make_image("b", 513, 512, pattern_pixels(262656, 31)));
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
        {"sums of two segments exactly",
         {"two-segments-a.img", "two-segments-b.img", "two-segments-a.img", "two-segments-b.img"}},
        {"sums of a segment and a few more", {"past-a-segment-a.img", "past-a-segment-b.img", "past-a-segment-a.img"}},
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

// 65,538 inputs of 65,535 at pixel 0: 65,538 x 65,535 = 4,295,032,830,
// past 2^32, which 32-bit sums would wrap to 65,534 and a mean of 0, on
// one rank or in the reduction of three. Open MPI hands a rank its arguments in one
// environment variable as well, which the kernel caps at 128 KiB, so so many
// paths come in a list.
TEST_F(Mpi_Job, MoreThan65537InputsKeepTheMeanExact)
{
    put("m.img", make_image("m", 2, 1, {65535, 1}));
    std::string list;
    std::string expected_out;
    for (int i = 0; i < 65538; ++i) {
        list += "m.img\n";
        expected_out += "read m.img\n";
    }
    put_bytes("list.txt", list);
    const Outcome outcome = run_mpi(launches[1], {"--files-from", "list.txt", "out.img"});

    EXPECT_TRUE(outcome.result.out == expected_out + "output out.img \n")
        << "standard output ends in: "
        << outcome.result.out.substr(outcome.result.out.size() - std::min<std::size_t>(outcome.result.out.size(), 200));
    EXPECT_EQ(outcome.result.err, "");
    EXPECT_EQ(outcome.result.status, 0);
    EXPECT_EQ(outcome.output, image_bytes(make_image("m", 2, 1, {65535, 1})));
}

// A rank other than 0 that cannot have its sums ends the job as rank 0 would
// at its first input, with pixmean's lines for sums it cannot have: no input
// of that rank's share was opened, so none is named.
TEST_F(Mpi_Job, ALaterRankWithoutItsSumsEndsTheJobAsPixmeanWould)
{
#if defined(PIXMEAN_ASAN) || defined(PIXMEAN_TSAN)
    GTEST_SKIP() << "a sanitizer's allocator comes before any preloaded one";
#elif !defined(PIXMEAN_FAIL_ALLOC_LIBRARY)
    GTEST_SKIP() << "the refusing allocator is built only beside a tool for this GNU C library host";
#else
    // 8,076 bytes of 32-bit sums, a size MPI's own start does not ask for.
    for (int i = 0; i < 6; ++i) {
        put("f" + std::to_string(i) + ".img",
            make_image("c", 673, 3, pattern_pixels(2019, static_cast<std::uint16_t>(i))));
    }
    std::vector<std::string> arguments = frames({0, 1, 2, 3, 4, 5});
    ASSERT_EQ(rank_first_reading(arguments, 2, 3), 2U) << "rank 1 is not followed by another";
    ASSERT_EQ(rank_first_reading(arguments, 1, 3), 1U) << "rank 1 reads nothing";
    arguments.emplace_back("out.img");
    const std::string refusal = "PIXMEAN_FAIL_ALLOC=8076:1";
    Run_Options preloaded;
    preloaded.environment = {"LD_PRELOAD=" PIXMEAN_FAIL_ALLOC_LIBRARY, refusal};
    const Outcome reference = run_with_output(arguments, preloaded);
    ASSERT_EQ(reference.result.err, "Cannot allocate memory (sums)\n");

    std::vector<std::string> command = launch_command(3, "vader,self");
    command.insert(command.end(),
                   {"/bin/sh", "-c",
                    "if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then export LD_PRELOAD=" PIXMEAN_FAIL_ALLOC_LIBRARY
                    "; fi; exec \"$0\" \"$@\"",
                    PIXMEAN_MPI_PATH});
    command.insert(command.end(), arguments.begin(), arguments.end());
    Run_Options options = launcher_options();
    options.environment.push_back(refusal);
    expect_same(run_with_output(command, options), reference);
#endif
}

// Rank 1 as a slow node: each input it opens takes 200 ms, as behind a busy
// file server. The inputs go to the ranks as they become free, so rank 1
// reads fewer than an even share while the others read the rest, and the
// job prints and writes what pixmean does; a failure is reported at the
// first failing input in input order, whichever rank finds its own first.
TEST_F(Mpi_Job, ASlowRankIsHandedFewerInputs)
{
#if !defined(PIXMEAN_SLOW_OPEN_LIBRARY)
    GTEST_SKIP() << "the slow opens are built only beside a tool for this GNU C library host";
#else
    put_frames(16, 8);
    put_bytes("short.img", image_bytes(make_image("c", 16, 8, pattern_pixels(100, 1))));
    std::vector<std::string> stack(48);
    for (std::size_t i = 0; i < stack.size(); ++i) {
        stack[i] = "f" + std::to_string(i % 8) + ".img";
    }
    const auto with = [&stack](std::size_t at, const char* input) {
        std::vector<std::string> inputs = stack;
        inputs[at] = input;
        return inputs;
    };
    const struct {
        const char* name;
        std::vector<std::string> inputs;
    } cases[] = {
        {"every input read", stack},
        // Rank 1's first batch fails, after the others have found the later
        // failure.
        {"the slow rank's failure first in input order",
         [&] {
             std::vector<std::string> inputs = with(1, "short.img");
             inputs[30] = "missing.img";
             return inputs;
         }()},
        {"a failure in a batch handed out late", with(40, "short.img")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rank_first_reading(c.inputs, 1, 3), 1U) << "rank 1 has no first batch of its own";
        std::vector<std::string> arguments = c.inputs;
        arguments.emplace_back("out.img");
        const Outcome reference = run_reference(arguments);
        std::filesystem::remove(dir / "slow.log");
        std::vector<std::string> command = launch_command(3, "vader,self");
        command.insert(command.end(),
                       {"/bin/sh", "-c",
                        "if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then export LD_PRELOAD=" PIXMEAN_SLOW_OPEN_LIBRARY
                        " PIXMEAN_SLOW_OPEN_MS=200 PIXMEAN_OPEN_LOG=slow.log; fi; exec \"$0\" \"$@\"",
                        PIXMEAN_MPI_PATH});
        command.insert(command.end(), arguments.begin(), arguments.end());
        expect_same(run_with_output(command, launcher_options()), reference);

        const std::string opened = read_file(dir / "slow.log");
        const auto slow_inputs = std::ranges::count(opened, '\n');
        EXPECT_GE(slow_inputs, 1) << "rank 1 read nothing";
        EXPECT_LT(slow_inputs, 16) << "rank 1 read an even share or more:\n" << opened;
    }
#endif
}

// An MPI call that fails on one rank, as on a node short of memory, ends the
// whole job with a line that names the step, and pixmean's failure status,
// never a hang; the output is left as it was.
TEST_F(Mpi_Job, AFailedMpiCallEndsTheJobWithALine)
{
#if !defined(PIXMEAN_FAIL_MPI_LIBRARY)
    GTEST_SKIP() << "the failing MPI calls are built only beside a tool for this GNU C library host";
#else
    put_frames(16, 8);
    std::string list;
    for (const std::string& frame : frames({0, 1, 2, 3, 4, 5})) {
        list += frame + "\n";
    }
    put_bytes("list.txt", list);
    const struct {
        const char* call;  // name:nth, as the preloaded library takes it
        int rank;
        bool listed;  // the inputs come in a list
        const char* step;
    } cases[] = {
        {"Irecv:1", 0, false, "the following of the ranks"},
        {"Isend:1", 1, false, "the reduction of the sums"},
        {"Isend:1", 2, false, "the reduction of the sums"},
        {"Bcast:1", 1, false, "the check of the output"},
        {"Bcast:2", 1, false, "the broadcast of the first input's size"},
        {"Bcast:1", 2, true, "the broadcast of the list's size"},
        {"Bcast:2", 1, true, "the broadcast of the list"},
        {"Bcast:3", 2, true, "the check of the output"},
        {"Allreduce:1", 2, false, "the check of the inputs"},
        {"Allreduce:2", 2, false, "the ranks' agreement"},
        {"Allreduce:3", 0, false, "the sum of the inputs' sizes"},
        {"Comm_split:1", 1, false, "the split of the readers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " on rank " + std::to_string(c.rank));
        // Over shared memory, Open MPI 4.1's launcher itself at times crashes
        // or hangs in its own end once a rank aborts inside a collective, its
        // ranks all gone; over TCP it ends as it should.
        std::vector<std::string> command = launch_command(3, "tcp,self");
        command.insert(command.end(), {"/bin/sh", "-c",
                                       "if [ \"$OMPI_COMM_WORLD_RANK\" = " + std::to_string(c.rank) +
                                           " ]; then export LD_PRELOAD=" PIXMEAN_FAIL_MPI_LIBRARY " PIXMEAN_FAIL_MPI=" +
                                           c.call + "; fi; exec \"$0\" \"$@\"",
                                       PIXMEAN_MPI_PATH});
        if (c.listed) {
            command.insert(command.end(), {"--files-from", "list.txt"});
        } else {
            const std::vector<std::string> inputs = frames({0, 1, 2, 3, 4, 5});
            command.insert(command.end(), inputs.begin(), inputs.end());
        }
        command.emplace_back("out.img");

        // Open MPI 4.1's launcher at times deadlocks, or crashes, in its own
        // end once a rank has aborted, every rank gone and the line printed:
        // such a job is started again, twice at most, where a fault of the
        // program's own would come back each time.
        Run_Options options = launcher_options();
        options.deadline_seconds = 30;
        options.deadline_fails = false;
        // True where the launcher hung, or died of a signal in a frame of its
        // own (its backtrace names it), rather than the job's ranks failing.
        const auto launcher_failed_itself = [](const Run_Result& result) {
            return result.timed_out || (result.err.find("*** Process received signal ***") != std::string::npos &&
                                        result.err.find(PIXMEAN_MPIEXEC "(") != std::string::npos);
        };
        Outcome outcome = run_with_output(command, options);
        for (int again = 0; again < 2 && launcher_failed_itself(outcome.result); ++again) {
            outcome = run_with_output(command, options);
        }
        EXPECT_FALSE(outcome.result.timed_out) << "the job hung three times";

        const std::string line = std::string("pixmean-mpi: ") + c.step + " failed (MPI error class ";
        EXPECT_TRUE(outcome.result.err.starts_with(line) && outcome.result.err.ends_with(")\n") &&
                    std::ranges::count(outcome.result.err, '\n') == 1)
            << outcome.result.err;
        EXPECT_EQ(outcome.result.status, failure_status);
        EXPECT_EQ(outcome.result.out.find("output"), std::string::npos) << outcome.result.out;
        EXPECT_EQ(outcome.output, "keep me");
    }
#endif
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

// The last of seven ranks has a FIFO for its first batch: it waits for the
// FIFO's writer, and by then the lines of every input before it are out.
TEST_F(Mpi_Job, ReadLinesAppearAsTheInputsAreRead)
{
    put_frames(16, 8);
    ASSERT_EQ(mkfifo((dir / "fifo.img").c_str(), 0600), 0);
    const Test_Image last = make_image("fifo", 2, 2, {1, 2, 3, 4});
    std::vector<std::string> arguments = frames({0, 1, 2, 3, 4, 5});
    arguments.emplace_back("fifo.img");
    ASSERT_EQ(rank_first_reading(arguments, 6, 7), 6U) << "the FIFO is not the last rank's";
    ASSERT_EQ(rank_first_reading(arguments, 5, 7), 5U) << "the last frame is not the rank's before";
    arguments.emplace_back("out.img");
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
    for (const std::string& word : launch_command(7, "vader,self")) {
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
    std::vector<std::string> inputs = frames({0, 1});
    inputs.emplace_back("fifo.img");
    const std::vector<std::string> after = frames({2, 3, 4, 5});
    inputs.insert(inputs.end(), after.begin(), after.end());
    ASSERT_EQ(rank_first_reading(inputs, 2, 3), 2U) << "the FIFO is not rank 2's";
    command.insert(command.end(), inputs.begin(), inputs.end());
    command.emplace_back("out.img");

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
// and are in the file while the last of seven ranks waits for a FIFO, its
// first batch.
TEST_F(Mpi_Job, ReadLinesReachAFileOfRank0sOwnAsTheInputsAreRead)
{
    put_frames(16, 8);
    ASSERT_EQ(mkfifo((dir / "fifo.img").c_str(), 0600), 0);
    std::vector<std::string> arguments = frames({0, 1, 2, 3, 4, 5});
    arguments.emplace_back("fifo.img");
    ASSERT_EQ(rank_first_reading(arguments, 6, 7), 6U) << "the FIFO is not the last rank's";
    arguments.emplace_back("out.img");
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
    for (const std::string& word : launch_command(7, "vader,self")) {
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
        // Two of them among the paths that one rank looks at: the first.
        {{"/dev/stdin", "f0.img", "f1.img", "/proc/self/fd/0", "out.img"}, "pixmean-mpi cannot read /dev/stdin" + why},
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

// The text of a line of the manual page as the shell is to read it: the
// escapes its examples use undone. Any other escape fails the test, as it
// would reach the shell as it is.
std::string unescape_roff(const std::string& line)
{
    static const std::pair<std::string_view, std::string_view> escapes[] = {
        {"\\e", "\\"}, {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\&", ""},
    };
    std::string text;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != '\\') {
            text += line[i++];
            continue;
        }
        const auto* known = std::find_if(std::begin(escapes), std::end(escapes), [&](const auto& escape) {
            return line.compare(i, escape.first.size(), escape.first) == 0;
        });
        if (known == std::end(escapes)) {
            ADD_FAILURE() << "a roff escape the test does not undo, in: " << line;
            return text;
        }
        text += known->second;
        i += known->first.size();
    }
    return text;
}

// The lines of pixmean-mpi(1) between the roff comments ".\" NAME: begin"
// and ".\" NAME: end", each a command as the shell reads it: unescaped, and
// a line that ends in a backslash joined to the next.
std::vector<std::string> page_example(const std::string& name)
{
    std::ifstream page(PIXMEAN_MPI_PAGE);
    std::vector<std::string> commands;
    bool inside = false;
    bool continued = false;
    for (std::string line; std::getline(page, line);) {
        if (line == ".\\\" " + name + ": end" && inside) {
            return commands;
        }
        if (!inside) {
            inside = line == ".\\\" " + name + ": begin";
            continue;
        }
        std::string text = unescape_roff(line);
        const bool continues = text.ends_with('\\');
        if (continues) {
            text.pop_back();
        }
        if (continued) {
            commands.back() += text;
        } else {
            commands.push_back(text);
        }
        continued = continues;
    }
    ADD_FAILURE() << "no lines between \".\\\" " << name << ": begin\" and its end in " << PIXMEAN_MPI_PAGE;
    return {};
}

// The number in a job's "#SBATCH --OPTION=N" line, or 0 where it has none.
int sbatch_number(const std::vector<std::string>& script, const std::string& option)
{
    for (const std::string& line : script) {
        const std::string start = "#SBATCH " + option + "=";
        if (line.starts_with(start)) {
            int number = 0;
            std::from_chars(line.data() + start.size(), line.data() + line.size(), number);
            return number;
        }
    }
    return 0;
}

// The CPUs of a list such as "0-3,8,10-11", as /proc writes them.
std::set<int> cpus_of_list(const std::string& list)
{
    std::set<int> cpus;
    std::istringstream ranges(list);
    for (std::string range; std::getline(ranges, range, ',');) {
        int first = -1;
        int last = -1;
        char dash = 0;
        std::istringstream bounds(range);
        bounds >> first;
        if (!(bounds >> dash >> last)) {
            last = first;
        }
        for (int cpu = first; cpu >= 0 && cpu <= last; ++cpu) {
            cpus.insert(cpu);
        }
    }
    return cpus;
}

// Rank 0's log is only a log: on a pipe whose reader quit before the job
// started, whether the program runs alone or under the launcher, the lines
// are lost and the job writes pixmean's mean with status 0. The launcher's
// own standard output is not the program's: mpirun aborts the job on a
// broken pipe of its own, so a log that is cut short goes through tee -p,
// which keeps reading once its own reader has gone.
TEST_F(Pixmean_Mpi, ALogWhoseReaderHasGoneCostsOnlyTheLog)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < 40; ++i) {
        arguments.push_back("f" + std::to_string(i) + ".img");
        put(arguments.back(),
            make_image("frame " + std::to_string(i), 16, 8, pattern_pixels(128, static_cast<std::uint16_t>(i * 31))));
    }
    arguments.emplace_back("out.img");
    const Outcome reference = run_reference(arguments);
    ASSERT_EQ(reference.result.status, 0);

    // Each rank has files of its own for the script; alone, the rank is unset.
    const std::string on_broken_pipe = on_a_pipe_whose_reader_has_gone(".$OMPI_COMM_WORLD_RANK");
    const auto launched = [&](int ranks) {
        std::vector<std::string> command = launch_command(ranks, "vader,self");
        command.insert(command.end(), {"/bin/sh", "-c", on_broken_pipe, PIXMEAN_MPI_PATH});
        return command;
    };
    std::vector<std::string> through_tee = {
        "-c",
        "{ \"$0\" \"$@\"; echo $? >status; } | tee -p log.txt | head -c 1 >/dev/null; read s <status; exit \"$s\"",
        PIXMEAN_MPIEXEC};
    const std::vector<std::string> launch = launch_command(3, "vader,self");
    through_tee.insert(through_tee.end(), launch.begin(), launch.end());
    through_tee.emplace_back(PIXMEAN_MPI_PATH);
    const struct {
        const char* name;
        int ranks;
        std::string tool;
        std::vector<std::string> command;  // then the arguments
    } cases[] = {
        {"alone", 1, "/bin/sh", {"-c", on_broken_pipe, PIXMEAN_MPI_PATH}},
        {"one rank", 1, PIXMEAN_MPIEXEC, launched(1)},
        {"three ranks", 3, PIXMEAN_MPIEXEC, launched(3)},
        {"three ranks, the launcher's log through tee -p", 3, "/bin/sh", through_tee},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!ranks_run_under_this_build(c.ranks)) {
            continue;
        }
        std::filesystem::remove(dir / "log.txt");
        std::vector<std::string> command = c.command;
        command.insert(command.end(), arguments.begin(), arguments.end());
        Run_Options options = launcher_options();
        options.tool = c.tool;

        const Outcome outcome = run_with_output(command, options);

        EXPECT_EQ(outcome.result.out, "");
        EXPECT_EQ(outcome.result.err, "");
        EXPECT_EQ(outcome.result.status, 0);
        EXPECT_TRUE(outcome.output == reference.output) << "the output holds " << outcome.output.size() << " bytes";
        if (c.command == through_tee) {
            EXPECT_EQ(read_file(dir / "log.txt"), reference.result.out);
        }
    }
}

// The manual page's batch job, on one node rather than the page's many, with
// the pixmean-mpi built here: its mean and its lines are pixmean's, and its
// srun line gives each rank CPUs of its own, as many as the job asks for each
// task, which srun inside a job has not done by itself since Slurm 22.05.
TEST_F(Mpi_Job, TheManualPagesBatchJobGivesPixmeansMeanOnTheCpusItAsksFor)
{
    if (slurm_status().conf_setting.empty()) {
        GTEST_SKIP() << "Slurm is not up: " << slurm_status().why_not;
    }
    std::vector<std::string> script = page_example("sbatch example");
    ASSERT_FALSE(HasFailure());
    const auto nodes = std::find_if(script.begin(), script.end(),
                                    [](const std::string& line) { return line.starts_with("#SBATCH --nodes="); });
    ASSERT_NE(nodes, script.end()) << "the job asks for no number of nodes";
    *nodes = "#SBATCH --nodes=1";
    const int tasks = sbatch_number(script, "--ntasks-per-node");
    int cpus_per_task = sbatch_number(script, "--cpus-per-task");
    // Only ranks that share a node, each with more than one CPU, show
    // whether srun gives each its own.
    ASSERT_GT(tasks, 1) << "the job asks for one rank on a node";
    ASSERT_GT(cpus_per_task, 1) << "the job asks for one CPU a rank";
    if (test_cpu_count() < tasks) {
        GTEST_SKIP() << "the job puts " << tasks << " ranks on a node, and the test has " << test_cpu_count()
                     << " CPUs";
    }
    // On a node smaller than the page's, each rank asks for its share of
    // this one; one CPU a rank still shows whether each has its own.
    if (test_cpu_count() < tasks * cpus_per_task) {
        cpus_per_task = test_cpu_count() / tasks;
        const auto asked = std::find_if(script.begin(), script.end(), [](const std::string& line) {
            return line.starts_with("#SBATCH --cpus-per-task=");
        });
        *asked = "#SBATCH --cpus-per-task=" + std::to_string(cpus_per_task);
    }
    // Each rank tells its CPUs, started by the job's own srun line.
    const auto srun = std::find_if(script.begin(), script.end(), [](const std::string& line) {
        return line.starts_with("srun ") && line.find(" pixmean-mpi ") != std::string::npos;
    });
    ASSERT_NE(srun, script.end()) << "the job has no srun line that starts pixmean-mpi";
    const std::string launcher = srun->substr(0, srun->find("pixmean-mpi"));
    script.insert(srun,
                  launcher + "sh -c 'echo \"$SLURM_PROCID\" $(grep Cpus_allowed_list /proc/self/status)' >cpus.txt");

    // The frames the job's find lists, and pixmean's mean of them in the
    // order of their names.
    put_frames(1024, 1100);
    std::filesystem::create_directory(dir / "frames");
    std::vector<std::string> arguments;
    for (const std::string& frame : frames({0, 1, 2, 3, 4, 5, 6, 7})) {
        std::filesystem::rename(dir / frame, dir.path() / "frames" / frame);
        arguments.push_back("frames/" + frame);
    }
    arguments.emplace_back("means/mean.img");
    std::filesystem::create_directory(dir / "means");
    const Run_Result reference = run(arguments);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string reference_mean = output("means/mean.img");
    // The job makes the output's folder itself.
    std::filesystem::remove_all(dir / "means");

    std::string text;
    for (const std::string& line : script) {
        text += line + "\n";
    }
    put_bytes("mean.sbatch", text);
    Run_Options options = launcher_options();
    options.tool = "sbatch";
    // The job runs in the environment it was submitted from, and so finds
    // the pixmean-mpi built here first.
    const char* path = std::getenv("PATH");
    options.environment.insert(
        options.environment.end(),
        {slurm_status().conf_setting, "PATH=" + std::filesystem::path(PIXMEAN_MPI_PATH).parent_path().string() + ":" +
                                          (path != nullptr ? path : "/usr/bin:/bin")});
    // A job that hangs is ended by Slurm, as a table's srun is.
    const Run_Result job = run({"--wait", "--time=10", "mean.sbatch"}, options);

    SCOPED_TRACE(text);
    EXPECT_EQ(job.status, reference.status) << job.out << job.err;
    EXPECT_EQ(read_file(dir / "mean.out"), reference.out);
    EXPECT_EQ(read_file(dir / "mean.err"), reference.err);
    EXPECT_TRUE(output("means/mean.img") == reference_mean) << "the job's mean is not pixmean's";
    // What the job printed outside its redirections, srun's own lines among
    // them, is in Slurm's file for its output.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with("slurm-")) {
            EXPECT_EQ(read_file(entry.path()), "") << entry.path();
        }
    }

    // A line "RANK Cpus_allowed_list: LIST" from each rank.
    const std::string told = read_file(dir / "cpus.txt");
    SCOPED_TRACE(told);
    std::istringstream lines(told);
    std::set<int> ranks;
    std::set<int> cpus_given;
    int line_count = 0;
    for (std::string line; std::getline(lines, line); ++line_count) {
        std::istringstream words(line);
        int rank = -1;
        std::string label;
        std::string list;
        words >> rank >> label >> list;
        EXPECT_EQ(label, "Cpus_allowed_list:");
        ranks.insert(rank);
        const std::set<int> cpus = cpus_of_list(list);
        EXPECT_EQ(cpus.size(), static_cast<std::size_t>(cpus_per_task)) << "rank " << rank << " runs on " << list;
        for (const int cpu : cpus) {
            EXPECT_TRUE(cpus_given.insert(cpu).second) << "CPU " << cpu << " is given to two ranks";
        }
    }
    EXPECT_EQ(line_count, tasks);
    EXPECT_EQ(ranks.size(), static_cast<std::size_t>(tasks));
    EXPECT_TRUE(ranks.empty() || (*ranks.begin() == 0 && *ranks.rbegin() == tasks - 1));
}

// Started by taskset on two of the test's CPUs, as a shared machine hands a
// job its share, every rank runs inside them: on one rank and on three, which
// Open MPI binds by default to cores and to a whole socket, and on hosts of
// their own. Each rank prints the CPUs it may run on.
TEST_F(Pixmean_Mpi, RanksRunInsideTheCpusTheJobWasGiven)
{
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    // The last two: the default binding counts from the machine's first core.
    std::vector<int> given;
    for (std::size_t cpu = CPU_SETSIZE; cpu-- > 0 && given.size() < 2;) {
        if (CPU_ISSET(cpu, &own)) {
            given.insert(given.begin(), static_cast<int>(cpu));
        }
    }
    std::string given_list;
    for (const int cpu : given) {
        given_list += (given_list.empty() ? "" : ",") + std::to_string(cpu);
    }
    const std::vector<std::string> show_cpus = {"/bin/sh", "-c",
                                                "sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status"};
    const auto launched = [&](int ranks) {
        std::vector<std::string> command = {PIXMEAN_MPIEXEC};
        const std::vector<std::string> launch = launch_command(ranks, "vader,self");
        command.insert(command.end(), launch.begin(), launch.end());
        return command;
    };
    const struct {
        const char* name;
        int ranks;
        std::vector<std::string> launcher;  // then the program
    } cases[] = {
        {"one rank", 1, launched(1)},
        {"three ranks", 3, launched(3)},
        {"three ranks on hosts of their own", 3, {"/bin/sh", PIXMEAN_MPI_HOSTS_JOB, PIXMEAN_MPIEXEC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool on_hosts = c.launcher.front() == "/bin/sh";
        if (on_hosts && geteuid() != 0) {
            continue;  // network namespaces are made by root alone
        }
        std::vector<std::string> command = {"-c", given_list};
        command.insert(command.end(), c.launcher.begin(), c.launcher.end());
        command.insert(command.end(), show_cpus.begin(), show_cpus.end());
        Run_Options options = launcher_options();
        options.tool = "taskset";

        const Run_Result result = run(command, options);

        if (on_hosts && result.status == 77 && result.err.starts_with("cannot make network namespaces")) {
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        std::istringstream lines(result.out);
        int rank_count = 0;
        for (std::string line; std::getline(lines, line); ++rank_count) {
            const std::set<int> allowed = cpus_of_list(line);
            EXPECT_TRUE(std::all_of(allowed.begin(), allowed.end(),
                                    [&](int cpu) { return std::find(given.begin(), given.end(), cpu) != given.end(); }))
                << "a rank may run on CPUs " << line << ", outside " << given_list;
        }
        EXPECT_EQ(rank_count, c.ranks) << result.out;
    }
}

}  // namespace
