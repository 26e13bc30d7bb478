#pragma once
// FtpUploadJournal: the temporary files of the uploads in progress. A new upload goes into a
// hidden file beside its target, ".<name>.upload-<process>-<worker>", which replaces the target
// once everything has arrived. While it exists, a line in the journal folder names it (one entry
// "<process>-<run>-<worker>" per session worker, where run tells processes with the same number
// apart), so that when a run ends without cleaning up (a kill,
// a power cut), the next start of the FTP server finds its temporary files and removes them.
// Nothing else is ever removed: only a regular file whose name has the temporary form of the
// entry that lists it.
//
// Thread-safe: each worker writes its own entry; removeLeftovers runs before any worker starts.

#include <string>

class FtpUploadJournal {
public:
    static constexpr const char* DEFAULT_FOLDER = "log/ftp-uploads";

    // The journal in folder (made when the first entry is written).
    explicit FtpUploadJournal(std::string folder = DEFAULT_FOLDER);

    // The temporary file of an upload of worker to target: ".<name>.upload-<process>-<worker>"
    // in target's folder (a long name keeps its first 100 bytes).
    static std::string temporaryPath(const std::string& target, int worker);

    // Records tempPath as worker's upload in progress. False when the entry cannot be written
    // (the upload goes on; only its cleanup after a kill is lost).
    bool begin(int worker, const std::string& tempPath);
    // Forgets worker's upload (its temporary file has been renamed or removed).
    void end(int worker);
    // Removes the temporary files that entries of processes no longer running name, and those
    // entries. Returns how many files were removed.
    int removeLeftovers();

    const std::string& getFolder() const { return folder; }

private:
    std::string entryPath(int worker) const;

    std::string folder;
};
