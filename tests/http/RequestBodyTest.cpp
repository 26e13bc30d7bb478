// A request body read ahead: small bodies stay in memory, larger ones go to an unnamed file of
// the folder asked for (or of the temporary folder), and read back whole.

#include "TlsTestSupport.h"

#include "http/RequestBody.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

std::string readAll(RequestBody& body, std::size_t piece)
{
    std::string out;
    std::string buffer(piece, '\0');
    std::size_t n;
    while ((n = body.read(buffer.data(), buffer.size())) > 0)
        out.append(buffer.data(), n);
    return out;
}

std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(i * 13 % 253);
    return text;
}

}  // namespace

TEST(RequestBodyTest, BodiesStayInMemoryUpToTheLimitAndGoToAnUnnamedFileBeyond)
{
    tlstest::WorkDir dir;
    std::filesystem::create_directory("uploads");
    struct Case {
        std::size_t size;
        bool inFile;
    } cases[] = {{0, false}, {10, false}, {RequestBody::MEMORY_LIMIT, false},
                 {RequestBody::MEMORY_LIMIT + 1, true}, {3 << 20, true}};
    for (const Case& c : cases) {
        RequestBody body(dir.path() + "/uploads");
        std::string content = pattern(c.size);
        for (std::size_t at = 0; at < content.size(); at += 10000)
            body.append(content.data() + at, std::min<std::size_t>(10000, content.size() - at));
        EXPECT_EQ(body.size(), c.size);
        EXPECT_EQ(body.inFile(), c.inFile) << c.size;
        EXPECT_TRUE(readAll(body, 4096) == content) << c.size;
        EXPECT_EQ(body.read(nullptr, 0), 0u);
        // The file has no name: nobody else can open it, and it leaves nothing behind.
        EXPECT_TRUE(std::filesystem::is_empty("uploads")) << c.size;
    }
}

TEST(RequestBodyTest, AFolderThatTakesNoFileFallsBackToTheTemporaryFolder)
{
    tlstest::WorkDir dir;
    RequestBody body(dir.path() + "/missing/folder");
    std::string content = pattern(RequestBody::MEMORY_LIMIT * 2);
    body.append(content.data(), content.size());
    EXPECT_TRUE(body.inFile());
    EXPECT_TRUE(readAll(body, 65536) == content);
}
