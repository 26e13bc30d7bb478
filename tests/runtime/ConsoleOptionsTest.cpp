/*
 * Checks how a command line becomes a ConsoleOptions object and how the program's name gets into
 * the usage text. Most cases build an argument vector whose first element stands for the program,
 * hand it to parse() and read the public fields afterwards. Refused words show up in error,
 * ignored ones in warnings, and a missing virtual host file as a ZuException.
 */
#include "RuntimeTestSupport.h"

#include "runtime/ConsoleOptions.h"

#include "ZuException.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace {

class ConsoleOptionsTest : public ProgramFolderTest {
protected:
    static ConsoleOptions parse(std::initializer_list<const char*> words)
    {
        // Element 0 stands for the program's name, as in main(), and is counted in argc, so
        // parse({}) still passes one element.
        std::vector<const char*> argv{"corvane_cmd"};
        argv.insert(argv.end(), words);
        ConsoleOptions options;
        options.parse(static_cast<int>(argv.size()), argv.data());
        return options;
    }
};

TEST_F(ConsoleOptionsTest, HelpAndVersionStopTheParsing)
{
    // Parsing ends at whichever of the two words comes first: the port after --version keeps its
    // default 0, while in b the port before --help is already stored as 81.
    ConsoleOptions a = parse({"--version", "--http-port=81", "--help"});
    EXPECT_TRUE(a.version);
    EXPECT_FALSE(a.help);
    EXPECT_EQ(a.httpPort, 0);
    ConsoleOptions b = parse({"--http-port=81", "--help", "--version"});
    EXPECT_TRUE(b.help);
    EXPECT_FALSE(b.version);
    EXPECT_EQ(b.httpPort, 81);
    // This word ends the parsing too, so the --version behind it is not seen.
    ConsoleOptions c = parse({"--new-cvadmin-password", "--version"});
    EXPECT_TRUE(c.newCvadminPassword);
    EXPECT_FALSE(c.version);
}

TEST_F(ConsoleOptionsTest, ValuesAreTrimmedAndTheLastOccurrenceCounts)
{
    // Spaces and tabs around names and values are dropped, inner ones stay. --http-host and --host
    // set the same field, so "two, three" replaces "one".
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
    // Without a value the switch means true; with one, only the text true does, so yes gives
    // false.
    const Case cases[] = {{"--no-https", true}, {"--no-https=true", true},
                          {"--no-https=false", false}, {"--no-https=yes", false}};
    for (const Case& c : cases) {
        ConsoleOptions o = parse({c.word});
        EXPECT_EQ(o.noHTTPS, c.value) << c.word;
        EXPECT_TRUE(o.noHTTPSGiven) << c.word;
    }
    // noHTTPSGiven tells a false that was asked for from the default: --no-https=false sets it, an
    // empty command line does not.
    EXPECT_FALSE(parse({}).noHTTPSGiven);
}

TEST_F(ConsoleOptionsTest, WordsThatNameNoOptionAndUnusableValuesAreRefused)
{
    // A refused word does not throw, its message is left in error. An unknown name is quoted
    // without its value: --frobnicate=1 is reported as --frobnicate.
    struct Case {
        std::vector<const char*> words;
        const char* error;  // the first refused word's line; "" when all are understood
    } cases[] = {
        {{"--http-port=abc"}, "Invalid value --http-port=abc: the port is a number from 1 to 65535"},
        {{"--port=-1"}, "Invalid value --port=-1: the port is a number from 1 to 65535"},
        {{"--https-port=65536"},
         "Invalid value --https-port=65536: the port is a number from 1 to 65535"},
        {{"--http-port=80x"}, "Invalid value --http-port=80x: the port is a number from 1 to 65535"},
        {{"--loglevel=4"}, "Invalid value --loglevel=4: the log level is 0, 1, 2 or 3"},
        {{"--auto-finish=soon"},
         "Invalid value --auto-finish=soon: 0, seconds, or minus a number of requests"},
        {{"--frobnicate", "--http-port=abc"}, "Unknown option --frobnicate"},
        {{"--frobnicate=1"}, "Unknown option --frobnicate"},
        {{"x=y"}, "Unknown option x"},
        {{"stray"}, "Unknown option stray"},
        {{"--hide-window=yes"}, "Option --hide-window takes no value"},
        // Understood: port 0 counts as not given, a negative auto-finish counts requests, the
        // server manager's own word, and flags as they are.
        {{"--http-port=0", "--auto-finish=-3", "--loglevel=0", "-autostart", "--with-dns-server",
          "--hide-window", "--no-https=false", ""},
         ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"/opt/corvane/corvane_cmd"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        ConsoleOptions o;
        o.parse(static_cast<int>(argv.size()), argv.data());
        // Each case has at least one word, so words[0] exists and can name the case in a failure.
        EXPECT_STREQ(o.error, c.error) << c.words[0];
    }
    ConsoleOptions o = parse({"--with-dns-server", "--hide-window", "--auto-finish=-3"});
    EXPECT_TRUE(o.withDnsServer);
    EXPECT_TRUE(o.hideWindow);
    EXPECT_EQ(o.autoFinish, -3);
    // Neither the log level nor the virtual host file was given, so these two are the defaults.
    EXPECT_EQ(o.logLevel, 1);
    EXPECT_STREQ(o.vhostFile, "cfg/vhost.txt");
}

TEST_F(ConsoleOptionsTest, TheDnsSwitchGivenAValueIsIgnoredWithAWarning)
{
    // A value makes the word count for nothing, but it is no refusal: error stays empty. The
    // warning quotes the trimmed parts, so "--with-dns-server = yes " appears as
    // --with-dns-server=yes. An equals sign with nothing behind it counts as a value too.
    struct Case {
        std::vector<const char*> words;
        bool withDnsServer;
        std::vector<std::string> warnings;
    } cases[] = {
        {{"--with-dns-server=1"}, false,
         {"Warning: --with-dns-server=1: the option takes no value; the word is ignored"}},
        {{"--with-dns-server = yes "}, false,
         {"Warning: --with-dns-server=yes: the option takes no value; the word is ignored"}},
        // The switch without a value still counts, before or after an ignored word.
        {{"--with-dns-server", "--with-dns-server=0"}, true,
         {"Warning: --with-dns-server=0: the option takes no value; the word is ignored"}},
        {{"--with-dns-server="}, false,
         {"Warning: --with-dns-server=: the option takes no value; the word is ignored"}},
        {{"--with-dns-server"}, true, {}},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"corvane_cmd"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        ConsoleOptions o;
        o.parse(static_cast<int>(argv.size()), argv.data());
        EXPECT_STREQ(o.error, "") << c.words[0];
        EXPECT_EQ(o.withDnsServer, c.withDnsServer) << c.words[0];
        EXPECT_EQ(std::vector<std::string>(o.warnings.begin(), o.warnings.end()), c.warnings)
            << c.words[0];
    }
}

TEST_F(ConsoleOptionsTest, TheUsageNamesTheProgramAsItWasCalled)
{
    // The folder part is cut off; an empty name or no argument at all gives corvane_cmd.
    struct Case {
        std::vector<const char*> argv;
        const char* name;
    } cases[] = {
        {{"/opt/corvane/corvane_cmd", "--help"}, "corvane_cmd"},
        {{"./my-server"}, "my-server"},
        {{"corvane_cmd"}, "corvane_cmd"},
        {{""}, "corvane_cmd"},
        {{}, "corvane_cmd"},
    };
    for (const Case& c : cases) {
        // In the last case the count is 0 and data() need not point to an element, so only the
        // count tells that there is no name.
        ZuString name = consoleProgramName(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_STREQ(name, c.name);
    }
    std::string usage = static_cast<const char*>(consoleUsageText("my-server"));
    // rfind() from position 0 can match only at the beginning, so this tests how the text starts,
    // CRLF line ends included.
    EXPECT_EQ(usage.rfind("Usage: my-server\r\n\r\n--version\r\n", 0), 0u);
    EXPECT_NE(usage.find("\r\nmy-server --http-port=81 --open-url="), std::string::npos);
    EXPECT_EQ(usage.find(".exe"), std::string::npos);
}

TEST_F(ConsoleOptionsTest, AVirtualHostFileMustExist)
{
    // An empty file will do, since existence is what counts; the relative path is kept as given.
    writeFile("my/vhost.txt", "");
    EXPECT_STREQ(parse({"--cfg-file-vhost=my/vhost.txt"}).vhostFile, "my/vhost.txt");
    try {
        parse({"--cfg-file-vhost=missing.txt"});
        // Reached only if parse() returned: unlike a refused word, a missing file is not reported
        // through error.
        FAIL() << "a missing file was accepted";
    } catch (ZuException& e) {
        EXPECT_STREQ(e.getMessage(), "missing.txt not found");
        EXPECT_EQ(e.getId(), -1);
    }
}

}  // namespace
