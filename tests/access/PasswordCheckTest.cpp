// Password checks against crypt hashes made at test time by OpenSSL or Python, never by the code
// under test.

#include "access/PasswordCheck.h"

#include "AccessTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using accesstest::desHash;
using accesstest::pythonCrypt;
using accesstest::sha256Hash;
using accesstest::sha512Hash;

// Keeps the hashes in static members because making them may start an outside program: once for
// the whole suite is enough, and the tests only read them. A member stays empty when no tool can
// make its hash.
class PasswordCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Both SHA hashes use the same password and salt, so the second differs from the first in
        // its scheme alone.
        sha512 = sha512Hash("s3cret pass:word", "Qx7pLm2a");
        sha256 = sha256Hash("s3cret pass:word", "Qx7pLm2a");
        des = desHash("secret", "ab");
    }

    static void requireSHA512()
    {
        if (!sha512)
            GTEST_SKIP() << "neither openssl nor python3 crypt can make a SHA-512 hash";
    }
    static void requireDES()
    {
        if (!des)
            GTEST_SKIP() << "python3 crypt cannot make a DES hash";
    }

    static std::optional<std::string> sha512;
    static std::optional<std::string> sha256;
    static std::optional<std::string> des;
};

std::optional<std::string> PasswordCheckTest::sha512;
std::optional<std::string> PasswordCheckTest::sha256;
std::optional<std::string> PasswordCheckTest::des;

TEST_F(PasswordCheckTest, SHA512AcceptsOnlyTheRightPassword)
{
    requireSHA512();
    const std::string& hash = *sha512;
    EXPECT_TRUE(checkPasswordSHA512("s3cret pass:word", hash.c_str()));
    // Each wrong password is close to the right one: nothing at all, one character less, a blank
    // more, or one letter in the other case. The blank proves that the input is not trimmed.
    for (const char* wrong : {"", "s3cret pass:wor", "s3cret pass:word ", "S3cret pass:word"})
        EXPECT_FALSE(checkPasswordSHA512(wrong, hash.c_str())) << wrong;
}

TEST_F(PasswordCheckTest, SHA512RejectsAlteredOrForeignHashes)
{
    requireSHA512();
    const std::string& hash = *sha512;
    std::string changed = hash;
    // Replaces the last character with one that surely differs, whatever it was, while length and
    // alphabet stay those of a real hash.
    changed.back() = changed.back() == 'a' ? 'b' : 'a';
    std::string changedSalt = hash;
    // Index 4 is the second character of the salt, after "$6$Q". The x there becomes an a, so the
    // digest no longer belongs to its salt.
    changedSalt[4] = changedSalt[4] == 'a' ? 'b' : 'a';
    // Texts like "*0" matter because crypt functions may return them to report a failure. A check
    // that merely compared the result with the stored text could find the two equal and accept any
    // password.
    std::vector<std::string> stored = {changed, changedSalt, hash.substr(0, hash.size() - 1),
                                       hash + "x", "", "*0", "*", "$6$", "$6$Qx7pLm2a$",
                                       // the bare setting names the scheme and salt, but is no hash
                                       "$6$Qx7pLm2a"};
    if (sha256)
        stored.push_back(*sha256);  // the right password under another scheme
    for (const std::string& s : stored)
        EXPECT_FALSE(checkPasswordSHA512("s3cret pass:word", s.c_str())) << s;
    EXPECT_FALSE(checkPasswordSHA512("", ""));
    EXPECT_FALSE(checkPasswordSHA512("s3cret pass:word", nullptr));
}

TEST_F(PasswordCheckTest, SHA512WithRoundsTakesThemFromTheStoredHash)
{
    auto hash = pythonCrypt("pw", "$6$rounds=1500$Ab.cd/12$");
    if (!hash)
        GTEST_SKIP() << "python3 crypt is not available";
    // Makes sure that the tool kept the 1500 rounds in its result. SHA-512 crypt uses 5000 when
    // none are named, so a check that ignored the stored number would compute another digest and
    // fail the next line.
    ASSERT_EQ(hash->rfind("$6$rounds=1500$", 0), 0u);
    EXPECT_TRUE(checkPasswordSHA512("pw", hash->c_str()));
    EXPECT_FALSE(checkPasswordSHA512("pW", hash->c_str()));
}

TEST_F(PasswordCheckTest, CryptSHA512MatchesTheIndependentTool)
{
    requireSHA512();
    ZuString out("untouched");
    ASSERT_TRUE(cryptSHA512("s3cret pass:word", "$6$Qx7pLm2a$", out));
    EXPECT_STREQ(out, sha512->c_str());
    // Another scheme's setting is refused and leaves the output alone.
    ZuString other("untouched");
    // Both settings are valid for other schemes, MD5 and DES, and so could give a hash if the
    // prefix were not examined first.
    EXPECT_FALSE(cryptSHA512("s3cret pass:word", "$1$abc$", other));
    EXPECT_FALSE(cryptSHA512("s3cret pass:word", "ab", other));
    EXPECT_STREQ(other, "untouched");
}

TEST_F(PasswordCheckTest, DESAcceptsOnlyTheRightPassword)
{
    requireDES();
    const std::string& hash = *des;
    EXPECT_TRUE(checkPasswordDES("secret", hash.c_str()));
    // DES crypt uses only the first eight characters of a password, so the differences have to lie
    // within them; "secret" has six.
    for (const char* wrong : {"", "secreT", "secre"})
        EXPECT_FALSE(checkPasswordDES(wrong, hash.c_str())) << wrong;
    std::string changed = hash;
    changed.back() = changed.back() == 'a' ? 'b' : 'a';
    // A DES hash has 13 characters, two of salt and eleven of digest. The cases are therefore one
    // too short, one too long, less than a salt, nothing, and a salt of characters that DES does
    // not allow.
    for (const std::string& s : {changed, hash.substr(0, 12), hash + "x", std::string("a"),
                                 std::string(""), std::string("!!") + hash.substr(2)})
        EXPECT_FALSE(checkPasswordDES("secret", s.c_str())) << s;
}

TEST_F(PasswordCheckTest, CryptDESMatchesTheIndependentTool)
{
    requireDES();
    ZuString out;
    ASSERT_TRUE(cryptDES("secret", "ab", out));
    EXPECT_STREQ(out, des->c_str());
    ZuString refused("untouched");
    EXPECT_FALSE(cryptDES("secret", "!!", refused));
    EXPECT_FALSE(cryptDES("secret", "a", refused));
    EXPECT_STREQ(refused, "untouched");
}

TEST_F(PasswordCheckTest, EachCheckRejectsTheOtherScheme)
{
    // A user file may mix both kinds; a check must never take the other kind's hash.
    requireSHA512();
    requireDES();
    // Each password is the right one for the hash it is tried on, so only the scheme can be the
    // reason for the refusal.
    EXPECT_FALSE(checkPasswordDES("s3cret pass:word", sha512->c_str()));
    EXPECT_FALSE(checkPasswordSHA512("secret", des->c_str()));
}

TEST_F(PasswordCheckTest, ChecksRunConcurrently)
{
    // Every worker checks logins at once; a shared result buffer would mix the answers up.
    requireSHA512();
    requireDES();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is copied because the loop goes on changing t. The counter is shared
        // by reference, which holds because all threads are joined before it goes out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                // The sum i + t decides both choices, so neighbouring threads do different work at
                // the same step. Sum 0 is a right password for DES, 1 a wrong one for SHA-512, 2 a
                // right one for SHA-512, 3 a wrong one for DES; twelve steps run through the
                // pattern of six twice.
                bool right = (i + t) % 2 == 0;
                bool sha = (i + t) % 3 != 0;
                bool result = sha ? checkPasswordSHA512(right ? "s3cret pass:word" : "nope",
                                                        sha512->c_str())
                                  : checkPasswordDES(right ? "secret" : "nope", des->c_str());
                if (result != right)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
