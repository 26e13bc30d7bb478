// The session worker without a network: listing lines of fixed files, and sessions over a
// socket pair that check the login gate, the user file per session, anonymous sessions and the
// file commands.

#include "ftp/ZuFTPServerWorker.h"

#include "access/PasswordCheck.h"
#include "http/HttpTestSupport.h"

#include "ZuDirectoryEntries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs ZuFTPServerWorker in the test's own thread. The listing test formats entries of files whose
// times were set by hand, against a fixed current time. The session tests give the worker one end
// of a socket pair, pass command lines straight to executeCommand and read the replies at the
// other end. The login, the current directory, the name from RNFR and the offset from REST live in
// the worker between commands, so the order of the steps decides the replies.
constexpr std::uint64_t NOV_07_2023_162159 = 1699374119;  // 2023-11-07 16:21:59 UTC
constexpr std::uint64_t MAR_04_2019_050607 = 1551675967;  // 2019-03-04 05:06:07 UTC
constexpr std::uint64_t NOV_20_2023 = 1700438400;         // 2023-11-20 00:00:00 UTC

// Call it after the content is written, since a later write would set the time anew. A failed
// ASSERT here leaves only this helper, but the test is still marked as failed.
void setModified(const std::string& path, std::uint64_t seconds)
{
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The lines of every entry of folder by name.
std::map<std::string, std::string> listed(const std::string& folder, bool mlsd)
{
    // A fixed time in GMT keeps the expected lines the same whatever the clock and time zone of
    // the machine. It lies 13 days after the newer files and over four years after the old one.
    ZuDate now;
    now.setDefaultTimeZone(ZuTimeZone("GMT", 0));
    now.setTime(NOV_20_2023);
    std::map<std::string, std::string> lines;
    // The pattern also matches names without a dot, such as "docs".
    ZuDirectoryEntries entries(folder.c_str(), "*.*");
    ZuFileInfo entry;
    ZuString line;
    while (entries.nextEntry(entry)) {
        ZuFTPServerWorker::formatListLine(entry, now, mlsd, line);
        // Keyed by name, because a folder gives its entries in no fixed order.
        lines[static_cast<const char*>(entry.getFilename())] = static_cast<const char*>(line);
    }
    return lines;
}

TEST(FtpListingTest, ListAndMlsdLinesOfFixedFiles)
{
    httptest::TempDir dir;
    setModified(dir.write("a.txt", std::string(1234, 'a')), NOV_07_2023_162159);
    setModified(dir.write("old file.bin", "12345"), MAR_04_2019_050607);
    setModified(dir.mkdir("docs"), NOV_07_2023_162159);

    auto list = listed(dir.path(), false);
    // A recent file shows its time of day, while the one from 2019 shows the year instead. Sizes
    // are padded on the left, so 1234 and 5 end in the same column.
    EXPECT_EQ(list["a.txt"], "-rw-r--r-- 1 root root          1234 Nov 07 16:21 a.txt\r\n");
    EXPECT_EQ(list["old file.bin"],
              "-rw-r--r-- 1 root root             5 Mar 04 2019 old file.bin\r\n");
    EXPECT_EQ(list["docs"], "drwxr-xr-x 2 root root          4096 Nov 07 16:21 docs\r\n");
    // count is used because list["."] would add a missing entry instead of telling that it is
    // absent.
    EXPECT_EQ(list.count("."), 1u);
    EXPECT_EQ(list.count(".."), 1u);

    auto mlsd = listed(dir.path(), true);
    EXPECT_EQ(mlsd["a.txt"], "type=file;modify=20231107162159;perm=;size=1234; a.txt\r\n");
    EXPECT_EQ(mlsd["old file.bin"],
              "type=file;modify=20190304050607;perm=;size=5; old file.bin\r\n");
    EXPECT_EQ(mlsd["docs"], "type=dir;modify=20231107162159;perm=;size=0; docs\r\n");
    // The times of "." and ".." are not set by the test, so only the start of the line is
    // compared; rfind with position 0 matches nowhere else.
    EXPECT_EQ(mlsd["."].rfind("type=cdir;", 0), 0u) << mlsd["."];
    EXPECT_EQ(mlsd[".."].rfind("type=pdir;", 0), 0u) << mlsd[".."];
}

// A session over a socket pair, with a user file of its own.
class FtpSessionTest : public ::testing::Test {
protected:
    // The user line holds name, password hash and home, separated by semicolons. The document
    // folder is kept apart from bob's home, so a test can tell which of the two a session works
    // in.
    void SetUp() override
    {
        home = dir.mkdir("home");
        settings.docPath = dir.mkdir("public").c_str();
        ZuString hash;
        ASSERT_TRUE(cryptSHA512("pw", "$6$unitsalt$", hash));
        dir.write("cfg/ftpuser.txt", "bob;" + std::string(hash) + ";" + home + "\n");
    }
    void TearDown() override
    {
        worker.closeSession();
        if (client >= 0)
            ::close(client);
    }

    // Starts a session and returns its greeting; a second call in the same test starts a new one
    // with the same worker. The worker gets the address of settings, so a test changes them before
    // calling this. The login delay is 0 so that wrong passwords do not slow the tests.
    std::string open()
    {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        if (client >= 0)
            ::close(client);
        client = pair[1];
        UniversalSocket server;
        server.init(pair[0]);
        worker.configure(nullptr, &settings, 0);
        worker.setFailedLoginDelay(0);
        worker.setUserFile((dir.path() + "/cfg/ftpuser.txt").c_str());
        worker.openSession(server);
        return pending();
    }
    std::string command(const std::string& line)
    {
        ZuString text;
        // Passing the length keeps NUL bytes in the line, which a plain C string would end at.
        text.assign(line.data(), line.size());
        worker.executeCommand(text);
        return pending();
    }
    // One command line and the replies it must get.
    struct Step {
        const char* line;
        const char* reply;
    };
    // Needs an open session. The login replies are not checked here; a failed login shows as 530
    // in the steps that need one.
    void logInAndExpect(const std::vector<Step>& steps)
    {
        command("USER bob");
        command("PASS pw");
        for (const Step& step : steps)
            EXPECT_EQ(command(step.line), step.reply) << step.line;
    }
    // Every reply byte written so far (the worker writes before executeCommand returns).
    std::string pending()
    {
        std::string out;
        char buffer[4096];
        ssize_t n;
        // Must not block: the worker runs in this same thread, so nothing more can arrive while
        // this waits. An empty socket gives -1 and a closed one 0, and both end the loop.
        while ((n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    httptest::TempDir dir;
    std::string home;
    ZuFTPServerCFG settings;
    // Declared after settings, so it is destroyed first and the settings it was given outlive it.
    ZuFTPServerWorker worker;
    int client = -1;
};

TEST_F(FtpSessionTest, LoginGateAndHomeFolderOfTheUser)
{
    EXPECT_EQ(open().rfind("220-Welcome to Corvane with FTP V2.0\r\n", 0), 0u);
    EXPECT_EQ(command("MKD x"), "530 Login authentication failed\r\n");
    // The lower case command shows that case does not matter in command names.
    EXPECT_EQ(command("user bob"), "331 User bob OK. Password required\r\n");
    EXPECT_EQ(command("PASS pw"), "230 OK. Current directory is /\r\n");
    EXPECT_EQ(command("MKD made"), "257 \"made\" : The directory was successfully created\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/made"));
    // The user file is read once per session: a new entry counts from the next session on.
    dir.write("cfg/ftpuser.txt", "");
    // The file is empty by now, so this login can only come from the entries read earlier.
    EXPECT_EQ(command("PASS pw"), "230 OK. Current directory is /\r\n");
    open();
    command("USER bob");
    EXPECT_EQ(command("PASS pw"), "530 Login authentication failed\r\n");
}

TEST_F(FtpSessionTest, FileCommandsNeverReplaceOrLeaveTheHome)
{
    dir.write("home/a.txt", "a");
    dir.write("home/b.txt", "b");
    open();
    // A refused RNTO keeps the name from RNFR: after b.txt is refused, the next RNTO still moves
    // a.txt. Its target ../../c.txt stops at the home and becomes c.txt there. "RMD /.." names the
    // home itself and is refused. The 20 digits of the second REST exceed what 64 bits can hold.
    logInAndExpect({
        {"RNFR a.txt", "350 RNFR accepted - file exists, ready for destination\r\n"},
        {"RNTO b.txt", "550 Could not rename a.txt to b.txt\r\n"},
        {"RNTO ../../c.txt", "250 File successfully renamed or moved\r\n"},
        {"SIZE c.txt", "213 1\r\n"},
        {"DELE ../../../b.txt", "250 Deleted ../../../b.txt\r\n"},
        {"MKD d", "257 \"d\" : The directory was successfully created\r\n"},
        {"MKD d", "550 Directory still exist\r\n"},
        {"RNFR c.txt", "350 RNFR accepted - file exists, ready for destination\r\n"},
        {"RNTO d", "550 Could not rename c.txt to d\r\n"},
        {"RMD d", "250 The directory was successfully removed\r\n"},
        {"RMD /..", "550 Could not remove directroy /..\r\n"},
        {"REST 12345678901234", "350 Restarting at 12345678901234. Send STORE or RETRIEVE\r\n"},
        {"REST 99999999999999999999", "550 Invalid file position\r\n"},
        // The earlier offset stays, and it lies past the end of a file that does not exist.
        {"STOR new.txt", "550 Invalid file position\r\n"},
    });
    // The refused move onto the folder d left c.txt in place, and the refused STOR created
    // nothing.
    EXPECT_TRUE(std::filesystem::exists(home + "/c.txt"));
    EXPECT_FALSE(std::filesystem::exists(home + "/b.txt"));
    EXPECT_FALSE(std::filesystem::exists(home + "/new.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(home));
}

TEST_F(FtpSessionTest, AnonymousSessionsReadOnly)
{
    settings.allowAnonymous = true;
    // Lies only in the document folder, so the size of 3 bytes below proves that anonymous
    // sessions work there.
    std::string page = dir.write("public/page.html", "<p>");
    open();
    EXPECT_EQ(command("USER anonymous"), "331 User anonymous OK. Password required\r\n");
    EXPECT_EQ(command("PASS x"), "230 OK. Current directory is /\r\n");
    EXPECT_EQ(command("SIZE page.html"), "213 3\r\n");
    // RNTO is refused for the missing right even though no RNFR was accepted before it.
    for (const char* line : {"STOR x", "APPE page.html", "DELE page.html", "MKD d", "RMD d",
                             "RNFR page.html", "RNTO y"})
        EXPECT_EQ(command(line), "550 Permission denied.\r\n") << line;
    // A known name with a wrong password is refused and stays anonymous.
    command("USER bob");
    EXPECT_EQ(command("PASS wrong"), "530 Login authentication failed\r\n");
    // 550 and not 530: the failed login did not end the anonymous one.
    EXPECT_EQ(command("DELE page.html"), "550 Permission denied.\r\n");
    EXPECT_TRUE(std::filesystem::exists(page));
}

TEST_F(FtpSessionTest, AnonymousAccessTellsNoUserNames)
{
    settings.allowAnonymous = true;
    open();
    // An unknown name answers as a known name with a wrong password does; only the anonymous
    // names work without a password.
    const std::pair<const char*, const char*> logins[] = {
        {"bob", "530 Login authentication failed\r\n"},
        {"carol", "530 Login authentication failed\r\n"},
        {"", "530 Login authentication failed\r\n"},
        {"anonymous", "230 OK. Current directory is /\r\n"},
        {"FTP", "230 OK. Current directory is /\r\n"},
    };
    for (const auto& [user, reply] : logins) {
        command(std::string("USER ") + user);
        EXPECT_EQ(command("PASS guess"), reply) << user;
    }
    // Allowing anonymous sessions, and having just been one, must not keep a real user from
    // logging in.
    command("USER bob");
    EXPECT_EQ(command("PASS pw"), "230 OK. Current directory is /\r\n");
}

TEST_F(FtpSessionTest, ANulByteRefusesTheWholeCommand)
{
    dir.write("home/a.txt", "a");
    open();
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL; a plain literal would reach the worker cut
    // short. One line has the NUL in the argument, the other in the command name.
    for (const std::string& line : {"USER bob\0x"s, "USER\0 bob"s}) {
        EXPECT_EQ(command(line), "501 Syntax error in parameters or arguments\r\n");
        // The name stayed unset, so the right password of bob logs nobody in.
        EXPECT_EQ(command("PASS pw"), "530 Login authentication failed\r\n");
    }
    command("USER bob");
    // Cut at the NUL this would be the right password, so accepting it would log bob in.
    EXPECT_EQ(command("PASS pw\0tail"s), "501 Syntax error in parameters or arguments\r\n");
    EXPECT_EQ(command("PWD"), "257 \"/\" is your current location\r\n");
    // PWD is answered without a login too, so only this reply shows that nobody is logged in.
    EXPECT_EQ(command("CWD /"), "530 Login authentication failed\r\n");
    command("PASS pw");
    // Cut at the NUL this would name a.txt and get its size.
    EXPECT_EQ(command("SIZE a.txt\0.bak"s), "501 Syntax error in parameters or arguments\r\n");
    EXPECT_EQ(command("SIZE a.txt"), "213 1\r\n");
}

TEST_F(FtpSessionTest, DirectoriesAndTransfersAtTheirEdges)
{
    dir.write("home/a.txt", "abc");
    std::filesystem::create_directories(home + "/sub/deeper");
    open();
    // "sub/../../sub/./deeper" enters sub, goes back to the root, stays there at the second "..",
    // then enters sub and deeper. The offset is checked before the data connection: for the 3
    // bytes of a.txt, REST 4 gives 550, while REST 3 passes and only then meets the 510.
    logInAndExpect({
        // The current directory never climbs above the home folder and never shows "..".
        {"CWD ..", "250 OK. Current directory is /\r\n"},
        {"PWD", "257 \"/\" is your current location\r\n"},
        {"CWD sub/../../sub/./deeper", "250 OK. Current directory is /sub/deeper\r\n"},
        {"CWD ..", "250 OK. Current directory is /sub\r\n"},
        {"CWD /../sub//deeper/", "250 OK. Current directory is /sub/deeper\r\n"},
        {"CDUP", "250 OK. Current directory is /sub\r\n"},
        {"CWD /", "250 OK. Current directory is /\r\n"},
        // Without PASV, EPSV or PORT a transfer is refused before any 150.
        {"RETR a.txt", "510 No data connection: send PASV, EPSV or PORT first\r\n"},
        {"STOR b.txt", "510 No data connection: send PASV, EPSV or PORT first\r\n"},
        {"APPE a.txt", "510 No data connection: send PASV, EPSV or PORT first\r\n"},
        {"LIST", "510 No data connection: send PASV, EPSV or PORT first\r\n"},
        {"MLSD", "510 No data connection: send PASV, EPSV or PORT first\r\n"},
        // A restart may go on from the end of the file at most.
        {"REST 4", "350 Restarting at 4. Send STORE or RETRIEVE\r\n"},
        {"STOR a.txt", "550 Invalid file position\r\n"},
        {"REST 3", "350 Restarting at 3. Send STORE or RETRIEVE\r\n"},
        {"STOR a.txt", "510 No data connection: send PASV, EPSV or PORT first\r\n"},
        {"REST 1", "350 Restarting at 1. Send STORE or RETRIEVE\r\n"},
        {"STOR missing.txt", "550 Invalid file position\r\n"},
        // APPE goes on from the end whatever REST said.
        {"REST 1000", "350 Restarting at 1000. Send STORE or RETRIEVE\r\n"},
        {"APPE a.txt", "510 No data connection: send PASV, EPSV or PORT first\r\n"},
    });
    // Transfers refused for want of a data connection must neither cut an existing file nor leave
    // an empty new one.
    EXPECT_EQ(std::filesystem::file_size(home + "/a.txt"), 3u);
    EXPECT_FALSE(std::filesystem::exists(home + "/b.txt"));
    EXPECT_FALSE(std::filesystem::exists(home + "/missing.txt"));
}

}  // namespace
