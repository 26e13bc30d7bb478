#pragma once
// A small document root in a temporary folder and a request runner that drives a worker's
// .htaccess engine the way the worker does: resolve the URI, walk the folder levels from the
// deepest to the root, run the engine, walk again after a rewrite into another folder (at most ten
// more times), refuse a script that the files stop with 403, map failures to their error pages,
// and otherwise answer 200 with the body "path=<script URI> query=<query>" (and the header X-Type
// when a rule set a MIME type). The answer is read back from a real socket.

#include "access/ModRewrite.h"

#include "http/ErrorPageException.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"
#include "http/VHostCFG.h"

#include "../http/HttpConnection.h"
#include "../http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace htaccesstest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 0;
    std::string location;  // the Location header, "" when absent
    std::string body;
    std::string error;     // the message of the failure the worker answered, "" when none
    int result = -1;       // the last result of ModRewrite::process (-1 when it did not run)
    httptest::Response response;

    std::string header(const std::string& name) const { return response.header(name); }
    bool has(const std::string& name) const { return response.has(name); }
};

class Site {
public:
    Site()
    {
        vHost.documentRoot = root.path().c_str();
        vHost.cgi.put(".php", ZuString("PHPBuildIn"));
    }

    // Writes a file below the document root; returns its full path.
    std::string write(const std::string& relative, const std::string& content) const
    {
        return root.write(relative, content);
    }
    const std::string& path() const { return root.path(); }

    // One request; headers are sent as given (names are upper-cased as the request parser does).
    Answer get(const std::string& target, const Headers& headers = {},
               const std::string& method = "GET")
    {
        httptest::Connection connection;
        HTTPIO io(&control, &connection.socket());
        HTTPRequest request(&control, &io);
        io.reset();
        io.setRequest(&request);
        io.setModRewrite(&engine);
        request.method = method.c_str();
        request.protocol = "HTTP/1.1";
        request.lines.add((method + " " + target + " HTTP/1.1").c_str());
        for (const auto& header : headers) {
            ZuString name(header.first.c_str());
            name.toUpperCase();
            request.headers.put(name, ZuString(header.second.c_str()));
        }
        request.vHost = &vHost;
        request.documentRoot = vHost.documentRoot;
        request.remoteAddr = remoteAddr.c_str();
        request.remotePort = "40000";
        request.serverAddr = "127.0.0.1";
        request.serverPort = "80";
        request.serverName = "example";

        Answer answer;
        engine.startRequest();
        std::string next = target;
        for (int round = 0; round < 2 && !next.empty(); ++round) {
            std::string current = next;
            next.clear();
            try {
                serve(request, io, current, answer);
            } catch (ErrorPageException& e) {
                next = static_cast<const char*>(e.getURL());
            } catch (HTTPHeaderException& e) {
                answer.error = e.getMessage();
                io.sendError(e.getStatus(), e.getMessage(), true);
            } catch (ZuException& e) {
                answer.error = e.getMessage();
                io.sendError(HTTP_STATUS_INTERNAL_SERVER_ERROR, e.getMessage(), true);
            }
        }
        authUser = static_cast<const char*>(engine.getAuthUser());
        remoteUser = static_cast<const char*>(request.remoteUser);
        authType = static_cast<const char*>(request.authType);
        io.finish();
        answer.response = httptest::parseResponse(connection.received());
        const std::string& line = answer.response.statusLine;
        answer.status = line.size() >= 12 ? std::stoi(line.substr(9, 3)) : 0;
        answer.location = answer.response.header("Location");
        answer.body = answer.response.body;
        return answer;
    }

    ModRewrite engine;
    httptest::RecordingControl control;
    std::string authUser;  // the engine's accepted user after the last request
    std::string remoteAddr = "127.0.0.1";  // the client's address of the next requests
    std::string remoteUser;  // the request's login user and scheme after the last request
    std::string authType;

private:
    // scriptPath without its last segment and the "/" before it.
    static std::string folderOf(const HTTPRequest& request)
    {
        std::string path = static_cast<const char*>(request.scriptPath);
        std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    }

    void serve(HTTPRequest& request, HTTPIO& io, const std::string& target, Answer& answer)
    {
        request.resolveURI(target.c_str(), HTTPRequest::RESOLVE_ALL);
        std::string folder = folderOf(request);
        for (int passes = 0;; ++passes) {
            engine.reset();
            engine.loadLevels(request.documentRoot, folder.c_str());
            int result = engine.hasRules() ? engine.process(request, request.uri) : 0;
            answer.result = result;
            if (result == ModRewrite::RESULT_ANSWERED)
                return;
            if (result >= ModRewrite::RESULT_CHANGED)
                request.checkPath();
            std::string newFolder = folderOf(request);
            if (result != ModRewrite::RESULT_CHANGED || passes >= 10 || newFolder == folder
                || !existsPath((root.path() + newFolder).c_str(), 1))
                break;
            folder = newFolder;
        }
        // A script (".php" has a handler here) that a line of the files stops is refused.
        if (request.scriptExtension.length() > 0 && engine.hasRules()
            && engine.stopsScripts(request)) {
            io.sendError(HTTP_STATUS_FORBIDDEN, request.scriptURI, false);
            return;
        }
        std::string body = "path=" + std::string(request.scriptURI) + " query="
                           + std::string(request.query);
        if (request.mimeType.length() > 0)
            io.setHeader("X-Type", request.mimeType);
        io.setHeader("Content-Type", "text/plain");
        io.setHeader("Content-Length", std::to_string(body.size()).c_str());
        io.sendHeaders();
        io.write(body.data(), static_cast<ZuULong>(body.size()), true, true);
    }

    httptest::TempDir root;
    VHostCFG vHost;
};

}  // namespace htaccesstest
