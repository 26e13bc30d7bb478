// FTP command lines through the command table of a logged-in session, without a network: the
// control connection is one end of a socket pair. Each input is a list of lines (path arguments,
// PORT, REST, RNFR/RNTO values...). Invariants: every reply line ends with CR LF, and nothing
// outside the session's home folder changes, even through a symbolic link that points out.

#include "FuzzSupport.h"

#include "access/PasswordCheck.h"
#include "ftp/ZuFTPServerWorker.h"

#include "ZuException.h"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

struct Setup {
    fs::path root;
    fs::path home;
    fs::path outside;
    ZuFTPServerCFG settings;
};

Setup& setup()
{
    static Setup* made = [] {
        auto* s = new Setup;
        s->root = fuzz::scratchFolder();
        s->home = s->root / "home";
        s->outside = s->root / "outside";
        fs::create_directories(s->outside);
        fs::create_directories(s->root / "cfg");
        fuzz::writeFile(s->outside / "canary", reinterpret_cast<const std::uint8_t*>("x"), 1);
        // The fewest rounds the hash allows keep a login cheap.
        ZuString hash;
        fuzz::require(cryptSHA512("pw", "$6$rounds=1000$fuzzsalt$", hash), "cannot hash");
        std::string users = "u;" + std::string(hash) + ";" + s->home.string() + "\n";
        fuzz::writeFile(s->root / "cfg" / "ftpuser.txt",
                        reinterpret_cast<const std::uint8_t*>(users.data()), users.size());
        s->settings.docPath = s->home.c_str();
        s->settings.listenIP = "127.0.0.1";
        s->settings.pasvPortFrom = 0;
        return s;
    }();
    return *made;
}

void resetHome(const Setup& s)
{
    std::error_code ignored;
    fs::remove_all(s.home, ignored);
    fs::create_directories(s.home / "sub");
    fs::create_symlink(s.outside, s.home / "out");
    fuzz::writeFile(s.home / "sub" / "f.txt", reinterpret_cast<const std::uint8_t*>("data"), 4);
}

std::string drain(int socket)
{
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

void checkReplies(const std::string& replies, const std::string& line)
{
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (replies[i] == '\n')
            fuzz::require(i > 0 && replies[i - 1] == '\r', "reply line without CR LF", line);
    }
    fuzz::require(replies.empty() || replies.back() == '\n', "reply without its line end", line);
}

// Passive mode would make the next transfer wait for a data connection that never comes.
bool waitsForData(const std::string& line)
{
    std::string command = line.substr(0, line.find(' '));
    for (char& c : command)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return command == "PASV" || command == "EPSV";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Setup& s = setup();
    resetHome(s);
    int pair[2];
    fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    UniversalSocket control;
    control.init(pair[0]);
    ZuFTPServerWorker worker;
    worker.configure(nullptr, &s.settings, 0);
    worker.setFailedLoginDelay(0);
    worker.setUserFile((s.root / "cfg" / "ftpuser.txt").c_str());
    try {
        worker.openSession(control);
        worker.executeCommand(ZuString("USER u"));
        worker.executeCommand(ZuString("PASS pw"));
        drain(pair[1]);
        std::string input(reinterpret_cast<const char*>(data), size);
        std::size_t pos = 0;
        while (pos < input.size()) {
            std::size_t end = input.find('\n', pos);
            if (end == std::string::npos)
                end = input.size();
            std::string line = input.substr(pos, end - pos);
            pos = end + 1;
            // The line reader drops every CR and stops at the line limit.
            std::erase(line, '\r');
            if (line.size() > ZuFTPServerWorker::MAX_LINE_BYTES || waitsForData(line))
                continue;
            bool goesOn = worker.executeCommand(ZuString(line.data(), line.size()));
            checkReplies(drain(pair[1]), line);
            if (!goesOn)
                break;
        }
    } catch (ZuException&) {
        // A command that ends the session (AUTH without a certificate, for one).
    }
    worker.closeSession();
    ::close(pair[1]);

    std::error_code error;
    std::size_t outsideEntries = 0;
    for (auto it = fs::directory_iterator(s.outside, error); !error && it != fs::end(it);
         it.increment(error))
        ++outsideEntries;
    fuzz::require(outsideEntries == 1 && fs::exists(s.outside / "canary"),
                  "a command changed a folder outside the home");
    std::size_t rootEntries = 0;
    for (auto it = fs::directory_iterator(s.root, error); !error && it != fs::end(it);
         it.increment(error))
        ++rootEntries;
    fuzz::require(rootEntries == 3, "a command made something beside the home folder");
    return 0;
}
