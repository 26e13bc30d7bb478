#include "RuntimeTestSupport.h"

#include "runtime/ConsoleOptions.h"

#include "ZuException.h"

#include <initializer_list>
#include <vector>

namespace {

class ConsoleOptionsTest : public ProgramFolderTest {
protected:
    static ConsoleOptions parse(std::initializer_list<const char*> words)
    {
        std::vector<const char*> argv{"corvane_cmd"};
        argv.insert(argv.end(), words);
        ConsoleOptions options;
        options.parse(static_cast<int>(argv.size()), argv.data());
        return options;
    }
};

TEST_F(ConsoleOptionsTest, HelpAndVersionStopTheParsing)
{
    ConsoleOptions a = parse({"--version", "--http-port=81", "--help"});
    EXPECT_TRUE(a.version);
    EXPECT_FALSE(a.help);
    EXPECT_EQ(a.httpPort, 0);
    ConsoleOptions b = parse({"--http-port=81", "--help", "--version"});
    EXPECT_TRUE(b.help);
    EXPECT_FALSE(b.version);
    EXPECT_EQ(b.httpPort, 81);
    ConsoleOptions c = parse({"--new-cvadmin-password", "--version"});
    EXPECT_TRUE(c.newCvadminPassword);
    EXPECT_FALSE(c.version);
}

TEST_F(ConsoleOptionsTest, ValuesAreTrimmedAndTheLastOccurrenceCounts)
{
    ConsoleOptions o = parse({"--port= 8080 ", "--http-host=\tone", "--host=two, three ",
                              "--https-port=8443", "--docpath = /srv/www", "--loglevel=3",
                              "--open-url=http://x/?a=b", "--auto-finish=-2", "--https-host=h"});
    EXPECT_EQ(o.httpPort, 8080);
    EXPECT_STREQ(o.httpHost, "two, three");
    EXPECT_EQ(o.httpsPort, 8443);
    EXPECT_STREQ(o.docPath, "/srv/www");
    EXPECT_EQ(o.logLevel, 3);
    EXPECT_STREQ(o.startURL, "http://x/?a=b");  // cut at the first "=" only
    EXPECT_EQ(o.autoFinish, -2);
    EXPECT_STREQ(o.httpsHost, "h");
    EXPECT_EQ(parse({"--port=1", "--http-port=2"}).httpPort, 2);
}

TEST_F(ConsoleOptionsTest, NoHttpsCountsOnlyTrueAndRecordsThatItWasGiven)
{
    struct Case {
        const char* word;
        bool value;
    };
    const Case cases[] = {{"--no-https", true}, {"--no-https=true", true},
                          {"--no-https=false", false}, {"--no-https=yes", false}};
    for (const Case& c : cases) {
        ConsoleOptions o = parse({c.word});
        EXPECT_EQ(o.noHTTPS, c.value) << c.word;
        EXPECT_TRUE(o.noHTTPSGiven) << c.word;
    }
    EXPECT_FALSE(parse({}).noHTTPSGiven);
}

TEST_F(ConsoleOptionsTest, FlagsTakeNoValueAndUnknownWordsAreIgnored)
{
    ConsoleOptions o = parse({"--with-dns-server=1", "--hide-window", "--frobnicate", "x=y"});
    EXPECT_FALSE(o.withDnsServer);
    EXPECT_TRUE(o.hideWindow);
    EXPECT_TRUE(parse({"--with-dns-server"}).withDnsServer);
    EXPECT_EQ(o.logLevel, 1);
    EXPECT_STREQ(o.vhostFile, "cfg/vhost.txt");
}

TEST_F(ConsoleOptionsTest, AVirtualHostFileMustExist)
{
    writeFile("my/vhost.txt", "");
    EXPECT_STREQ(parse({"--cfg-file-vhost=my/vhost.txt"}).vhostFile, "my/vhost.txt");
    try {
        parse({"--cfg-file-vhost=missing.txt"});
        FAIL() << "a missing file was accepted";
    } catch (ZuException& e) {
        EXPECT_STREQ(e.getMessage(), "missing.txt not found");
        EXPECT_EQ(e.getId(), -1);
    }
}

}  // namespace
