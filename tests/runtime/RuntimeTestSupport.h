#pragma once
// A temporary program folder for runtime tests: the test runs with it as the current directory,
// as the server does in its program folder, and it is removed afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

class ProgramFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/corvane-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
    }

    // Writes content to path (relative to the folder), creating its folders.
    void writeFile(const std::string& path, const std::string& content) const
    {
        std::filesystem::path full = std::filesystem::path(dir) / path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
    }
    std::string readFile(const std::string& path) const
    {
        std::ifstream in(std::filesystem::path(dir) / path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& path) const
    {
        return std::filesystem::exists(std::filesystem::path(dir) / path);
    }

    std::string dir;
    std::filesystem::path previous;
};
