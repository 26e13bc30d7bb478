// The journal of upload temporaries: the names it gives, its entries, and what a start removes
// (the temporary files of runs that ended without cleaning up, never any other file).

#include "ftp/FtpUploadJournal.h"

#include "http/HttpTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A process number no process has: beyond every kernel's largest.
constexpr int GONE = 2147483000;

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FtpUploadJournalTest, TemporaryNamesAreHiddenBesideTheirTarget)
{
    std::string pid = std::to_string(::getpid());
    EXPECT_EQ(FtpUploadJournal::temporaryPath("/srv/ftp/site.php", 3),
              "/srv/ftp/.site.php.upload-" + pid + "-3");
    EXPECT_EQ(FtpUploadJournal::temporaryPath("a.txt", 0), ".a.txt.upload-" + pid + "-0");
    // A long name keeps its first 100 bytes, so the temporary name stays a valid name.
    std::string longName(250, 'n');
    EXPECT_EQ(FtpUploadJournal::temporaryPath("/d/" + longName, 1),
              "/d/." + std::string(100, 'n') + ".upload-" + pid + "-1");
}

TEST(FtpUploadJournalTest, AnEntryListsTheUploadWhileItRuns)
{
    httptest::TempDir dir;
    FtpUploadJournal journal(dir.path() + "/log/ftp-uploads");
    std::string temp = FtpUploadJournal::temporaryPath(dir.path() + "/f.bin", 2);
    ASSERT_TRUE(journal.begin(2, temp));
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(journal.getFolder()))
        entries.push_back(entry.path().string());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(readAll(entries[0]), temp + "\n");
    // A start while this run goes on removes nothing of it.
    dir.write("f.bin.keep", "");
    std::ofstream(temp) << "part";
    EXPECT_EQ(journal.removeLeftovers(), 0);
    EXPECT_TRUE(std::filesystem::exists(temp));
    journal.end(2);
    EXPECT_TRUE(std::filesystem::is_empty(journal.getFolder()));
}

TEST(FtpUploadJournalTest, AStartRemovesOnlyTheTemporariesOfEndedRuns)
{
    httptest::TempDir dir;
    const std::string folder = dir.path() + "/journal";
    std::filesystem::create_directories(folder);
    std::string gone = std::to_string(GONE);
    std::string self = std::to_string(::getpid());
    std::filesystem::create_symlink(dir.write("target.txt", "t"), dir.path() + "/.link.upload-" + gone + "-4");
    struct Case {
        const char* what;
        std::string entry;   // name in the journal
        std::string file;    // the file it names (made with content unless empty)
        bool fileRemoved;
        bool entryRemoved;
    } cases[] = {
        {"temporary of an ended run", gone + "-0badc0de-1", ".a.bin.upload-" + gone + "-1", true, true},
        {"earlier run with this process number", self + "-0badc0de-2", ".b.bin.upload-" + self + "-2", true, true},
        {"a file without the temporary form", gone + "-0badc0de-3", "important.txt", false, true},
        {"the temporary form of another worker", gone + "-0badc0de-5", ".c.bin.upload-" + gone + "-6", false, true},
        {"a link of the temporary form", gone + "-0badc0de-4", "", false, true},
        {"a process that still runs", std::to_string(::getppid()) + "-0badc0de-7",
         ".d.bin.upload-" + std::to_string(::getppid()) + "-7", false, false},
        {"not an entry name", "notes", ".e.bin.upload-" + gone + "-8", false, false},
    };
    for (const Case& c : cases) {
        std::string named = c.file.empty() ? dir.path() + "/.link.upload-" + gone + "-4" : dir.path() + "/" + c.file;
        if (!c.file.empty())
            dir.write(c.file, "data");
        std::ofstream(folder + "/" + c.entry) << named << "\n";
    }
    FtpUploadJournal journal(folder);
    EXPECT_EQ(journal.removeLeftovers(), 2);
    for (const Case& c : cases) {
        std::string named = c.file.empty() ? dir.path() + "/.link.upload-" + gone + "-4" : dir.path() + "/" + c.file;
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(named)), c.fileRemoved) << c.what;
        EXPECT_EQ(!std::filesystem::exists(folder + "/" + c.entry), c.entryRemoved) << c.what;
    }
    EXPECT_EQ(readAll(dir.path() + "/target.txt"), "t");
}

}  // namespace
