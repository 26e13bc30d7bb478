// The access-log line in both formats, its escaping and limits, the file name patterns, and
// appending from many threads at once.

#include "serve/AccessLog.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"

#include "http/HttpConnection.h"
#include "http/HttpTestSupport.h"

#include "ZuDate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies by the stored length instead of stopping at a NUL, so a stray NUL byte in the text would
// show up as a difference in the comparisons.
std::string str(const ZuString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

// Returns an empty string both for an empty file and for one that cannot be opened. A test that
// must tell the two apart has to check for the file itself first. Binary mode keeps the \r\n line
// ends as they are on disk.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The date field as the C library prints the same instant in local time.
std::string expectedDate(std::time_t when)
{
    // The zone is that of the running process, so the expected text follows the machine's setting
    // and no zone is fixed in the tests. In UTC, 1700000000 gives "[14/Nov/2023:22:13:20 +0000]".
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, "[%d/%b/%Y:%H:%M:%S %z]", &local);
    return text;
}

// None of these values holds a quote, a control byte or a space in the user name, so they pass
// through formatting unchanged and the expected lines can be written out literally.
AccessLog::Entry sampleEntry()
{
    AccessLog::Entry entry;
    entry.remoteAddr = "127.0.0.1";
    entry.user = "bob";
    entry.hostName = "example.test";
    entry.serverPort = "8080";
    entry.requestLine = "GET /a.html HTTP/1.1";
    entry.referer = "http://example.test/";
    entry.userAgent = "curl/8.0";
    entry.status = 200;
    entry.bytesSent = 1234;
    return entry;
}

}  // namespace

TEST(AccessLogTest, LinesInBothFormatsWithAndWithoutHostFields)
{
    const std::time_t when = 1700000000;
    const std::string date = expectedDate(when);
    struct Case {
        int format;
        bool withHostname;
        std::string line;
    } cases[] = {
        {0, false, "127.0.0.1 - bob " + date +
                       " \"GET /a.html HTTP/1.1\" 200 1234 \"http://example.test/\" \"curl/8.0\"\r\n"},
        {1, false, "127.0.0.1 - bob " + date + " \"GET /a.html HTTP/1.1\" 200 1234\r\n"},
        // Every format but 0 is the short line.
        {-1, false, "127.0.0.1 - bob " + date + " \"GET /a.html HTTP/1.1\" 200 1234\r\n"},
        {1, true, "127.0.0.1 - bob " + date +
                      " example.test 8080 \"GET /a.html HTTP/1.1\" 200 1234\r\n"},
        {0, true, "127.0.0.1 - bob " + date + " example.test 8080 \"GET /a.html HTTP/1.1\" "
                                              "200 1234 \"http://example.test/\" \"curl/8.0\"\r\n"},
    };
    // The two switches are independent: format 0 appends the referer and user agent at the end,
    // while withHostname inserts the host name and port between the date and the request line.
    for (const Case& c : cases) {
        ZuDate at(static_cast<ZuUInt64>(when));
        ZuString line;
        AccessLog::formatLine(sampleEntry(), c.format, c.withHostname, at, line);
        EXPECT_EQ(str(line), c.line) << c.format << " " << c.withHostname;
    }
}

TEST(AccessLogTest, EmptyFieldsAndNoBodyAreDashes)
{
    // User, host name, request line, referer, user agent and byte count keep their defaults. Most
    // of them show as a dash, but the request line stays an empty pair of quotes, and the referer
    // and user agent keep their quotes around the dash.
    AccessLog::Entry entry;
    entry.remoteAddr = "10.0.0.1";
    entry.serverPort = "80";
    entry.status = 304;
    ZuDate at(static_cast<ZuUInt64>(1700000000));
    ZuString line;
    AccessLog::formatLine(entry, 0, true, at, line);
    EXPECT_EQ(str(line), "10.0.0.1 - - " + expectedDate(1700000000) +
                             " - 80 \"\" 304 - \"-\" \"-\"\r\n");
}

// Two kinds of field are covered: the user and host name gain quotes only when their content calls
// for it, while the request line and user agent stand in quotes that belong to the format itself.
TEST(AccessLogTest, FieldsFromTheClientAreEscapedAndCut)
{
    AccessLog::Entry entry = sampleEntry();
    entry.user = "b ob\"";                        // special: quoted, quote escaped
    entry.userAgent = "agent \"x\"\x01\xC3\xA4";  // escaped, never quoted
    // The length is 5 + 300 + 9 = 314 bytes. The line keeps the first 260 of them, "GET /" and 255
    // letters, and then states the full length as "...[314 bytes]".
    const std::string requestLine = "GET /" + std::string(300, 'a') + " HTTP/1.1";
    entry.requestLine = requestLine.c_str();
    entry.hostName = "a\"b";
    ZuDate at(static_cast<ZuUInt64>(1700000000));
    ZuString line;
    AccessLog::formatLine(entry, 0, true, at, line);
    std::string text = str(line);
    // Position 0 ties the match to the start of the line. The quote inside the name comes out as
    // \" within the added quotes, so a reader of the log can still find where the field ends.
    EXPECT_EQ(text.find("127.0.0.1 - \"b ob\\\"\" ["), 0u) << text;
    EXPECT_NE(text.find(" \"a\\\"b\" 8080 "), std::string::npos) << text;
    std::string cut = "\"GET /" + std::string(255, 'a') + "...[" +
                      std::to_string(requestLine.size()) + " bytes]\" 200 ";
    EXPECT_NE(text.find(cut), std::string::npos) << text;
    // Bytes outside printable ASCII become \x and two lower-case hex digits, one byte at a time,
    // so the two-byte UTF-8 letter yields two escapes. The \r\n in the search text shows that the
    // user agent closes the line.
    EXPECT_NE(text.find("\"agent \\\"x\\\"\\x01\\xc3\\xa4\"\r\n"), std::string::npos) << text;
    // A user name longer than its limit is cut without a mark.
    entry.user = std::string(60, 'u').c_str();
    // The same string is passed in again while it still holds the previous line. Finding the new
    // text at position 0 therefore also proves that formatLine replaces the old content and does
    // not append to it. Of the 60 letters 50 remain.
    AccessLog::formatLine(entry, 1, false, at, line);
    EXPECT_EQ(str(line).find("127.0.0.1 - " + std::string(50, 'u') + " ["), 0u);
}

TEST(AccessLogTest, FileNamesComeFromTheHostThenTheSettingThenTheDefault)
{
    ZuDate at(static_cast<ZuUInt64>(1700000000));
    // Formatted from the same date object that fileName receives, so both sides agree on the zone.
    // The instant lies in mid-November, which makes this 2023-11 in any zone.
    std::string month = at.format("%Y-%m");
    struct Case {
        const char* hostPattern;
        const char* logFile;
        std::string name;
    } cases[] = {
        {"log/shop-%Y-%m.log", "log/all.log", "log/shop-" + month + ".log"},
        {"", "log/all-%Y-%m.log", "log/all-" + month + ".log"},
        {"", "", "log/access.log"},
        {nullptr, nullptr, "log/access.log"},
    };
    // A null pattern and an empty one count the same: both pass the choice on to the next source,
    // and the fixed default is reached when neither gives a name.
    for (const Case& c : cases) {
        ZuString name;
        AccessLog::fileName(c.hostPattern, c.logFile, at, name);
        EXPECT_EQ(str(name), c.name);
    }
}

TEST(AccessLogTest, ConcurrentWritersNeverInterleaveAndAMissingFolderLosesTheLine)
{
    httptest::TempDir dir;
    std::string path = dir.path() + "/access.log";
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    // Builds a line that can be checked on its own: the digit names the thread and the 500 letters
    // are that thread's own, such as 'd' for thread 3. A piece of another thread's line inside it
    // would break the comparison.
    auto textOf = [](int t) {
        return "thread " + std::to_string(t) + " " + std::string(500, static_cast<char>('a' + t));
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        // The path and textOf are captured by reference, which holds because the threads are
        // joined before either goes out of scope. The loop variable t is copied, since it changes
        // while the threads run.
        writers.emplace_back([&path, &textOf, t] {
            ZuString line((textOf(t) + "\r\n").c_str());
            for (int i = 0; i < LINES; ++i)
                AccessLog::appendLine(path.c_str(), line);
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    std::vector<int> perThread(THREADS, 0);
    std::istringstream lines(readFile(path));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // "thread " is 7 characters long, so the digit is at index 7. This reads a single digit
        // and thus works for up to 10 threads. A line too short to have one gives -1 and fails the
        // check below.
        int t = line.size() > 7 ? line[7] - '0' : -1;
        // getline removes the \n and leaves the \r, hence the one added here. The range of t is
        // tested first, so textOf and perThread are not used with a bad number.
        ASSERT_TRUE(t >= 0 && t < THREADS && line == textOf(t) + "\r") << line;
        ++perThread[t];
    }
    for (int n : perThread)
        EXPECT_EQ(n, LINES);
    EXPECT_EQ(count, THREADS * LINES);

    // The parent folder is not created on demand. The call must also return normally, as an
    // exception would end the test here.
    std::string lost = dir.path() + "/no-such-folder/access.log";
    AccessLog::appendLine(lost.c_str(), ZuString("x\r\n"));
    EXPECT_FALSE(std::filesystem::exists(lost));
}

TEST(AccessLogTest, ARotatedFileIsFollowedByANewOne)
{
    httptest::TempDir dir;
    std::string path = dir.path() + "/access.log";
    std::string moved = dir.path() + "/access.log.1";
    AccessLog::appendLine(path.c_str(), ZuString("before\r\n"));
    // A rename leaves the file itself untouched, so a descriptor that is already open goes on
    // writing to it under its new name.
    std::filesystem::rename(path, moved);
    // Lines go on into the moved file until the log notices the rotation (within a second or
    // so); from then on they go into a new file at the old name.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Existence is tested before each append, so the append that creates the new file is the last
    // one in this loop. That is why the new file holds exactly one "during" line further down. The
    // deadline keeps a log that does not reopen from hanging the test.
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
        AccessLog::appendLine(path.c_str(), ZuString("during\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    std::string old = readFile(moved);
    // Only the beginning is compared, because the number of "during" lines that still reached the
    // moved file depends on timing.
    EXPECT_EQ(old.rfind("before\r\n", 0), 0u);
    EXPECT_EQ(readFile(path), "during\r\n");
    AccessLog::appendLine(path.c_str(), ZuString("after\r\n"));
    EXPECT_EQ(readFile(path), "during\r\nafter\r\n");
}

TEST(AccessLogTest, AFinishedRequestIsDescribedByItsRequestAndResponse)
{
    httptest::RecordingControl control;
    httptest::Connection connection;
    HTTPIO io(&control, &connection.socket());
    HTTPRequest request(&control, &io);
    io.reset();
    io.setRequest(&request);
    request.lines.add("GET /x HTTP/1.1");
    request.lines.add("Referer: http://r.test/");
    request.headers.put("REFERER", "http://r.test/");
    request.remoteAddr = "127.0.0.1";
    request.hostName = "h.test";
    request.serverPort = "81";
    request.userAgent = "ua";
    io.setStatus(HTTP_STATUS_NOT_FOUND);
    io.setHeader("Content-Length", "5");
    io.write("abcde", 5, true, true);
    io.finish();

    // The response is finished before the entry is collected, so the status and byte count are
    // final. The user is passed in separately and not taken from the request. The count of 5
    // covers the body alone, without the header bytes.
    AccessLog::Entry entry;
    AccessLog::collect(request, io, "ann", entry);
    EXPECT_EQ(str(entry.requestLine), "GET /x HTTP/1.1");
    EXPECT_EQ(str(entry.referer), "http://r.test/");
    EXPECT_EQ(str(entry.user), "ann");
    EXPECT_EQ(str(entry.hostName), "h.test");
    EXPECT_EQ(str(entry.serverPort), "81");
    EXPECT_EQ(str(entry.userAgent), "ua");
    EXPECT_EQ(entry.status, 404);
    EXPECT_EQ(entry.bytesSent, 5u);
}

namespace {

// Runs scenario in a child process that has a tmpfs of sizeKiB at folder, in a mount namespace
// of its own (so nothing stays mounted whatever happens); returns what the child wrote to its
// pipe, or nullopt with reason set when no tmpfs can be mounted here.
std::optional<std::string> onSmallTmpfs(const std::string& folder, int sizeKiB,
                                        const std::function<std::string()>& scenario,
                                        std::string& reason)
{
    // The pipe carries either the scenario's result or the reason for failing. The child's exit
    // code tells the parent which of the two it has read.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        reason = "no pipe";
        return std::nullopt;
    }
    pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        int code = 0;
        std::string options = "size=" + std::to_string(sizeKiB) + "k";
        // The order matters: first a mount namespace of its own, then all mounts in it made
        // private, and only then the tmpfs. Without the middle step a shared mount would pass the
        // tmpfs on to the parent's namespace. The chain stops at the first failure, so errno
        // belongs to that call.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            out = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            code = 77;
        } else {
            out = scenario();
        }
        std::size_t done = 0;
        // A write to a pipe may take only part of the data, so the loop goes on from where the
        // last one stopped.
        while (done < out.size()) {
            ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        // Leaves without running exit handlers or static destructors, which belong to the parent's
        // copy of the test program. Failed expectations inside the scenario would not reach the
        // parent's results either, so a scenario has to return its findings as text.
        _exit(code);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reads until end of file, which comes only because the parent has closed its own copy of the
    // write end. Reading precedes waitpid, since a child with more output than the pipe holds
    // would block in write and not exit.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        reason = text.empty() ? "the child failed" : text;
        return std::nullopt;
    }
    return text;
}

}  // namespace

// When the disk fills, a line is written whole or not at all (no torn line merges with the next
// record), the lost lines are counted, and the error log hears of them once, when writing works
// again.
TEST(AccessLogTest, AFullDiskLosesWholeLinesAndReportsThemOnceItHasRoomAgain)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    httptest::TempDir dir;
    std::string path = dir.path() + "/access.log";
    std::string filler = dir.path() + "/filler";
    // Lines of 100 bytes; the tmpfs has two pages, the filler takes one of them.
    auto lineOf = [](int n) {
        // Pads to 98 characters and adds \r\n, so one-digit and two-digit numbers both give 100
        // bytes and the file size tells how many lines it holds.
        std::string text = "line " + std::to_string(n) + " ";
        return text + std::string(98 - text.size(), 'x') + "\r\n";
    };
    std::string reason;
    std::optional<std::string> result = onSmallTmpfs(dir.path(), 8, [&] {
        std::string report;
        // The stream is a temporary, closed at the end of this statement, so its page is taken
        // before the first line is logged. That leaves 4096 bytes for the log.
        std::ofstream(filler, std::ios::binary) << std::string(4096, 'f');
        httptest::RecordingControl control;
        int n = 0;
        // 39 lines take 3900 bytes and leave 196, which is room for one more whole line and 96
        // bytes of another.
        for (; n < 39; ++n)
            AccessLog::appendLine(path.c_str(), ZuString(lineOf(n).c_str()), &control);
        // A gathered block of three lines, of which one fits whole.
        std::string block = lineOf(n) + lineOf(n + 1) + lineOf(n + 2);
        AccessLog::appendLine(path.c_str(), ZuString(block.c_str()), &control);
        n += 3;
        // Two single lines that fit in part only.
        AccessLog::appendLine(path.c_str(), ZuString(lineOf(n++).c_str()), &control);
        AccessLog::appendLine(path.c_str(), ZuString(lineOf(n++).c_str()), &control);
        // The size must be 4000 and not 4096: the 96 bytes that would still fit must not stay
        // behind as a partial line.
        report += "full: " + std::to_string(std::filesystem::file_size(path)) + "\n";
        report += "reported while full: " +
                  std::to_string(control.count(-1, "Access log ")) + "\n";
        std::filesystem::remove(filler);
        AccessLog::appendLine(path.c_str(), ZuString(lineOf(n++).c_str()), &control);
        AccessLog::appendLine(path.c_str(), ZuString(lineOf(n++).c_str()), &control);
        // The first number counts the exact message, the second any message with that beginning.
        // Both being 1 after two successful appends shows that the report is not repeated.
        report += "report: " +
                  std::to_string(control.logged(-1, "Access log " + path +
                                                        ": 4 lines were lost while it could "
                                                        "not be written (No space left on "
                                                        "device)")) +
                  " " + std::to_string(control.count(-1, "Access log ")) + "\n";
        report += readFile(path);
        return report;
    }, reason);
    if (!result)
        GTEST_SKIP() << reason;
    std::string expected = "full: 4000\nreported while full: 0\nreport: 1 1\n";
    // The gap from 40 to 43 is the four lost lines; 44 and 45 were written after the filler was
    // removed.
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                  22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 44,
                  45})
        expected += lineOf(n);
    EXPECT_EQ(*result, expected);
}
