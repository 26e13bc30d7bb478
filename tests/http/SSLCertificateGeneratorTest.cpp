// The self-signed pair generator: the certificate's fields read back with OpenSSL, file modes,
// fresh serial numbers, and that a failed write never leaves half a pair.

#include "TlsTestSupport.h"

#include "http/SSLCertificateGenerator.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Returns the permission bits together with setuid, setgid and sticky, so an exact comparison also
// catches an unexpected special bit. When stat fails the result is 0, so a missing file fails a
// check for 0600 or 0700 without a separate test for existence.
mode_t modeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Owns both OpenSSL objects. The two free functions accept null, so a pair that was filled only
// halfway is still released correctly. Pass it by reference: a copy would free the same objects a
// second time.
struct Pair {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~Pair()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// The result goes out through pair because gtest's ASSERT macros need a function that returns
// void. A failing ASSERT leaves only this function, and whatever was already stored in pair is
// freed by its destructor.
void readPair(const char* certFile, const char* keyFile, Pair& pair)
{
    FILE* in = std::fopen(certFile, "r");
    ASSERT_NE(in, nullptr);
    pair.cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    in = std::fopen(keyFile, "r");
    ASSERT_NE(in, nullptr);
    pair.key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    // The parse results are checked after both files are closed, so a file that holds no valid PEM
    // does not leave a stream open.
    ASSERT_NE(pair.cert, nullptr);
    ASSERT_NE(pair.key, nullptr);
}

// Creates <name>.crt and <name>.key for commonName in the current folder and reads them back.
void createPair(const std::string& name, const char* commonName, Pair& pair)
{
    std::string certificate = name + ".crt";
    std::string key = name + ".key";
    ASSERT_EQ(SSLCertificateGenerator::create(certificate.c_str(), key.c_str(), commonName),
              SSLCertificateGenerator::NO_FAILURE);
    readPair(certificate.c_str(), key.c_str(), pair);
}

std::string nameEntry(X509_NAME* name, int nid)
{
    // The zeroed buffer makes a missing entry come back as "", since OpenSSL then writes nothing
    // into it. Text beyond 255 characters would be cut to leave room for the terminating zero.
    char text[256] = {0};
    X509_NAME_get_text_by_NID(name, nid, text, sizeof text);
    return text;
}

// The subjectAltName entries of a certificate as "DNS:<name>" and "IP:<address>".
std::vector<std::string> altNamesOf(X509* cert)
{
    std::vector<std::string> out;
    // Decodes the extension into a new structure that the caller must free. Without a
    // subjectAltName the pointer is null: the loop does not run, GENERAL_NAMES_free accepts the
    // null, and the list stays empty.
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            // The length is passed along because an ASN.1 string is counted; a zero byte inside
            // the name would stay visible to the comparison.
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                                   ASN1_STRING_get0_data(name->d.dNSName)),
                                               ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = {};
            // The address is stored as raw bytes, 4 for IPv4 and 16 for IPv6, so its length
            // selects the family. inet_ntop writes the shortest form: fifteen zero bytes and a 1
            // become "::1", and the entry reads "IP:::1".
            int length = ASN1_STRING_length(name->d.iPAddress);
            inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress),
                      text, sizeof text);
            out.push_back(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Counts direct entries only, a subfolder as one. A folder that does not exist makes
// directory_iterator throw, so a result of 0 proves that the folder is there and empty.
std::size_t filesIn(const std::string& folder)
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

}  // namespace

TEST(SSLCertificateGenerator, CreatesASelfSignedPairWithTheAgreedFields)
{
    // Must come before any file access, because the relative paths below resolve against the
    // folder it makes current.
    tlstest::WorkDir dir;
    // Nothing here makes cfg/ssl or cfg/ssl/key first, so create has to make the folders as well
    // as the files.
    ASSERT_EQ(SSLCertificateGenerator::create("cfg/ssl/default.crt", "cfg/ssl/key/default.key",
                                              "www.example.test"),
              SSLCertificateGenerator::NO_FAILURE);
    Pair pair;
    readPair("cfg/ssl/default.crt", "cfg/ssl/key/default.key", pair);

    X509_NAME* subject = X509_get_subject_name(pair.cert);
    EXPECT_EQ(nameEntry(subject, NID_countryName), "CA");
    EXPECT_EQ(nameEntry(subject, NID_organizationName), "Corvane with PHP 5.4.3");
    EXPECT_EQ(nameEntry(subject, NID_commonName), "www.example.test");
    EXPECT_EQ(altNamesOf(pair.cert), std::vector<std::string>{"DNS:www.example.test"});
    EXPECT_EQ(X509_get_version(pair.cert), 2);  // version 3: it carries an extension
    // Equal subject and issuer names only claim a self-signed certificate; the X509_verify check
    // below proves it with the pair's own key.
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(pair.cert)), 0);
    EXPECT_EQ(X509_get_signature_nid(pair.cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(pair.cert, pair.key), 1);
    EXPECT_EQ(X509_check_private_key(pair.cert, pair.key), 1);

    // ASN1_TIME_diff splits the span into whole days and leftover seconds, so both are needed to
    // pin it to exactly 3650 days. Ten calendar years with two leap days would give 3652.
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(pair.cert),
                             X509_get0_notAfter(pair.cert)), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(seconds, 0);
    // The comparison is negative for a time at or before now, which means the certificate is valid
    // as soon as it is made.
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(pair.cert)), 0);

    EXPECT_EQ(EVP_PKEY_get_base_id(pair.key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pair.key), 2048);
    // Starting from null makes OpenSSL allocate the number, which the unique_ptr below then owns.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pair.key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(e, BN_free);
    // Sixteen bits means 32768 to 65535, so the common exponent 65537, which needs 17 bits, would
    // not pass.
    EXPECT_EQ(BN_num_bits(exponent.get()), 16);
    EXPECT_EQ(BN_check_prime(exponent.get(), nullptr, nullptr), 1);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> half(BN_dup(exponent.get()), BN_free);
    // Shifting an odd number right by one drops its lowest bit and gives (e - 1) / 2. A safe prime
    // needs that half to be prime too: 23 gives 11 and passes, 29 gives 14 and does not.
    BN_rshift1(half.get(), half.get());
    EXPECT_EQ(BN_check_prime(half.get(), nullptr, nullptr), 1) << "not a safe prime";

    const ASN1_INTEGER* serial = X509_get0_serialNumber(pair.cert);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serialNumber(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    // Requires at least 65 significant bits, so a serial that fits a 64-bit integer fails. The bit
    // count ignores the sign, hence the separate check for a negative number.
    EXPECT_GT(BN_num_bits(serialNumber.get()), 64);
    EXPECT_FALSE(BN_is_negative(serialNumber.get()));

    EXPECT_EQ(modeOf("cfg/ssl/key/default.key"), 0600u);
    EXPECT_EQ(modeOf("cfg/ssl/key"), 0700u);
    EXPECT_TRUE(std::filesystem::is_regular_file("cfg/ssl/key/forbidden"));
    EXPECT_EQ(std::filesystem::file_size("cfg/ssl/key/forbidden"), 0u);
    // No temporary file is left behind.
    EXPECT_EQ(filesIn("cfg/ssl/key"), 2u);
    // The two entries are default.crt and the key folder itself.
    EXPECT_EQ(filesIn("cfg/ssl"), 2u);
}

TEST(SSLCertificateGenerator, EveryCertificateGetsItsOwnSerialNumber)
{
    tlstest::WorkDir dir;
    Pair one;
    Pair two;
    // Both pairs use the same common name, so a difference in serial or key cannot come from the
    // input.
    createPair("one", "h", one);
    createPair("two", "h", two);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(one.cert), X509_get0_serialNumber(two.cert)), 0);
    // EVP_PKEY_eq returns 1 only for equal keys; 0 and its negative results both mean there was no
    // match.
    EXPECT_NE(EVP_PKEY_eq(one.key, two.key), 1);
}

TEST(SSLCertificateGenerator, FailedWriteLeavesNoHalfPair)
{
    tlstest::WorkDir dir;
    // The key folder cannot be made: a file stands in its place.
    dir.temp().write("cfg/ssl/key", "not a folder");
    EXPECT_EQ(SSLCertificateGenerator::create("cfg/ssl/default.crt", "cfg/ssl/key/default.key", "h"),
              SSLCertificateGenerator::KEY_FILE_FAILED);
    EXPECT_FALSE(std::filesystem::exists("cfg/ssl/default.crt"));
    // The one entry left is the plain file named key, so neither a certificate nor a temporary
    // file was added.
    EXPECT_EQ(filesIn("cfg/ssl"), 1u);

    // The certificate folder cannot be made either: no key is put in place.
    std::filesystem::remove("cfg/ssl/key");
    // With the blocking file removed the key folder can be made, and only the certificate's path,
    // which runs through a plain file, can fail.
    dir.temp().write("plain", "a file");
    EXPECT_EQ(SSLCertificateGenerator::create("plain/c.crt", "cfg/ssl/key/c.key", "h"),
              SSLCertificateGenerator::CERTIFICATE_FILE_FAILED);
    EXPECT_FALSE(std::filesystem::exists("cfg/ssl/key/c.key"));
    // The folder was made but is empty: no key, no temporary file and no forbidden file.
    EXPECT_EQ(filesIn("cfg/ssl/key"), 0u);
}

TEST(SSLCertificateGenerator, AlternativeNamesFollowTheListenersHost)
{
    struct Case {
        const char* host;
        std::vector<std::string> names;  // all of them, in order; empty: the local names
    } cases[] = {
        {"localhost", {"DNS:localhost"}},
        {"shop.example.test", {"DNS:shop.example.test"}},
        {"127.0.0.1", {"IP:127.0.0.1"}},
        {"10.1.2.3", {"IP:10.1.2.3"}},
        {"::1", {"IP:::1"}},
        {"[fe80::0:1]", {"IP:fe80::1"}},
        {"all", {}},
        {"bad name,DNS:evil.test", {}},  // never parsed as a list of entries
        {"", {}},
    };
    for (const Case& c : cases) {
        // Addresses are expected without brackets and in their shortest form, so "[fe80::0:1]" has
        // to give "IP:fe80::1".
        std::vector<std::string> names = SSLCertificateGenerator::alternativeNames(c.host);
        if (!c.names.empty()) {
            EXPECT_EQ(names, c.names) << c.host;
            continue;
        }
        // Only membership is checked here, so the fallback list may hold further names in any
        // order.
        for (const char* local : {"DNS:localhost", "IP:127.0.0.1", "IP:::1"})
            EXPECT_NE(std::find(names.begin(), names.end(), local), names.end()) << c.host;
        EXPECT_EQ(std::find(names.begin(), names.end(), "DNS:evil.test"), names.end());
    }

    tlstest::WorkDir dir;
    Pair ip;
    Pair all;
    createPair("ip", "[::1]", ip);
    createPair("all", "all", all);
    EXPECT_EQ(altNamesOf(ip.cert), std::vector<std::string>{"IP:::1"});
    // The common name keeps the host as it was given, brackets included, while the alternative
    // name holds the bare address.
    EXPECT_EQ(nameEntry(X509_get_subject_name(ip.cert), NID_commonName), "[::1]");
    EXPECT_EQ(altNamesOf(all.cert), SSLCertificateGenerator::alternativeNames("all"));
}

TEST(SSLCertificateGenerator, OnlyItsOwnCertificatesWithoutAltNamesAreFound)
{
    tlstest::WorkDir dir;
    // writeTestPair adds no extensions, so this pair has the generator's organization but no
    // alternative names. All the certificates share the common name shop.test, which therefore
    // cannot be what tells them apart.
    tlstest::writeTestPair("old.crt", "old.key", "shop.test", nullptr, true,
                           SSLCertificateGenerator::ORGANIZATION);
    tlstest::writeTestPair("users.crt", "users.key", "shop.test");
    tlstest::writeTestPair("other.crt", "other.key", "shop.test", nullptr, false, "Example Ltd");
    ASSERT_EQ(SSLCertificateGenerator::create("new.crt", "new.key", "shop.test"), 0);
    struct Case {
        const char* file;
        bool found;
    } cases[] = {
        {"old.crt", true},     // made before subjectAltName entries were written
        {"new.crt", false},    // has them
        {"users.crt", false},  // the user's own
        {"other.crt", false},
        {"missing.crt", false},
        {"old.key", false},    // no certificate at all
    };
    for (const Case& c : cases) {
        // The preset value shows that commonName is written only when a certificate is found.
        std::string commonName = "unchanged";
        EXPECT_EQ(SSLCertificateGenerator::isOwnWithoutAltNames(c.file, commonName), c.found)
            << c.file;
        EXPECT_EQ(commonName, c.found ? "shop.test" : "unchanged") << c.file;
    }
}
