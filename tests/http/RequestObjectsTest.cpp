/*
 * Checks the lending of a request and its response as a linked pair for as long as a
 * RequestObjects lives. Each test fills a pair through use(), then looks at what the next borrow
 * gets: the same addresses with their contents emptied once the loan ended, or a separate pair
 * while it still runs. The scope of each borrow therefore decides the outcome.
 */
#include "http/RequestObjects.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

std::string str(const ZuString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

// Fills the pair as a request and its answer do.
void use(RequestObjects& objects)
{
    HTTPRequest& request = objects.request();
    HTTPIO& response = objects.response();
    request.method = "GET";
    request.lines.add("GET /x HTTP/1.1");
    request.headers.put("AUTHORIZATION", "Basic eDp5");
    request.remoteUser = "pat";
    response.setRequest(&request);
    response.setCompression("deflate");
    response.setAcceptEncoding("gzip, deflate");
    response.setStatusCode(404);
    response.setKeepAlive(true);
    response.setHeader("X-Zone", "private");
    response.addErrorDocument(404, "/missing.html");
}

}  // namespace

TEST(RequestObjectsTest, TheThreadsPairIsLentAgainWithNothingOfTheLastRequest)
{
    HTTPRequest* firstRequest = nullptr;
    HTTPIO* firstResponse = nullptr;
    {
        // The loan ends with this block; without it the next borrow would find the pair taken.
        RequestObjects objects(nullptr);
        firstRequest = &objects.request();
        firstResponse = &objects.response();
        EXPECT_EQ(objects.request().httpIO, firstResponse);
        use(objects);
    }
    RequestObjects again(nullptr);
    EXPECT_EQ(&again.request(), firstRequest) << "the thread keeps its pair";
    EXPECT_EQ(&again.response(), firstResponse);
    HTTPRequest& request = again.request();
    HTTPIO& response = again.response();
    EXPECT_EQ(request.method.length(), 0u);
    EXPECT_EQ(request.lines.size(), 0u);
    EXPECT_FALSE(request.headers.containsKey("AUTHORIZATION"));
    EXPECT_EQ(request.remoteUser.length(), 0u);
    EXPECT_EQ(request.httpIO, &response);
    // A newly built response supplies the expected status, so the default is not spelled out here;
    // the 404 set by use() must not survive.
    HTTPIO fresh(nullptr, nullptr);
    EXPECT_EQ(response.getStatus(), fresh.getStatus());
    EXPECT_FALSE(response.isKeepAlive());
    EXPECT_EQ(response.getHeaders().size(), 0u);
    // The link from request to response outlasts the loan, but the way back, set in use() through
    // setRequest, does not.
    EXPECT_EQ(response.getRequest(), nullptr);
    EXPECT_FALSE(response.isHeaderSent());
    EXPECT_FALSE(response.isDeflating());
    EXPECT_EQ(response.getBytesSent(), 0u);
    EXPECT_FALSE(response.addErrorDocument(404, "/other.html")) << "no error document is left";
}

TEST(RequestObjectsTest, ABorrowWhileThePairIsLentOrForAnotherControlGetsAPairOfItsOwn)
{
    RequestObjects outer(nullptr);
    use(outer);
    {
        RequestObjects inner(nullptr);
        EXPECT_NE(&inner.request(), &outer.request());
        EXPECT_NE(&inner.response(), &outer.response());
        EXPECT_EQ(inner.request().httpIO, &inner.response());
        EXPECT_EQ(inner.request().method.length(), 0u);
    }
    EXPECT_EQ(str(outer.request().method), "GET") << "the lent pair is left alone";

    HTTPRequest* otherThreads = nullptr;
    std::thread([&otherThreads] {
        RequestObjects objects(nullptr);
        // The address is only compared, not followed, once that thread has ended; outer still
        // holds its pair, so the two cannot match through reused memory.
        otherThreads = &objects.request();
    }).join();
    EXPECT_NE(otherThreads, &outer.request()) << "each thread has a pair of its own";
}
