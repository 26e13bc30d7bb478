#include "HTTPConnection.h"

#include "AccessLog.h"
#include "CorvaneWorker.h"
#include "VHostTable.h"

#include "http/ClientWaits.h"
#include "http/EventLoop.h"
#include "http/HTTPHeaderReader.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/HTTPRequestParser.h"
#include "http/HandOffRequired.h"
#include "http/RequestObjects.h"
#include "http/OutputBuffer.h"
#include "http/RequestBody.h"
#include "http/UniversalServer.h"

#include "access/ModRewrite.h"
#include "scripts/FCGIExchange.h"
#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"

#include "OsNetwork.h"
#include "ZuException.h"

#include <atomic>
#include <string_view>
#include <utility>

// The dispatcher's method indexes follow the parser's method table.
static_assert(std::string_view(HTTPRequestParser::METHODS[RequestDispatcher::METHOD_OPTIONS]) ==
              "OPTIONS");
static_assert(std::string_view(HTTPRequestParser::METHODS[RequestDispatcher::METHOD_TRACE]) ==
              "TRACE");
static_assert(std::string_view(HTTPRequestParser::METHODS[RequestDispatcher::METHOD_PROPFIND]) ==
              "PROPFIND");
static_assert(std::string_view(HTTPRequestParser::METHODS[RequestDispatcher::METHOD_PUT]) ==
              "PUT");
static_assert(RequestDispatcher::METHOD_COPY == HTTPRequestParser::METHOD_COUNT - 1);

namespace {

constexpr HTTPStatus HTTP_STATUS_REQUEST_TIMEOUT{408, "Request Timeout"};
constexpr HTTPStatus HTTP_STATUS_PAYLOAD_TOO_LARGE{413, "Request Entity Too Large"};
constexpr HTTPStatus HTTP_STATUS_SERVICE_UNAVAILABLE{503, "Service Unavailable"};
constexpr HTTPStatus HTTP_STATUS_INSUFFICIENT_STORAGE{507, "Insufficient Storage"};

// The exchanges of every loop (the status file's threads_working counts them).
std::atomic<unsigned> runningLoopScripts{0};

// The folder of a path ("" when it has none).
std::string folderOf(const char* path)
{
    std::string text(path != nullptr ? path : "");
    std::size_t slash = text.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : text.substr(0, slash);
}

// How the request's body comes: chunked, by its length, or none.
BodyFraming framingOf(const HTTPRequest& request)
{
    BodyFraming framing;
    if (request.chunked) {
        framing.kind = BodyFraming::Kind::CHUNKED;
    } else if (request.contentLength > 0) {
        framing.kind = BodyFraming::Kind::LENGTH;
        framing.length = static_cast<std::uint64_t>(request.contentLength);
    }
    return framing;
}

}  // namespace

// A request with its answer, kept on the heap so that a script the loop runs outlives the turn.
void HTTPConnection::StateRelease::operator()(RequestState* state) const
{
    std::unique_ptr<RequestState> owned(state);
    if (memory != nullptr)
        memory->give(std::move(owned));
}

struct HTTPConnection::LoopScript {
    StateHandle state;
    std::unique_ptr<FCGIExchange> exchange;
    bool pooled = false;         // the PHP pool's process answers
    std::unique_ptr<ClientWaits::Held> clientWait;  // the process waits for the client to drain
    ZuString gateway;
    ZuString user;               // the .htaccess login's user, for the access-log line
    std::int64_t start = 0;      // for the "Script execution time" line
    bool running = false;        // counted in runningLoopScripts (from its body on)

    LoopScript() = default;
    LoopScript(const LoopScript&) = delete;
    LoopScript& operator=(const LoopScript&) = delete;
    ~LoopScript()
    {
        if (running)
            runningLoopScripts.fetch_sub(1, std::memory_order_relaxed);
    }
    void startRunning()
    {
        if (!running)
            runningLoopScripts.fetch_add(1, std::memory_order_relaxed);
        running = true;
    }
};

unsigned HTTPConnection::loopScriptsRunning()
{
    return runningLoopScripts.load(std::memory_order_relaxed);
}

// Everything a worker needs of a request handed off by its loop.
struct HTTPConnection::Handed {
    std::shared_ptr<LoopConnection> connection;
    std::vector<std::string> lines;
    ConnectionFacts facts;
    int answered = 0;
    bool executeLogged = false;  // the loop logged its "Execute:" line
};

// The worker task of a handed-off request: it runs the road on the worker and tells the loop
// how the connection goes on. However it ends, the loop hears of it.
class HTTPConnection::Task : public WorkerTask {
public:
    Task(Handed handed, std::unique_ptr<RequestBody> body)
        : handed(std::move(handed)), body(std::move(body))
    {
    }

    void run(UniversalWorker& worker) override
    {
        bool keepAlive = false;
        bool told = false;
        struct Tell {
            Task& task;
            bool& keepAlive;
            bool& told;
            ~Tell()
            {
                if (!told)
                    task.handed.connection->abort();
            }
        } tell{*this, keepAlive, told};
        auto* corvane = dynamic_cast<CorvaneWorker*>(&worker);
        if (corvane == nullptr || !corvane->hasRoad())
            return;
        HTTPConnection road(handed, corvane->getRoad(), body.get());
        keepAlive = road.serveHanded(handed);
        told = true;
        handed.connection->taskDone(keepAlive);
    }

    void cancel() override { handed.connection->abort(); }
    const ConnectionInfo* getConnectionInfo() const override { return &handed.facts.info; }

private:
    Handed handed;
    std::unique_ptr<RequestBody> body;
};

HTTPConnection::HTTPConnection(LoopConnection& connection, const RoadState& road)
    : HTTPConnection(&connection, connection.getOutput(), factsOf(connection), road, nullptr, 0)
{
    // Scripts and WebDAV go to workers, but for FastCGI scripts, which the loop runs itself.
    dispatcher.setBlockingAllowed(false);
    dispatcher.setLoopScripts(true);
}

HTTPConnection::HTTPConnection(const Handed& handed, const RoadState& road, RequestBody* body)
    : HTTPConnection(nullptr, handed.connection->getOutput(), handed.facts, road, body,
                     handed.answered)
{
    dispatcher.setExecuteLogged(handed.executeLogged);
}

HTTPConnection::HTTPConnection(LoopConnection* connection, OutputBuffer& output,
                               const ConnectionFacts& facts, const RoadState& road,
                               RequestBody* body, int answered)
    : connection(connection),
      output(output),
      config(road.config),
      control(road.control),
      hosts(road.hosts),
      modRewrite(road.modRewrite),
      stateMemory(road.stateMemory),
      facts(facts),
      body(body),
      pipeline(road.config, road.hosts, road.modRewrite),
      dispatcher(road.config, road.control, &this->facts.info),
      errors(road.control, &this->facts.info, road.config.receive_timeout),
      answered(answered),
      framed(false),
      expectContinue(false),
      lingerOnClose(false),
      accessLogOn(false)
{
    dispatcher.setWebDAV(&hosts.getUserDB(),
                         [this](const char* path) { return pipeline.isServerFolder(path); });
}

HTTPConnection::ConnectionFacts HTTPConnection::factsOf(LoopConnection& connection)
{
    const UniversalServerCFG& listener = connection.getListenerSettings();
    ConnectionFacts facts;
    facts.info = connection.getInfo();
    facts.serverAddr = listener.addressText;
    facts.serverPort = listener.portText;
    facts.serverName = listener.hostName;
    facts.remoteAddr = connection.getRemoteAddress();
    facts.remotePort = connection.getRemotePort();
    facts.tls = connection.isSSL();
    facts.firstTimeout = listener.recvTimeout;
    return facts;
}

HTTPConnection::~HTTPConnection() = default;

// ---- the loop ---------------------------------------------------------------------------------

RequestStep HTTPConnection::onRequest(bool expired, bool endOfInput)
{
    log("Begin working", 2);
    StateHandle state = newState();
    HTTPIO& response = state->response;
    HTTPRequest& request = state->request;
    prepare(request, response);
    dispatcher.getLoopScript().pending = false;
    executeLogged = false;
    HTTPHeaderReader reader(connection->getSocket(), 0);
    reader.noWait(endOfInput);
    if (expired)
        reader.expire();
    LineSource source = [this, &reader](HTTPRequest& into, ZuString& block) {
        bool any = reader.readHeaderBlock(into.lines, block);
        log(block, 3);
        return any;
    };
    try {
        if (!handleRequest(request, response, source)) {
            RequestStep close;
            close.next = RequestStep::Next::CLOSE;
            return close;
        }
    } catch (HandOffRequired&) {
        // Nothing was sent: a worker answers the request from the start.
        return handOffStep(request);
    }
    if (dispatcher.getLoopScript().pending)
        return startLoopScript(std::move(state));
    return endRequest(request, response);
}

HTTPConnection::StateHandle HTTPConnection::newState()
{
    std::unique_ptr<RequestState> state = stateMemory != nullptr
                                              ? stateMemory->take(control)
                                              : std::make_unique<RequestState>(control);
    return StateHandle(state.release(), StateRelease{stateMemory});
}

RequestStep HTTPConnection::handOffStep(const HTTPRequest& request)
{
    keepLines();
    return bodyStep(request, RequestStep::Next::HAND_OFF);
}

// The header block's lines, for a worker that runs the request again.
void HTTPConnection::keepLines()
{
    // The block as read: every line followed by "\n" (a line holds no LF).
    lines.clear();
    std::string_view block(static_cast<const char*>(fullHeader), fullHeader.length());
    for (std::size_t at = 0; at < block.size();) {
        std::size_t end = block.find('\n', at);
        if (end == std::string_view::npos)
            end = block.size();
        lines.emplace_back(block.substr(at, end - at));
        at = end + 1;
    }
}

// The request's body is read before next.
RequestStep HTTPConnection::bodyStep(const HTTPRequest& request, RequestStep::Next next)
{
    RequestStep step;
    step.next = next;
    step.body = framingOf(request);
    step.timeoutMs = waitTimeout();
    step.expectContinue = expectContinue;
    step.bodyLimit = config.max_request_body > 0 ? static_cast<std::uint64_t>(config.max_request_body)
                                                 : 0;
    // An upload waits on the file system it is going to: no second copy across disks, and a
    // disk too full for it says so before the client sent it all.
    if (request.methodIndex == RequestDispatcher::METHOD_PUT)
        step.spoolFolder = folderOf(request.scriptFile);
    return step;
}

std::shared_ptr<WorkerTask> HTTPConnection::makeTask(std::unique_ptr<RequestBody> requestBody)
{
    Handed handed;
    handed.connection = connection->shared_from_this();
    handed.lines = std::move(lines);
    handed.facts = facts;
    // A worker never touches the connection: what it may ask of the socket is taken now.
    os::localAddressOf(static_cast<int>(connection->getSocket().getHandle()),
                       handed.facts.localAddress, handed.facts.localLoopback);
    handed.answered = answered;
    handed.executeLogged = executeLogged;
    executeLogged = false;
    lines.clear();
    return std::make_shared<Task>(std::move(handed), std::move(requestBody));
}

void HTTPConnection::onBodyFailed(BodyFailure failure)
{
    // A script the loop runs read its body without handing the lines on: the answer and its
    // access-log line name the request all the same.
    if (lines.empty())
        keepLines();
    switch (failure) {
    case BodyFailure::TOO_LARGE:
        answerFailure(HTTP_STATUS_PAYLOAD_TOO_LARGE,
                      ZuFormattedString("Request bodies of more than %lld bytes are refused.",
                                        static_cast<long long>(config.max_request_body)),
                      false);
        break;
    case BodyFailure::MALFORMED:
        answerFailure(HTTP_STATUS_BAD_REQUEST, "Invalid chunked request body.", false);
        break;
    case BodyFailure::NO_STORAGE:
        answerFailure(HTTP_STATUS_INSUFFICIENT_STORAGE, "The request body could not be stored.",
                      false);
        break;
    case BodyFailure::TIMED_OUT:
        // Over TLS a time-out ends the connection without an answer, as it does for a header.
        if (!facts.tls) {
            ZuString detail;
            RequestErrorMapper::timeoutDetail(config.receive_timeout, detail);
            answerFailure(HTTP_STATUS_REQUEST_TIMEOUT, detail, false);
        }
        break;
    }
    lines.clear();
}

void HTTPConnection::onBusy()
{
    // The client is told so and may come back.
    answerFailure(HTTP_STATUS_SERVICE_UNAVAILABLE, "Too many requests are waiting.", true);
    lines.clear();
}

RequestStep HTTPConnection::onTaskDone(bool keepAlive)
{
    RequestStep step;
    if (!keepAlive)
        return step;  // CLOSE: the body was read, nothing is left to drain
    ++answered;
    step.next = RequestStep::Next::CONTINUE;
    step.timeoutMs = waitTimeout();
    return step;
}

// An answer of the loop's own for the request whose body could not be read (or that found no
// worker): the request is parsed again for the answer's framing and the access-log line.
void HTTPConnection::answerFailure(const HTTPStatus& status, const char* detail, bool retryLater)
{
    HTTPIO response(control, nullptr);
    HTTPRequest request(control, &response);
    prepare(request, response);
    fillFromConnection(request);
    try {
        for (const std::string& line : lines)
            request.lines.add(line.c_str());
        ZuString target;
        HTTPRequestParser(request, response, config, answered).parse(target);
        chooseVirtualHost(request);
    } catch (ZuException&) {
        // It was parsed once already; what was taken is enough for the answer.
    }
    response.setKeepAlive(false);
    if (retryLater)
        response.setHeader("Retry-After", "1");
    response.sendError(status, detail, true);
    response.finish();
    if (control != nullptr)
        control->onRequestDone();
    writeAccessLog(request, response);
}

// ---- a worker ---------------------------------------------------------------------------------

bool HTTPConnection::serveHanded(const Handed& handed)
{
    RequestObjects objects(control);  // the worker thread's pair, recycled at the end
    HTTPIO& response = objects.response();
    HTTPRequest& request = objects.request();
    prepare(request, response);
    LineSource source = [&handed](HTTPRequest& into, ZuString& block) {
        for (const std::string& line : handed.lines) {
            into.lines.add(line.c_str());
            block += line.c_str();
            block += "\n";
        }
        return !handed.lines.empty();
    };
    bool read = false;
    try {
        read = handleRequest(request, response, source);
    } catch (HandOffRequired&) {
        // A worker may block: nothing here throws this. Should it, the request failed.
        response.failBody();
    }
    if (!read)
        return false;
    return endRequest(request, response).next == RequestStep::Next::CONTINUE;
}

// ---- the road of one request ------------------------------------------------------------------

void HTTPConnection::prepare(HTTPRequest& request, HTTPIO& response)
{
    fullHeader.truncate(0);  // the buffer of the last request's block is used again
    framed = false;
    expectContinue = false;
    lingerOnClose = false;
    accessLogOn = config.enableLog;
    currentUser.clear();
    response.setOutput(&output, connection == nullptr);
    response.setBody(body);
    response.setConnectionInfo(&facts.info);
    if (!facts.localAddress.empty())
        response.setLocalAddress(facts.localAddress, facts.localLoopback);
    response.setCompression(config.content_encoding);
    response.setRequest(&request);
    if (modRewrite != nullptr) {
        // Nothing of the previous request (its files, its user) may reach this one.
        modRewrite->startRequest();
        response.setModRewrite(modRewrite);
    }
}

// Reads the request and answers it; false when no request came (the connection is over).
bool HTTPConnection::handleRequest(HTTPRequest& request, HTTPIO& response,
                                   const LineSource& source)
{
    ZuString target;
    bool read = false;
    bool noRequest = false;
    for (;;) {
        ZuString errorDocument;
        RequestErrorMapper::Outcome outcome = errors.run(
            response,
            [&] {
                if (!read) {
                    noRequest = !readRequest(request, response, source, target);
                    read = true;
                    if (noRequest)
                        return;
                }
                answerRequest(request, response, target);
            },
            framed, errorDocument);
        if (outcome == RequestErrorMapper::Outcome::ERROR_DOCUMENT && read) {
            // An error document on this server is served through the same steps, with the
            // same request and response.
            target = errorDocument;
            continue;
        }
        if (outcome == RequestErrorMapper::Outcome::REFUSED && !framed)
            lingerOnClose = true;  // the request was not read to its end
        if (outcome == RequestErrorMapper::Outcome::SOCKET_FAILED)
            accessLogOn = false;
        return !noRequest;
    }
}

// Reads the header block and parses it into request; false when the client sent nothing.
bool HTTPConnection::readRequest(HTTPRequest& request, HTTPIO& response, const LineSource& source,
                                 ZuString& target)
{
    response.reset();
    request.vHost = &hosts.getDefaultHost();
    // Filled first, so a block refused while it is read still logs who sent it.
    fillFromConnection(request);
    if (!source(request, fullHeader))
        return false;
    HTTPRequestParser parser(request, response, config, answered);
    parser.parse(target);
    expectContinue = parser.expectsContinue();
    if (body != nullptr)
        takeDecodedBody(request, *body);
    else
        response.setExpectContinue(expectContinue);
    framed = true;
    chooseVirtualHost(request);
    return true;
}

// On a worker the body was read by the loop: a chunked one is handed on decoded, with its
// length, as a proxy hands a body on; nobody waits for "100 Continue" any more.
void HTTPConnection::takeDecodedBody(HTTPRequest& request, const RequestBody& body)
{
    if (request.chunked) {
        request.chunked = false;
        request.contentLength = static_cast<std::int64_t>(body.size());
        request.headers.remove("TRANSFER-ENCODING");
        request.headers.put("CONTENT-LENGTH",
                            ZuFormattedString("%lld", static_cast<long long>(body.size())));
    }
}

void HTTPConnection::fillFromConnection(HTTPRequest& request)
{
    request.serverAddr = facts.serverAddr;
    request.serverPort = facts.serverPort;
    request.serverName = facts.serverName;
    request.remoteAddr = facts.remoteAddr;
    request.remotePort = facts.remotePort;
    request.documentRoot = config.docPath;
    request.https = facts.tls;
}

void HTTPConnection::chooseVirtualHost(HTTPRequest& request)
{
    // hostName is empty whenever hostHeader is: both mean "no Host header".
    const ZuString& key = request.hostHeader.length() > 0 ? request.hostHeader : request.hostName;
    request.vHost = hosts.find(key);
    request.documentRoot = request.vHost->documentRoot;
    request.phpIni = request.vHost->phpIni;
    // A host with its own access log logs every request, whatever enableLog says.
    if (request.vHost->accessLog.length() > 0)
        accessLogOn = true;
}

// The walk of the target, then the answer of what the walk left unanswered.
void HTTPConnection::answerRequest(HTTPRequest& request, HTTPIO& response, const ZuString& target)
{
    RequestDispatcher::WalkResult walk;
    if (pipeline.run(request, response, target, walk))
        return;
    dispatcher.dispatch(request, response, walk, currentUser);
}

// ---- end of a request ---------------------------------------------------------------------------

// Finishes the answer and decides whether the connection carries another request.
RequestStep HTTPConnection::endRequest(const HTTPRequest& request, HTTPIO& response, bool bodyRead)
{
    response.finish();
    // The loop never reads a body it answers without; a worker's was read in full, and so was
    // that of a script the loop ran.
    BodyFraming unread = connection != nullptr && !bodyRead ? framingOf(request) : BodyFraming();
    bool keepAlive = response.isKeepAlive();
    if (control != nullptr)
        control->onRequestDone();
    writeAccessLog(request, response);
    RequestStep step;
    step.linger = lingerOnClose || unread.kind != BodyFraming::Kind::NONE;
    if (!keepAlive || ++answered >= config.keep_alive_max_requests ||
        (unread.kind == BodyFraming::Kind::LENGTH && unread.length > MAX_SKIPPED_BODY))
        return step;  // CLOSE
    // The body nobody read is dropped, so the next request starts where it should.
    step.next = RequestStep::Next::CONTINUE;
    step.body = unread;
    step.timeoutMs = waitTimeout();
    step.linger = false;
    return step;
}

// The user of the line: the .htaccess login for the methods up to OPTIONS, the WebDAV login for
// the WebDAV methods. The login of a virtual directory is not logged.
void HTTPConnection::writeAccessLog(const HTTPRequest& request, const HTTPIO& response)
{
    if (!accessLogOn)
        return;
    const char* user = "";
    if (request.methodIndex >= RequestDispatcher::METHOD_PROPFIND)
        user = currentUser;
    else if (script)
        user = script->user;  // the engine serves other requests meanwhile
    else if (modRewrite != nullptr)
        user = modRewrite->getAuthUser();
    AccessLog::write(config, request, response, user);
}

// Every read of a request after the first waits keep_alive_timeout, body reads included.
std::uint64_t HTTPConnection::waitTimeout() const
{
    return answered > 0 ? static_cast<std::uint64_t>(config.keep_alive_timeout)
                        : facts.firstTimeout;
}

void HTTPConnection::log(const char* message, int level)
{
    if (control != nullptr && control->isLogged(level))
        control->log(message, level, &facts.info);
}

// ---- a FastCGI script on the loop -------------------------------------------------------------

// The road is over and the dispatcher left a FastCGI script: the request and its answer are kept,
// with what the exchange needs of the loop's .htaccess engine, and the body is read first.
RequestStep HTTPConnection::startLoopScript(StateHandle state)
{
    RequestDispatcher::LoopScript& pending = dispatcher.getLoopScript();
    pending.pending = false;
    HTTPRequest& request = state->request;
    // Header directives apply when the script's header goes out, long after the engine moved
    // on: a worker runs such a request.
    if (modRewrite != nullptr && modRewrite->hasHeaderRules()) {
        executeLogged = true;
        return handOffStep(request);
    }
    script = std::make_unique<LoopScript>();
    script->gateway = pending.gateway;
    script->pooled = std::string_view(static_cast<const char*>(pending.gateway)).find('|') !=
                     std::string_view::npos;
    script->start = pending.start;
    if (modRewrite != nullptr)
        script->user = modRewrite->getAuthUser();
    state->response.setModRewrite(nullptr);
    state->response.setOutputSpooled();
    script->state = std::move(state);
    return bodyStep(request, RequestStep::Next::READ_BODY);
}

RequestStep HTTPConnection::onBody(std::unique_ptr<RequestBody>& requestBody)
{
    if (!script)
        return ConnectionSession::onBody(requestBody);
    HTTPRequest& request = script->state->request;
    HTTPIO& response = script->state->response;
    // The body is here: a chunked one goes on decoded, with its length; nobody waits for
    // "100 Continue" any more.
    takeDecodedBody(request, *requestBody);
    response.setExpectContinue(false);
    script->exchange = std::make_unique<FCGIExchange>(request, response, output, requestBody.get(),
                                                      connection->waker());
    script->startRunning();
    script->exchange->setTimeout(config.fcgi_gateway_timeout);
    FCGIExchange& exchange = *script->exchange;
    const char* gateway = script->gateway;
    return scriptStep([&exchange, gateway] { return exchange.start(gateway); });
}

RequestStep HTTPConnection::onTaskEvent(TaskEvent event)
{
    if (!script || !script->exchange)
        return RequestStep();
    FCGIExchange& exchange = *script->exchange;
    switch (event) {
    case TaskEvent::READY: return scriptStep([&exchange] { return exchange.onReady(); });
    case TaskEvent::TIMEOUT:
        if (script->clientWait)
            return checkClientWaits();
        return scriptStep([&exchange] { return exchange.onTimeout(); });
    case TaskEvent::NOTE: return scriptStep([&exchange] { return exchange.onNote(); });
    case TaskEvent::ROOM:
        if (script->clientWait && script->clientWait->isEnded()) {
            // Closed for the other requests' sake: the process goes back now (as unclean: it
            // is ended, and started again when needed) instead of after the rest of its answer.
            script->exchange.reset();
            return endLoopScript();
        }
        script->clientWait.reset();  // the client took its part
        return scriptStep([&exchange] { return exchange.onRoom(); });
    }
    return RequestStep();
}

// Runs a part of the script's exchange; a failure is answered as on the road (an error document
// on this server gets the built-in page: the road that would serve it has moved on). False when
// it failed.
bool HTTPConnection::runScriptPart(HTTPIO& response, RequestErrorMapper::Work work)
{
    ZuString errorDocument;
    RequestErrorMapper::Outcome outcome = errors.run(response, work, true, errorDocument);
    if (outcome == RequestErrorMapper::Outcome::ERROR_DOCUMENT)
        response.sendError(httpStatus(response.getStatus()), nullptr, true);
    if (outcome == RequestErrorMapper::Outcome::SOCKET_FAILED)
        accessLogOn = false;
    return outcome == RequestErrorMapper::Outcome::DONE;
}

// One step of the exchange, and what the connection waits for after it.
template <typename Step>
RequestStep HTTPConnection::scriptStep(Step&& step)
{
    FCGIExchange& exchange = *script->exchange;
    HTTPIO& response = script->state->response;
    FCGIExchange::Wait wait = FCGIExchange::Wait::DONE;
    if (!runScriptPart(response, [&] { wait = step(); })) {
        wait = FCGIExchange::Wait::DONE;
        script->exchange.reset();  // the process goes back as unclean
    }
    // Only a wait for room keeps the process waiting for the client.
    if (wait != FCGIExchange::Wait::ROOM)
        script->clientWait.reset();
    RequestStep waiting;
    waiting.next = RequestStep::Next::WAIT;
    switch (wait) {
    case FCGIExchange::Wait::DESCRIPTOR:
        if (!connection->watch(exchange.getDescriptor(), exchange.wantsRoom())) {
            // The system takes no more descriptors to watch: the exchange ends unclean.
            script->exchange.reset();
            response.setKeepAlive(false);
            response.sendError(HTTP_STATUS_INTERNAL_SERVER_ERROR,
                               RequestErrorMapper::INTERNAL_ERROR_DETAIL, true);
            break;
        }
        connection->setTaskDeadline(exchange.deadlineMs());
        return waiting;
    case FCGIExchange::Wait::PROCESS:
        connection->setTaskDeadline(exchange.deadlineMs());
        return waiting;
    case FCGIExchange::Wait::ROOM:
        // The client reads slowly: the minimum send rate bounds it, not the responder's time,
        // and so does the share of the pool's processes that may wait for their clients.
        connection->waitForRoom(exchange.roomBelow());
        return waitForClient();
    case FCGIExchange::Wait::WORKER:
        // Nothing was sent: a worker runs the request (with the body the loop read).
        script.reset();
        keepLines();
        executeLogged = true;
        waiting.next = RequestStep::Next::HAND_OFF;
        return waiting;
    case FCGIExchange::Wait::DONE: break;
    }
    return endLoopScript();
}

// The pool's process waits until the client drained part of the answer; while it does, the waits
// of the pool's processes are checked every ClientWaits::GRACE (the longest past the share ends
// its connection).
RequestStep HTTPConnection::waitForClient()
{
    RequestStep waiting;
    waiting.next = RequestStep::Next::WAIT;
    if (!script->pooled) {
        connection->setTaskDeadline(0);
        return waiting;
    }
    if (!script->clientWait)
        script->clientWait = ClientWaits::scripts().enter(connection->ender(), clientWaitShare());
    connection->setTaskDeadline(ClientWaits::GRACE_MS);
    return waiting;
}

RequestStep HTTPConnection::checkClientWaits()
{
    ClientWaits::scripts().check(clientWaitShare());
    return waitForClient();
}

std::size_t HTTPConnection::clientWaitShare()
{
    return ClientWaits::shareOf(FCGIProcessPool::instance().getMaxProcesses());
}

// The exchange is over: its process goes back, the answer is completed and the request finished
// as on the road.
RequestStep HTTPConnection::endLoopScript()
{
    connection->unwatch();
    HTTPRequest& request = script->state->request;
    HTTPIO& response = script->state->response;
    if (script->exchange) {
        runScriptPart(response, [this] { script->exchange->finish(); });
        script->exchange.reset();
    }
    dispatcher.logExecutionTime(script->start);
    RequestStep step = endRequest(request, response, true);
    script.reset();
    return step;
}
