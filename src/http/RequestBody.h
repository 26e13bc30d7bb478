#pragma once
// RequestBody: a request body read in full before the request is answered (the event loop reads
// it while the client sends, so a slow upload holds no worker). Up to MEMORY_LIMIT bytes stay in
// memory; a longer body goes to an unnamed temporary file (O_TMPFILE, or a file removed right
// after it was made), which nobody else can open and which vanishes with the object.
//
// Filled by one thread, then read by one thread (a worker); not thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>

class RequestBody {
public:
    static constexpr std::size_t MEMORY_LIMIT = 64 * 1024;

    // folder: where a temporary file is made (the folder of an upload's target, say); empty, or
    // a folder that takes no file, means the system's temporary folder (TMPDIR, else /var/tmp,
    // else /tmp).
    explicit RequestBody(std::string folder = std::string());
    ~RequestBody();
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    // Appends length bytes. Throws ZuFileException "Cannot store the request body." (-4) with
    // the system's error code (ENOSPC: the disk is full) when the file cannot take them.
    void append(const char* data, std::size_t length);
    // Bytes appended.
    std::uint64_t size() const { return total; }
    // The body is kept in a file.
    bool inFile() const { return fd >= 0; }

    // An unnamed temporary file (read and write) in folder; empty, or a folder that takes no
    // file, means the system's temporary folder as above. -1 with errno set when none can be
    // made.
    static int openTemporary(const std::string& folder);
    // The system's temporary folder: $TMPDIR, else /var/tmp, else /tmp (the first that is a
    // folder).
    static std::string temporaryFolder();

    // Reading, after the last append: the next bytes into buffer (at most length); 0 at the
    // end. Throws ZuFileException "Cannot read the request body." (-4) on a read failure.
    std::size_t read(void* buffer, std::size_t length);

private:
    void moveToFile();
    static int openIn(const std::string& in);

    std::string folder;
    std::string memory;
    int fd = -1;
    std::uint64_t total = 0;
    std::uint64_t readAt = 0;
};
