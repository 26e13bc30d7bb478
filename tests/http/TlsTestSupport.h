#pragma once
// Helpers for the tests of connections, TLS contexts, listeners and workers: a folder that is the
// current directory for one test, loopback TCP peers, an OpenSSL client, quick test key pairs and
// a control interface that records what it is told.

#include "HttpTestSupport.h"

#include "common/SilentControl.h"
#include "runtime/ConnectionInfo.h"
#include "http/ConnectionHandler.h"
#include "http/EventLoop.h"
#include "http/OutputBuffer.h"
#include "serve/CorvaneWorker.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"
#include "ZuSocketUtils.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tlstest {

// A temporary folder that is the current directory while the object lives.
class WorkDir {
public:
    WorkDir()
    {
        ZuSocketUtils::startup();
        char buffer[4096];
        previous = getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
        if (chdir(dir.path().c_str()) != 0)
            throw std::runtime_error("chdir failed");
    }
    ~WorkDir()
    {
        if (chdir(previous.c_str()) != 0)
            std::perror("chdir");
    }
    const std::string& path() const { return dir.path(); }
    const httptest::TempDir& temp() const { return dir; }

private:
    httptest::TempDir dir;
    std::string previous;
};

// Connects a TCP socket to 127.0.0.1:port with a 5 second receive time-out; -1 on failure.
inline int connectLoopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void sendAll(int fd, const std::string& bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Everything the peer sends until it closes (or the receive time-out).
inline std::string receiveAll(int fd)
{
    std::string all;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

// Writes a quick EC key pair (RSA with rsa set, as the server makes its own) whose self-signed
// certificate has the common name cn: the key to keyFile (encrypted with AES-256 when passPhrase
// is given) and the certificate to certFile.
// organization, when given, adds C=CA and O=<organization> in front of the CN, as this
// program's own certificates have them.
inline void writeTestPair(const std::string& certFile, const std::string& keyFile, const char* cn,
                          const char* passPhrase = nullptr, bool rsa = false,
                          const char* organization = nullptr)
{
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    if (organization != nullptr) {
        X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("CA"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(organization), -1, -1, 0);
    }
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* out = std::fopen(certFile.c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen(keyFile.c_str(), "w");
    ASSERT_NE(out, nullptr);
    if (passPhrase != nullptr) {
        PEM_write_PrivateKey(out, key, EVP_aes_256_cbc(),
                             reinterpret_cast<const unsigned char*>(passPhrase),
                             static_cast<int>(std::strlen(passPhrase)), nullptr, nullptr);
    } else {
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// The common name of a certificate ("" when it has none).
inline std::string commonNameOf(X509* cert)
{
    if (cert == nullptr)
        return "";
    char text[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
    return text;
}

// An OpenSSL client connection to 127.0.0.1:port (no certificate checks: the servers' pairs are
// self-signed).
class TlsClient {
public:
    // serverName: the name to ask for (null: none); maxVersion: the highest protocol to offer
    // (0: any).
    explicit TlsClient(int port, const char* serverName = nullptr, int maxVersion = 0)
    {
        ctx = SSL_CTX_new(TLS_client_method());
        if (maxVersion != 0) {
            // Old protocols are only offered at security level 0.
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx, maxVersion);
        }
        fd = connectLoopback(port);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (serverName != nullptr)
            SSL_set_tlsext_host_name(ssl, serverName);
    }
    ~TlsClient()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0)
            ::close(fd);
        ERR_clear_error();
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool handshake() { return fd >= 0 && SSL_connect(ssl) == 1; }
    // The common name of the server's certificate.
    std::string peerName()
    {
        X509* cert = SSL_get1_peer_certificate(ssl);
        std::string cn = commonNameOf(cert);
        X509_free(cert);
        return cn;
    }
    bool write(const std::string& text)
    {
        return SSL_write(ssl, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
    }
    // Everything until the server closes.
    std::string readAll()
    {
        std::string all;
        char buffer[4096];
        for (;;) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                return all;
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Sends close_notify and shuts the socket down.
    void close()
    {
        SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_RDWR);
    }
    int handle() const { return fd; }

private:
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
};

// A control interface that records its log lines and exceptions.
class RecordingControl : public testsupport::SilentControl {
public:
    struct Line {
        std::string text;
        int level;
        ConnectionInfo info;
        bool hasInfo;
    };

    void logException(const ZuException& e, const ConnectionInfo* info) override
    {
        ZuException copy(e);
        log(copy.toString(), -1, info);
    }
    void log(const char* message, int level, const ConnectionInfo* info) override
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back({message, level, info != nullptr ? *info : ConnectionInfo(), info != nullptr});
    }
    const ServerCFG* getConfig() override { return &config; }

    // The lines that contain text.
    std::vector<Line> find(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Line> found;
        for (const Line& line : lines)
            if (line.text.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string text;
        for (const Line& line : lines)
            text += std::to_string(line.level) + ": " + line.text + "\n";
        return text;
    }

    ServerCFG config;

private:
    std::mutex lock;
    std::vector<Line> lines;
};

// Polls condition every 5 ms for up to ms milliseconds; its last answer.
inline bool waitFor(const std::function<bool()>& condition, int ms = 3000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A loop's request answering that opens a Session(worker, connection) for every connection.
template <class Worker, class Session>
class SessionOpener : public ConnectionHandler {
public:
    explicit SessionOpener(Worker& worker) : worker(worker) {}
    std::unique_ptr<ConnectionSession> open(LoopConnection& connection) override
    {
        return std::make_unique<Session>(worker, connection);
    }

private:
    Worker& worker;
};

// A worker whose loops answer every request (any header block, an empty one too) with the
// connection's number ("#<n>" and a line end: LF, CR LF over TLS) and close, unless a test gives
// a handler: the request is then handed to the worker, which runs the handler with the
// connection's output and closes the connection afterwards. With bodyLength, a handed-off
// request has a body of that many bytes, which the loop reads first (the client gets
// "100 Continue" when it has sent none yet).
class NumberingWorker : public CorvaneWorker {
public:
    std::function<void(OutputBuffer& output, const ConnectionInfo& info)> handler;
    std::uint64_t bodyLength = 0;
    std::atomic<int> setups{0};
    std::atomic<int> served{0};

    std::unique_ptr<ConnectionHandler> createConnectionHandler() override
    {
        return std::make_unique<SessionOpener<NumberingWorker, Session>>(*this);
    }

protected:
    void setupThread() override { ++setups; }

private:
    class Task : public WorkerTask {
    public:
        Task(NumberingWorker& worker, std::shared_ptr<LoopConnection> connection)
            : worker(worker), connection(std::move(connection))
        {
        }
        void run(UniversalWorker&) override
        {
            ++worker.served;
            try {
                worker.handler(connection->getOutput(), connection->getInfo());
            } catch (ZuException&) {
            }
            connection->taskDone(false);
        }
        void cancel() override { connection->abort(); }

    private:
        NumberingWorker& worker;
        std::shared_ptr<LoopConnection> connection;
    };

    class Session : public ConnectionSession {
    public:
        Session(NumberingWorker& worker, LoopConnection& connection)
            : worker(worker), connection(connection)
        {
        }
        RequestStep onRequest(bool, bool) override
        {
            UniversalSocket& socket = connection.getSocket();
            socket.consumeBuffered(socket.getBufferedCount());
            RequestStep step;
            if (worker.handler) {
                step.next = RequestStep::Next::HAND_OFF;
                if (worker.bodyLength > 0) {
                    step.body.kind = BodyFraming::Kind::LENGTH;
                    step.body.length = worker.bodyLength;
                    step.expectContinue = true;
                }
                return step;
            }
            ++worker.served;
            std::string answer = "#" + std::to_string(connection.getInfo().connectionNumber) +
                                 (connection.isSSL() ? "\r\n" : "\n");
            connection.getOutput().write(answer.data(), answer.size(), false);
            return step;
        }
        std::shared_ptr<WorkerTask> makeTask(std::unique_ptr<RequestBody>) override
        {
            return std::make_shared<Task>(worker, connection.shared_from_this());
        }
        void onBodyFailed(BodyFailure) override {}
        void onBusy() override {}
        RequestStep onTaskDone(bool) override { return RequestStep(); }

    private:
        NumberingWorker& worker;
        LoopConnection& connection;
    };

};

}  // namespace tlstest
