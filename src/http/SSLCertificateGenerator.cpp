#include "SSLCertificateGenerator.h"

#include "SSLException.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr long VALIDITY_SECONDS = 315360000;  // 3650 days
constexpr int KEY_BITS = 2048;
constexpr int EXPONENT_BITS = 16;
constexpr int SERIAL_BITS = 128;

struct OpenSSLFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, OpenSSLFree>;

[[noreturn]] void generationFailed()
{
    ERR_clear_error();
    throw SSLException("Cannot generate SSL key pair.", -1);
}

// RSA key with a random 16-bit safe prime as public exponent: a fleet of servers then does not
// share the one exponent everybody uses, and the exponent is still small enough to be fast.
Owned<EVP_PKEY> makeKey()
{
    Owned<BIGNUM> exponent(BN_new());
    Owned<BN_CTX> bnContext(BN_CTX_new());
    if (!exponent || !bnContext ||
        BN_generate_prime_ex2(exponent.get(), EXPONENT_BITS, 1, nullptr, nullptr, nullptr,
                              bnContext.get()) != 1)
        generationFailed();
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), KEY_BITS) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        generationFailed();
    return Owned<EVP_PKEY>(key);
}

// Browsers refuse a second certificate with the same issuer and serial number, so every
// created certificate gets a random one (RFC 5280 4.1.2.2: positive, at most 20 octets).
bool setRandomSerial(X509* certificate)
{
    Owned<BIGNUM> serial(BN_new());
    if (!serial || BN_rand(serial.get(), SERIAL_BITS, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
        return false;
    if (BN_is_zero(serial.get()) && BN_one(serial.get()) != 1)
        return false;
    return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// A name that may stand in a DNS entry: letters, digits, "-" and "." (RFC 1123), at most 253.
bool isHostName(const std::string& name)
{
    if (name.empty() || name.size() > 253)
        return false;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.';
        if (!plain)
            return false;
    }
    return true;
}

// The address in its canonical text when text is an IPv4 or IPv6 address (brackets allowed),
// else empty.
std::string addressText(std::string text)
{
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    unsigned char bytes[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN];
    for (int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, text.c_str(), bytes) == 1 &&
            ::inet_ntop(family, bytes, out, sizeof out) != nullptr)
            return out;
    }
    return std::string();
}

void addUnique(std::vector<std::string>& names, const std::string& name)
{
    for (const std::string& known : names) {
        if (known == name)
            return;
    }
    names.push_back(name);
}

// RFC 5280 4.2.1.6: the names browsers check the server's name against (they ignore the CN).
Owned<X509_EXTENSION> makeAltNames(X509* certificate, const char* commonName)
{
    std::vector<std::string> entries = SSLCertificateGenerator::alternativeNames(commonName);
    std::string value;
    for (const std::string& entry : entries)
        value += (value.empty() ? "" : ",") + entry;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, value.c_str()));
    if (!extension)
        generationFailed();
    return extension;
}

Owned<X509> makeCertificate(EVP_PKEY* key, const char* commonName)
{
    Owned<X509> certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), 2) != 1 ||
        !setRandomSerial(certificate.get()))
        generationFailed();
    X509_NAME* name = X509_get_subject_name(certificate.get());
    auto add = [name](const char* field, const char* value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(value), -1, -1,
                                          0) == 1;
    };
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), VALIDITY_SECONDS) == nullptr ||
        X509_set_pubkey(certificate.get(), key) != 1 || !add("C", "CA") ||
        !add("O", SSLCertificateGenerator::ORGANIZATION) || !add("CN", commonName) ||
        X509_set_issuer_name(certificate.get(), name) != 1)
        generationFailed();
    Owned<X509_EXTENSION> altNames = makeAltNames(certificate.get(), commonName);
    if (X509_add_ext(certificate.get(), altNames.get(), -1) != 1 ||
        X509_sign(certificate.get(), key, EVP_sha256()) <= 0)
        generationFailed();
    return certificate;
}

// The text of the first entry of field in name, or empty.
std::string nameEntry(X509_NAME* name, int nid)
{
    int at = X509_NAME_get_index_by_NID(name, nid, -1);
    ASN1_STRING* data = at >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)) : nullptr;
    if (data == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// The PEM text of the key or certificate, in memory that is wiped when it is freed.
template <typename Writer> std::string pemText(Writer write)
{
    Owned<BIO> bio(BIO_new(BIO_s_secmem()));
    if (!bio || !write(bio.get()))
        generationFailed();
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string folderOf(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Creates every missing folder of path; the last one gets mode, the ones above it 0755.
bool makeFolders(const std::string& path, mode_t mode)
{
    struct stat info;
    if (::stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    std::string parent = folderOf(path);
    if (parent != path && !makeFolders(parent, 0755))
        return false;
    return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes text into a new temporary file next to target with the given mode; returns its path,
// or an empty text when it could not be written.
std::string writeTemporary(const std::string& target, const std::string& text, mode_t mode)
{
    std::string path = target + ".XXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return std::string();
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return std::string();
    }
    return path;
}

void createMarker(const std::string& folder)
{
    int fd = ::open((folder + "/forbidden").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

}  // namespace

std::vector<std::string> SSLCertificateGenerator::alternativeNames(const char* host)
{
    std::vector<std::string> names;
    std::string text = host != nullptr ? host : "";
    std::string address = addressText(text);
    if (!address.empty()) {
        names.push_back(std::string("IP:").append(address));
    } else if (text != "all" && isHostName(text)) {
        names.push_back(std::string("DNS:").append(text));
    } else {
        // Every local address ("all", or a text that names no host): the names a browser on
        // this machine or the local network uses.
        char machine[HOST_NAME_MAX + 1] = {};
        if (::gethostname(machine, sizeof machine - 1) == 0 && isHostName(machine))
            addUnique(names, std::string("DNS:") + machine);
        addUnique(names, "DNS:localhost");
        addUnique(names, "IP:127.0.0.1");
        addUnique(names, "IP:::1");
    }
    return names;
}

bool SSLCertificateGenerator::isOwnWithoutAltNames(const char* certificateFile,
                                                   std::string& commonName)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(certificateFile, "re"),
                                                         &std::fclose);
    if (!file)
        return false;
    Owned<X509> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!certificate)
        return false;
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    // Only what this program writes: issued by itself, with its own organisation and country.
    if (X509_NAME_cmp(subject, X509_get_issuer_name(certificate.get())) != 0 ||
        nameEntry(subject, NID_organizationName) != ORGANIZATION ||
        nameEntry(subject, NID_countryName) != "CA")
        return false;
    if (X509_get_ext_by_NID(certificate.get(), NID_subject_alt_name, -1) >= 0 ||
        X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())) != 1) {
        ERR_clear_error();
        return false;
    }
    commonName = nameEntry(subject, NID_commonName);
    return true;
}

int SSLCertificateGenerator::create(const char* certificateFile, const char* keyFile,
                                    const char* commonName)
{
    Owned<EVP_PKEY> key = makeKey();
    Owned<X509> certificate = makeCertificate(key.get(), commonName);
    std::string keyText = pemText([&key](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    std::string certificateText = pemText(
        [&certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()) == 1; });

    std::string keyPath(keyFile);
    std::string certificatePath(certificateFile);
    std::string keyFolder = folderOf(keyPath);
    std::string keyTemp;
    if (makeFolders(keyFolder, 0700))
        keyTemp = writeTemporary(keyPath, keyText, 0600);
    OPENSSL_cleanse(keyText.data(), keyText.size());
    std::string certificateTemp;
    if (makeFolders(folderOf(certificatePath), 0755))
        certificateTemp = writeTemporary(certificatePath, certificateText, 0644);

    int failures = (keyTemp.empty() ? KEY_FILE_FAILED : 0) |
                   (certificateTemp.empty() ? CERTIFICATE_FILE_FAILED : 0);
    if (failures == NO_FAILURE) {
        // The key's presence is what tells later starts that a pair exists: it goes last.
        if (::rename(certificateTemp.c_str(), certificatePath.c_str()) != 0)
            failures |= CERTIFICATE_FILE_FAILED;
        else if (::rename(keyTemp.c_str(), keyPath.c_str()) != 0)
            failures |= KEY_FILE_FAILED;
        else
            createMarker(keyFolder);
    }
    if (failures != NO_FAILURE) {
        if (!keyTemp.empty())
            ::unlink(keyTemp.c_str());
        if (!certificateTemp.empty())
            ::unlink(certificateTemp.c_str());
    }
    return failures;
}
