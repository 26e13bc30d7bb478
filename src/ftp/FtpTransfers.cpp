// Data connections (PASV, EPSV, PORT; RFC 959 section 3.2, RFC 2428), the transfers STOR, APPE
// and RETR with a restart offset (RFC 3659 section 5), SIZE and MDTM, and the mapping of the
// client's paths onto the session's home folder.

#include "ftp/FtpPath.h"
#include "ftp/FtpUploadJournal.h"
#include "ftp/ZuFTPServerWorker.h"

#include "http/SSLException.h"

#include "OsFile.h"
#include "ZuException.h"
#include "ZuSocketGroup.h"
#include "ZuSocketUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int DATA_WAIT_MS = 2000;
constexpr ZuULong DATA_TIMEOUT_MS = 30000;
constexpr int PASSIVE_BACKLOG = 15;
constexpr std::size_t BLOCK_BYTES = 65535;
constexpr std::size_t RECEIVE_BYTES = 1024 * 1024;
constexpr int LOWEST_ACTIVE_PORT = 1024;

// One open file descriptor, closed once when the holder goes.
class FileHandle {
public:
    FileHandle() = default;
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    void reset(int descriptor)
    {
        close();
        fd = descriptor;
    }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int get() const { return fd; }

private:
    int fd = -1;
};

// The local address of a connected socket.
bool localAddressOf(const ZuSocket& socket, sockaddr_storage& out)
{
    socklen_t length = sizeof out;
    return ::getsockname(socket.getHandle(), reinterpret_cast<sockaddr*>(&out), &length) == 0;
}

// The IPv4 address (network order) of the socket's peer; 0 when it has none.
ZuULong peerIPv4(const ZuSocket& socket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket.getHandle(), reinterpret_cast<sockaddr*>(&peer), &length) != 0
        || peer.ss_family != AF_INET)
        return 0;
    return reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
}

// Whether an accepted data connection comes from the control connection's peer address. The
// address is the one accept() reported: a client that has already reset its data connection has
// no peer name any more, and that is a broken transfer, not a stranger's connection.
bool acceptedFromPeer(const ZuSocket& data, const ZuSocket& control)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(control.getHandle(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
    if (data.isIPV6() != (peer.ss_family == AF_INET6))
        return false;
    if (data.isIPV6()) {
        const in6_addr accepted = data.getIpAddressIPV6();
        return std::memcmp(&accepted, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr,
                           sizeof accepted) == 0;
    }
    return data.getIpAddress() == reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
}

// Opens a file for a download or a query: regular files only (a folder, a device or a pipe is
// "missing"), never blocking on the open itself.
int openRegularFile(const char* path, struct stat& status)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_RDONLY);
    return fd;
}

void writeAll(int fd, const char* data, std::size_t length)
{
    if (!os::writeAll(fd, data, length))
        throw ZuFileException(
            ZuFormattedString("Cannot write %u bytes into file.", static_cast<unsigned>(length)),
            -3);
}

// Moves a plain upload from socket into fd through a pipe, so that its bytes are copied once
// (into the file) instead of twice; total counts them. Ends at the peer's orderly close; a reset
// or a time-out of the socket throws. A file system that cannot take spliced pages gets them
// through an ordinary write.
void spliceUpload(int socket, int fd, ZuULong& total)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        ZuSocketUtils::throwError(errno, "Cannot create a pipe.", -3);
    FileHandle pipeIn, pipeOut;
    pipeIn.reset(ends[0]);
    pipeOut.reset(ends[1]);
    ::fcntl(pipeOut.get(), F_SETPIPE_SZ, static_cast<int>(RECEIVE_BYTES));
    for (;;) {
        ssize_t n = ::splice(socket, nullptr, pipeOut.get(), nullptr, RECEIVE_BYTES,
                             SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw ZuSocketException("Read timeout", -5);
        if (n < 0)
            ZuSocketUtils::throwError(errno, "Data connection broken.", -6);
        if (n == 0)
            return;
        total += static_cast<ZuULong>(n);
        while (n > 0) {
            ssize_t moved = ::splice(pipeIn.get(), nullptr, fd, nullptr,
                                     static_cast<std::size_t>(n), SPLICE_F_MOVE);
            if (moved < 0 && errno == EINTR)
                continue;
            if (moved < 0 && errno == EINVAL) {
                char block[BLOCK_BYTES];
                moved = ::read(pipeIn.get(), block, std::min<std::size_t>(sizeof block,
                                                                        static_cast<std::size_t>(n)));
                if (moved > 0)
                    writeAll(fd, block, static_cast<std::size_t>(moved));
            }
            if (moved <= 0)
                throw ZuFileException(ZuFormattedString("Cannot write %u bytes into file.",
                                                        static_cast<unsigned>(n)),
                                      -3);
            n -= moved;
        }
    }
}

// The temporary file a new upload goes into before it replaces its target: listed in the upload
// journal while it exists, removed with its entry unless it was committed.
class UploadTemporary {
public:
    UploadTemporary(FtpUploadJournal* journal, int worker) : journal(journal), worker(worker) {}
    ~UploadTemporary() { discard(); }
    UploadTemporary(const UploadTemporary&) = delete;
    UploadTemporary& operator=(const UploadTemporary&) = delete;

    // Creates the temporary file of target; its descriptor, or -1.
    int create(const char* target)
    {
        path = FtpUploadJournal::temporaryPath(target, worker);
        // The journal names the file before it exists, so a kill at any point leaves nothing
        // that the next start does not find.
        if (journal != nullptr)
            journal->begin(worker, path);
        ::unlink(path.c_str());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0)
            discard();
        return fd;
    }
    // Renames the temporary file over target; false when that fails (it is then removed).
    bool commit(const char* target)
    {
        bool renamed = ::rename(path.c_str(), target) == 0;
        if (renamed)
            forget();
        return renamed;
    }
    // Removes the temporary file, if any.
    void discard()
    {
        if (path.empty())
            return;
        ::unlink(path.c_str());
        forget();
    }
    bool active() const { return !path.empty(); }

private:
    void forget()
    {
        path.clear();
        if (journal != nullptr)
            journal->end(worker);
    }

    FtpUploadJournal* journal;
    int worker;
    std::string path;
};

}  // namespace

ZuString ZuFTPServerWorker::resolvePath(const ZuString& directory, const ZuString& name)
{
    ZuString path;
    // A NUL byte would cut the text short of what the client named.
    if (std::strlen(name) != name.length() || std::strlen(directory) != directory.length()
        || !mapFtpPath(session.home, directory, name, path))
        throw ZuException("Invalid UTF8 characters", -1);
    if (!staysInsideHome(session.home, path))
        throw ZuException("Permission denied.", -1);
    return path;
}

void ZuFTPServerWorker::setDataHandle(int handle)
{
    std::lock_guard<std::mutex> guard(wakeLock);
    dataHandle = handle;
}

void ZuFTPServerWorker::openPassiveListener(bool extended)
{
    session.activePort = 0;
    passiveListener.close();
    closeSocket();

    // The passive listener takes the address the client reached the control connection on, so
    // the data connection comes in the same way (with ftpHost "all" that is the one address the
    // client knows to work).
    sockaddr_storage local{};
    int port = settings->passivePort(index);
    if (localAddressOf(controlConnection, local) && local.ss_family == AF_INET)
        passiveListener.init(reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr, port);
    else if (local.ss_family == AF_INET6)
        passiveListener.init(reinterpret_cast<const sockaddr_in6&>(local).sin6_addr, port);
    else
        passiveListener.init(settings->listenIP, port, true);
    passiveListener.setBacklog(PASSIVE_BACKLOG);
    passiveListener.create(false);
    // bind() switches address reuse on before it binds, so a second PASV gets the same port.
    passiveListener.bind();
    port = passiveListener.getPort();

    if (extended) {
        controlSocket->write(ZuFormattedString("229 Entering Extended Passive Mode(|||%u|)\r\n",
                                               static_cast<unsigned>(port)));
        return;
    }
    ZuULong address = passiveListener.getIpAddress();
    if (address == 0)
        address = ZuSocketUtils::resolveHost("");
    if (settings->pasvIPVisible != 0)
        address = settings->pasvIPVisible;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address);
    controlSocket->write(ZuFormattedString(
        "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n", bytes[0], bytes[1], bytes[2],
        bytes[3], static_cast<unsigned>(port / 256), static_cast<unsigned>(port % 256)));
}

void ZuFTPServerWorker::doPort(const ZuString& argument)
{
    session.activePort = 0;
    std::vector<std::string> pieces;
    std::string text(static_cast<const char*>(argument));
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        ZuString piece(text.substr(pos, comma - pos).c_str());
        pieces.emplace_back(static_cast<const char*>(piece.trim()));
        pos = comma + 1;
    }
    pieces.resize(std::max<std::size_t>(pieces.size(), 6));
    std::string host = pieces[0] + "." + pieces[1] + "." + pieces[2] + "." + pieces[3];
    long high = std::strtol(pieces[4].c_str(), nullptr, 10);
    long low = std::strtol(pieces[5].c_str(), nullptr, 10);
    long port = high >= 0 && high <= 255 && low >= 0 && low <= 255 ? (high << 8) | low : -1;

    // The data connection goes only to the client itself (no "bounce" to a third machine), and
    // never to a privileged port, where it could speak to another service of that machine.
    ZuULong address = ZuSocketUtils::ipAddr2NBO(host.c_str());
    ZuULong peer = peerIPv4(controlConnection);
    if (peer == 0 || address != peer) {
        reply("510 Data channel IP address differs from control channel");
        return;
    }
    if (port < LOWEST_ACTIVE_PORT) {
        replyFormat("510 Data channel port %ld refused", port);
        return;
    }
    closeSocket();
    dataConnection = UniversalSocket();
    dataConnection.init(address, static_cast<int>(port));
    try {
        dataConnection.create(false);
        dataConnection.connect();
    } catch (ZuSocketException& e) {
        // A client that does not listen where it said costs that one command, not the session.
        dataConnection.closeConnection(true);
        replyFormat("501 %s", e.getMessage());
        return;
    }
    dataConnection.setRecvTimeout(DATA_TIMEOUT_MS);
    dataConnection.setSendTimeout(DATA_TIMEOUT_MS);
    setDataHandle(dataConnection.getHandle());
    session.activePort = static_cast<int>(port);
    if (session.tls)
        createDataTLS();
    reply("200 PORT command successful");
}

bool ZuFTPServerWorker::refuseWithoutDataChannel()
{
    // Told before any 150, which would promise a transfer that cannot come.
    bool ready = session.activePort != 0 ? dataConnection.getHandle() != ZU_INVALID_SOCKET
                                         : passiveListener.getHandle() != ZU_INVALID_SOCKET;
    if (!ready)
        reply("510 No data connection: send PASV, EPSV or PORT first");
    return ready;
}

bool ZuFTPServerWorker::openDataConnection()
{
    if (session.activePort != 0) {
        // Made by PORT; one transfer per PORT.
        if (dataConnection.getHandle() == ZU_INVALID_SOCKET) {
            reply("510 No data connection: send PASV, EPSV or PORT first");
            return false;
        }
        if (session.tls)
            dataConnection.acceptSSL();
        return true;
    }
    int listener = passiveListener.getHandle();
    if (listener == ZU_INVALID_SOCKET) {
        reply("510 No data connection: send PASV, EPSV or PORT first");
        return false;
    }
    ZuSocketGroup group;
    group.add(listener);
    if (group.wait(DATA_WAIT_MS) <= 0 || !group.isEvent(listener)
        || !passiveListener.accept(dataConnection)) {
        reply("510 Timeout while waiting for data connection");
        return false;
    }
    setDataHandle(dataConnection.getHandle());
    if (!acceptedFromPeer(dataConnection, controlConnection)) {
        closeSocket();
        reply("510 Data channel IP address differs from control channel");
        return false;
    }
    dataConnection.setRecvTimeout(DATA_TIMEOUT_MS);
    dataConnection.setSendTimeout(DATA_TIMEOUT_MS);
    if (session.tls) {
        createDataTLS();
        dataConnection.acceptSSL();
    }
    return true;
}

// Session tickets (TLS 1.3) go out on the control connection only. Clients such as PHP's
// ftp_ssl_connect take the session the control connection's ticket gives and refuse to open a
// data connection without one. A data connection issues none: a client that only sends on it
// never reads them, and closing its socket with them unread resets the connection, which would
// cut off the end of an upload.
void ZuFTPServerWorker::createDataTLS()
{
    // The control connection's context: a client that resumes its TLS session on the data
    // connection finds it there.
    dataConnection.createSSL(session.tlsContext != nullptr ? session.tlsContext : &tlsContext);
    SSL_set_num_tickets(dataConnection.getSSL(), 0);
    dataConnection.initFrom(dataConnection, 1);
}

void ZuFTPServerWorker::closeSocket()
{
    setDataHandle(-1);
    int fd = dataConnection.getHandle();
    if (fd != ZU_INVALID_SOCKET) {
        // Bytes left unread would turn the close into a reset, which can destroy the end of
        // what was sent and is still on its way.
        char scrap[4096];
        while (::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
        }
    }
    dataConnection.setShutdownMode(0);
    dataConnection.closeConnection(true);
}

void ZuFTPServerWorker::storeFile(const ZuString& name, std::int64_t offset, bool append)
{
    FileHandle file;
    UploadTemporary temporary(uploadJournal, index);
    try {
        ZuString path = resolvePath(session.directory, name);
        ZuFormattedString cannotOpen("Could not create or open file %s",
                                     static_cast<const char*>(name));
        struct stat status;
        bool exists = ::stat(path, &status) == 0;
        if (exists && !S_ISREG(status.st_mode))
            throw ZuFileNotFoundException(cannotOpen);
        // A restart goes on from where the file ends at most: a position past its end would
        // leave a hole of any size in the file.
        if (!append && offset > (exists ? status.st_size : 0))
            throw ZuFileException("Invalid file position", -5);
        if (!refuseWithoutDataChannel())
            return;
        bool replace = offset == 0 && !append;
        if (replace) {
            // A new upload goes into a temporary file that replaces the old one only when
            // everything has arrived: a broken transfer leaves the old file as it was.
            file.reset(temporary.create(path));
            if (file.get() < 0)
                throw ZuFileNotFoundException(cannotOpen);
            if (exists)
                ::fchmod(file.get(), status.st_mode & 07777);
        } else if (exists) {
            // APPE and a restarted STOR continue the file in place and keep what arrived.
            file.reset(::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY));
            if (file.get() < 0)
                throw ZuFileNotFoundException(cannotOpen);
        }
        if (file.get() >= 0) {
            struct stat opened;
            if (::fstat(file.get(), &opened) != 0)
                throw ZuFileException("Cannot get file size", -5);
            if (append)
                offset = opened.st_size;
            if (offset > 0 && ::lseek(file.get(), offset, SEEK_SET) < 0)
                throw ZuFileException("Invalid file position", -5);
        }

        reply("150 Opening data connection");
        if (openDataConnection()) {
            if (file.get() < 0) {
                // A new file for APPE appears only once data can come.
                file.reset(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
                if (file.get() < 0)
                    throw ZuFileNotFoundException(cannotOpen);
                if (offset > 0 && ::lseek(file.get(), offset, SEEK_SET) < 0)
                    throw ZuFileException("Invalid file position", -5);
            }
            ZuULong total = receiveFile(file.get());
            if (temporary.active() && !temporary.commit(path))
                throw ZuFileNotFoundException(cannotOpen);
            file.close();
            closeSocket();
            replyFormat("226 Transfer completed (%llu bytes)",
                        static_cast<unsigned long long>(total));
        }
    } catch (ZuException& e) {
        file.close();
        closeSocket();
        // The broken upload's temporary file is gone before the client hears of the failure.
        temporary.discard();
        replyFormat("550 %s", e.getMessage());
    }
    temporary.discard();
    closeSocket();
}

// Moves the upload from the data connection into fd; returns the byte count. The end of the
// data is the peer's orderly close; a reset or a time-out is a broken transfer and throws.
ZuULong ZuFTPServerWorker::receiveFile(int fd)
{
    ZuULong total = 0;
    if (!dataConnection.isSSL()) {
        spliceUpload(dataConnection.getHandle(), fd, total);
        return total;
    }
    std::vector<char> buffer(BLOCK_BYTES);
    for (;;) {
        int n = dataConnection.read(buffer.data(), BLOCK_BYTES, false);
        if (n == 0)
            return total;
        total += static_cast<ZuULong>(n);
        writeAll(fd, buffer.data(), static_cast<std::size_t>(n));
    }
}

void ZuFTPServerWorker::retrieveFile(const ZuString& name, std::int64_t offset, int mode)
{
    FileHandle file;
    try {
        ZuString path = resolvePath(session.directory, name);
        struct stat status;
        file.reset(openRegularFile(path, status));
        if (file.get() < 0)
            throw ZuFileNotFoundException("Sorry, but that file doesn't exist");
        if (mode == 1) {
            replyFormat("213 %llu", static_cast<unsigned long long>(status.st_size));
            return;
        }
        if (mode == 2) {
            ZuDate modified;
            modified.setDefaultTimeZone(ZuTimeZone("GMT", 0));
            modified.setTime(static_cast<ZuUInt64>(status.st_mtim.tv_sec));
            replyFormat("213 %s", modified.format("%Y%m%d%H%i%s"));
            return;
        }
        if (offset > 0 && ::lseek(file.get(), offset, SEEK_SET) < 0)
            throw ZuFileException("Invalid file position", -5);
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        std::int64_t remaining = status.st_size > offset ? status.st_size - offset : 0;
        if (!refuseWithoutDataChannel())
            return;
        replyFormat("150 Opening data connection (%llu bytes)",
                    static_cast<unsigned long long>(remaining));
        if (openDataConnection()) {
            sendFile(file.get(), offset);
            closeSocket();
            reply("226 Transfer completed");
        }
    } catch (ZuException& e) {
        file.close();
        closeSocket();
        replyFormat("550 %s", e.getMessage());
    }
    if (mode == 0)
        closeSocket();
}

// Sends fd from offset to its end. A peer that closes early ends the transfer quietly.
void ZuFTPServerWorker::sendFile(int fd, std::int64_t offset)
{
    if (!dataConnection.isSSL()) {
        off_t position = offset;
        int socket = dataConnection.getHandle();
        for (;;) {
            ssize_t n = ::sendfile(socket, fd, &position, 1 << 20);
            if (n > 0)
                continue;
            if (n == 0)
                return;
            if (errno == EINTR)
                continue;
            if (errno == EPIPE || errno == ECONNRESET)
                return;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw ZuSocketException("Cannot write into socket.", -3);
            throw ZuFileException(ZuFormattedString("Cannot read %u bytes from file.",
                                                    static_cast<unsigned>(BLOCK_BYTES)),
                                  -4);
        }
    }
    std::vector<char> buffer(BLOCK_BYTES);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw ZuFileException(ZuFormattedString("Cannot read %u bytes from file.",
                                                    static_cast<unsigned>(BLOCK_BYTES)),
                                  -4);
        if (n == 0)
            return;
        dataConnection.write(buffer.data(), static_cast<ZuULong>(n));
    }
}
