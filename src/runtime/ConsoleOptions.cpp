#include "runtime/ConsoleOptions.h"

#include "runtime/DecimalText.h"
#include "runtime/ProductInfo.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <cstring>

namespace {

// Applies one "name=value" word; unknown names are ignored.
void applyValueOption(ConsoleOptions& o, const ZuString& name, const ZuString& value)
{
    if (name.equals("--http-host") || name.equals("--host")) {
        o.httpHost = value;
    } else if (name.equals("--http-port") || name.equals("--port")) {
        o.httpPort = decimalValue(value);
    } else if (name.equals("--no-https")) {
        o.noHTTPS = value.equals("true");
        o.noHTTPSGiven = true;
    } else if (name.equals("--https-host")) {
        o.httpsHost = value;
    } else if (name.equals("--https-port")) {
        o.httpsPort = decimalValue(value);
    } else if (name.equals("--docpath")) {
        o.docPath = value;
    } else if (name.equals("--loglevel")) {
        o.logLevel = decimalValue(value);
    } else if (name.equals("--open-url")) {
        o.startURL = value;
    } else if (name.equals("--auto-finish")) {
        o.autoFinish = decimalValue(value);
    } else if (name.equals("--cfg-file-vhost")) {
        o.vhostFile = value;
        if (!ZuSystem::existsFile(value, false))
            throw ZuException(ZuFormattedString("%s not found", static_cast<const char*>(value)),
                              -1);
    }
}

}  // namespace

void ConsoleOptions::parse(int argc, const char* const* argv)
{
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i] != nullptr ? argv[i] : "";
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
        if (text.split("=", name, value, true)) {
            applyValueOption(*this, name, value);
        } else if (text.equals("--no-https")) {
            noHTTPS = true;
            noHTTPSGiven = true;
        } else if (text.equals("--with-dns-server")) {
            withDnsServer = true;
        } else if (text.equals("--new-cvadmin-password")) {
            newCvadminPassword = true;
            return;
        }
    }
}

ZuString consoleVersionText()
{
    ZuString text(PRODUCT_BANNER);
    text += "\r\nBuild Date: " __DATE__ " " __TIME__ "\r\n";
    return text;
}

ZuString consoleUsageText()
{
    ZuString text;
    text += "Usage: corvane_cmd.exe\r\n\r\n--version\r\n--hide-window\r\n--http-host=<host>\r\n"
            "--http-port=<port>\r\n";
    text += "--https-host=<host>\r\n--https-port=<port>\r\n--no-https|Disable HTTPS\r\n";
    text += "--docpath=<document path>\r\n--cfg-file-vhost=<own cfg/vhost.txt>\r\n"
            "--with-dns-server\r\n--loglevel=<0..3>\r\n";
    text += "--new-cvadmin-password\r\n";
    text += "--open-url=<url>\r\n--auto-finish=<finishcode>\r\n\r\n"
            "<finishcode>: 0=run infinite, x=x seconds, -x=x requests\r\n\r\n"
            "<loglevel>: 0=only errors, 1=default, 2=notice, 3=http headers\r\n\r\n"
            "Example:\r\nStart webserver on port 81, open url, finish after 1 request.\r\n";
    text += "corvane_cmd --http-port=81 --open-url=http://localhost:81/index.php --auto-finish=-1";
    text += "\r\n\r\nNote: Default configuration in cfg/ directory is used.";
    return text;
}
