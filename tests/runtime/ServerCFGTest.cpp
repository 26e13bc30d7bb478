/*
 * Writes small settings files into a temporary cfg folder, reads them into a ServerCFG and checks
 * the resulting fields and what is told about unusable values. Two readers are covered:
 * readConsoleConfig takes command line options and returns its warnings, readDesktopConfig logs
 * them through the control it is given. Both find the files relative to the current directory,
 * which the fixture sets. A value in cfg/speed.txt wins over the same key in cfg/init.txt, and a
 * given command line value wins over the files. Files stay between the cases of one test unless
 * they are overwritten or removed.
 */
#include "RuntimeTestSupport.h"

#include "common/SilentControl.h"
#include "runtime/ConsoleOptions.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Keeps the log lines as "<level> <message>".
class RecordingControl : public testsupport::SilentControl {
public:
    // The level is kept in front of the text, so one string comparison checks both; the connection
    // is dropped.
    void log(const char* message, int level, const ConnectionInfo*) override
    {
        lines.push_back(std::to_string(level) + " " + message);
    }
    std::vector<std::string> lines;
};

// Adds shortcuts for reading into a new record and for comparing its results with plain strings.
class ServerCFGTest : public ProgramFolderTest {
protected:
    // Starts from a fresh record, so nothing carries over from an earlier case. The returned
    // warnings are dropped here; tests that check them call the reader themselves. Exceptions pass
    // through to the caller.
    ServerCFG read(const ConsoleOptions& options = ConsoleOptions())
    {
        ServerCFG cfg;
        cfg.readConsoleConfig(options);
        return cfg;
    }
    std::string cwd() const { return std::filesystem::current_path().string(); }
    // Only the first indexFilesCount entries belong to the list, so the count and not the array
    // size ends the loop.
    static std::vector<std::string> indexFiles(const ServerCFG& cfg)
    {
        std::vector<std::string> names;
        for (int i = 0; i < cfg.indexFilesCount; ++i)
            names.emplace_back(cfg.indexFiles[i]);
        return names;
    }
};

TEST_F(ServerCFGTest, WithoutFilesTheReaderDefaultsApply)
{
    // Not even the cfg folder exists at this point, and that is no error for the console reader.
    ServerCFG cfg = read();
    EXPECT_STREQ(cfg.httpHost, "localhost");
    EXPECT_EQ(cfg.httpPort, 80);
    EXPECT_STREQ(cfg.httpsHost, "localhost");
    EXPECT_EQ(cfg.httpsPort, 443);
    EXPECT_FALSE(cfg.noHTTPS);
    EXPECT_EQ(std::string(cfg.docPath), cwd() + "/htdocs");
    EXPECT_EQ(cfg.threads, 15);
    EXPECT_EQ(cfg.receive_timeout, 10000);
    EXPECT_STREQ(cfg.content_encoding, "");
    EXPECT_EQ(cfg.fcgi_processes, 15);
    EXPECT_EQ(cfg.fcgi_gateway_timeout, 10000);
    EXPECT_EQ(cfg.cronjob_timeout, 0);
    EXPECT_EQ(cfg.cronjob_http_timeout, 3600000);
    EXPECT_FALSE(cfg.keep_alive);
    EXPECT_EQ(cfg.keep_alive_max_requests, 10);
    EXPECT_EQ(cfg.keep_alive_timeout, 5000);
    EXPECT_FALSE(cfg.show_directory_index);
    EXPECT_FALSE(cfg.htaccess_support);
    EXPECT_EQ(indexFiles(cfg), (std::vector<std::string>{"index.php", "index.html", "index.htm"}));
    // Their files are missing: the record's own defaults stay.
    EXPECT_TRUE(cfg.deleteRecursive);
    // This depends on the file being absent: a cfg/dns.txt that lacks the key turns the cache off,
    // as HostListsAndDnsSettingsFollowTheHttpHosts shows.
    EXPECT_TRUE(cfg.enableDNSCache);
    EXPECT_EQ(cfg.dnsServerThreads, 5);
    EXPECT_STREQ(cfg.vhostFile, "cfg/vhost.txt");
}

TEST_F(ServerCFGTest, PoolSizesAndKeepAliveAreClamped)
{
    struct Case {
        const char* value;
        int expected;
    };
    // A negative count or one that is no number takes the default.
    const Case cases[] = {{"0", 1}, {"-5", 15}, {"300", 256}, {"abc", 15}, {"256", 256}, {"8", 8}};
    for (const Case& c : cases) {
        // Both pool sizes get the same value, as they share their bounds of 1 to 256: 0 is raised
        // to 1 and 300 lowered to 256. The keep-alive values are too low in each round and behave
        // differently: they go to their defaults 10 and 5000, not to the nearest allowed number.
        writeFile("cfg/speed.txt", std::string("threads=") + c.value + "\nfcgi_processes=" +
                                       c.value + "\nkeep_alive_max_requests=1\n"
                                       "keep_alive_timeout=0\n");
        ServerCFG cfg = read();
        EXPECT_EQ(cfg.threads, c.expected) << "threads=" << c.value;
        EXPECT_EQ(cfg.fcgi_processes, c.expected) << "fcgi_processes=" << c.value;
        EXPECT_EQ(cfg.keep_alive_max_requests, 10);
        EXPECT_EQ(cfg.keep_alive_timeout, 5000);
    }
}

TEST_F(ServerCFGTest, EveryWholeNumberIsALogFormat)
{
    struct Case {
        const char* value;
        int expected;
    };
    // 0 is the long line, any other number the short one: a negative number is kept as written.
    const Case cases[] = {{"0", 0}, {"1", 1}, {"-1", -1}, {"7", 7}, {"-2147483647", -2147483647},
                          {"short", 0}, {"", 0}};
    for (const Case& c : cases) {
        writeFile("cfg/init.txt", std::string("logFormat=") + c.value + "\n");
        // The file is overwritten in each round, so one read sees just one logFormat line.
        EXPECT_EQ(read().logFormat, c.expected) << c.value;
    }
}

// A warning has the form file, key=value, reason, value used. The reasons are a number below or
// above its bounds, text that is no number, and text that is not true or false. The number used
// may be the bound or the default: threads=0 gives 1, but threads=-5 gives 15.
TEST_F(ServerCFGTest, ValuesThatCannotBeUsedAreToldWithFileKeyAndWhatIsUsed)
{
    struct Case {
        const char* file;
        const char* text;
        // Warnings must come in the order the reader looks at the keys, not the order in the file:
        // the dns.txt case lists dnsServerThreads first but is told about enableDNSCache first. A
        // number must be one to its last character, so 44x counts as no number and is not read as
        // 44.
        std::vector<std::string> warnings;
    } cases[] = {
        {"cfg/speed.txt", "threads=-5\n", {"Warning: cfg/speed.txt: threads=-5 is below 1; using 15"}},
        {"cfg/speed.txt", "threads=many\n",
         {"Warning: cfg/speed.txt: threads=many is not a number; using 15"}},
        {"cfg/speed.txt", "threads=0\nfcgi_processes=999\n",
         {"Warning: cfg/speed.txt: threads=0 is below 1; using 1",
          "Warning: cfg/speed.txt: fcgi_processes=999 is above 256; using 256"}},
        {"cfg/init.txt", "httpPort=http\nhttpsPort=44x\n",
         {"Warning: cfg/init.txt: httpPort=http is not a number; using 80",
          "Warning: cfg/init.txt: httpsPort=44x is not a number; using 443"}},
        {"cfg/init.txt", "threads=-1\n", {"Warning: cfg/init.txt: threads=-1 is below 1; using 15"}},
        {"cfg/speed.txt", "receive_timeout=-1\nkeep_alive=1\nkeep_alive_max_requests=1\n"
                          "max_connections_per_address=lots\n",
         {"Warning: cfg/speed.txt: receive_timeout=-1 is below 0; using 10000",
          "Warning: cfg/speed.txt: keep_alive=1 is not true or false; using false",
          "Warning: cfg/speed.txt: keep_alive_max_requests=1 is below 2; using 10",
          "Warning: cfg/speed.txt: max_connections_per_address=lots is not a number; using 256"}},
        {"cfg/dns.txt", "dnsServerThreads=0\nenableDNSCache=ja\n",
         {"Warning: cfg/dns.txt: enableDNSCache=ja is not true or false; using false",
          "Warning: cfg/dns.txt: dnsServerThreads=0 is below 1; using 5"}},
        {"cfg/init.txt", "logFormat=short\n",
         {"Warning: cfg/init.txt: logFormat=short is not a number; using 0"}},
        // Values that can be used are not told.
        {"cfg/speed.txt", "threads=8\nkeep_alive=Off\nhtaccess_support=\nreceive_timeout=0\n", {}},
        {"cfg/init.txt", "logFormat=-1\n", {}},
    };
    for (const Case& c : cases) {
        // Cases use different files, so a leftover from the previous one would add its own
        // warnings.
        std::filesystem::remove_all("cfg");
        writeFile(c.file, c.text);
        ServerCFG cfg;
        std::vector<ZuString> warnings = cfg.readConsoleConfig(ConsoleOptions());
        // Turned into standard strings so that the two lists compare in one step and print
        // readably on failure.
        std::vector<std::string> told(warnings.begin(), warnings.end());
        EXPECT_EQ(told, c.warnings) << c.text;
    }
    // What a later file sets is what counts, and the warning names that file.
    std::filesystem::remove_all("cfg");
    // A usable 9 in the first file does not come back when the second file holds nonsense: the
    // result is the default 15.
    writeFile("cfg/init.txt", "threads=9\n");
    writeFile("cfg/speed.txt", "threads=x\n");
    ServerCFG cfg;
    std::vector<ZuString> warnings = cfg.readConsoleConfig(ConsoleOptions());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_STREQ(warnings[0], "Warning: cfg/speed.txt: threads=x is not a number; using 15");
    EXPECT_EQ(cfg.threads, 15);
    // Every reading has its own number.
    unsigned first = cfg.reading;
    cfg.readConsoleConfig(ConsoleOptions());
    EXPECT_NE(cfg.reading, first);
    EXPECT_NE(first, 0u);
}

// The desktop program reads the same files its own way (a missing number reads 0), but a value it
// cannot use is told in its log as the console tells it, and the console's default is used.
TEST_F(ServerCFGTest, TheDesktopReadingTellsValuesItCannotUse)
{
    // docPath is set only to keep the log to the expected lines; without it the reader would add a
    // line about the missing document path.
    writeFile("cfg/init.txt", "httpPort=http\nnoHTTPS=maybe\ndocPath=site\n");
    writeFile("cfg/speed.txt", "threads=-3\nreceive_timeout=soon\nkeep_alive_max_requests=1\n"
                               "max_connections=0\n");
    writeFile("cfg/dns.txt", "dnsServerThreads=x\n");
    RecordingControl control;
    ServerCFG cfg;
    cfg.readDesktopConfig(&control);
    // The text is what the console reader returns, here logged at level 1 and in the order
    // init.txt, speed.txt, dns.txt.
    EXPECT_EQ(control.lines,
              (std::vector<std::string>{
                  "1 Warning: cfg/init.txt: httpPort=http is not a number; using 80",
                  "1 Warning: cfg/init.txt: noHTTPS=maybe is not true or false; using false",
                  "1 Warning: cfg/speed.txt: threads=-3 is below 1; using 15",
                  "1 Warning: cfg/speed.txt: receive_timeout=soon is not a number; using 10000",
                  "1 Warning: cfg/speed.txt: keep_alive_max_requests=1 is below 2; using 10",
                  "1 Warning: cfg/speed.txt: max_connections=0 is below 1; using 10000",
                  "1 Warning: cfg/dns.txt: dnsServerThreads=x is not a number; using 5"}));
    EXPECT_EQ(cfg.httpPort, 80);
    EXPECT_FALSE(cfg.noHTTPS);
    EXPECT_EQ(cfg.threads, 15);
    EXPECT_EQ(cfg.receive_timeout, 10000);
    EXPECT_EQ(cfg.keep_alive_max_requests, 10);
    EXPECT_EQ(cfg.max_connections, 10000);
    EXPECT_EQ(cfg.dnsServerThreads, 5);
    // Missing numbers keep the desktop's reading (0 before the clamps), without a word.
    EXPECT_EQ(cfg.fcgi_processes, 1);
    // The console reader gives 15 and 10000 for the same two missing keys.
    EXPECT_EQ(cfg.fcgi_gateway_timeout, 0);
}

TEST_F(ServerCFGTest, ConnectionLimitsBelowTheirFloorTakeTheDefault)
{
    struct Case {
        const char* text;
        int connections, perAddress, queued, rate, backlog;
    };
    // The floor is 1 for max_connections and 0 for the other four. So 0 is kept in the second case
    // for three of them, while max_connections=0 in the third falls back to 10000. Values below
    // the floor take the default and are not raised to the floor.
    const Case cases[] = {
        {"", 10000, 256, 1024, 1024, 0},
        {"max_connections=500\nmax_connections_per_address=0\nmax_queued_requests=0\n"
         "min_send_rate=0\nlisten_backlog=64\n",
         500, 0, 0, 0, 64},
        {"max_connections=0\nmax_connections_per_address=-1\nmax_queued_requests=-2\n"
         "min_send_rate=-3\nlisten_backlog=-4\n",
         10000, 256, 1024, 1024, 0},
    };
    for (const Case& c : cases) {
        writeFile("cfg/speed.txt", c.text);
        ServerCFG cfg = read();
        EXPECT_EQ(cfg.max_connections, c.connections) << c.text;
        EXPECT_EQ(cfg.max_connections_per_address, c.perAddress) << c.text;
        EXPECT_EQ(cfg.max_queued_requests, c.queued) << c.text;
        EXPECT_EQ(cfg.min_send_rate, c.rate) << c.text;
        EXPECT_EQ(cfg.listen_backlog, c.backlog) << c.text;
    }
}

TEST_F(ServerCFGTest, EventLoopsTheRequestBodyLimitAndTheSpoolBoundsAreRead)
{
    struct Case {
        const char* text;
        int loops;
        std::int64_t bodyLimit;
        // Cases that leave out the last two values expect 0, which is also what the reader gives
        // for missing or unusable spool bounds.
        std::int64_t spool = 0;
        std::int64_t spoolPerAddress = 0;
    };
    // 1073741824 is 1024 * 1024 * 1024, the body limit used when none is given or the value is
    // negative or no number. 0 is accepted as written. Size suffixes are not understood, so 6M
    // counts as unusable and leaves 0. Too many event loops are cut to 256, while a negative count
    // gives 0.
    const Case cases[] = {
        {"", 0, 1073741824},
        {"event_loops=4\nmax_request_body=0\n", 4, 0},
        // Beyond 32 bits: a body limit of 10 GiB, a spool of 20 GiB.
        {"event_loops=1000\nmax_request_body=10737418240\nmax_spool=21474836480\n"
         "max_spool_per_address=1048576\n",
         256, 10737418240LL, 21474836480LL, 1048576},
        {"event_loops=-2\nmax_request_body=-1\nmax_spool=-5\n", 0, 1073741824},
        {"max_request_body=12ab\nmax_spool_per_address=6M\n", 0, 1073741824},
    };
    for (const Case& c : cases) {
        writeFile("cfg/speed.txt", c.text);
        ServerCFG cfg = read();
        EXPECT_EQ(cfg.event_loops, c.loops) << c.text;
        EXPECT_EQ(cfg.max_request_body, c.bodyLimit) << c.text;
        EXPECT_EQ(cfg.max_spool, c.spool) << c.text;
        EXPECT_EQ(cfg.max_spool_per_address, c.spoolPerAddress) << c.text;
    }
}

TEST_F(ServerCFGTest, AKeyOfSpeedTxtGivenInInitTxtCounts)
{
    writeFile("cfg/init.txt", "threads=8\n");
    // No speed.txt exists yet, so this shows that the key is looked for in init.txt at all.
    EXPECT_EQ(read().threads, 8);
    writeFile("cfg/speed.txt", "receive_timeout=2000\n");
    ServerCFG cfg = read();
    // speed.txt now exists but has no threads line. That gap must not bring back the default 15
    // over the 8 from init.txt.
    EXPECT_EQ(cfg.threads, 8);
    EXPECT_EQ(cfg.receive_timeout, 2000);
}

TEST_F(ServerCFGTest, IndexFilesAreCutAtCommas)
{
    struct Case {
        const char* value;
        std::vector<std::string> expected;
    };
    // Blanks around a name are removed, while an empty piece between two commas stays as an empty
    // name. The list holds at most ten names, so 11 and 12 are dropped. An empty value gives an
    // empty list, unlike a missing key, which leaves a fresh record with its three index names.
    const Case cases[] = {
        {"default.php", {"default.php"}},
        {"a.php, b.php", {"a.php", "b.php"}},
        {"a.php,,b.php", {"a.php", "", "b.php"}},
        {"", {}},
        {"1,2,3,4,5,6,7,8,9,10,11,12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    for (const Case& c : cases) {
        writeFile("cfg/init.txt", std::string("indexFiles=") + c.value + "\n");
        EXPECT_EQ(indexFiles(read()), c.expected) << "indexFiles=" << c.value;
    }
}

TEST_F(ServerCFGTest, HostListsAndDnsSettingsFollowTheHttpHosts)
{
    // Only httpHost is given, so the HTTPS host and the DNS address have to take over the whole
    // list, including the port inside it. httpsPort=0 counts as not given and becomes 443.
    writeFile("cfg/init.txt", "httpHost=127.0.0.1, [::1]:8081\nhttpsPort=0\n");
    writeFile("cfg/dns.txt", "enableDNSServer=yes\ndnsServerThreads=0\ndefaultTTL=-3\n");
    ServerCFG cfg = read();
    EXPECT_STREQ(cfg.httpsHost, "127.0.0.1, [::1]:8081");
    EXPECT_EQ(cfg.httpsPort, 443);
    EXPECT_TRUE(cfg.enableDNSServer);
    EXPECT_STREQ(cfg.dnsServerIP, "127.0.0.1, [::1]:8081");
    EXPECT_FALSE(cfg.enableDNSCache);  // present file, key missing
    EXPECT_EQ(cfg.dnsServerThreads, 5);
    // The negative value is replaced by the default, not raised to 0.
    EXPECT_EQ(cfg.defaultTTL, 3600);
    EXPECT_STREQ(cfg.dnsPublicResolver, ServerCFG::DEFAULT_DNS_PUBLIC_RESOLVER);
    writeFile("cfg/dns.txt", "dnsPublicResolver=false\n");
    // The word false is handed on as text; only a missing key brings in the built-in resolver.
    EXPECT_STREQ(read().dnsPublicResolver, "false");
}

TEST_F(ServerCFGTest, RelativeDocumentPathsBecomeAbsolute)
{
    struct Case {
        const char* value;
        std::string expected;
    };
    // A leading ./ is removed and a lone dot means the current folder, but the dot of .hidden is
    // part of the name. ../www is joined as it stands, without resolving the two dots. A path that
    // starts with a slash is kept.
    const Case cases[] = {
        {"./www", cwd() + "/www"},   {".", cwd()},         {"../www", cwd() + "/../www"},
        {"www", cwd() + "/www"},     {"/web", "/web"},     {".hidden", cwd() + "/.hidden"},
        {"./", cwd()},
    };
    for (const Case& c : cases) {
        writeFile("cfg/init.txt", std::string("docPath=") + c.value + "\n");
        EXPECT_EQ(std::string(read().docPath), c.expected) << "docPath=" << c.value;
    }
    // The byte 0xFF cannot occur in UTF-8, so the path is refused with an exception instead of a
    // warning and a default.
    writeFile("cfg/init.txt", "docPath=bad\xff\n");
    try {
        read();
        FAIL() << "invalid UTF-8 accepted";
    } catch (ZuException& e) {
        EXPECT_STREQ(e.getMessage(), "Invalid UTF8 characters in path or path too long");
        EXPECT_EQ(e.getId(), -1);
    }
}

// Without a document path the program folder itself would be published, programs and settings
// included: the shipped document folder serves instead, and the error log says so.
TEST_F(ServerCFGTest, WithoutAUsableDocPathTheDocumentFolderServes)
{
    // The cases cover a file that is absent, one without a usable docPath line, and a folder that
    // bears the file's name.
    struct Case {
        const char* name;
        const char* content;  // of cfg/init.txt; null: no file
        bool folder;          // cfg/init.txt is a folder
    } cases[] = {
        {"no file", nullptr, false},
        {"empty file", "", false},
        {"garbage", "\x7f" "ELF\x02\x01\x01\xff\xfe binary = junk\n\x01\x02", false},
        {"no docPath key", "httpHost=127.0.0.1\nhttpPort=8080\n", false},
        {"empty docPath", "docPath=\n", false},
        {"blank docPath", "docPath=   \t\n", false},
        {"a folder in place of the file", nullptr, true},
    };
    const std::string expected = cwd() + "/htdocs";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears away a folder named init.txt, which would stop a later case from writing its
        // file.
        std::filesystem::remove_all(std::filesystem::path(dir) / "cfg");
        if (c.content != nullptr)
            writeFile("cfg/init.txt", c.content);
        if (c.folder)
            std::filesystem::create_directories(std::filesystem::path(dir) / "cfg/init.txt");
        // Reader 0 is the console's and reader 1 the desktop's; both must end at the same folder
        // with the same log line.
        for (int reader = 0; reader < 2; ++reader) {
            RecordingControl control;
            ServerCFG cfg;
            if (reader == 0)
                cfg.readConsoleConfig(ConsoleOptions(), &control);
            else
                cfg.readDesktopConfig(&control);
            EXPECT_EQ(std::string(cfg.docPath), expected) << "reader " << reader;
            // The whole list is compared, so the line has to come once, at level -1, and with
            // nothing else beside it.
            EXPECT_EQ(control.lines,
                      std::vector<std::string>{"-1 cfg/init.txt names no usable docPath: the "
                                               "document root is " + expected})
                << "reader " << reader;
        }
    }
    // A document path that is set, from the file or the command line, is kept without a word.
    std::filesystem::remove_all(std::filesystem::path(dir) / "cfg");
    writeFile("cfg/init.txt", "docPath=site\n");
    // One control serves both readings below, so its empty list at the end speaks for the file and
    // for the command line.
    RecordingControl control;
    ServerCFG cfg;
    cfg.readConsoleConfig(ConsoleOptions(), &control);
    EXPECT_EQ(std::string(cfg.docPath), cwd() + "/site");
    ConsoleOptions options;
    options.docPath = "/srv/www";
    // The same record is read again: the option must replace the /site path that the first reading
    // left in it.
    cfg.readConsoleConfig(options, &control);
    EXPECT_EQ(std::string(cfg.docPath), "/srv/www");
    EXPECT_TRUE(control.lines.empty());
}

// A settings file that is a FIFO (or any other file that is not a regular one) would hold the
// start forever or feed it without end: it is refused at once with the file's name.
TEST_F(ServerCFGTest, SettingsFilesThatAreNoRegularFilesAreRefused)
{
    for (const char* name : {"cfg/init.txt", "cfg/speed.txt", "cfg/webdav.txt", "cfg/dns.txt"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(std::filesystem::path(dir) / "cfg");
        // mkfifo does not create missing folders, so cfg has to exist first. The FIFO is the only
        // file in it, and the console reader must pass the other missing files to reach it.
        std::filesystem::create_directories(std::filesystem::path(dir) / "cfg");
        ASSERT_EQ(mkfifo(name, 0600), 0);
        for (int reader = 0; reader < 2; ++reader) {
            ServerCFG cfg;
            try {
                if (reader == 0)
                    cfg.readConsoleConfig(ConsoleOptions());
                else
                    cfg.readDesktopConfig();
                // The desktop reader stops at a missing init.txt, before the others.
                EXPECT_TRUE(reader == 1 && std::string(name) != "cfg/init.txt")
                    << "reader " << reader << " read a FIFO";
            } catch (ZuFileException& e) {
                // Only this exception type is caught; another one leaves the test body and fails
                // the test.
                EXPECT_EQ(std::string(e.getMessage()),
                          std::string("Cannot open file: ") + name + " (not a regular file)");
            }
        }
    }
}

TEST_F(ServerCFGTest, CommandLineValuesWinOverTheFiles)
{
    writeFile("cfg/init.txt",
              "httpHost=files\nhttpPort=81\nnoHTTPS=true\ndocPath=/fromfile\nautoFinish=9\n");
    ConsoleOptions options;
    // The options mark a value as not given in two ways: a port by 0, noHTTPS by a flag of its
    // own, because false is a real choice there.
    options.httpPort = 0;  // 0 counts as not given
    options.httpHost = "cmdline";
    options.noHTTPS = false;
    options.noHTTPSGiven = true;
    options.autoFinish = -3;
    ServerCFG cfg = read(options);
    EXPECT_EQ(cfg.httpPort, 81);
    EXPECT_STREQ(cfg.httpHost, "cmdline");
    EXPECT_FALSE(cfg.noHTTPS);
    // options.docPath was left alone, so the file's path stays.
    EXPECT_STREQ(cfg.docPath, "/fromfile");
    EXPECT_EQ(cfg.autoFinish, -3);
    options.noHTTPSGiven = false;
    // The option still says false, but without its flag it is ignored and the file's true returns.
    EXPECT_TRUE(read(options).noHTTPS);
}

TEST_F(ServerCFGTest, PortsOutsideTheTcpRangeAreRefused)
{
    // A number outside the range stops the reading, whereas text that is no number only brings a
    // warning and the default port. 65536 is the first value too high.
    const char* const refused[] = {"httpPort=70000\n", "httpPort=-1\n", "httpsPort=65536\n"};
    for (const char* line : refused) {
        writeFile("cfg/init.txt", line);
        EXPECT_THROW(read(), ZuException) << line;
    }
    // An HTTPS port is not used with HTTPS switched off.
    writeFile("cfg/init.txt", "httpsPort=65536\nnoHTTPS=on\nhttpPort=65535\n");
    // 65535 is the highest port there is and must still be accepted.
    EXPECT_EQ(read().httpPort, 65535);
}

TEST_F(ServerCFGTest, FieldsWithoutKeysKeepTheirValuesAcrossReads)
{
    ServerCFG cfg;
    // The values are set before the reading, and no file names their keys, so the reader has to
    // leave them alone.
    cfg.serverAdmin = "admin@example.org";
    cfg.indexFiles[0] = "start.html";
    // The count belongs to the array and has to be set with it; otherwise the reader would see a
    // list of another length.
    cfg.indexFilesCount = 1;
    cfg.readConsoleConfig(ConsoleOptions());
    EXPECT_STREQ(cfg.serverAdmin, "admin@example.org");
    EXPECT_EQ(indexFiles(cfg), std::vector<std::string>{"start.html"});
}

}  // namespace
