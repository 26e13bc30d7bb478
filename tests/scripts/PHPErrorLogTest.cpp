/*
 * Tests how an error_log setting is found in PHP ini files and supplied where none is set. The
 * tests write ini files into the fixture's folder and ask PHPErrorLog about their paths, first for
 * single files, then for whole php-cgi command lines. A setting already made wins: the option or
 * ini entry is then an empty string.
 */
#include "scripts/PHPErrorLog.h"

#include "runtime/RuntimeTestSupport.h"

#include <string>

namespace {

class PHPErrorLogTest : public ProgramFolderTest {
protected:
    // Writes text to name in the folder; its absolute path.
    std::string write(const std::string& name, const std::string& text)
    {
        writeFile(name, text);
        return dir + "/" + name;
    }
};

TEST_F(PHPErrorLogTest, AnErrorLogLineOutsideACommentSetsIt)
{
    struct Case {
        const char* text;
        bool sets;
    };
    // The whole name has to match, so error_log_mode does not count, while blanks around the name
    // and the equals sign, a CRLF end or a missing last newline make no difference.
    const Case cases[] = {
        {"log_errors=On\n", false},
        {"error_log=/var/log/php.log\n", true},
        {"  error_log  =  \"/a b/php.log\"\r\n", true},
        {"error_log=\n", true},  // empty: PHP's own default, chosen on purpose
        {"; error_log=/var/log/php.log\n", false},
        {"log_errors=On\nerror_log_mode=0600\n", false},
        {"Error_Log=/x\n", false},  // names are case-sensitive
        {"[PHP]\nerror_log = syslog", true},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string path = write("case" + std::to_string(i) + ".ini", cases[i].text);
        EXPECT_EQ(PHPErrorLog::setsErrorLog(path), cases[i].sets) << cases[i].text;
    }
    // A missing file counts as one that sets nothing.
    EXPECT_FALSE(PHPErrorLog::setsErrorLog(dir + "/missing.ini"));
}

TEST_F(PHPErrorLogTest, AChangedFileIsReadAgain)
{
    std::string path = write("php.ini", "log_errors=On\n");
    EXPECT_FALSE(PHPErrorLog::setsErrorLog(path));
    // An answer remembered by path alone would still be false after this second write.
    write("php.ini", "log_errors=On\nerror_log=/tmp/own.log\n");
    EXPECT_TRUE(PHPErrorLog::setsErrorLog(path));
}

TEST_F(PHPErrorLogTest, ThePhpCgiCommandLineGetsTheLogUnlessItsPhpIniNamesOne)
{
    std::string plain = write("plain.ini", "log_errors=On\n");
    std::string own = write("own.ini", "error_log=/tmp/own.log\n");
    std::filesystem::create_directory(dir + "/conf");
    write("conf/php-cgi-fcgi.ini", "error_log=/tmp/own.log\n");
    // The leading blank lets the option be appended to a command line as it stands.
    std::string option = std::string(" -d \"error_log=") + PHPErrorLog::defaultPath() + "\"";
    struct Case {
        std::string commandLine;
        std::string expected;
    };
    // The argument of -c may be quoted, joined to the option, or a folder. For conf, the
    // php-cgi-fcgi.ini inside it decides, so nothing is added.
    const Case cases[] = {
        {"php-cgi -c \"" + plain + "\" -b /run/s", option},
        {"php-cgi -c \"" + own + "\" -b /run/s", ""},
        {"php-cgi -c" + own, ""},
        {"php-cgi -c \"" + own + "\" -c \"" + plain + "\"", option},  // the last one counts
        {"php-cgi -c \"" + dir + "/conf\"", ""},
        {"php-cgi -b /run/s", option},
        {"php-cgi -d error_log=/tmp/x.log -c \"" + plain + "\"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(static_cast<const char*>(
                      PHPErrorLog::commandLineOption(c.commandLine.c_str()))),
                  c.expected)
            << c.commandLine;
    EXPECT_EQ(PHPErrorLog::iniEntry(plain), "error_log=\"" + PHPErrorLog::defaultPath() + "\"\n");
    EXPECT_EQ(PHPErrorLog::iniEntry(own), "");
    EXPECT_EQ(PHPErrorLog::iniFileIn(dir + "/conf", "cgi-fcgi"),
              dir + "/conf/php-cgi-fcgi.ini");
    // The test wrote no ini file for this name into conf, so the answer is the plain php.ini path.
    EXPECT_EQ(PHPErrorLog::iniFileIn(dir + "/conf", "Corvane"), dir + "/conf/php.ini");
}

}  // namespace
