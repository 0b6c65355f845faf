// Black-box fault injection: inputs that are not plain files, paths that look
// like format directives or options or are written in other scripts, process
// limits and failed allocations. Each case runs the built pixmean and checks
// its streams, status and output.

#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int failure_status = 255;  // -1 as a parent sees it

// Why a preloaded allocator cannot refuse the tool's heap requests, where it
// cannot.
#if defined(PIXMEAN_ASAN)
#define PIXMEAN_NO_FAIL_ALLOC "the address sanitizer's allocator comes before any preloaded one"
#elif defined(PIXMEAN_TSAN)
#define PIXMEAN_NO_FAIL_ALLOC "the thread sanitizer's allocator comes before any preloaded one"
#elif !defined(PIXMEAN_FAIL_ALLOC_LIBRARY)
#define PIXMEAN_NO_FAIL_ALLOC "the refusing allocator is built only beside a tool for this GNU C library host"
#endif

class Faults : public Tool_Test {};

#if !defined(PIXMEAN_MPI_PATH)
#define PIXMEAN_MPI_PATH ""
#define PIXMEAN_MPIEXEC ""
#endif

#if !defined(PIXMEAN_NO_FAIL_ALLOC)
// The jobs that run pixmean-mpi as each case runs pixmean, where it is built:
// through the launcher on one rank and on three. A library to preload goes
// into the ranks alone, by the shell each rank starts as, so that the
// launcher's own requests are left alone.
struct Mpi_Launch {
    const char* name;
    int ranks;
};

const Mpi_Launch mpi_launches[] = {{"pixmean-mpi on one rank", 1}, {"pixmean-mpi on three ranks", 3}};

Run_Options mpi_options(Run_Options options, const Mpi_Launch& launch, std::vector<std::string>& arguments)
{
    std::string preload;
    std::vector<std::string> environment;
    for (const std::string& setting : options.environment) {
        if (setting.starts_with("LD_PRELOAD=")) {
            preload = setting;
        } else {
            environment.push_back(setting);
        }
    }
    std::vector<std::string> command = {"-q",
                                        "--bind-to",
                                        "none",
                                        "--oversubscribe",
                                        "-n",
                                        std::to_string(launch.ranks),
                                        "/bin/sh",
                                        "-c",
                                        "export '" + preload + "'; exec \"$0\" \"$@\"",
                                        PIXMEAN_MPI_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    arguments = command;
    environment.insert(environment.end(), {"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1"});
    options.environment = environment;
    options.tool = PIXMEAN_MPIEXEC;
    options.deadline_seconds = 240;
    return options;
}
#endif

// A directory opens for reading but yields no bytes; a FIFO is read like a
// file, to its end, from a writer that starts before the tool does.
TEST_F(Faults, InputsThatAreNotPlainFiles)
{
    if (tool_is_emulated()) {
        GTEST_SKIP() << "FIFOs and directories are host paths the emulated tool may not see alike";
    }
    put("a.img", make_image("a", 2, 1, {1, 9}));
    std::filesystem::create_directory(dir / "sub.img");
    ASSERT_EQ(mkfifo((dir / "fifo.img").c_str(), 0600), 0);

    const struct {
        const char* name;
        std::string input;
        std::string fifo_bytes;  // written into the FIFO while the tool runs
        std::string stdout_text;
        std::string stderr_text;
        int status;
        std::string output;  // what out.img holds afterwards
    } cases[] = {
        {"directory", "sub.img", "", "read a.img\nread sub.img\nsomething wrong -- return value is 2",
         "EOF in sub.img (header)\n", failure_status, "keep me"},
        {"FIFO with an image", "fifo.img", image_bytes(make_image("f", 2, 1, {4, 2})),
         "read a.img\nread fifo.img\noutput out.img \n", "", 0, image_bytes(make_image("f", 2, 1, {2, 5}))},
        {"FIFO cut in the pixels", "fifo.img", image_bytes(make_image("f", 2, 1, {4})),
         "read a.img\nread fifo.img\nsomething wrong -- return value is 2",
         " Error reading fifo.img at 1\nFile name = fifo.img\n", failure_status, "keep me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes("out.img", "keep me");
        std::optional<Fifo_Writer> writer;
        if (!c.fifo_bytes.empty()) {
            ASSERT_TRUE(writer.emplace(dir / "fifo.img", c.fifo_bytes).started());
        }

        const Run_Result result = run({"a.img", c.input, "out.img"});

        writer.reset();
        EXPECT_EQ(result.out, c.stdout_text);
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(output(), c.output);
    }
}

// A child process that copies what comes out of a FIFO into a file until the
// writer closes it. It blocks until a writer opens the FIFO, so one that is
// never opened is killed when the object goes.
class Fifo_Reader : public Child_Process {
public:
    Fifo_Reader(const std::string& fifo, const std::string& copy)
        : Child_Process([&] {
              std::FILE* in = std::fopen(fifo.c_str(), "rb");
              std::FILE* out = std::fopen(copy.c_str(), "wb");
              bool copied = in != nullptr && out != nullptr;
              char buffer[1 << 16];
              std::size_t got = 0;
              while (copied && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
                  copied = std::fwrite(buffer, 1, got, out) == got;
              }
              return copied && std::ferror(in) == 0 && std::fclose(out) == 0;
          })
    {
    }
};

// An output that takes its bytes only in order, a FIFO, gets the whole mean,
// from one thread or from the workers that average ahead of the writer.
TEST_F(Faults, AFifoOutputTakesTheMeanInOrder)
{
    if (tool_is_emulated() || tool_runs_on_windows()) {
        GTEST_SKIP() << "FIFOs are host paths the emulated tool may not see alike";
    }
    const struct {
        const char* name;
        std::uint16_t side;
        int cpus;  // 0 for all
    } cases[] = {
        {"one chunk", 256, 0},
        {"8 chunks, one CPU", 1024, 1},
        {"8 chunks, all CPUs", 1024, 0},
        {"32 chunks and a short one, all CPUs", 2050, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t pixel_count = std::size_t{c.side} * c.side;
        const std::vector<std::uint16_t> first = pattern_pixels(pixel_count, 11);
        const std::vector<std::uint16_t> second = pattern_pixels(pixel_count, 12);
        const std::vector<std::uint16_t> mean = mean_of_two(first, second);
        put("a.img", make_image("a", c.side, c.side, first));
        put("b.img", make_image("b", c.side, c.side, second));
        std::filesystem::remove(dir / "out.fifo");
        ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
        Fifo_Reader reader(dir / "out.fifo", dir / "copy.img");
        ASSERT_TRUE(reader.started());
        Run_Options options;
        options.cpu_count = c.cpus;

        const Run_Result result = run({"a.img", "b.img", "out.fifo"}, options);

        EXPECT_EQ(result.out, "read a.img\nread b.img\noutput out.fifo \n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        ASSERT_TRUE(reader.finished());
        EXPECT_TRUE(output("copy.img") == image_bytes(make_image("b", c.side, c.side, mean)));
    }
}

// Paths reach the messages as arguments, never as format strings, and a
// leading "-" is a path like any other.
TEST_F(Faults, PathsArePrintedLiterally)
{
    const Test_Image a = make_image("a", 2, 1, {1, 9});
    const Test_Image b = make_image("b", 2, 1, {2, 10});
    const std::string odd_names[] = {"%s%n.img", "with space.img", "-dash.img", "--"};
    for (const std::string& name : odd_names) {
        put(name, a);
    }
    put("-b %x.img", b);
    put_bytes("%n not velor.img", "im" + std::string(62, '\0'));
    const bool has_dev_full = !tool_is_emulated() && std::filesystem::exists("/dev/full");
    if (has_dev_full) {
        std::filesystem::create_symlink("/dev/full", dir / "%s full");
    }

    struct Path_Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string stdout_text;
        std::string stderr_text;
        int status;
    };
    std::vector<Path_Case> cases = {
        {"every kind of name",
         {"%s%n.img", "with space.img", "-dash.img", "--", "-b %x.img", "-o %s%n.img"},
         "read %s%n.img\nread with space.img\nread -dash.img\nread --\nread -b %x.img\noutput -o %s%n.img \n",
         "",
         0},
        {"missing input",
         {"%s%n missing", "out.img"},
         "read %s%n missing\ncan not open %s%n missing for input\n"
         "something wrong -- return value is 1",
         "",
         failure_status},
        {"not an image",
         {"-dash.img", "%n not velor.img", "out.img"},
         "read -dash.img\nread %n not velor.img\nsomething wrong -- return value is 2",
         "This is not VeLor image file.\nFile name = %n not velor.img\n",
         failure_status},
        {"output in a missing directory",
         {"-dash.img", "%s%n/out.img"},
         "read -dash.img\ncan not open file3 for output\n",
         "",
         failure_status},
    };
    if (has_dev_full) {
        cases.push_back({"output on a full device",
                         {"-dash.img", "%s full"},
                         "read -dash.img\n",
                         "something wrong in %s full (close)\n",
                         failure_status});
    }
    for (const Path_Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run_Result result = run(c.arguments);
        EXPECT_EQ(result.out, c.stdout_text);
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, c.status);
    }
    // The first run wrote the mean of the five inputs under the last header.
    EXPECT_EQ(output("-o %s%n.img"), image_bytes(make_image("b", 2, 1, {1, 9})));
}

// Names in other scripts than Latin, with spaces, for the inputs and the
// output: both tools open the files the names' bytes name, and print those
// bytes unchanged on either stream. A name that no Windows file can have says
// why; the case is skipped there with that reason.
struct Script_Case {
    const char* name;
    std::vector<std::string> inputs;  // two
    std::string output;
    const char* not_on_windows;  // nullptr for a name Windows can hold
};

void PrintTo(const Script_Case& c, std::ostream* out)
{
    *out << c.name;
}

const Script_Case script_cases[] = {
    {"Cyrillic", {"кадр 1.img", "кадр 2.img"}, "среднее значение.img", nullptr},
    {"Cjk", {"画像 一.img", "画像 二.img"}, "平均 画像.img", nullptr},
    {"Greek", {"εικόνα α.img", "εικόνα β.img"}, "μέσος όρος.img", nullptr},
    {"MixedInFolders", {"данные 数据/κ 1.img", "εικόνες/画像 2.img"}, "данные 数据/μέσος όρος.img", nullptr},
    {"TrailingSpace",
     {"кадр 1.img ", "кадр 2.img"},
     "среднее.img ",
     "Win32 drops a trailing space from a file name, so the tool would open another file"},
    // Cyrillic in the single-byte Windows-1251 code page, as older systems wrote names.
    {"BytesThatAreNotUtf8",
     {"\xca\xe0\xe4\xf0 1.img", "\xea\xe0\xe4\xf0 2.img"},
     "\xff\xfe mean.img",
     "Windows file names are UTF-16, and bytes that are not UTF-8 have no UTF-16 form"},
};

class Script_Paths : public Tool_Test, public ::testing::WithParamInterface<Script_Case> {};

TEST_P(Script_Paths, ReachTheFilesAndEveryMessageUnchanged)
{
    const Script_Case& c = GetParam();
    if (tool_runs_on_windows() && c.not_on_windows != nullptr) {
        GTEST_SKIP() << c.not_on_windows;
    }
    const std::string& first = c.inputs.front();
    const std::string& last = c.inputs.back();
    for (const std::string& path : {first, last, c.output}) {
        std::filesystem::create_directories(std::filesystem::path(dir / path).parent_path());
    }
    put(first, make_image("a", 2, 1, {1, 9}));
    put(last, make_image("b", 2, 1, {2, 10}));
    const std::string mean = image_bytes(make_image("b", 2, 1, {1, 9}));

    // The output does not exist yet, so as an input it cannot be opened.
    Run_Result result = run({c.output, first});
    EXPECT_EQ(result.out,
              "read " + c.output + "\ncan not open " + c.output + " for input\nsomething wrong -- return value is 1");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, failure_status);
    EXPECT_EQ(output(first), image_bytes(make_image("a", 2, 1, {1, 9})));

    const std::vector<std::string> arguments = {first, last, c.output};
    result = run(arguments);
    EXPECT_EQ(result.out, "read " + first + "\nread " + last + "\noutput " + c.output + " \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(output(c.output), mean);

    // A failure line on standard error names the input, and the output stays.
    put_bytes(last, "im" + std::string(62, '\0'));
    result = run(arguments);
    EXPECT_EQ(result.out, "read " + first + "\nread " + last + "\nsomething wrong -- return value is 2");
    EXPECT_EQ(result.err, "This is not VeLor image file.\nFile name = " + last + "\n");
    EXPECT_EQ(result.status, failure_status);
    EXPECT_EQ(output(c.output), mean);

    // velor2pgm reads the mean and writes its greymap over the broken input.
    Run_Options velor2pgm;
    velor2pgm.tool = velor2pgm_tool();
    result = run({c.output, last}, velor2pgm);
    EXPECT_EQ(result.out, "read " + c.output + "\noutput " + last + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(output(last), "P5\n2 1\n65535\n" + std::string("\0\1\0\x09", 4));
}

INSTANTIATE_TEST_SUITE_P(Faults, Script_Paths, ::testing::ValuesIn(script_cases),
                         [](const ::testing::TestParamInfo<Script_Case>& param) {
                             return std::string(param.param.name);
                         });

// Cases that bind the tool's own process: they cannot hold under an emulator,
// and valgrind runs skip them by this fixture's name.
class Limits : public Faults {
protected:
    void SetUp() override
    {
        if (tool_is_emulated()) {
            GTEST_SKIP() << "a process limit would bind the emulator, not the tool";
        }
    }

    // Puts f0, f1 and f2, each of 2048 x 2048 pixels: 32 chunks of 131,072,
    // enough for the eight workers the tool starts at most. Returns the bytes
    // of their mean under the last one's header and comment.
    std::string put_eight_worker_inputs()
    {
        constexpr std::uint16_t side = 2048;
        constexpr std::size_t pixel_count = std::size_t{side} * side;
        const std::string comments[] = {"zero", "the first", "f2, whose header the mean takes"};
        std::vector<std::uint32_t> sums(pixel_count);
        for (std::uint16_t i = 0; i < 3; ++i) {
            std::vector<std::uint16_t> pixels = pattern_pixels(pixel_count, static_cast<std::uint16_t>(5 + i));
            for (std::size_t p = 0; p < pixel_count; ++p) {
                sums[p] += pixels[p];
            }
            put("f" + std::to_string(i), make_image(comments[i], side, side, std::move(pixels)));
        }
        std::vector<std::uint16_t> mean(pixel_count);
        std::transform(sums.begin(), sums.end(), mean.begin(),
                       [](std::uint32_t sum) { return static_cast<std::uint16_t>(sum / 3); });
        return image_bytes(make_image(comments[2], side, side, std::move(mean)));
    }

    static const std::vector<std::string> eight_worker_arguments;
    static const std::string eight_worker_lines;  // standard output of a run that succeeds
};

const std::vector<std::string> Limits::eight_worker_arguments = {"f0", "f1", "f2", "out.img"};
const std::string Limits::eight_worker_lines = "read f0\nread f1\nread f2\noutput out.img \n";

// The memory an input is read through is not on the stack, so a small stack
// limit, as long as the C runtime starts under it, changes nothing: both
// programs run and give their usual lines. A sanitizer's runtime needs more.
TEST_F(Limits, SmallStackLimitsChangeNothing)
{
#if defined(PIXMEAN_ASAN) || defined(PIXMEAN_TSAN)
    const std::vector<long> limits_kib = {256, 64};
#else
    const std::vector<long> limits_kib = {256, 64, 32};
#endif
    const std::string mean = put_eight_worker_inputs();
    for (const long stack_kib : limits_kib) {
        SCOPED_TRACE(std::to_string(stack_kib) + " KiB of stack");
        Run_Options options;
        options.stack_limit = stack_kib * 1024;
        std::filesystem::remove(dir / "out.img");

        const Run_Result result = run(eight_worker_arguments, options);

        EXPECT_EQ(result.out, eight_worker_lines);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(output() == mean) << "out.img is not the mean";

        options.tool = velor2pgm_tool();
        const Run_Result converted = run({"f0", "f0.pgm"}, options);

        EXPECT_EQ(converted.out, "read f0\noutput f0.pgm\n");
        EXPECT_EQ(converted.err, "");
        EXPECT_EQ(converted.status, 0);
    }
}

// At most 16 descriptors, three of them the standard streams, cannot hold
// hundreds of inputs at once: each input must be closed before the next opens.
TEST_F(Limits, HundredsOfInputsUnderAnOpenFileLimit)
{
    constexpr int input_count = 300;
    std::vector<std::string> arguments;
    std::string expected_out;
    for (int i = 0; i < input_count; ++i) {
        const std::string name = "in" + std::to_string(i) + ".img";
        put(name, make_image("c", 2, 1, {static_cast<std::uint16_t>(i), 65535}));
        arguments.push_back(name);
        expected_out += "read " + name + "\n";
    }
    arguments.emplace_back("out.img");
    Run_Options options;
    options.open_file_limit = 16;

    const Run_Result result = run(arguments, options);

    EXPECT_EQ(result.out, expected_out + "output out.img \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // 0 + 1 + ... + 299 = 44,850, over 300 inputs: 149 rounded down.
    EXPECT_EQ(output(), image_bytes(make_image("c", 2, 1, {149, 65535})));
}

// The comment and the chunk buffers are never the largest requests, so an
// address-space limit cannot single them out: a preloaded allocator refuses
// one request of the exact size instead. The run must report it and stop.
TEST_F(Limits, EachAllocationThatFailsIsReported)
{
#if defined(PIXMEAN_NO_FAIL_ALLOC)
    GTEST_SKIP() << PIXMEAN_NO_FAIL_ALLOC;
#else
    const std::string comment(54321, 'c');  // a request of 54,322 bytes, NUL included
    put("long.img", make_image(comment, 2, 1, {1, 2}));
    // 8,076 bytes of sums, asked for first, then one thread's chunk buffer of
    // 4,038 bytes, less than a page, which is not rounded up. Sizes that MPI's
    // start does not ask for too. The mean is written a chunk at a time from
    // the sums, so no block is asked for it.
    put("odd.img", make_image("", 673, 3, pattern_pixels(2019, 4)));
    // 16 chunks of 131,072 pixels, enough for several threads, whose chunk
    // buffers are one request of 256 KiB per thread. Its pixels are never read.
    put_bytes("wide.img", image_bytes(make_image("", 4096, 512, {})));
    const int threads = std::min(2, test_cpu_count());

    const struct {
        const char* name;
        std::string input;
        std::string refused;  // size:nth
        int cpus;             // 0 for all
        std::string stdout_text;
        std::string stderr_text;
    } cases[] = {
        {"comment", "long.img", "54322:1", 0, "read long.img\nsomething wrong -- return value is 1",
         "Connot allocate memory (VeLor_Header.comment)\nFile name = long.img\n"},
        {"pixels", "odd.img", "4038:1", 0, "read odd.img\nsomething wrong -- return value is 1",
         "Cannot allocate memory (pixels)\nFile name = odd.img\n"},
        {"pixels of several threads", "wide.img", std::to_string(threads * 262144) + ":1", threads,
         "read wide.img\nsomething wrong -- return value is 1",
         "Cannot allocate memory (pixels)\nFile name = wide.img\n"},
        {"sums", "odd.img", "8076:1", 0, "read odd.img\n", "Cannot allocate memory (sums)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes("out.img", "keep me");
        Run_Options options;
        options.cpu_count = c.cpus;
        options.environment = {"LD_PRELOAD=" PIXMEAN_FAIL_ALLOC_LIBRARY, "PIXMEAN_FAIL_ALLOC=" + c.refused};

        const Run_Result result = run({c.input, "out.img"}, options);

        EXPECT_EQ(result.out, c.stdout_text);
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.status, failure_status);
        EXPECT_EQ(output(), "keep me");

        for (const Mpi_Launch& launch : mpi_launches) {
            if (std::string(PIXMEAN_MPI_PATH).empty()) {
                break;
            }
            SCOPED_TRACE(launch.name);
            std::vector<std::string> arguments = {c.input, "out.img"};
            const Run_Options launched = mpi_options(options, launch, arguments);

            const Run_Result job = run(arguments, launched);

            EXPECT_EQ(job.out, c.stdout_text);
            EXPECT_EQ(job.err, c.stderr_text);
            EXPECT_EQ(job.status, failure_status);
            EXPECT_EQ(output(), "keep me");
        }
    }
#endif
}

// Every heap request of a run of eight workers, refused in turn from the
// first to the last a normal run makes, whatever its size: a request the run
// can do without (a thread, a stream's buffer) leaves the run and its output
// exactly as they were; any other stops the run with status -1 and the lines
// of the tool's own, before the output is created. An exception that escaped
// would end the run by a signal instead, which the runner reports as 128
// plus its number: never 0 or 255.
TEST_F(Limits, EveryHeapRequestRefusedInTurnSucceedsOrIsReported)
{
#if defined(PIXMEAN_NO_FAIL_ALLOC)
    GTEST_SKIP() << PIXMEAN_NO_FAIL_ALLOC;
#else
    const std::string mean = put_eight_worker_inputs();
    const std::string preload = "LD_PRELOAD=" PIXMEAN_FAIL_ALLOC_LIBRARY;
    Run_Options counting;
    counting.environment = {preload, "PIXMEAN_COUNT_ALLOC_FILE=" + (dir / "requests")};
    const Run_Result normal = run(eight_worker_arguments, counting);
    ASSERT_EQ(normal.status, 0);
    ASSERT_EQ(normal.out, eight_worker_lines);
    const std::string counted = read_file(dir / "requests");
    ASSERT_FALSE(counted.empty()) << "the allocator wrote no count";
    const unsigned long requests = std::stoul(counted);

    // Standard output and error of each failure the tool reports.
    const std::string reads[] = {"read f0\n", "read f0\nread f1\n", "read f0\nread f1\nread f2\n"};
    struct Failure {
        std::string stdout_text;
        std::string stderr_text;
        int runs = 0;  // how many refusals ended in it
    };
    std::vector<Failure> failures = {
        {reads[0], "Cannot allocate memory (sums)\n"},
        {reads[0] + "something wrong -- return value is 1", "Cannot allocate memory (pixels)\nFile name = f0\n"},
        {reads[2] + "can not open file3 for output\n", ""},
    };
    for (int i = 0; i < 3; ++i) {
        failures.push_back({reads[i] + "something wrong -- return value is " + std::to_string(i + 1),
                            "Connot allocate memory (VeLor_Header.comment)\nFile name = f" + std::to_string(i) + "\n"});
    }
    int successes = 0;
    for (unsigned long n = 1; n <= requests; ++n) {
        SCOPED_TRACE("heap request " + std::to_string(n) + " of " + std::to_string(requests) + " refused");
        put_bytes("out.img", "keep me");
        Run_Options options;
        options.environment = {preload, "PIXMEAN_FAIL_ALLOC=any:" + std::to_string(n)};

        const Run_Result result = run(eight_worker_arguments, options);

        if (result.status == 0) {
            ++successes;
            EXPECT_EQ(result.out, eight_worker_lines);
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(output() == mean) << "out.img is not the mean";
            continue;
        }
        EXPECT_EQ(result.status, failure_status);
        const auto failure = std::ranges::find_if(
            failures, [&](const Failure& f) { return f.stdout_text == result.out && f.stderr_text == result.err; });
        if (failure == failures.end()) {
            ADD_FAILURE() << "lines the tool does not print:\nstdout: " << result.out << "\nstderr: " << result.err;
        } else {
            ++failure->runs;
        }
        EXPECT_TRUE(output() == "keep me") << "out.img was written";
    }
    // Each of these requests is made once in every run, so a sweep that
    // refused nothing, or missed one, shows here.
    EXPECT_GT(successes, 0);
    for (const Failure& f : failures) {
        EXPECT_GT(f.runs, 0) << "no refusal ended in: " << f.stdout_text << " / " << f.stderr_text;
    }
#endif
}

// A system that will not start another thread leaves fewer workers, down to
// the calling thread alone, and the mean they make is the same.
TEST_F(Limits, RefusedThreadsLeaveTheMeanUnchanged)
{
#if defined(PIXMEAN_ASAN)
    GTEST_SKIP() << "the address sanitizer's runtime wraps pthread_create and must come before any preloaded library";
#elif defined(PIXMEAN_TSAN)
    GTEST_SKIP() << "the thread sanitizer's runtime wraps pthread_create to follow every thread it starts";
#elif !defined(PIXMEAN_FAIL_THREAD_LIBRARY)
    GTEST_SKIP() << "the refusing pthread_create is built only beside a tool for this GNU C library host";
#else
    const std::string mean = put_eight_worker_inputs();
    // The tool asks for a thread for each worker but the calling one.
    const unsigned long threads_wanted = static_cast<unsigned long>(std::min(test_cpu_count(), 8) - 1);
    const struct {
        const char* name;
        unsigned long threads_allowed;
    } cases[] = {
        {"no thread", 0},
        {"one thread", 1},
        {"three threads", 3},
        {"seven threads, all the tool asks for", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "out.img");
        std::filesystem::remove(dir / "calls");
        Run_Options options;
        options.environment = {"LD_PRELOAD=" PIXMEAN_FAIL_THREAD_LIBRARY,
                               "PIXMEAN_FAIL_THREAD_AFTER=" + std::to_string(c.threads_allowed),
                               "PIXMEAN_COUNT_THREAD_FILE=" + (dir / "calls")};

        const Run_Result result = run(eight_worker_arguments, options);

        EXPECT_EQ(result.out, eight_worker_lines);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(output() == mean) << "out.img is not the mean";
        // Each thread it was allowed, and then one refused while it wanted more.
        const std::string calls = read_file(dir / "calls");
        ASSERT_FALSE(calls.empty()) << "the preloaded pthread_create wrote no count";
        EXPECT_GE(std::stoul(calls), std::min(c.threads_allowed + 1, threads_wanted));
    }
#endif
}

}  // namespace
