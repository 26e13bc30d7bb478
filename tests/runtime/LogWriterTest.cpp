/*
 * Sends lines of known level and text through a log writer and compares what reached
 * log/error.log, log/status.log and a temporary stream that stands for the console. The fixture
 * opens the stream and makes the log folder; tests that write build their own LogWriter on them
 * and read the outputs while it is still alive, so a line must have arrived when write returns.
 * Level -1 goes to the error log, 0 and 1 to the status log, and the console takes levels up to
 * the one given to setLevel. Times vary, so timed lines are matched by pattern.
 */
#include "RuntimeTestSupport.h"

#include "runtime/LogWriter.h"

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class LogWriterTest : public ProgramFolderTest {
protected:
    void SetUp() override
    {
        // The base call comes first: it switches to the temporary folder, so the relative name log
        // lands there and not where the tests were started.
        ProgramFolderTest::SetUp();
        std::filesystem::create_directory("log");
        console = std::tmpfile();
        ASSERT_NE(console, nullptr);
    }
    void TearDown() override
    {
        // The writers are locals of the test bodies, so they are gone before their stream is
        // closed here.
        std::fclose(console);
        ProgramFolderTest::TearDown();
    }
    // Returns the console output since the start of the test, not only what is new: it rewinds and
    // reads to the end. Meeting end of file also leaves the position behind the last byte, so a
    // later write appends and is allowed directly after the reading.
    std::string consoleText() const
    {
        std::fflush(console);
        std::rewind(console);
        std::string text;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, console)) > 0)
            text.append(buffer, n);
        return text;
    }
    static ConnectionInfo info(std::uint32_t ip, const char* host, int port, int number)
    {
        ConnectionInfo i;
        i.ipAddress = ip;
        i.host = host;
        i.port = port;
        i.connectionNumber = number;
        return i;
    }

    std::FILE* console = nullptr;
};

// "<Day> <Mon> <dd> <hh:mm:ss> <yyyy>: "
const std::string TIME = "[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: ";

TEST_F(LogWriterTest, PrefixComesFromTheConnectionInfo)
{
    // 10.0.0.5 in network order: 10 is the lowest byte.
    const std::uint32_t ip = 10u | (0u << 8) | (0u << 16) | (5u << 24);
    struct Case {
        ConnectionInfo info;
        const char* prefix;
    };
    // Parts drop out one by one: address 0 removes the address, number 0 the #3, port 0 the port.
    // An empty host empties the whole prefix, even with port 80 given.
    const Case cases[] = {
        {info(ip, "localhost", 80, 3), "(10.0.0.5 / localhost:80 #3) "},
        {info(0, "localhost", 80, 3), "(localhost:80 #3) "},
        {info(0, "localhost", 80, 0), "(localhost:80) "},
        {info(0, "localhost", 0, 0), "(localhost) "},
        {info(0, "", 80, 0), ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(LogWriter::formatPrefix(&c.info), c.prefix);
    EXPECT_STREQ(LogWriter::formatPrefix(nullptr), "");
}

TEST_F(LogWriterTest, LinesAreRoutedByLevel)
{
    LogWriter writer("log", console);
    writer.setLevel(0);
    ConnectionInfo where = info(0, "localhost", 8080, 0);
    // With console level 0 the six messages split like this: -2 console only, -1 error log and
    // console, 0 status log and console, 1 status log only, 2 and 3 nowhere.
    for (int level = -2; level <= 3; ++level)
        writer.write(("message " + std::to_string(level)).c_str(), level, &where);

    std::string line = TIME + "\\(localhost:8080\\) message ";
    // regex_match has to cover the entire file, so a stray extra line fails the test too.
    EXPECT_TRUE(std::regex_match(readFile("log/error.log"), std::regex(line + "-1\r\n")));
    EXPECT_TRUE(std::regex_match(readFile("log/status.log"),
                                 std::regex(line + "0\r\n" + line + "1\r\n")));
    EXPECT_TRUE(std::regex_match(consoleText(),
                                 std::regex(line + "-2\r\n" + line + "-1\r\n" + line + "0\r\n")));
}

TEST_F(LogWriterTest, WritesTellsWhichLevelsReachAnyOutput)
{
    LogWriter writer("log", console);
    struct Case {
        int consoleLevel;
        std::vector<int> written;  // of the levels -2 to 3
    };
    // Level 1 is written even at console level 0 because the status log takes it; 2 and 3 go to no
    // file and depend on the console level alone.
    const Case cases[] = {
        {0, {-2, -1, 0, 1}},
        {1, {-2, -1, 0, 1}},
        {2, {-2, -1, 0, 1, 2}},
        {3, {-2, -1, 0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        writer.setLevel(c.consoleLevel);
        std::vector<int> written;
        for (int level = -2; level <= 3; ++level) {
            if (writer.writes(level))
                written.push_back(level);
        }
        EXPECT_EQ(written, c.written) << "console level " << c.consoleLevel;
    }
    // A level it does not write leaves every output untouched.
    writer.setLevel(1);
    writer.write("unseen notice", 2, nullptr);
    EXPECT_EQ(consoleText(), "");
    EXPECT_FALSE(exists("log/status.log"));
}

TEST_F(LogWriterTest, LevelThreePrintsHeaderBlocksOnlyWithMaskedSecrets)
{
    LogWriter writer("log", console);
    writer.setLevel(3);
    writer.write("notice", 2, nullptr);
    // Header names match in either case and with a space before the colon, but only as whole
    // names, so X-Cookie keeps its value. The byte 0x01 comes out as four visible characters.
    writer.write("GET / HTTP/1.1\n"
                 "Host: example\x01.org\n"
                 "Authorization: Basic dXNlcjpwYXNz\n"
                 "proxy-authorization : Basic eDp5\n"
                 "Cookie: session=secret\n"
                 "X-Cookie: visible\n",
                 3, nullptr);
    writer.write("HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\n", 3, nullptr);
    std::string text = consoleText();
    EXPECT_TRUE(std::regex_match(text.substr(0, text.find("\r\n") + 2),
                                 std::regex(TIME + "notice\r\n")));
    // Behind the timed notice the text is compared exactly, since header blocks carry no time:
    // each is framed by one CR LF before and one after it.
    EXPECT_EQ(text.substr(text.find("\r\n") + 2),
              "\r\nGET / HTTP/1.1\n"
              "Host: example\\x01.org\n"
              "Authorization: ***\n"
              "proxy-authorization : ***\n"
              "Cookie: ***\n"
              "X-Cookie: visible\n"
              "\r\n"
              "\r\nHTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\n\r\n");
    EXPECT_FALSE(exists("log/status.log"));
    EXPECT_FALSE(exists("log/error.log"));

    writer.setLevel(2);
    writer.write("hidden block", 3, nullptr);
    // consoleText still returns the earlier blocks, so the check looks for this text instead of
    // expecting nothing.
    EXPECT_EQ(consoleText().find("hidden block"), std::string::npos);
}

TEST_F(LogWriterTest, OutsideTextCannotForgeLines)
{
    LogWriter writer("log", console);
    // A raw CR LF here would start a second line with a believable time of its own.
    writer.write("GET /x\r\nMon Jan 01 00:00:00 2024: forged\x7f", 1, nullptr);
    writer.write("ZuSocketException: a (id=-2, syserr=0000006Fh)\r\n   ->b", -1, nullptr);
    EXPECT_TRUE(std::regex_match(
        readFile("log/status.log"),
        std::regex(TIME + "GET /x\\\\x0D\\\\x0AMon Jan 01 00:00:00 2024: forged\\\\x7F\r\n")));
    // The continuation line of a chained exception stays a visible continuation.
    EXPECT_NE(readFile("log/error.log").find("syserr=0000006Fh)\r\n   ->b\r\n"), std::string::npos);
}

TEST_F(LogWriterTest, FileLinesAreCutAt1024CharactersAndKeepTheirLineEnd)
{
    LogWriter writer("log", console);
    std::string longText(3000, 'x');
    writer.write(longText.c_str(), -1, nullptr);
    std::string line = readFile("log/error.log");
    // The 1024 include the time and the line end: 1022 bytes of content, then CR LF.
    ASSERT_EQ(line.size(), 1024u);
    EXPECT_EQ(line.substr(1022), "\r\n");
    EXPECT_NE(consoleText().find(longText + "\r\n"), std::string::npos);  // console: whole

    // A two-byte character across the cut is dropped whole.
    std::string prefix(1022 - 26, 'y');  // 26 = time (24) + ": "
    // 26 bytes of time and 995 y fill 1021 bytes, so the two-byte character would take bytes 1022
    // and 1023. Only its first byte fits before the line end; dropping both leaves 1021 + 2 =
    // 1023.
    writer.write((prefix.substr(1) + "\xc3\xa9" + "tail").c_str(), 0, nullptr);
    std::string status = readFile("log/status.log");
    ASSERT_EQ(status.size(), 1023u);
    EXPECT_EQ(status.substr(status.size() - 3), "y\r\n");
}

TEST_F(LogWriterTest, AMissingLogFolderIsSkippedSilently)
{
    LogWriter writer("nofolder", console);
    // The writer must not create the folder, and the failing file must not keep the line from the
    // console.
    writer.write("still shown", -1, nullptr);
    EXPECT_FALSE(exists("nofolder"));
    EXPECT_NE(consoleText().find("still shown\r\n"), std::string::npos);
}

TEST_F(LogWriterTest, ConcurrentLinesLandWhole)
{
    LogWriter writer("log", console);
    // Keeps level 1 off the console, so the threads compete for the status log alone.
    writer.setLevel(-1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < 200; ++i)
                writer.write(("thread " + std::to_string(t) + " line " + std::to_string(i)).c_str(),
                             1, nullptr);
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::istringstream lines(readFile("log/status.log"));
    std::string line;
    int count = 0;
    // getline takes away the LF but leaves the CR, which the pattern therefore asks for.
    std::regex whole(TIME + "thread [0-7] line [0-9]+\r");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    // 8 threads times 200 lines. A lost line shows in this count, a mixed one in the pattern check
    // above.
    EXPECT_EQ(count, 1600);
}

}  // namespace
