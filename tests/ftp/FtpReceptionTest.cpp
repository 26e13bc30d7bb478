#include "ftp/FtpReception.h"

#include "access/PasswordCheck.h"
#include "ftp/ZuFTPServerCFG.h"
#include "http/HttpTestSupport.h"

#include "ZuServerSocket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int WAIT_MS = 20000;

// Records the sessions handed over instead of serving them.
class RecordingPool : public FtpReception::Pool {
public:
    bool hasFreeWorker() const override { return free; }
    bool handOver(const UniversalSocket& socket,
                  const ZuFTPServerWorker::Arrival& arrival) override
    {
        std::lock_guard<std::mutex> guard(lock);
        handed.push_back({socket, arrival});
        changed.notify_all();
        return true;
    }
    void tick() override {}

    struct Handed {
        UniversalSocket socket;
        ZuFTPServerWorker::Arrival arrival;
    };
    // Waits until count sessions were handed over.
    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(WAIT_MS),
                                [&] { return handed.size() >= count; });
    }

    std::atomic<bool> free{true};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Handed> handed;
};

// A client's control connection: what it sends and every reply byte, read with a deadline.
class Client {
public:
    // A connection from the loopback address 127.0.0.<host>.
    explicit Client(int port, int host = 1)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(host));
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd); }
    void send(const std::string& bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // One whole reply (up to its line "ddd text"), or what came before the peer closed or the
    // wait ran out.
    std::string reply()
    {
        for (;;) {
            std::size_t end = replyEnd();
            if (end != std::string::npos) {
                std::string one = pending.substr(0, end);
                pending.erase(0, end);
                return one;
            }
            pollfd ready{fd, POLLIN, 0};
            char buffer[4096];
            ssize_t n = ::poll(&ready, 1, WAIT_MS) == 1 ? ::recv(fd, buffer, sizeof buffer, 0) : 0;
            if (n <= 0) {
                std::string rest;
                rest.swap(pending);
                return rest;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The server closed the connection (after everything read so far).
    bool closedByServer()
    {
        pollfd ready{fd, POLLIN, 0};
        char byte;
        return pending.empty() && ::poll(&ready, 1, WAIT_MS) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    }
    bool connected = false;

private:
    // Where the first whole reply in pending ends, npos when none is complete.
    std::size_t replyEnd() const
    {
        for (std::size_t start = 0;;) {
            std::size_t end = pending.find("\r\n", start);
            if (end == std::string::npos)
                return end;
            if (end - start >= 4 && pending[start + 3] == ' ')
                return end + 2;
            start = end + 2;
        }
    }
    std::string pending;
    int fd;
};

class FtpReceptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.docPath = dir.mkdir("public").c_str();
        home = dir.mkdir("home");
        ZuString hash;
        ASSERT_TRUE(cryptSHA512("pw", "$6$unitsalt$", hash));
        userFile = dir.write("cfg/ftpuser.txt", "bob;" + std::string(hash) + ";" + home + "\n");
        listener.init("127.0.0.1", 0, true);
        listener.setBacklog(15);
        listener.open();
    }
    void TearDown() override
    {
        stopRequested = true;
        if (reception != nullptr)
            reception->wake();
        if (loop.joinable())
            loop.join();
        listener.close();
    }
    void start()
    {
        reception = std::make_unique<FtpReception>(settings, nullptr, pool);
        reception->setUserFile(userFile.c_str());
        loop = std::thread([this] { reception->run(listener, nullptr, stopRequested); });
    }

    httptest::TempDir dir;
    std::string home;
    std::string userFile;
    ZuFTPServerCFG settings;
    ZuServerSocket listener;
    RecordingPool pool;
    std::atomic<bool> stopRequested{false};
    std::unique_ptr<FtpReception> reception;
    std::thread loop;
};

// The worker's answer to line in a fresh session of its own, before any login.
std::string workerReply(const ZuFTPServerCFG& settings, const std::string& userFile,
                        const std::string& line)
{
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniversalSocket server;
    server.init(pair[0]);
    ZuFTPServerWorker worker;
    worker.configure(nullptr, &settings, 0);
    worker.setFailedLoginDelay(0);
    worker.setUserFile(userFile.c_str());
    worker.openSession(server);
    auto drain = [&] {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    };
    drain();
    ZuString text;
    text.assign(line.data(), line.size());
    worker.executeCommand(text);
    std::string reply = drain();
    worker.closeSession();
    ::close(pair[1]);
    return reply;
}

}  // namespace

// Whatever a client may send before its login is answered byte for byte as a worker answers it.
TEST_F(FtpReceptionTest, AnswersBeforeTheLoginAsTheWorkerDoes)
{
    start();
    Client client(listener.getPort());
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.reply(), "220-Welcome to Corvane with FTP V2.0\r\n"
                              "220 You will be disconnected after 15 minutes of inactivity.\r\n");
    const std::vector<std::string> lines = {
        "FEAT", "syst", "PWD", "TYPE A", "PROT P", "PBSZ 0", "OPTS UTF8 ON", "OPTS utf8 off",
        "OPTS UTF8", "OPTS MLST type;", "AUTH tls", "AUTH", "USER  bob  ", "USER", "CWD /",
        "LIST", "RETR x", "XYZZY", std::string("USER a\0b", 8), ""};
    for (const std::string& line : lines) {
        client.send(line + "\r\n");
        EXPECT_EQ(client.reply(), workerReply(settings, userFile, line)) << line;
    }
    // Lines that arrive in pieces, or several at once, are answered in order.
    client.send("SY");
    client.send("ST\r\nPW");
    client.send("D\r\n");
    EXPECT_EQ(client.reply(), "215 Windows_NT\r\n");
    EXPECT_EQ(client.reply(), "257 \"/\" is your current location\r\n");
    client.send("QUIT\r\n");
    EXPECT_EQ(client.reply(), "221 Bye\r\n");
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(pool.handed.empty());
}

// A checked login goes to a worker with what the session set and what the client sent ahead; a
// wrong password is answered after the pause, while other sessions are answered meanwhile.
TEST_F(FtpReceptionTest, HandsALoggedInSessionOverWithItsStateAndTheBytesSentAhead)
{
    start();
    Client slow(listener.getPort());
    Client other(listener.getPort());
    slow.reply();
    other.reply();
    const auto sentAt = std::chrono::steady_clock::now();
    slow.send("USER bob\r\nPASS wrong\r\n");
    EXPECT_EQ(slow.reply(), "331 User bob OK. Password required\r\n");
    // The pause holds only its own session.
    other.send("SYST\r\n");
    EXPECT_EQ(other.reply(), "215 Windows_NT\r\n");
    EXPECT_EQ(slow.reply(), "530 Login authentication failed\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - sentAt,
              std::chrono::milliseconds(FtpReception::FAILED_LOGIN_DELAY_MS));

    slow.send("OPTS UTF8 ON\r\nTYPE A\r\nPASS pw\r\nPWD\r\nSIZE x\r\n");
    EXPECT_EQ(slow.reply(), "200 OK, UTF-8 enabled\r\n");
    EXPECT_EQ(slow.reply(), "200 Type set to A\r\n");
    ASSERT_TRUE(pool.waitFor(1));
    const RecordingPool::Handed& handed = pool.handed[0];
    EXPECT_TRUE(handed.arrival.loggedIn);
    EXPECT_FALSE(handed.arrival.anonymous);
    EXPECT_EQ(std::string(handed.arrival.userName), "bob");
    EXPECT_EQ(std::string(handed.arrival.home), home);
    EXPECT_TRUE(handed.arrival.utf8);
    EXPECT_EQ(std::string(handed.arrival.transferType), "A");
    EXPECT_EQ(std::string(handed.arrival.reply), "230 OK. Current directory is /");
    EXPECT_EQ(handed.arrival.line.length(), 0u);
    EXPECT_EQ(handed.arrival.tls, nullptr);
    EXPECT_EQ(std::string(handed.socket.getBufferedData(), handed.socket.getBufferedCount())
                  .substr(0, 6),
              "PWD\r\nS");

    // A data connection before the login needs a worker: the line goes along unanswered.
    other.send("PASV\r\n");
    ASSERT_TRUE(pool.waitFor(2));
    EXPECT_FALSE(pool.handed[1].arrival.loggedIn);
    EXPECT_EQ(std::string(pool.handed[1].arrival.line), "PASV");
    EXPECT_EQ(pool.handed[1].arrival.reply.length(), 0u);
}

// Sessions beyond an address's part once half of the bound waits, and beyond the bound, are
// refused while every waiting session is younger than a person's pause; nobody is displaced.
TEST_F(FtpReceptionTest, RefusesNewcomersWhileEveryWaitingSessionIsYoung)
{
    settings.parallelLogins = 4;
    settings.parallelLoginsPerIP = 3;
    start();
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<Client>(listener.getPort()));
        EXPECT_EQ(waiting.back()->reply().substr(0, 4), "220-") << i;
    }
    Client beyondPart(listener.getPort());
    EXPECT_EQ(beyondPart.reply(), "421 Too many connections\r\n");
    EXPECT_TRUE(beyondPart.closedByServer());
    waiting.push_back(std::make_unique<Client>(listener.getPort(), 2));
    EXPECT_EQ(waiting.back()->reply().substr(0, 4), "220-");
    Client beyondBound(listener.getPort(), 3);
    EXPECT_EQ(beyondBound.reply(), "421 Too many connections\r\n");
    EXPECT_TRUE(beyondBound.closedByServer());
    for (const auto& client : waiting) {
        client->send("PWD\r\n");
        EXPECT_EQ(client->reply(), "257 \"/\" is your current location\r\n");
    }
    // Without a free worker nobody is greeted.
    pool.free = false;
    Client noWorker(listener.getPort(), 4);
    EXPECT_EQ(noWorker.reply(), "421 Too many connections\r\n");
}
