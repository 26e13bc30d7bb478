// The FTP settings record: its defaults, how cfg/ftp.txt fills it, and the values it refuses.

#include "ftp/ZuFTPServerCFG.h"

#include "http/HttpTestSupport.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes small settings files into a temporary folder, loads them into ZuFTPServerCFG and compares
// the fields, the returned warnings and the exceptions. A value ends in one of three ways: it is
// taken, it is replaced by a default with a warning, or load throws and the record stays as it
// was. A new record and a loaded one have different defaults, so the port is 21 before a load and
// 0 after loading a file without ftpPort. The folder returned here is the expected document path
// when none is given.
ZuString currentDirectory()
{
    ZuString out;
    ZuSystem::getCurrentDirectory(out);
    return out;
}

class FtpSettingsTest : public ::testing::Test {
protected:
    // Drops the warnings of load, so tests that look at warnings or exceptions call load
    // themselves. "web.example" and the document path stand for the server's own values, which
    // fill in for keys the file lacks.
    ZuFTPServerCFG loaded(const std::string& content, const char* defaultDocPath = "/srv/www")
    {
        ZuFTPServerCFG settings;
        settings.load(dir.write("ftp.txt", content).c_str(), "web.example", defaultDocPath);
        return settings;
    }

    httptest::TempDir dir;
};

TEST_F(FtpSettingsTest, DefaultsOfANewRecord)
{
    ZuFTPServerCFG settings;
    EXPECT_STREQ(settings.ftpHost, "localhost");
    EXPECT_EQ(settings.ftpPort, 21);
    EXPECT_TRUE(settings.docPath.equals(currentDirectory()));
    EXPECT_TRUE(settings.enableFTPServer);
    EXPECT_FALSE(settings.allowAnonymous);
    EXPECT_EQ(settings.pasvPortFrom, 1024);
    EXPECT_EQ(settings.parallelRequests, 10);
    EXPECT_EQ(settings.pasvIPVisible, 0u);
}

TEST_F(FtpSettingsTest, AFileWithOnlyTheSwitchTakesTheDefaultsOfTheServer)
{
    ZuFTPServerCFG settings = loaded("enableFTPServer=true\n");
    EXPECT_TRUE(settings.enableFTPServer);
    // A load does not keep the numbers of a new record: without their keys 21, 10 and 1024 all
    // become 0.
    EXPECT_EQ(settings.ftpPort, 0);
    EXPECT_EQ(settings.parallelRequests, 0);
    EXPECT_EQ(settings.pasvPortFrom, 0);
    EXPECT_STREQ(settings.ftpHost, "web.example");
    EXPECT_STREQ(settings.docPath, "/srv/www");
    // The switch is on in a new record but off after loading a file that does not name it.
    EXPECT_FALSE(loaded("ftpPort=21\n").enableFTPServer);
    // Without a document path anywhere the current directory serves.
    EXPECT_TRUE(loaded("", "").docPath.equals(currentDirectory()));
}

TEST_F(FtpSettingsTest, ValuesAsTheFileGivesThem)
{
    ZuFTPServerCFG settings = loaded("enableFTPServer=yes\nftpHost=all\nftpPort=2121\n"
                                     "docPath=/data/ftp/root\nallowAnonymous=on\n"
                                     "parallelRequests=3\npasvPortFrom=50000\n"
                                     "pasvIPVisible=192.0.2.7\n");
    EXPECT_TRUE(settings.enableFTPServer);
    EXPECT_STREQ(settings.ftpHost, "all");
    EXPECT_EQ(settings.ftpPort, 2121);
    // Paths keep their "/": they go to the system as they are.
    EXPECT_STREQ(settings.docPath, "/data/ftp/root");
    EXPECT_TRUE(settings.allowAnonymous);
    EXPECT_EQ(settings.parallelRequests, 3);
    EXPECT_EQ(settings.pasvPortFrom, 50000);
    // The argument is added to the first port: 50000 + 3.
    EXPECT_EQ(settings.passivePort(3), 50003);
    // inet_addr gives network byte order, so the field holds the address in that order too.
    EXPECT_EQ(settings.pasvIPVisible, static_cast<ZuULong>(inet_addr("192.0.2.7")));
    // An empty value counts as missing: the port becomes 0, not the 21 of an unreadable number,
    // and the empty address is not looked up as a host.
    EXPECT_EQ(loaded("ftpPort=\npasvIPVisible=\n").ftpPort, 0);
    EXPECT_EQ(loaded("ftpHost=\n").ftpHost, ZuString("web.example"));
    // Passive port 0: the system picks one at every PASV.
    EXPECT_EQ(loaded("pasvPortFrom=0\n").passivePort(5), 0);
}

TEST_F(FtpSettingsTest, BoundsOfSessionsBeforeTheirLogin)
{
    ZuFTPServerCFG settings;
    EXPECT_EQ(settings.loginTimeout, 60);
    EXPECT_EQ(settings.parallelLoginsPerIP, 5);
    // They wait without a worker, so far more of them than sessions.
    EXPECT_EQ(settings.loginSessionBound(), 1000);
    // The bound does not follow parallelRequests: 20 workers and 1 worker both give 1000, and only
    // a positive parallelLogins such as 4 changes it.
    struct Case {
        const char* content;
        int timeout;
        int bound;
        int perIP;
    } cases[] = {
        {"parallelRequests=20\n", 60, 1000, 5},
        {"parallelRequests=1\n", 60, 1000, 5},
        {"parallelRequests=20\nloginTimeout=15\nparallelLogins=4\nparallelLoginsPerIP=2\n", 15, 4, 2},
        // Missing, empty, zero or negative values take the defaults.
        {"parallelRequests=8\nloginTimeout=0\nparallelLogins=\nparallelLoginsPerIP=-1\n", 60, 1000, 5},
        {"parallelRequests=8\nloginTimeout=x\nparallelLogins=0\n", 60, 1000, 5},
    };
    for (const Case& c : cases) {
        ZuFTPServerCFG loadedSettings = loaded(c.content);
        EXPECT_EQ(loadedSettings.loginTimeout, c.timeout) << c.content;
        EXPECT_EQ(loadedSettings.loginSessionBound(), c.bound) << c.content;
        EXPECT_EQ(loadedSettings.parallelLoginsPerIP, c.perIP) << c.content;
    }
}

TEST_F(FtpSettingsTest, UnusableValuesAreToldAndTakeTheirDefaults)
{
    // The default after a bad value can differ from that of a missing key: ftpPort=notaport gives
    // 21 while no ftpPort gives 0, and parallelRequests=many gives 10 while a missing or zero one
    // gives 0 without a warning. Trailing letters spoil the whole number, so 2121abc is not read
    // as 2121.
    struct Case {
        const char* content;
        const char* warning;  // null: none
        int port;
        int workers;
        int passiveFrom;
        int loginBound;
        bool enabled;
    } cases[] = {
        {"ftpPort=2121\nparallelRequests=8\nenableFTPServer=on\n", nullptr, 2121, 8, 0, 1000, true},
        {"ftpPort=notaport\n", "ftpPort=notaport is not a number; using 21", 21, 0, 0, 1000, false},
        {"ftpPort=2121abc\n", "ftpPort=2121abc is not a number; using 21", 21, 0, 0, 1000, false},
        {"enableFTPServer=maybe\n", "enableFTPServer=maybe is not true or false; using false", 0,
         0, 0, 1000, false},
        {"enableFTPServer=off\n", nullptr, 0, 0, 0, 1000, false},
        {"parallelRequests=many\n", "parallelRequests=many is not a number; using 10", 0, 10, 0,
         1000, false},
        {"parallelRequests=-3\n", "parallelRequests=-3 is below 0; using 10", 0, 10, 0, 1000, false},
        {"parallelRequests=0\n", nullptr, 0, 0, 0, 1000, false},
        {"pasvPortFrom=high\n", "pasvPortFrom=high is not a number; using 0", 0, 0, 0, 1000, false},
        {"parallelRequests=12\nparallelLogins=x\n", "parallelLogins=x is not a number; using 1000", 0,
         12, 0, 1000, false},
        {"parallelRequests=12\nparallelLogins=-2\n", "parallelLogins=-2 is below 0; using 1000", 0,
         12, 0, 1000, false},
        {"loginTimeout=0\n", "loginTimeout=0 is below 1; using 60", 0, 0, 0, 1000, false},
        {"parallelLoginsPerIP=five\n", "parallelLoginsPerIP=five is not a number; using 5", 0, 0,
         0, 1000, false},
    };
    for (const Case& c : cases) {
        ZuFTPServerCFG settings;
        std::string path = dir.write("ftp.txt", c.content);
        std::vector<ZuString> warnings = settings.load(path.c_str(), "h", "/d");
        if (c.warning == nullptr) {
            // The message is built only when the check fails, so warnings[0] is read only if there
            // is one.
            EXPECT_TRUE(warnings.empty()) << c.content << warnings[0];
        } else {
            // Stops the test before warnings[0] would be read from an empty list.
            ASSERT_EQ(warnings.size(), 1u) << c.content;
            EXPECT_EQ(std::string(warnings[0]), "Warning: " + path + ": " + c.warning);
        }
        EXPECT_EQ(settings.ftpPort, c.port) << c.content;
        EXPECT_EQ(settings.parallelRequests, c.workers) << c.content;
        EXPECT_EQ(settings.pasvPortFrom, c.passiveFrom) << c.content;
        EXPECT_EQ(settings.loginSessionBound(), c.loginBound) << c.content;
        EXPECT_EQ(settings.enableFTPServer, c.enabled) << c.content;
    }
}

TEST_F(FtpSettingsTest, RefusedValuesLeaveTheRecordAsItWas)
{
    // A number out of range throws, where text that is no number only warns. Ten ports from 65530
    // would reach 65539, past the last port 65535.
    struct Case {
        const char* content;
    } cases[] = {
        {"ftpPort=70000\n"},
        {"ftpPort=-1\n"},
        {"pasvPortFrom=65530\nparallelRequests=10\n"},
        {"pasvPortFrom=70000\n"},
    };
    for (const Case& c : cases) {
        ZuFTPServerCFG settings;
        // Set by hand so that a load which clears the record before it fails would show.
        settings.listenIP = "10.0.0.1";
        std::string path = dir.write("bad.txt", c.content);
        EXPECT_THROW(settings.load(path.c_str(), "h", "/d"), ZuException) << c.content;
        EXPECT_EQ(settings.ftpPort, 21) << c.content;
        EXPECT_STREQ(settings.listenIP, "10.0.0.1");
    }
    ZuFTPServerCFG settings;
    // The top-level name "invalid" is reserved and never resolves, so the lookup fails on any
    // network.
    std::string unknown = dir.write("host.txt", "pasvIPVisible=no-such-host.invalid\n");
    EXPECT_THROW(settings.load(unknown.c_str(), "h", "/d"), ZuUnknownHostException);
    EXPECT_THROW(settings.load((dir.path() + "/missing.txt").c_str(), "h", "/d"), ZuException);
    // A load that went through would have put "h" here, so neither failed load touched the record.
    EXPECT_STREQ(settings.ftpHost, "localhost");
}

}  // namespace
