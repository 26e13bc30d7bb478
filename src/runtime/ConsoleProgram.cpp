#include "runtime/ConsoleProgram.h"

#include "runtime/ConsoleOptions.h"
#include "runtime/LogWriter.h"
#include "runtime/ProductInfo.h"
#include "runtime/ServerComponents.h"
#include "runtime/SettingFiles.h"
#include "runtime/Webserver.h"

#include "OsConsole.h"
#include "OsProcess.h"
#include "OsSignals.h"
#include "ZuException.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set by the signal thread; ends the console's wait at its next pass.
std::atomic<bool> stopFlag{false};
// Set by the signal thread for SIGTERM while the server runs: the console stops the server as
// the "stop" file does.
std::atomic<bool> stopSignal{false};
// The console runs the server (the other modes end at SIGTERM at once).
std::atomic<bool> serving{false};

constexpr std::size_t MAX_PASSWORD_LENGTH = 78;
constexpr std::size_t MIN_PASSWORD_LENGTH = 5;
constexpr ZuULong POLL_MS = 1000;

void print(const char* text)
{
    printConsole(stdout, text, static_cast<ZuULong>(std::strlen(text)));
}

void print(const ZuString& text)
{
    printConsole(stdout, text, text.length());
}

// --- the administrator password -------------------------------------------------------------

// Keeps the terminal's echo off for its lifetime and puts it back on every path out.
class EchoOff {
public:
    EchoOff() { os::setConsoleEcho(false); }
    ~EchoOff() { os::restoreConsoleEcho(); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

// Reads one line of standard input: at most 78 characters, cut at its first CR or LF. False at
// the end of input.
bool readPasswordLine(std::string& line)
{
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    if (!any)
        return false;
    std::size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos)
        line.resize(cut);
    if (line.size() > MAX_PASSWORD_LENGTH)
        line.resize(MAX_PASSWORD_LENGTH);
    return true;
}

void wipe(std::string& secret)
{
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// Asks for the password twice; false at the end of input.
bool askPassword(std::string& password)
{
    EchoOff echoOff;
    std::string reply;
    for (;;) {
        print("Enter password: ");
        if (!readPasswordLine(password))
            return false;
        print("\r\n");
        if (password.size() < MIN_PASSWORD_LENGTH) {
            print("Password need min. 5 characters.\r\n");
            continue;
        }
        print("Reply password: ");
        if (!readPasswordLine(reply)) {
            wipe(password);
            return false;
        }
        print("\r\n");
        bool equal = reply == password;
        wipe(reply);
        if (equal)
            return true;
        print("Passwords not equal.\r\n");
    }
}

// The PHP command-line program writes the hash with the panel's script. The passwords travel on
// its standard input: a command line can be read by every local user.
int setAdminPassword()
{
    std::string password;
    if (!askPassword(password))
        return 1;
    std::string folder(g_systemInfo.getProgramDirectory());
    std::string input = password + "\n" + password + "\n";
    os::ChildResult result = os::runWithInput(
        "php", {"php", folder + "/cvadmin/cfg/reset_pwd.php", folder + "/cvadmin/cfg/login.txt"},
        input);
    wipe(password);
    wipe(input);
    if (!result.started || !result.exited) {
        print("Cannot execute php.exe\r\n");
        return 1;
    }
    if (result.exitCode != 0) {
        print(ZuFormattedString("Password could not created. cvadmin/cfg/reset_pwd.php exited "
                                "with exit code %u\r\n",
                                static_cast<unsigned>(result.exitCode)));
        return 1;
    }
    print("CVadmin password created.\r\n");
    return 0;
}

// --- the relaunch in the background ---------------------------------------------------------

// A word as a command line shows it: quoted when it holds blanks or quotes.
std::string quoted(const std::string& word)
{
    if (word.find_first_of(" \t\"") == std::string::npos)
        return word;
    std::string out = "\"";
    for (char c : word) {
        if (c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// "name=value".
std::string option(const char* name, const std::string& value)
{
    return std::string(name) + "=" + value;
}

int relaunchHidden(const ConsoleOptions& o, const char* programName)
{
    std::vector<std::string> parts = {
        programName,
        o.httpHost.length() > 0 ? option("--http-host", std::string(o.httpHost)) : "",
        o.httpPort != 0 ? option("--http-port", std::to_string(o.httpPort)) : "",
        o.docPath.length() > 0 ? option("--docpath", std::string(o.docPath)) : "",
        o.httpsHost.length() > 0 ? option("--https-host", std::string(o.httpsHost)) : "",
        o.httpsPort != 0 ? option("--https-port", std::to_string(o.httpsPort)) : "",
        o.noHTTPS ? "--no-https" : "",
        o.startURL.length() > 0 ? option("--open-url", std::string(o.startURL)) : "",
        o.autoFinish != 0 ? option("--auto-finish", std::to_string(o.autoFinish)) : "",
        option("--cfg-file-vhost", std::string(o.vhostFile)),
        o.logLevel != 0 ? option("--loglevel", std::to_string(o.logLevel)) : "",
        o.withDnsServer ? "--with-dns-server" : ""};
    std::string commandLine;
    std::vector<std::string> argv;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            commandLine += ' ';
        if (parts[i].empty())
            continue;
        std::size_t eq = parts[i].find('=');
        commandLine += i == 0 || eq == std::string::npos
                           ? quoted(parts[i])
                           : parts[i].substr(0, eq + 1) + quoted(parts[i].substr(eq + 1));
        argv.push_back(parts[i]);
    }
    std::size_t first = commandLine.find_first_not_of(" \t");
    std::size_t last = commandLine.find_last_not_of(" \t");
    commandLine = first == std::string::npos ? "" : commandLine.substr(first, last - first + 1);
    print(ZuFormattedString("Start corvane_cmd.exe in background and hide window.\r\n%s\r\n",
                            commandLine.c_str()));
    int error = 0;
    long pid = os::spawnDetached(std::string(g_systemInfo.getProgramFilename()), argv, error);
    if (pid < 0) {
        print("Cannot create process.\r\n");
        return 1;
    }
    print(ZuFormattedString("Process %lu was created.\r\n", static_cast<unsigned long>(pid)));
    return 0;
}

// --- the server -----------------------------------------------------------------------------

// Sleeps ms milliseconds, or less when SIGTERM asks for a stop; true when it slept them all.
bool sleepUnlessStopped(std::int64_t ms)
{
    while (ms > 0 && !stopSignal) {
        std::int64_t part = std::min<std::int64_t>(ms, POLL_MS);
        ZuSystem::sleepMs(static_cast<ZuULong>(part));
        ms -= part;
    }
    return ms <= 0;
}

// After SIGTERM: the server stops as the "stop" file stops it, and the wait ends with its run.
void stopOnSignal(Webserver& web)
{
    web.requestStop();
    while (!web.isFinished() && web.isManagerActive())
        ZuSystem::sleepMs(POLL_MS / 10);
}

// Waits until the server should stop: it stopped on its own, a signal arrived, the auto-finish
// time passed, or (auto-finish by requests) the manager's thread ended.
void waitForEnd(Webserver& web)
{
    int autoFinish = web.getConfig()->autoFinish;
    for (;;) {
        if (web.isFinished() || stopFlag)
            return;
        if (stopSignal) {
            stopOnSignal(web);
            return;
        }
        if (autoFinish > 0) {
            if (!sleepUnlessStopped(static_cast<std::int64_t>(autoFinish) * 1000))
                continue;
            web.log(ZuFormattedString("Auto finish after %i seconds", autoFinish), 1, nullptr);
            return;
        }
        sleepUnlessStopped(POLL_MS);
        if (autoFinish < 0 && !web.isManagerActive())
            return;
    }
}

int runServer(const ConsoleOptions& options, const ServerComponents& components)
{
    serving = true;
    Webserver web(components);
    if (components.fastCgiPool != nullptr)
        components.fastCgiPool->createJobObject();
    int exitCode = 0;
    for (;;) {
        try {
            web.loadAndStart(options);
            waitForEnd(web);
            web.stop();
            if (web.isRestartRequested() && !stopSignal) {
                web.waitForManager();
                continue;
            }
        } catch (SettingsException& e) {
            // The line names the file and the key: it is all a user needs to read.
            web.log(e.getMessage(), -1, nullptr);
            exitCode = 1;
        } catch (ZuException& e) {
            web.logException(e, web.getManagerConnectionInfo());
            exitCode = 1;
        }
        break;
    }
    web.waitForManager();
    if (web.hasFailed())
        exitCode = 1;
    return exitCode;
}

// --- start-up -------------------------------------------------------------------------------

void startSignalThread(FastCgiPool* pool)
{
    os::startTerminationSignalThread(
        [pool](int) {
            stopFlag = true;
            if (pool != nullptr)
                pool->stopAll();
            os::restoreConsoleEcho();
        },
        [] {
            if (!serving)
                return false;
            stopSignal = true;
            return true;
        });
}

int runMode(int argc, const char* const* argv, const ServerComponents& components)
{
    ConsoleOptions options;
    options.parse(argc, argv);
    ZuString programName = consoleProgramName(argc, argv);
    if (options.version) {
        print(consoleVersionText());
        return 0;
    }
    if (options.help) {
        // A terminal's prompt starts on a line of its own after the text.
        ZuString text = consoleUsageText(programName);
        text += "\r\n";
        print(text);
        return 0;
    }
    if (options.error.length() > 0) {
        // Refused before anything starts: the word, what it takes, and the whole usage.
        ZuString text(options.error);
        text += "\r\n\r\n";
        text += consoleUsageText(programName);
        text += "\r\n";
        printConsole(stderr, text, text.length());
        return 2;
    }
    if (options.newCvadminPassword)
        return setAdminPassword();
    if (options.hideWindow)
        return relaunchHidden(options, argc > 0 && argv[0] != nullptr ? argv[0] : "corvane_cmd");
    return runServer(options, components);
}

}  // namespace

int runConsoleProgram(int argc, const char* const* argv, ServerComponents components)
{
    int exitCode = 0;
    try {
        ZuSystem::startup(PRODUCT_BANNER);
        // Every relative path (cfg/..., log/..., the marker files) is taken from the program folder.
        if (!ZuSystem::setCurrentDirectory(g_systemInfo.getProgramDirectory()))
            throw ZuException(ZuFormattedString("Cannot change to the program folder %s",
                                                static_cast<const char*>(
                                                    g_systemInfo.getProgramDirectory())),
                              -1);
        startSignalThread(components.fastCgiPool);
        exitCode = runMode(argc, argv, components);
    } catch (ZuException& e) {
        ZuSystem::showException(nullptr, e);
        exitCode = 1;
    }
    try {
        ZuSystem::shutdown();
    } catch (...) {
    }
    return exitCode;
}
