#pragma once
// HTTPConnection: the requests of one client connection, on its event loop. Each request is
// parsed from the header block the loop buffered (HTTPHeaderReader, HTTPRequestParser), given
// its virtual host, run through the steps that answer it, and finished; then the connection
// either carries the next request (keep-alive) or is closed.
//
// The road of one request: parse the header block, choose the virtual host, walk the target
// (RequestPipeline: resolve, server folders and login, folder redirect, index file, "forbidden"
// markers, ".ht" names, .htaccess and its rewrite passes), answer it (RequestDispatcher: listing,
// script, static file, OPTIONS, refusals, WebDAV), finish the answer, report the request to the
// control interface and append the access-log line. A failure at any step becomes an error page
// (RequestErrorMapper); an error document on this server is served by walking its path with the
// same request and response.
//
// The loop runs the whole road itself as long as nothing on it can block: everything of a static
// answer (logins, the folder walk and cached .htaccess files, listings, files, error pages,
// redirects). When the dispatcher reaches an answer that can block (a script, a WebDAV method),
// nothing has been sent yet: the session asks the loop to read the request body and hands the
// request to a worker (makeTask), which walks the same road again with its own per-thread state
// and writes its answer into the connection's output; the loop sends it.
//
// A FastCGI script (the PHP pool's or an outside responder's) stays on the loop: its road runs
// once, the loop reads the body, and the session runs the exchange over the loop's turns
// (FCGIExchange), keeping the request and its answer until it ends; then the request is finished
// as any other. The loop's .htaccess engine serves other connections meanwhile, so what the
// exchange needs of it is taken first (the login's user); a request whose .htaccess files have
// Header directives (applied when the script's header goes out) goes to a worker instead, as does
// one the exchange cannot run without waiting (a process to start, a name to resolve).
//
// Keep-alive: only a request that asked for it explicitly keeps the connection (see
// HTTPRequestParser); after keep_alive_max_requests answers, an answer without keep-alive, or a
// failed read the connection closes. The first request may take the listener's receive time-out,
// later ones keep_alive_timeout; a plain client that sends nothing in time gets 408. A request
// body nobody read is dropped (up to MAX_SKIPPED_BODY bytes) before the next request; a larger one
// ends the connection.

#include "RequestDispatcher.h"
#include "RequestErrorMapper.h"
#include "RequestPipeline.h"

#include "http/ConnectionHandler.h"
#include "http/HTTPStatus.h"
#include "http/RequestObjects.h"
#include "runtime/ConnectionInfo.h"

#include "ZuString.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CorvaneControl;
class HTTPHeaderReader;
class HTTPIO;
class HTTPRequest;
class LoopConnection;
class ModRewrite;
class OutputBuffer;
class VHostTable;
struct ServerCFG;

// The request and response objects of finished requests that a loop keeps for its next
// requests: recycled (nothing of their request is left), with their buffers, so that a request's
// state (on the heap: a script's outlives the turn) costs no allocation. Used by one thread.
class RequestStateMemory {
public:
    RequestStateMemory() = default;
    RequestStateMemory(const RequestStateMemory&) = delete;
    RequestStateMemory& operator=(const RequestStateMemory&) = delete;

    // A pair as good as new for control (may be null).
    std::unique_ptr<RequestObjects::Pair> take(CorvaneControl* control)
    {
        for (std::size_t i = kept.size(); i-- > 0;) {
            if (kept[i]->control != control)
                continue;
            std::unique_ptr<RequestObjects::Pair> pair = std::move(kept[i]);
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
            return pair;
        }
        return std::make_unique<RequestObjects::Pair>(control);
    }
    // Recycles a pair taken before and keeps it (a few; more are freed).
    void give(std::unique_ptr<RequestObjects::Pair> pair)
    {
        if (kept.size() >= KEPT)
            return;
        pair->request.recycle();
        pair->response.recycle();
        kept.push_back(std::move(pair));
    }

private:
    // As many as a loop's connections commonly wait on scripts at once; each keeps the buffers
    // its requests needed.
    static constexpr std::size_t KEPT = 16;
    std::vector<std::unique_ptr<RequestObjects::Pair>> kept;
};

// What the road of a request needs of the thread it runs on (a loop's or a worker's).
struct RoadState {
    const ServerCFG& config;
    CorvaneControl* control;   // may be null
    VHostTable& hosts;
    ModRewrite* modRewrite;    // the thread's .htaccess engine; may be null
    RequestStateMemory* stateMemory = nullptr;  // a loop's; null: states are allocated
};

class HTTPConnection : public ConnectionSession {
public:
    // A request body up to this size that nobody read is dropped before the next request.
    static constexpr std::uint64_t MAX_SKIPPED_BODY = 1 << 20;

    // The session of connection on its loop; road: the loop's per-thread state (both outlive
    // the session).
    HTTPConnection(LoopConnection& connection, const RoadState& road);
    ~HTTPConnection() override;

    // The FastCGI scripts that event loops run at this moment (their exchanges, which keep no
    // worker busy). Thread-safe; a snapshot.
    static unsigned loopScriptsRunning();

    RequestStep onRequest(bool expired, bool endOfInput) override;
    std::shared_ptr<WorkerTask> makeTask(std::unique_ptr<RequestBody> body) override;
    void onBodyFailed(BodyFailure failure) override;
    void onBusy() override;
    RequestStep onTaskDone(bool keepAlive) override;
    RequestStep onBody(std::unique_ptr<RequestBody>& body) override;
    RequestStep onTaskEvent(TaskEvent event) override;

    // Requests answered on this connection.
    int getAnswered() const { return answered; }

private:
    // What a request takes from its connection, on the loop or (a copy) on a worker.
    struct ConnectionFacts {
        ConnectionInfo info;
        ZuString serverAddr;
        ZuString serverPort;
        ZuString serverName;
        ZuString remoteAddr;
        ZuString remotePort;
        bool tls = false;
        std::uint64_t firstTimeout = 0;  // the listener's receive time-out
        std::string localAddress;        // the address the client connected to ("" unknown)
        bool localLoopback = false;
    };
    struct Handed;
    class Task;
    using RequestState = RequestObjects::Pair;
    struct StateRelease {
        RequestStateMemory* memory;
        void operator()(RequestState* state) const;
    };
    using StateHandle = std::unique_ptr<RequestState, StateRelease>;
    struct LoopScript;
    // Where the header lines of a request come from: the loop's buffer, or the lines a
    // handed-off request carries.
    using LineSource = std::function<bool(HTTPRequest& request, ZuString& fullHeader)>;

    // A worker's road for a handed-off request (its own per-thread state, output and body).
    HTTPConnection(const Handed& handed, const RoadState& road, RequestBody* body);
    HTTPConnection(LoopConnection* connection, OutputBuffer& output, const ConnectionFacts& facts,
                   const RoadState& road, RequestBody* body, int answered);
    static ConnectionFacts factsOf(LoopConnection& connection);
    bool serveHanded(const Handed& handed);

    void prepare(HTTPRequest& request, HTTPIO& response);
    bool handleRequest(HTTPRequest& request, HTTPIO& response, const LineSource& source);
    bool readRequest(HTTPRequest& request, HTTPIO& response, const LineSource& source,
                     ZuString& target);
    void fillFromConnection(HTTPRequest& request);
    void chooseVirtualHost(HTTPRequest& request);
    static void takeDecodedBody(HTTPRequest& request, const RequestBody& body);
    void answerRequest(HTTPRequest& request, HTTPIO& response, const ZuString& target);
    RequestStep handOffStep(const HTTPRequest& request);
    RequestStep bodyStep(const HTTPRequest& request, RequestStep::Next next);
    void keepLines();
    StateHandle newState();
    RequestStep startLoopScript(StateHandle state);
    bool runScriptPart(HTTPIO& response, RequestErrorMapper::Work work);
    template <typename Step>
    RequestStep scriptStep(Step&& step);
    RequestStep endLoopScript();
    RequestStep waitForClient();
    RequestStep checkClientWaits();
    static std::size_t clientWaitShare();
    RequestStep endRequest(const HTTPRequest& request, HTTPIO& response, bool bodyRead = false);
    void answerFailure(const HTTPStatus& status, const char* detail, bool retryLater);
    void writeAccessLog(const HTTPRequest& request, const HTTPIO& response);
    std::uint64_t waitTimeout() const;
    void log(const char* message, int level);

    LoopConnection* connection;     // the loop's connection (null on a worker)
    OutputBuffer& output;
    const ServerCFG& config;
    CorvaneControl* control;
    VHostTable& hosts;
    ModRewrite* modRewrite;
    RequestStateMemory* stateMemory;
    const ConnectionFacts facts;
    RequestBody* body;              // a worker's request body (null on the loop)
    RequestPipeline pipeline;
    RequestDispatcher dispatcher;
    RequestErrorMapper errors;
    int answered;                   // requests answered on this connection
    ZuString fullHeader;            // the raw header block of the current request
    std::vector<std::string> lines; // its lines, kept for a worker
    bool framed;                    // the current request was read up to its body
    bool expectContinue;            // the client waits for "100 Continue" before its body
    bool lingerOnClose;             // input may be left unread when the connection closes
    bool accessLogOn;               // the current request gets an access-log line
    bool executeLogged = false;     // its "Execute:" line is out, and a worker now runs it
    ZuString currentUser;           // the user of a WebDAV login, for the access log
    std::unique_ptr<LoopScript> script;  // the FastCGI exchange the loop runs for this connection
};
