#pragma once

#include "image_fixture.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A test that runs a tool in a fresh directory of its own, so that the paths
// in its messages are the short names the test passes.
class Tool_Test : public ::testing::Test {
protected:
    void put(const std::string& name, const Test_Image& content) { write_file(dir / name, image_bytes(content)); }
    void put_bytes(const std::string& name, const std::string& bytes) { write_file(dir / name, bytes); }
    std::string output(const std::string& name = "out.img") const { return read_file(dir / name); }

    Run_Result run(const std::vector<std::string>& arguments, Run_Options options = {}) const
    {
        options.working_directory = dir.path().string();
        return run_pixmean(arguments, options);
    }

    Temp_Dir dir;
};
