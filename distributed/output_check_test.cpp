#include "output_check.h"

#include "image_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

TEST(OutputCheck, WhatTheSystemSaysDecidesTheRefusal)
{
    Output_Facts file;   // an existing file that may be written
    Output_Facts fresh;  // nothing there yet, in a folder that may be written
    fresh.path_error = ENOENT;
    fresh.folder_is_directory = true;
    const auto with = [](Output_Facts facts, auto change) {
        change(facts);
        return facts;
    };
    const struct {
        const char* name;
        Output_Facts facts;
        int refusal;
    } cases[] = {
        {"a file that may be written", file, 0},
        {"a new file in a folder that may be written", fresh, 0},
        {"a directory", with(file, [](Output_Facts& f) { f.is_directory = true; }), EISDIR},
        // Root passes access(W_OK) on a directory: it is still no output.
        {"a directory that may be written",
         with(file,
              [](Output_Facts& f) {
                  f.is_directory = true;
                  f.write_error = 0;
              }),
         EISDIR},
        {"a file that may not be written", with(file, [](Output_Facts& f) { f.write_error = EACCES; }), EACCES},
        {"a file on a read-only mount", with(file, [](Output_Facts& f) { f.write_error = EROFS; }), EROFS},
        {"no folder", with(fresh, [](Output_Facts& f) { f.folder_error = ENOENT; }), ENOENT},
        {"a folder that may not be written", with(fresh, [](Output_Facts& f) { f.folder_write_error = EACCES; }),
         EACCES},
        {"a folder that is a file", with(fresh, [](Output_Facts& f) { f.folder_is_directory = false; }), ENOTDIR},
        {"a new name ending in a slash", with(fresh, [](Output_Facts& f) { f.names_a_folder = true; }), EISDIR},
        // What stat says of the path itself wins over the folder.
        {"a path through a file", with(fresh, [](Output_Facts& f) { f.path_error = ENOTDIR; }), ENOTDIR},
        {"a path too long", with(fresh, [](Output_Facts& f) { f.path_error = ENAMETOOLONG; }), ENAMETOOLONG},
        {"a folder that may not be searched",
         with(fresh,
              [](Output_Facts& f) {
                  f.path_error = EACCES;
                  f.folder_error = EACCES;
              }),
         EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(output_refusal(c.facts), c.refusal);
    }
}

// The facts asked of real paths; what root may write is shown by the tests
// of the built tool, run as another user.
TEST(OutputCheck, AskingCreatesAndChangesNothing)
{
    const Temp_Dir dir;
    write_file(dir / "old.img", "keep me");
    write_file(dir / "file", "");
    const struct {
        std::string path;
        int refusal;
    } cases[] = {
        {dir / "old.img", 0},
        {dir / "new.img", 0},
        {dir.path().string(), EISDIR},
        {dir / "new/", EISDIR},
        {dir / "no/such/dir/out.img", ENOENT},
        {dir / "file/out.img", ENOTDIR},
        {"new.img", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(output_refusal(ask_output_facts(c.path.c_str())), c.refusal);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "new.img"));
    EXPECT_FALSE(std::filesystem::exists("new.img"));
    // A name in the root folder is in the root, not in a folder named "".
    const Output_Facts in_root = ask_output_facts("/pixmean-output-check-no-such-file.img");
    EXPECT_EQ(in_root.path_error, ENOENT);
    EXPECT_EQ(in_root.folder_error, 0);
    EXPECT_TRUE(in_root.folder_is_directory);
    struct stat status {};
    ASSERT_EQ(stat((dir / "old.img").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 7);
}

}  // namespace
