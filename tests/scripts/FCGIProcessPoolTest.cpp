#include "scripts/FCGIClient.h"
#include "scripts/FCGIProcessPool.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"

#include "http/HttpConnection.h"
#include "http/HttpTestSupport.h"

#include "ZuException.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

bool havePhpCgi()
{
    return std::system("command -v php-cgi > /dev/null 2>&1") == 0;
}

class FCGIProcessPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!havePhpCgi())
            GTEST_SKIP() << "php-cgi is not installed (tools/install-deps installs it)";
        folder = static_cast<const char*>(pool.getSocketFolder());
        addresses = folder + "/CorvanePipe_test_%i";
    }

    // The command pattern of a PHP process with php.ini options ("-n": none at all).
    std::string command(const std::string& options = "-n") const
    {
        return "php-cgi " + options + " -b " + addresses;
    }

    Process* acquire(const std::string& commands, std::string& address,
                                      int waitMs = 0)
    {
        ZuString text(addresses.c_str());
        Process* process = pool.acquire(commands.c_str(), text, waitMs);
        address = static_cast<const char*>(text);
        return process;
    }

    std::string slot(int i) const { return folder + "/CorvanePipe_test_" + std::to_string(i); }

    // Lends with claim on the calling thread; what lend answered.
    FCGIProcessPool::Lend lendWith(FCGIProcessPool::Claim& claim)
    {
        Process* process = nullptr;
        ZuString address;
        FCGIProcessPool::KeptConnection kept;
        return pool.lend(claim, command().c_str(), addresses.c_str(), process, address, kept);
    }

    // The process handed to claim after its note (null: none).
    Process* collectFor(FCGIProcessPool::Claim& claim)
    {
        ZuString address;
        FCGIProcessPool::KeptConnection kept;
        bool again = false;
        return pool.collect(claim, address, kept, again);
    }

    // A request that gets the process of slot i and gives it back cleanly; its process id.
    long takeAndGiveBack(int i, const std::string& commands)
    {
        std::string address;
        Process* process = acquire(commands, address);
        EXPECT_NE(process, nullptr);
        EXPECT_EQ(address, slot(i));
        long pid = process != nullptr ? process->getProcessId() : -1;
        pool.release(process, true);
        return pid;
    }

    FCGIProcessPool pool;
    std::string folder;
    std::string addresses;
};

// Polls condition every 5 ms for up to 10 s; its last answer.
bool waitUntil(const std::function<bool()>& condition)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool processExists(long pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// The value of name in the environment a process was started with; "(unset)" when absent.
std::string startEnvironmentValue(long pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return entry.substr(name.size() + 1);
    }
    return "(unset)";
}

// The socket inodes a process holds open ("socket:[n]" entries of /proc/<pid>/fd).
std::set<std::string> socketsOf(long pid)
{
    std::set<std::string> sockets;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 256; ++fd) {
        char target[128];
        std::string link = folder + "/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0)
            sockets.insert(std::string(target, static_cast<std::size_t>(n)));
    }
    return sockets;
}

// The PHP worker a slot's php-cgi master forked (its one child), or -1.
long workerOf(long master)
{
    std::ifstream in("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) +
                     "/children");
    long child = -1;
    in >> child;
    return child;
}

// A FastCGI responder for the pool: listens on the socket named by its last argument and answers
// every request with "connection <c> request <r> keep <flag>" (c counts the connections that
// brought a request, r the requests of that connection, flag the BEGIN_REQUEST flags). It closes a connection after
// its second request even when asked to keep it, as a responder may.
const char* const SCRIPTED_RESPONDER = R"PY(
import os, socket, struct, sys
path = sys.argv[-1]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(8)
def record(kind, content):
    return struct.pack(">BBHHBB", 1, kind, 1, len(content), 0, 0) + content
connections = 0
while True:
    conn, _ = server.accept()
    stream = conn.makefile("rb")
    requests = 0
    while True:
        flags, done = None, False
        while not done:
            header = stream.read(8)
            if len(header) < 8:
                break
            _, kind, _, length, padding, _ = struct.unpack(">BBHHBB", header)
            content = stream.read(length + padding)[:length]
            if kind == 1:
                flags = content[2]
            done = kind == 5 and length == 0
        if not done:
            break
        requests += 1
        if requests == 1:
            connections += 1
        text = "connection %d request %d keep %d" % (connections, requests, flags)
        out = b"Content-type: text/plain\r\n\r\n" + text.encode()
        conn.sendall(record(6, out) + record(6, b"") + record(3, bytes(8)))
        if not flags & 1 or requests == 2:
            break
    stream.close()
    conn.close()
)PY";

// One request for script (a file in root) through a client of pool to gateway; the answer.
httptest::Response runScript(FCGIProcessPool& pool, const std::string& gateway,
                             const std::string& root, const std::string& script,
                             httptest::RecordingControl& control, int timeoutMs = 5000)
{
    httptest::Connection connection;
    HTTPIO io(&control, &connection.socket());
    HTTPRequest request(&control, &io);
    const std::string uri = script.substr(script.rfind('/'));
    request.method = "GET";
    request.protocol = "HTTP/1.1";
    request.scriptFile = script.c_str();
    request.scriptURI = uri.c_str();
    request.uri = uri.c_str();
    request.documentRoot = root.c_str();
    io.reset();
    io.setRequest(&request);
    FCGIClient client;
    client.setTimeout(timeoutMs);
    try {
        client.execute(gateway.c_str(), request, pool);
    } catch (ZuException& e) {
        ADD_FAILURE() << e.toString();
    }
    io.finish();
    return httptest::parseResponse(connection.received());
}

// The body of a request that must be answered 200.
std::string bodyOf(FCGIProcessPool& pool, const std::string& gateway, const std::string& root,
                   const std::string& script)
{
    httptest::RecordingControl control;
    httptest::Response r = runScript(pool, gateway, root, script, control);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    return r.body;
}

}  // namespace

TEST_F(FCGIProcessPoolTest, PhpProcessKeepsItsConnectionFromRequestToRequest)
{
    httptest::TempDir dir;
    std::string script = dir.write("count.php", "<?php echo 'php says ', 6 * 7;");
    std::string gateway = command() + " | " + addresses;
    pool.setMaxProcesses(1);
    std::set<std::string> first;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        EXPECT_EQ(bodyOf(pool, gateway, dir.path(), script), "php says 42");
        std::string address;
        Process* process = acquire(command(), address);
        ASSERT_NE(process, nullptr);
        // The listening socket and the one connection its PHP worker serves, the same every
        // time.
        std::set<std::string> sockets = socketsOf(workerOf(process->getProcessId()));
        pool.release(process, true);
        EXPECT_EQ(sockets.size(), 2u);
        if (i == 0)
            first = sockets;
        EXPECT_EQ(sockets, first);
    }
}

TEST_F(FCGIProcessPoolTest, KeptConnectionIsReplacedWhenTheResponderClosedIt)
{
    if (std::system("command -v python3 > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    httptest::TempDir dir;
    std::string responder = dir.write("responder.py", SCRIPTED_RESPONDER);
    std::string script = dir.write("script.php", "");
    std::string commands = "python3 " + responder + " " + addresses;
    std::string gateway = commands + " | " + addresses;
    pool.setMaxProcesses(1);
    // The responder closes after every second request: the next one opens a new connection.
    const std::vector<std::string> expected = {
        "connection 1 request 1 keep 1", "connection 1 request 2 keep 1",
        "connection 2 request 1 keep 1", "connection 2 request 2 keep 1",
        "connection 3 request 1 keep 1"};
    for (const std::string& answer : expected) {
        EXPECT_EQ(bodyOf(pool, gateway, dir.path(), script), answer);
        if (answer.find("request 2") == std::string::npos)
            continue;
        // The responder has closed its end (it holds its listening socket alone) before the next
        // request looks at the kept connection.
        std::string address;
        Process* process = acquire(commands, address);
        ASSERT_NE(process, nullptr);
        long pid = process->getProcessId();
        pool.release(process, true);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (socketsOf(pid).size() != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(socketsOf(pid).size(), 1u);
    }
    EXPECT_EQ(pool.getProcessCount(), 1u);
}

TEST_F(FCGIProcessPoolTest, SocketFolderIsPrivate)
{
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(FCGIProcessPoolTest, SixteenRequestsOnFifteenSlots)
{
    pool.setMaxProcesses(15);
    std::vector<Process*> lent;
    std::set<std::string> taken;
    for (int i = 0; i < 15; ++i) {
        std::string address;
        Process* process = acquire(command(), address);
        ASSERT_NE(process, nullptr) << "request " << i;
        EXPECT_EQ(address, slot(i)) << "slots are taken in order";
        taken.insert(address);
        lent.push_back(process);
    }
    EXPECT_EQ(taken.size(), 15u);
    EXPECT_EQ(pool.getProcessCount(), 15u);
    std::string address = "unchanged";
    EXPECT_EQ(acquire(command(), address), nullptr);
    EXPECT_EQ(address, "");
    // A request that waits gets the first slot given back.
    auto waiting = std::async(std::launch::async, [&] {
        std::string got;
        Process* process = acquire(command(), got, 20000);
        return std::make_pair(process, got);
    });
    pool.release(lent[7], true);
    auto [process, got] = waiting.get();
    EXPECT_EQ(process, lent[7]);
    EXPECT_EQ(got, slot(7));
    for (Process* p : lent)
        pool.release(p, true);
}

TEST_F(FCGIProcessPoolTest, DeadProcessIsRestartedAndAnUncleanOneReplaced)
{
    std::string address;
    Process* first = acquire(command(), address);
    ASSERT_NE(first, nullptr);
    long firstPid = first->getProcessId();
    pool.release(first, true);
    // The process ends by itself (a crash, PHP's own request limit).
    ASSERT_EQ(::kill(static_cast<pid_t>(firstPid), SIGKILL), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A killed child stays a zombie until the pool reaps it: wait (bounded) for that state.
    while (std::chrono::steady_clock::now() < deadline) {
        std::string stat;
        FILE* f = std::fopen(("/proc/" + std::to_string(firstPid) + "/stat").c_str(), "r");
        if (f == nullptr)
            break;
        char buffer[512] = {};
        std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        stat.assign(buffer, n);
        if (stat.find(") Z") != std::string::npos)
            break;
    }
    Process* second = acquire(command(), address);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(address, slot(0));
    EXPECT_NE(second->getProcessId(), firstPid);
    EXPECT_EQ(pool.getProcessCount(), 1u);
    long secondPid = second->getProcessId();
    // An exchange that did not end cleanly: the process is not trusted again.
    pool.release(second, false);
    EXPECT_FALSE(processExists(secondPid));
    EXPECT_EQ(pool.getProcessCount(), 0u);
    takeAndGiveBack(0, command());
}

TEST_F(FCGIProcessPoolTest, LentProcessThatEndedStaysWithItsBorrower)
{
    std::string address;
    Process* lent = acquire(command(), address);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(address, slot(0));
    ASSERT_EQ(::kill(static_cast<pid_t>(lent->getProcessId()), SIGKILL), 0);
    Process* other = acquire(command(), address);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(address, slot(1));
    pool.release(lent, false);
    pool.release(other, true);
    EXPECT_EQ(pool.getProcessCount(), 1u);
}

TEST(FCGIProcessPoolLimitTest, PhpIsReplacedAtItsRequestLimitByAForkOfTheSlotsMaster)
{
    if (!havePhpCgi())
        GTEST_SKIP() << "php-cgi is not installed (tools/install-deps installs it)";
    ::setenv("PHP_FCGI_MAX_REQUESTS", "2", 1);
    FCGIProcessPool pool;
    ::unsetenv("PHP_FCGI_MAX_REQUESTS");
    pool.setMaxProcesses(1);
    std::string addresses = std::string(static_cast<const char*>(pool.getSocketFolder())) + "/s_%i";
    std::string gateway = "php-cgi -n -b " + addresses + " | " + addresses;
    httptest::TempDir dir;
    std::string script = dir.write("pid.php", "<?php echo getmypid();");
    std::vector<std::string> pids;
    for (int i = 0; i < 5; ++i)
        pids.push_back(bodyOf(pool, gateway, dir.path(), script));
    EXPECT_EQ(pids[0], pids[1]);
    EXPECT_NE(pids[1], pids[2]) << "the PHP that served its limit answers no more";
    EXPECT_EQ(pids[2], pids[3]);
    EXPECT_NE(pids[3], pids[4]);
    // The PHP worker that served its limit ended; the slot's master was not started again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (processExists(std::stol(pids[0])) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(processExists(std::stol(pids[0])));
    ZuString address(addresses.c_str());
    Process* master = pool.acquire(("php-cgi -n -b " + addresses).c_str(), address, 0);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(startEnvironmentValue(master->getProcessId(), "PHP_FCGI_CHILDREN"), "1");
    EXPECT_NE(std::to_string(master->getProcessId()), pids[0]);
    pool.release(master, true);
}

TEST(FCGIProcessPoolLimitTest, ProcessesGetAHighRequestLimitUnlessTheEnvironmentNamesOne)
{
    if (!havePhpCgi())
        GTEST_SKIP() << "php-cgi is not installed (tools/install-deps installs it)";
    struct Case {
        const char* environment;  // the server's PHP_FCGI_MAX_REQUESTS; null: unset
        const char* expected;     // what the PHP process starts with
    };
    const Case cases[] = {{nullptr, "10000"}, {"7", "7"}, {"0", "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment != nullptr ? c.environment : "unset");
        if (c.environment != nullptr)
            ::setenv("PHP_FCGI_MAX_REQUESTS", c.environment, 1);
        else
            ::unsetenv("PHP_FCGI_MAX_REQUESTS");
        FCGIProcessPool pool;
        ::unsetenv("PHP_FCGI_MAX_REQUESTS");
        ::setenv("CORVANE_POOL_TEST_MARK", "kept", 1);
        std::string addresses =
            std::string(static_cast<const char*>(pool.getSocketFolder())) + "/s_%i";
        std::string commands = "php-cgi -n -b " + addresses;
        ZuString address(addresses.c_str());
        Process* process = pool.acquire(commands.c_str(), address, 0);
        ASSERT_NE(process, nullptr);
        long pid = process->getProcessId();
        EXPECT_EQ(startEnvironmentValue(pid, "PHP_FCGI_MAX_REQUESTS"), c.expected);
        EXPECT_EQ(startEnvironmentValue(pid, "CORVANE_POOL_TEST_MARK"), "kept")
            << "the rest of the server's environment is inherited";
        ::unsetenv("CORVANE_POOL_TEST_MARK");
        pool.release(process, true);
    }
}

TEST_F(FCGIProcessPoolTest, StopAllEndsEveryProcessAndTheNextRequestStartsAgain)
{
    std::string address;
    Process* idle = acquire(command(), address);
    Process* lent = acquire(command(), address);
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(lent, nullptr);
    long idlePid = idle->getProcessId();
    long lentPid = lent->getProcessId();
    pool.release(idle, true);
    pool.stopAll();
    EXPECT_EQ(pool.getProcessCount(), 0u);
    EXPECT_FALSE(processExists(idlePid));
    EXPECT_FALSE(processExists(lentPid));
    EXPECT_NE(::access(folder.c_str(), F_OK), 0) << "the socket folder is removed";
    // The borrower still holds its (ended) process: giving it back now deletes it.
    EXPECT_FALSE(lent->isRunning());
    pool.release(lent, true);

    folder = static_cast<const char*>(pool.getSocketFolder());
    addresses = folder + "/CorvanePipe_test_%i";
    takeAndGiveBack(0, command());
}

TEST_F(FCGIProcessPoolTest, HostsWithTwoPhpIniFilesUseTheirOwnSlots)
{
    httptest::TempDir dir;
    std::string iniA = dir.write("a/php.ini", "memory_limit=64M\n");
    std::string iniB = dir.write("b/php.ini", "memory_limit=96M\n");
    long a = takeAndGiveBack(0, command("-c \"" + iniA + "\""));
    // Slot 0's socket belongs to the first php.ini.
    takeAndGiveBack(1, command("-c \"" + iniB + "\""));
    EXPECT_EQ(takeAndGiveBack(0, command("-c \"" + iniA + "\"")), a);
}

TEST_F(FCGIProcessPoolTest, FailedStartLeavesTheSlotFree)
{
    std::string address;
    try {
        acquire("/nonexistent/php-cgi -b " + addresses, address);
        FAIL() << "no exception";
    } catch (ZuException& e) {
        EXPECT_EQ(std::string(e.getMessage()),
                  "Cannot create process: /nonexistent/php-cgi -b " + slot(0));
    }
    EXPECT_EQ(pool.getProcessCount(), 0u);
    takeAndGiveBack(0, command());
}

TEST_F(FCGIProcessPoolTest, ClientRunsPhpAndAnswers504WhenEverySlotIsBusy)
{
    httptest::TempDir dir;
    std::string script = dir.write("hello.php", "<?php echo 'php says ', 6 * 7;");
    std::string gateway = command() + " | " + addresses;
    pool.setMaxProcesses(1);
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        std::string address;
        Process* holder = busy ? acquire(command(), address) : nullptr;
        httptest::RecordingControl control;
        httptest::Response r = runScript(pool, gateway, dir.path(), script, control, 1000);
        if (busy) {
            EXPECT_EQ(r.statusLine, "HTTP/1.1 504 Gateway Timeout");
            EXPECT_TRUE(control.logged(2, "FCGI is busy."));
            pool.release(holder, true);
        } else {
            EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(r.body, "php says 42");
        }
    }
}

// Many requests on two processes: each process is lent to one request at a time, a waiting
// request is handed a process given back, and the connection kept with a process travels with it.
TEST_F(FCGIProcessPoolTest, RequestsTakeTurnsAndTheKeptConnectionGoesWithItsProcess)
{
    pool.setMaxProcesses(2);
    const std::string commands = command();
    std::map<Process*, int> connectionOf;   // the one connection each process may carry
    std::mutex tableLock;
    std::map<Process*, std::atomic<int>> borrowers;
    std::atomic<int> failures{0};
    auto work = [&] {
        for (int round = 0; round < 40; ++round) {
            ZuString text(addresses.c_str());
            FCGIProcessPool::KeptConnection kept;
            Process* process = pool.acquire(commands.c_str(), text, 20000, &kept);
            if (process == nullptr) {
                ++failures;
                continue;
            }
            int fd = kept.fd;
            {
                std::lock_guard<std::mutex> guard(tableLock);
                if (borrowers[process].fetch_add(1) != 0)
                    ++failures;   // lent twice at once
                auto known = connectionOf.find(process);
                if (known == connectionOf.end()) {
                    // The first borrower: no connection yet; it opens one (a pipe's end).
                    if (fd != -1)
                        ++failures;
                    int ends[2];
                    if (::pipe2(ends, O_CLOEXEC) != 0) {
                        ++failures;
                    } else {
                        ::close(ends[1]);
                        fd = ends[0];
                        connectionOf[process] = fd;
                    }
                } else if (fd != known->second || kept.timeoutMs != 1234) {
                    ++failures;   // not the connection given back with this process
                }
                borrowers[process].fetch_sub(1);
            }
            pool.release(process, true, fd, 1234);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(connectionOf.size(), 2u);
    // Ending the processes closes the connections they kept.
    pool.stopAll();
    for (const auto& [process, fd] : connectionOf)
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "fd " << fd << " is still open";
}

// A claim of an event loop never waits: it is lent an idle process, told to start one elsewhere,
// or queued; a release hands it the process (with its kept connection) through its note, and a
// withdrawn claim gives a process handed to it back to the next one.
TEST_F(FCGIProcessPoolTest, ClaimIsLentQueuedAndHandedAProcessWithoutWaiting)
{
    pool.setMaxProcesses(1);
    std::atomic<int> notes{0};
    FCGIProcessPool::Claim claim([&notes] { ++notes; });
    Process* process = nullptr;
    ZuString address;
    FCGIProcessPool::KeptConnection kept;
    EXPECT_EQ(pool.lend(claim, command().c_str(), addresses.c_str(), process, address, kept),
              FCGIProcessPool::Lend::START_NEEDED);
    std::string first;
    Process* lent = acquire(command(), first);
    ASSERT_NE(lent, nullptr);
    ASSERT_EQ(pool.lend(claim, command().c_str(), addresses.c_str(), process, address, kept),
              FCGIProcessPool::Lend::QUEUED);
    bool again = true;
    EXPECT_EQ(pool.collect(claim, address, kept, again), nullptr) << "nothing was handed yet";
    EXPECT_FALSE(again);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    pool.release(lent, true, fds[0], 1234);
    EXPECT_EQ(notes.load(), 1);
    Process* handed = pool.collect(claim, address, kept, again);
    EXPECT_EQ(handed, lent);
    EXPECT_EQ(std::string(static_cast<const char*>(address)), first);
    EXPECT_EQ(kept.fd, fds[0]);
    EXPECT_EQ(kept.timeoutMs, 1234);

    // Queued again and withdrawn after the hand-over: the process goes to a blocking waiter.
    ASSERT_EQ(pool.lend(claim, command().c_str(), addresses.c_str(), process, address, kept),
              FCGIProcessPool::Lend::QUEUED);
    pool.release(handed, true, kept.fd, kept.timeoutMs);
    EXPECT_EQ(notes.load(), 2);
    auto waiting = std::async(std::launch::async, [&] {
        std::string got;
        return acquire(command(), got, 20000);
    });
    pool.withdraw(claim);
    EXPECT_EQ(waiting.get(), lent);
    pool.release(lent, true);
    EXPECT_EQ(pool.lend(claim, command().c_str(), addresses.c_str(), process, address, kept),
              FCGIProcessPool::Lend::LENT);
    EXPECT_EQ(process, lent);
    pool.release(process, true, kept.fd, kept.timeoutMs);
}

// A process given back goes to a claim made on the giving thread (an event loop that just ended
// an exchange) before an older waiter of another thread; that waiter is passed over at most
// MAX_PASSED_OVER times and then served first, whether it is another loop's claim or a worker
// waiting in acquire.
TEST_F(FCGIProcessPoolTest, ReleaseServesItsOwnThreadsClaimFirstAndPassesOverOthersBoundedTimes)
{
    pool.setMaxProcesses(1);
    const unsigned bound = FCGIProcessPool::MAX_PASSED_OVER;
    for (bool olderIsWorker : {false, true}) {
        SCOPED_TRACE(olderIsWorker ? "a worker waiting in acquire" : "a claim of another thread");
        std::string first;
        Process* lent = acquire(command(), first);
        ASSERT_NE(lent, nullptr);
        std::atomic<int> olderNotes{0};
        FCGIProcessPool::Claim older([&olderNotes] { ++olderNotes; });
        std::future<Process*> olderAcquire;
        if (olderIsWorker) {
            olderAcquire = std::async(std::launch::async, [this] {
                std::string got;
                return acquire(command(), got, 20000);
            });
            ASSERT_TRUE(waitUntil([this] { return pool.getWaitingCount() == 1; }));
        } else {
            std::thread([&] { EXPECT_EQ(lendWith(older), FCGIProcessPool::Lend::QUEUED); }).join();
        }
        Process* holder = lent;
        for (unsigned round = 0; round < bound; ++round) {
            std::atomic<int> notes{0};
            FCGIProcessPool::Claim mine([&notes] { ++notes; });
            ASSERT_EQ(lendWith(mine), FCGIProcessPool::Lend::QUEUED);
            pool.release(holder, true);
            EXPECT_EQ(notes.load(), 1) << "round " << round;
            holder = collectFor(mine);
            ASSERT_EQ(holder, lent) << "round " << round;
        }
        // Passed over as often as it may be: the older waiter comes first now.
        std::atomic<int> notes{0};
        FCGIProcessPool::Claim mine([&notes] { ++notes; });
        ASSERT_EQ(lendWith(mine), FCGIProcessPool::Lend::QUEUED);
        EXPECT_EQ(olderNotes.load(), 0);
        pool.release(holder, true);
        EXPECT_EQ(notes.load(), 0);
        holder = olderIsWorker ? olderAcquire.get() : collectFor(older);
        EXPECT_EQ(holder, lent);
        EXPECT_EQ(olderNotes.load(), olderIsWorker ? 0 : 1);
        // Its release goes to the claim still waiting.
        pool.release(holder, true);
        EXPECT_EQ(notes.load(), 1);
        EXPECT_EQ(collectFor(mine), lent);
        pool.release(lent, true);
        pool.withdraw(mine);
        pool.withdraw(older);
    }
}

// A queued claim woken because its slot's process ended (given back unclean) is told to lend
// again, and has left the queue: the slot is free to be started.
TEST_F(FCGIProcessPoolTest, ClaimWokenForAChangeOfTheSlotsLeavesTheQueueAndLendsAgain)
{
    pool.setMaxProcesses(1);
    std::string first;
    Process* lent = acquire(command(), first);
    ASSERT_NE(lent, nullptr);
    std::atomic<int> notes{0};
    FCGIProcessPool::Claim claim([&notes] { ++notes; });
    ASSERT_EQ(lendWith(claim), FCGIProcessPool::Lend::QUEUED);
    EXPECT_EQ(pool.getWaitingCount(), 1u);
    pool.release(lent, false);
    EXPECT_EQ(notes.load(), 1);
    ZuString address;
    FCGIProcessPool::KeptConnection kept;
    bool again = false;
    EXPECT_EQ(pool.collect(claim, address, kept, again), nullptr);
    EXPECT_TRUE(again);
    EXPECT_EQ(pool.getWaitingCount(), 0u);
    EXPECT_EQ(lendWith(claim), FCGIProcessPool::Lend::START_NEEDED);
}
