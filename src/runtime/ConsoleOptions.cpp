/*
 * Turns the command line into a ConsoleOptions record and builds the version and usage texts.
 * parse handles bare switches itself and passes words with "=" to applyValueOption, which sets the
 * matching field or reports a refusal. Refusals are collected rather than thrown, and the first is
 * kept in error; ignored words go to warnings. A missing virtual host file is the exception: it
 * throws out of parse, leaving the options set so far in place.
 */
#include "runtime/ConsoleOptions.h"

#include "runtime/DecimalText.h"
#include "runtime/ProductInfo.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The options that take no value.
const char* const FLAGS[] = {"--help", "--version", "--hide-window", "--no-https",
                             "--with-dns-server", "--new-cvadmin-password"};

// Reached only for a word that carried a "=" and matched no value option, so that "--help=x" is
// told it takes no value instead of being called unknown.
bool isFlag(const ZuString& name)
{
    for (const char* flag : FLAGS) {
        if (name.equals(flag))
            return true;
    }
    return false;
}

// The whole text is a decimal number from low to high (a sign only where low is negative).
bool wholeNumber(const ZuString& text, long long low, long long high, int& out)
{
    const char* digits = text;
    if (low < 0 && *digits == '-')
        ++digits;
    // At most ten digits are let through, so atoll cannot overflow and the range check sees the
    // true value. Leading zeros count: "00000000080" has eleven digits and is refused although it
    // means 80. On refusal out keeps its previous value.
    if (!isDecimalNumber(digits) || std::strlen(digits) > 10)
        return false;
    long long value = std::atoll(text);
    if (value < low || value > high)
        return false;
    out = static_cast<int>(value);
    return true;
}

// One line that says which word is refused and what it takes.
ZuString refusal(const ZuString& name, const ZuString& value, const char* wanted)
{
    return ZuFormattedString("Invalid value %s=%s: %s", static_cast<const char*>(name),
                             static_cast<const char*>(value), wanted);
}

// Applies one "name=value" word; a name of no option, or a value that cannot be used, is
// recorded in the error.
void applyValueOption(ConsoleOptions& o, const ZuString& name, const ZuString& value,
                      ZuString& error)
{
    const char* port = "the port is a number from 1 to 65535";
    if (name.equals("--http-host") || name.equals("--host")) {
        o.httpHost = value;
    } else if (name.equals("--http-port") || name.equals("--port")) {
        // 0 passes and leaves the port as not given. For "--http-port=99999" the value exceeds
        // 65535, so httpPort is unchanged and the refusal is returned through error.
        if (!wholeNumber(value, 0, 65535, o.httpPort))
            error = refusal(name, value, port);
    } else if (name.equals("--no-https")) {
        // Only the exact text "true" turns HTTPS off; "1" or "yes" leaves it on. Either way
        // noHTTPSGiven records that the command line decided.
        o.noHTTPS = value.equals("true");
        o.noHTTPSGiven = true;
    } else if (name.equals("--https-host")) {
        o.httpsHost = value;
    } else if (name.equals("--https-port")) {
        if (!wholeNumber(value, 0, 65535, o.httpsPort))
            error = refusal(name, value, port);
    } else if (name.equals("--docpath")) {
        o.docPath = value;
    } else if (name.equals("--loglevel")) {
        if (!wholeNumber(value, 0, 3, o.logLevel))
            error = refusal(name, value, "the log level is 0, 1, 2 or 3");
    } else if (name.equals("--open-url")) {
        o.startURL = value;
    } else if (name.equals("--auto-finish")) {
        // Positive values are seconds, negative ones a number of requests, so "-5" means five
        // requests. The lower bound is one above INT_MIN, which keeps the negated value within an
        // int.
        if (!wholeNumber(value, INT_MIN + 1LL, INT_MAX, o.autoFinish))
            error = refusal(name, value, "0, seconds, or minus a number of requests");
    } else if (name.equals("--cfg-file-vhost")) {
        o.vhostFile = value;
        if (!ZuSystem::existsFile(value, false))
            throw ZuException(ZuFormattedString("%s not found", static_cast<const char*>(value)),
                              -1);
    } else if (name.equals("--with-dns-server")) {
        // The switch takes no value: a word that gives it one does not start the DNS server. It
        // is ignored, not refused, and the log says so.
        o.warnings.push_back(ZuFormattedString(
            "Warning: %s=%s: the option takes no value; the word is ignored",
            static_cast<const char*>(name), static_cast<const char*>(value)));
    } else if (isFlag(name)) {
        error = ZuFormattedString("Option %s takes no value", static_cast<const char*>(name));
    } else {
        error = ZuFormattedString("Unknown option %s", static_cast<const char*>(name));
    }
}

}  // namespace

void ConsoleOptions::parse(int argc, const char* const* argv)
{
    // Just the messages are reset. The other fields keep what they held, so values set before the
    // call act as defaults for options that are absent.
    error.clear();
    warnings.clear();
    // The first word is the program's own name.
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i] != nullptr ? argv[i] : "";
        // Stops at once, so later words are not examined and cannot be refused; an error from an
        // earlier word remains set.
        if (std::strcmp(word, "--help") == 0) {
            help = true;
            return;
        }
        if (std::strcmp(word, "--version") == 0) {
            version = true;
            return;
        }
        if (std::strcmp(word, "--hide-window") == 0) {
            hideWindow = true;
            continue;
        }
        ZuString text(word);
        ZuString name;
        ZuString value;
        ZuString refused;
        // The word is tried as name and value first, so the comparisons after this see only words
        // that could not be split.
        if (text.split("=", name, value, true)) {
            applyValueOption(*this, name, value, refused);
        } else if (text.equals("--no-https")) {
            noHTTPS = true;
            noHTTPSGiven = true;
        } else if (text.equals("--with-dns-server")) {
            withDnsServer = true;
        } else if (text.equals("--new-cvadmin-password")) {
            newCvadminPassword = true;
            // An empty word is passed over silently, which also covers a null argv entry, turned
            // into "" above.
            return;
        } else if (!text.equals("-autostart") && text.length() > 0) {
            refused = ZuFormattedString("Unknown option %s", word);
        }
        // The first refusal wins. With "--foo --http-port=x" the message names --foo, while the
        // words after it are still applied.
        if (error.length() == 0)
            error = refused;
    }
}

ZuString consoleVersionText()
{
    ZuString text(PRODUCT_BANNER);
    // The compiler fills in date and time when this source file is compiled, so they tell when it
    // was last built, not when the program was linked.
    text += "\r\nBuild Date: " __DATE__ " " __TIME__ "\r\n";
    return text;
}

ZuString consoleProgramName(int argc, const char* const* argv)
{
    const char* path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    // "/opt/bin/tool" gives "tool" and a plain "tool" stays as it is. A path ending in "/" leaves
    // an empty name and gets the fallback too.
    return ZuString(*name != 0 ? name : "corvane_cmd");
}

ZuString consoleUsageText(const char* programName)
{
    ZuString text;
    text += "Usage: ";
    text += programName;
    text += "\r\n\r\n--version\r\n--hide-window\r\n--http-host=<host>\r\n"
            "--http-port=<port>\r\n";
    text += "--https-host=<host>\r\n--https-port=<port>\r\n--no-https|Disable HTTPS\r\n";
    text += "--docpath=<document path>\r\n--cfg-file-vhost=<own cfg/vhost.txt>\r\n"
            "--with-dns-server\r\n--loglevel=<0..3>\r\n";
    text += "--new-cvadmin-password\r\n";
    text += "--open-url=<url>\r\n--auto-finish=<finishcode>\r\n\r\n"
            "<finishcode>: 0=run infinite, x=x seconds, -x=x requests\r\n\r\n"
            "<loglevel>: 0=only errors, 1=default, 2=notice, 3=http headers\r\n\r\n"
            "Example:\r\nStart webserver on port 81, open url, finish after 1 request.\r\n";
    // The name appears a second time so that the example can be run as printed; its
    // --auto-finish=-1 stands for one request.
    text += programName;
    text += " --http-port=81 --open-url=http://localhost:81/index.php --auto-finish=-1";
    text += "\r\n\r\nNote: Default configuration in cfg/ directory is used.";
    return text;
}
