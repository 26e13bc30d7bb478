#pragma once
// Small fixtures shared by the HTTP engine's unit tests: a per-test temporary folder and file
// helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace httptest {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-http-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root = made;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return root; }

    // Writes content to the relative path below the folder (folders are made as needed) and
    // returns the full path.
    std::string write(const std::string& relative, const std::string& content) const
    {
        std::filesystem::path full = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream out(full, std::ios::binary);
        out << content;
        return full.string();
    }

    std::string mkdir(const std::string& relative) const
    {
        std::filesystem::path full = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(full);
        return full.string();
    }

private:
    std::string root;
};

}  // namespace httptest
