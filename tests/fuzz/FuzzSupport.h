#pragma once
// Shared helpers of the fuzz targets: a check that stops the run with a message (the fuzzer
// records the input as a crash), the input as text, and a scratch folder for targets whose
// parser reads files.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// Stops the run when an invariant does not hold: the message goes to stderr and abort() makes
// libFuzzer save the input.
inline void require(bool holds, const char* what, std::string_view detail = {})
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz invariant broken: %s [%.*s]\n", what,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The input up to its first NUL: what a parser that takes a C string sees.
inline std::string textOf(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

// A folder of its own for this process below $TMPDIR (else /tmp), removed at normal exit.
// The tools/run-fuzz script gives every run a TMPDIR of its own and removes it afterwards, which
// also covers runs that end in a crash.
inline const std::filesystem::path& scratchFolder()
{
    // Never destroyed, so the exit handler can still read it.
    static const std::filesystem::path* folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp")
                              + "/corvane-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return new std::filesystem::path(pattern);
    }();
    static const bool removedAtExit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    }) == 0;
    (void)removedAtExit;
    return *folder;
}

// Writes the bytes to path (created or truncated); aborts when the file cannot be written,
// since every later result would be meaningless.
inline void writeFile(const std::filesystem::path& path, const std::uint8_t* data,
                      std::size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr, "cannot create the scratch file", path.native());
    bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    require(std::fclose(file) == 0 && written, "cannot write the scratch file", path.native());
}

}  // namespace fuzz
