// The directory listing page: size texts, the order of its rows, the parent link, escaped names
// and encoded links, and the answer that carries it.

#include "serve/DirectoryListing.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"

#include "http/HttpConnection.h"
#include "http/HttpTestSupport.h"

#include "ZuDate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string str(const ZuString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

// The rows of the table below its header, in page order.
std::vector<std::string> rowsOf(const std::string& page)
{
    std::vector<std::string> rows;
    // Starting behind the header row is also safe for a page without one: a search from npos finds
    // nothing, and the result is empty.
    std::size_t pos = page.find("</tr>\r\n");  // end of the header row
    while ((pos = page.find("<tr><td>", pos)) != std::string::npos) {
        std::size_t end = page.find("</tr>\r\n", pos);
        // The 5 keeps "</tr>" in the row and drops the line break, so a pattern may expect the row
        // to end right there.
        rows.push_back(page.substr(pos, end - pos + 5));
        pos = end;
    }
    return rows;
}

}  // namespace

TEST(DirectoryListingTest, SizeTexts)
{
    struct Case {
        std::int64_t size;
        const char* text;
    } cases[] = {
        {0, ""},          {1, "1 KB"},          {1023, "1 KB"},          {1024, "1 KB"},
        {2047, "1 KB"},   {2048, "2 KB"},       {1048575, "1023 KB"},    {1048576, "1.0 MB"},
        {1572864, "1.5 MB"}, {5368709120LL, "5120.0 MB"},
    };
    // Kilobytes are cut, not rounded: 2047 is still "1 KB" and 1048575 is "1023 KB". Sizes from 1
    // to 1023 are lifted to "1 KB", and only 0 gives an empty text. Megabytes are the largest
    // unit, so 5 GB reads "5120.0 MB".
    for (const Case& c : cases) {
        ZuString text;
        DirectoryListing::formatSize(c.size, text);
        EXPECT_EQ(str(text), c.text) << c.size;
    }
}

TEST(DirectoryListingTest, SizeTextsAgreeWithPrintf)
{
    // The megabyte texts round as printf's "%.1f" does, also where a size lies exactly halfway
    // between two tenths (kilobytes * 10 = 1024 * n + 512).
    auto printed = [](std::int64_t size) {
        // Drops the remainder first, as the expected texts do, and has no lift to 1 KB for smaller
        // sizes. The sizes compared therefore start at 1024 bytes.
        std::int64_t kilobytes = size / 1024;
        char text[48];
        if (kilobytes > 1023)
            std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kilobytes) / 1024.0);
        else
            std::snprintf(text, sizeof text, "%u KB", static_cast<unsigned>(kilobytes));
        return std::string(text);
    };
    std::vector<std::int64_t> sizes;
    int ties = 0;
    for (std::int64_t kilobytes = 1; kilobytes < 400000; kilobytes += 1) {
        sizes.push_back(kilobytes * 1024);
        // The last byte of the same kilobyte, which must give the same text as its first byte.
        sizes.push_back(kilobytes * 1024 + 1023);
        // An example of a tie is 1280 KB: 12800 = 12 * 1024 + 512, which is exactly 1.25 MB. Plain
        // rounding up of halves would give 1.3, where printf's rounding to even gives 1.2.
        ties += kilobytes > 1023 && kilobytes * 10 % 1024 == 512;
    }
    // The last value is the largest a signed 64-bit size can hold. Its kilobyte count, 2^53 - 1,
    // still fits a double exactly, so the comparison stays valid up to the end.
    for (std::int64_t size : {1099511627776LL, 1125899906842623LL, 9223372036854775807LL})
        sizes.push_back(size);
    // Makes sure the range really contains halfway cases; without them the test would pass and say
    // nothing about rounding.
    EXPECT_GT(ties, 100);
    ZuString text;
    for (std::int64_t size : sizes) {
        DirectoryListing::formatSize(size, text);
        ASSERT_EQ(str(text), printed(size)) << size;
    }
}

TEST(DirectoryListingTest, DatesAreTheModificationTimesInTheServersZone)
{
    auto nameOf = [](std::int64_t t) {
        std::string name(1, 't');
        name.append(std::to_string(t));
        return name;
    };
    httptest::TempDir dir;
    // The edges of a calendar, in UTC: the first day's first and last second, the start of 29
    // February 2000, the end of 29 February 2024, the first second beyond a signed 32-bit time, 1
    // March 2100 after a February without a leap day, and the year 3000.
    const std::int64_t times[] = {0, 86399, 951782400, 1709251199, 2147483648LL, 4107542400LL,
                                  32503680000LL};
    for (std::int64_t t : times) {
        std::string path = dir.write(nameOf(t), "x");
        // The two entries are access time and modification time; the listing is compared with the
        // second.
        timespec both[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
    }
    std::string page;
    DirectoryListing::buildPage(dir.path().c_str(), "/", "/", page);
    for (std::int64_t t : times) {
        // The time the file system kept (it may cap a far one).
        struct stat info;
        ASSERT_EQ(::stat((dir.path() + "/" + nameOf(t)).c_str(), &info), 0);
        ZuDate date(static_cast<ZuUInt64>(info.st_mtime));
        std::string expected = nameOf(t);
        // The files hold one byte, so the row has the raw size 1 next to the text "1 KB". Name,
        // size and date are matched as one piece, which ties the date to its own file.
        expected.append("</a></td><td data-value=\"1\">1 KB</td><td>");
        expected.append(date.format("%Y-%m-%d %H:%i:%s"));
        expected.append("</td></tr>");
        EXPECT_NE(page.find(expected), std::string::npos) << expected << "\n" << page;
    }
}

TEST(DirectoryListingTest, FoldersComeFirstThenFilesWithSizeAndDate)
{
    httptest::TempDir dir;
    // Files and folders are created out of order, so the expected order has to come from the
    // listing's own sorting.
    dir.write("b.txt", "12345");
    dir.write("a.txt", "");
    dir.mkdir("zdir");
    dir.mkdir("adir");
    std::string page;
    DirectoryListing::buildPage(dir.path().c_str(), "/", "/", page);
    std::vector<std::string> rows = rowsOf(page);
    ASSERT_EQ(rows.size(), 4u) << page;
    EXPECT_EQ(rows[0].find("<tr><td><a href=\"/adir\">[adir]</a></td><td data-value=\"0\"></td><td>"),
              0u)
        << rows[0];
    EXPECT_EQ(rows[1].find("<tr><td><a href=\"/zdir\">[zdir]</a></td>"), 0u) << rows[1];
    EXPECT_EQ(rows[2].find("<tr><td><a href=\"/a.txt\">a.txt</a></td><td data-value=\"0\"></td>"),
              0u)
        << rows[2];
    // data-value holds the exact byte count while the visible text is rounded, so 5 bytes stand
    // beside "1 KB". Folders and empty files both have 0 and no text.
    EXPECT_EQ(rows[3].find("<tr><td><a href=\"/b.txt\">b.txt</a></td>"
                           "<td data-value=\"5\">1 KB</td><td>"),
              0u)
        << rows[3];
    for (const std::string& row : rows)
        EXPECT_TRUE(testing::internal::RE::PartialMatch(
            row, testing::internal::RE("<td>[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                       "</td></tr>$")))
            << row;
    // The listing was built for "/", which has no parent to link to.
    EXPECT_EQ(page.find("[Parent Directory]"), std::string::npos);
    EXPECT_EQ(page.find("<html>\r\n<head>\r\n<title>Index of /</title>\r\n"), 0u);
    EXPECT_NE(page.find("<h1>Index of /</h1>"), std::string::npos);
    EXPECT_NE(page.find("function sortTable(column)"), std::string::npos);
    // The 26 characters are 10 for the table's end, 9 for the body's and 7 for the closing tag, so
    // nothing may follow them.
    EXPECT_EQ(page.substr(page.size() - 26), "</table>\r\n</body>\r\n</html>");
}

TEST(DirectoryListingTest, NamesAreEscapedAndLinksEncoded)
{
    httptest::TempDir dir;
    dir.write("sub/<img src=x onerror=alert(1)>.txt", "x");
    dir.write("sub/a b#c?d%e&f\".txt", "x");
    dir.write("sub/\xC3\xA4.txt", "x");
    dir.mkdir("sub/\"><script>");
    std::string page;
    // The second argument is the path shown in the title and the third the base of the links. They
    // differ here, so a mix-up of the two would show.
    DirectoryListing::buildPage((dir.path() + "/sub").c_str(), "/sub/<i>/", "/v dir/sub/<i>/",
                                page);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("\"><script>"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_NE(page.find("<title>Index of /sub/&lt;i&gt;/</title>"), std::string::npos);
    const char* expected[] = {
        "<a href=\"/v%20dir/sub/%3Ci%3E/%22%3E%3Cscript%3E\">[&quot;&gt;&lt;script&gt;]</a>",
        "<a href=\"/v%20dir/sub/%3Ci%3E/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.txt\">"
        "&lt;img src=x onerror=alert(1)&gt;.txt</a>",
        "<a href=\"/v%20dir/sub/%3Ci%3E/a%20b%23c%3Fd%25e%26f%22.txt\">a b#c?d%e&amp;f&quot;.txt</a>",
        "<a href=\"/v%20dir/sub/%3Ci%3E/%C3%A4.txt\">\xC3\xA4.txt</a>",
        // The parent of the folder as addressed, inside the virtual directory.
        "<p><a href=\"/v%20dir/sub/%3Ci%3E/..\">[Parent Directory]</a></p>",
    };
    // The same name is written in two ways: percent-encoded byte by byte in the link, and with
    // HTML entities in the visible text, where the UTF-8 letter stays as it is.
    for (const char* text : expected)
        EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
}

TEST(DirectoryListingTest, AFolderThatCannotBeReadListsNothing)
{
    std::string page;
    DirectoryListing::buildPage("/nonexistent-corvane-folder", "/a/", "/a/", page);
    // The failure is not thrown to the caller: the page is still built with its heading parts and
    // parent link, only without rows.
    EXPECT_TRUE(rowsOf(page).empty());
    EXPECT_NE(page.find("<p><a href=\"/a/..\">[Parent Directory]</a></p>"), std::string::npos);
}

TEST(DirectoryListingTest, TheAnswerCarriesThePageAsHtml)
{
    httptest::TempDir dir;
    dir.write("docs/one.txt", "1");
    httptest::RecordingControl control;
    httptest::Connection connection;
    HTTPIO io(&control, &connection.socket());
    HTTPRequest request(&control, &io);
    io.reset();
    io.setRequest(&request);
    request.method = "GET";
    // The folder to list is the document root followed by the script path, which is the same path
    // put together by hand for the comparison below.
    request.documentRoot = dir.path().c_str();
    request.scriptPath = "/docs/";
    request.scriptURI = "/docs/";
    DirectoryListing::send(request, io);
    io.finish();
    httptest::Response response = httptest::parseResponse(connection.received());
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.header("Content-Type"), "text/html");
    std::string page;
    // Built a second time from the unchanged folder, so the sent body can be compared byte for
    // byte.
    DirectoryListing::buildPage((dir.path() + "/docs").c_str(), "/docs/", "/docs/", page);
    std::string body = response.body;
    // The body may arrive chunked or plain. For a chunked one the closing chunk must be present
    // too, or a cut-off answer could go unnoticed.
    if (response.header("Transfer-Encoding") == "chunked") {
        bool terminated = false;
        body = httptest::dechunk(response.body, terminated);
        EXPECT_TRUE(terminated);
    }
    EXPECT_EQ(body, page);
    EXPECT_NE(body.find(">one.txt</a>"), std::string::npos);
}
