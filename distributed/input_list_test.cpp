/*
 * Table-driven checks of the way from a command line or a list file to the paths a job reads. The
 * first test hands argument vectors to parse_command_line, the second hands raw text to
 * split_list_text, and the third writes real files and compares what read_input_list prints on
 * standard error, byte for byte. Each loop puts its row in a SCOPED_TRACE, so a failure names the
 * case. A new rule of the parser or the splitter needs a row here for what it takes and one for
 * what it refuses.
 */
#include "input_list.h"

#include "image_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(CommandLine, OptionsOnlyAsTheFirstArgumentsAndWhole)
{
    using Form = Command_Line::Form;
    // In each row only the fields its form uses are compared, so the empty strings and '\n' in
    // usage, help and version rows are fillers. A first argument that is an option but is not
    // followed by the whole second form gives usage and never falls back to paths: "--files-from
    // list" is not one input and one output.
    const struct {
        std::vector<std::string> arguments;  // after the program's name
        Form form;
        int input_count;
        std::string list_path;
        char separator;
        std::string output_path;
    } cases[] = {
        {{}, Form::usage, 0, "", '\n', ""},
        {{"a.img"}, Form::usage, 0, "", '\n', ""},
        {{"a.img", "out.img"}, Form::paths, 1, "", '\n', "out.img"},
        {{"a.img", "--files-from", "out.img"}, Form::paths, 2, "", '\n', "out.img"},
        {{"-", "--null", "out.img"}, Form::paths, 2, "", '\n', "out.img"},
        {{"--files-from", "list", "out.img"}, Form::list, 0, "list", '\n', "out.img"},
        {{"--files-from", "-", "out.img"}, Form::list, 0, "-", '\n', "out.img"},
        {{"--null", "--files-from", "list", "out.img"}, Form::list, 0, "list", '\0', "out.img"},
        {{"--files-from", "list"}, Form::usage, 0, "", '\n', ""},
        {{"--files-from", "list", "more", "out.img"}, Form::usage, 0, "", '\n', ""},
        {{"--null", "list", "out.img"}, Form::usage, 0, "", '\n', ""},
        {{"--files-from", "list", "--null", "out.img"}, Form::usage, 0, "", '\n', ""},
        {{"--help"}, Form::help, 0, "", '\n', ""},
        {{"--version"}, Form::version, 0, "", '\n', ""},
        {{"--help", "out.img"}, Form::paths, 1, "", '\n', "out.img"},
        {{"a.img", "--version", "out.img"}, Form::paths, 2, "", '\n', "out.img"},
        {{"-help"}, Form::usage, 0, "", '\n', ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"pixmean-mpi"};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        // The pointers lead into the strings of words, so words must not change once this is
        // filled. No null pointer follows the last argument, as one would in main, so argc alone
        // marks the end.
        std::vector<char*> argv;
        argv.reserve(words.size());
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Command_Line command = parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(command.form, c.form);
        // Inputs start at 1, just past the program's name: "--help out.img" is one input, argv[1],
        // and the output argv[2].
        if (c.form == Form::paths) {
            EXPECT_EQ(command.first_input, 1);
            EXPECT_EQ(command.input_count, c.input_count);
        }
        if (c.form == Form::list) {
            // The std::string on one side makes this a comparison of text, not of pointers.
            EXPECT_EQ(command.list_path, c.list_path);
            EXPECT_EQ(command.separator, c.separator);
        }
        if (c.form == Form::paths || c.form == Form::list) {
            EXPECT_EQ(command.output_path, c.output_path);
        }
    }
}

TEST(InputList, TextSplitsIntoPathsOrAFault)
{
    using Kind = List_Fault::Kind;
    // The entry is counted from 1 and is 0 both for a good list and for one without paths, where
    // no entry is to blame. Rows with a fault leave paths empty, since the loop does not look at
    // them.
    const struct {
        const char* name;
        // Texts with a NUL inside are built with a length, because a bare literal would stop at
        // its first NUL: "a\0b" with length 3 keeps the b and leaves out the literal's own closing
        // NUL.
        std::string text;
        std::vector<std::string> paths;
        std::uint64_t entry;
        Kind fault;
        char separator;
    } cases[] = {
        {"lines", "a.img\nb.img\n", {"a.img", "b.img"}, 0, Kind::none, '\n'},
        {"no final newline", "a.img\nb.img", {"a.img", "b.img"}, 0, Kind::none, '\n'},
        // Every other byte is the path's own: spaces, a carriage return
        // before the line's end.
        {"spaces and a carriage return", " a\rb \n", {" a\rb "}, 0, Kind::none, '\n'},
        {"NUL-separated", std::string("a\nb\0c.img\0", 10), {"a\nb", "c.img"}, 0, Kind::none, '\0'},
        {"NUL-separated, carriage returns", std::string("a\r\0\r\n\0", 6), {"a\r", "\r\n"}, 0, Kind::none, '\0'},
        // find -print0 read as lines: the NUL would end the path early.
        {"NUL in a line", std::string("f1.img\0f2.img\nf3.img\n", 21), {}, 1, Kind::nul_in_line, '\n'},
        {"NUL in a later line", std::string("a\nb\nc\0", 6), {}, 3, Kind::nul_in_line, '\n'},
        {"NUL ending a line", std::string("a\0\nb\n", 5), {}, 1, Kind::nul_in_line, '\n'},
        {"NUL alone", std::string("\0", 1), {}, 1, Kind::nul_in_line, '\n'},
        {"CRLF", "a.img\r\nb.img\r\n", {}, 1, Kind::carriage_return, '\n'},
        {"CRLF after LF", "a.img\nb.img\r\n", {}, 2, Kind::carriage_return, '\n'},
        {"carriage return at the end", "a.img\nb.img\r", {}, 2, Kind::carriage_return, '\n'},
        {"a carriage return alone", "\r\n", {}, 1, Kind::carriage_return, '\n'},
        {"the first fault wins", std::string("a\r\n\n\0", 5), {}, 1, Kind::carriage_return, '\n'},
        {"NUL-separated, no final NUL", std::string("a\0b", 3), {"a", "b"}, 0, Kind::none, '\0'},
        {"empty line", "a.img\n\nb.img\n", {}, 2, Kind::empty_path, '\n'},
        {"empty first line", "\na.img\n", {}, 1, Kind::empty_path, '\n'},
        {"empty last line", "a.img\n\n", {}, 2, Kind::empty_path, '\n'},
        {"empty entry", std::string("a\0\0", 3), {}, 2, Kind::empty_path, '\0'},
        {"empty list", "", {}, 0, Kind::no_paths, '\n'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra byte is not a NUL, so a missing terminator shows. For "a.img\nb.img" the
        // length passed is 11 and the '?' is byte 11; were it not overwritten, the last path would
        // read "b.img?".
        std::string text = c.text + '?';  // the byte split_list_text may take
        std::uint64_t path_count = 0;
        const List_Fault fault = split_list_text(text.data(), c.text.size(), c.separator, path_count);
        EXPECT_EQ(fault.kind, c.fault);
        EXPECT_EQ(fault.entry, c.entry);
        // After a fault neither the text nor path_count is checked, so the walk below runs only on
        // a list that was split whole.
        if (c.fault != Kind::none) {
            continue;
        }
        std::vector<std::string> paths;
        // Each path is read up to its NUL, and the step passes that NUL: in "a.img\nb.img\n" the
        // paths start at 0 and 6. The count ends the walk, not the text, so the byte after the
        // last NUL is never read.
        for (const char* path = text.data(); paths.size() < path_count; path += paths.back().size() + 1) {
            paths.emplace_back(path);
        }
        EXPECT_EQ(paths, c.paths);
    }
}

TEST(InputList, FaultsOfAListFileArePrinted)
{
    const Temp_Dir dir;
    write_file(dir / "empty-line", "a.img\n\nb.img\n");
    // Length 7 keeps both NULs: the first ends a.img, the second ends an entry of no bytes, which
    // is entry 2.
    write_file(dir / "empty-entry", std::string("a.img\0\0", 7));
    write_file(dir / "empty", "");
    write_file(dir / "good", "a.img\nb.img");
    write_file(dir / "print0", std::string("a.img\0b.img\0", 12));
    write_file(dir / "crlf", "a.img\r\nb.img\r\n");
    // A list's own name goes out escaped, on one line.
    const std::string odd_name = "odd\n\r\t\x1b\\name";
    // Each control byte is expected as a backslash, an x and two hex digits, and a backslash as
    // two, so a name that holds the four characters \x0a cannot pass for one that holds a newline.
    const std::string odd_escaped = "odd\\x0a\\x0d\\x09\\x1b\\\\name";
    write_file(dir / odd_name, "a.img\r\n");
    // An empty error stands for a read that succeeds. A folder given as the list must fail with
    // the same words as a missing file, and the place of a fault is called a line or an entry
    // according to the separator.
    const struct {
        std::string path;
        char separator;
        std::string error;
    } cases[] = {
        {dir / "missing", '\n', "can not read list " + (dir / "missing") + "\n"},
        {dir.path().string(), '\n', "can not read list " + dir.path().string() + "\n"},
        {dir / "empty-line", '\n', "empty path in list " + (dir / "empty-line") + " (line 2)\n"},
        {dir / "empty-entry", '\0', "empty path in list " + (dir / "empty-entry") + " (entry 2)\n"},
        {dir / "empty", '\n', "no paths in list " + (dir / "empty") + "\n"},
        {dir / "good", '\n', ""},
        {dir / "print0", '\n',
         "NUL byte in list " + (dir / "print0") + " (line 1): a list written by find -print0 needs --null\n"},
        {dir / "crlf", '\n', "carriage return at the end of a path in list " + (dir / "crlf") + " (line 1)\n"},
        {dir / odd_name, '\n', "carriage return at the end of a path in list " + (dir / odd_escaped) + " (line 1)\n"},
        {dir / "missing\n", '\n', "can not read list " + (dir / "missing\\x0a") + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Input_List list;
        // The capture is opened just before the call and ended by GetCapturedStderr just after it,
        // since only one capture of a stream can be open at a time.
        testing::internal::CaptureStderr();
        const bool read = read_input_list(c.path.c_str(), c.separator, list);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        EXPECT_EQ(read, c.error.empty());
        if (read) {
            // The file "good" is 11 bytes with no final newline, yet 12 come back: its one newline
            // has become a NUL, and another was added at the end. The length is given so that the
            // comparison goes past the first NUL.
            EXPECT_EQ(std::string(list.bytes, static_cast<std::size_t>(list.byte_count)),
                      std::string("a.img\0b.img\0", 12));
            EXPECT_EQ(list.path_count, 2U);
        }
        // Runs after failed reads too, so it must accept a list that holds nothing.
        release_input_list(list);
    }
}

}  // namespace
