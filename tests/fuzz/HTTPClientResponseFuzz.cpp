// Fuzz target: what a URL job reads back from a server. The first byte chooses the splitter of
// URLs or the response reader (status line, header lines, chunked body).
//
// Invariants: a parsed response's body is a tail of the response; a decoded chunked body is never
// longer than the coded one; a URL's host and path are parts of its text.

#include "FuzzSupport.h"

#include "cron/HTTPClient.h"
#include "cron/URL.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void fuzzURL(const std::string& text)
{
    try {
        URL url(text.c_str());
        fuzz::require(text.find(static_cast<const char*>(url.getHost())) != std::string::npos,
                      "a host that is not in the URL", text);
        fuzz::require(text.find(static_cast<const char*>(url.getPath())) != std::string::npos,
                      "a path that is not in the URL", text);
    } catch (const MalformedURLException&) {
    }
}

void fuzzResponse(const std::string& text)
{
    ZuString response(text.data(), text.size());
    HTTPClient::StatusLine status;
    HTTPClient::Headers headers;
    if (HTTPClient::parseResponse(response, status, headers) == -1)
        return;
    const std::string body(reinterpret_cast<const char*>(response.getBuf()), response.length());
    fuzz::require(body.size() <= text.size() &&
                      text.compare(text.size() - body.size(), body.size(), body) == 0,
                  "the body is not the end of the response", text);
    const ZuULong coded = response.length();
    if (HTTPClient::decodeChunked(response))
        fuzz::require(response.length() <= coded, "a decoded body grew", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        fuzzURL(fuzz::textOf(data + 1, size - 1));
    else
        fuzzResponse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
