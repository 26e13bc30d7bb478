#pragma once
// Small fixtures shared by the HTTP engine's unit tests: a per-test temporary folder, file
// helpers and a stand-in for a full disk.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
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

// While it lives, this process may not grow a file past bytes: a write past it fails (EFBIG)
// as one onto a full disk does (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &before);
        oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        small.rlim_cur = bytes;
        active = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldSignal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool isActive() const { return active; }

private:
    struct rlimit before {};
    void (*oldSignal)(int) = SIG_DFL;
    bool active = false;
};

}  // namespace httptest
