#pragma once
// SSLCertificateGenerator: creates the self-signed certificate and key pairs that the HTTPS
// listeners and the FTP server start with when no pair of their own exists.

#include <string>
#include <vector>

class SSLCertificateGenerator {
public:
    // The organisation of the subject of every created certificate.
    static constexpr const char* ORGANIZATION = "Corvane with PHP 5.4.3";

    // Bits of create's result: which file could not be written.
    enum Failure : int { NO_FAILURE = 0, KEY_FILE_FAILED = 1, CERTIFICATE_FILE_FAILED = 2 };

    // Makes a 2048-bit RSA key whose public exponent is a freshly generated random 16-bit safe
    // prime, and a self-signed X.509 certificate for it: random 128-bit serial number, valid from
    // now for 3650 days, subject and issuer C=CA, O=Corvane with PHP 5.4.3, CN=commonName, the
    // subjectAltName entries of alternativeNames(commonName), signed with SHA-256. Writes the certificate (mode 0644) and the unencrypted key (mode 0600) as PEM,
    // each through a temporary file in its folder, and renames them into place certificate
    // first, key last, so there is never a key without its certificate. Missing folders are
    // created (the key's own folder with mode 0700), and an empty "forbidden" marker is put next
    // to the key so that the key folder is never served. When either file cannot be written
    // neither is put into place; the result then says which failed (Failure bits).
    // Throws SSLException "Cannot generate SSL key pair." (-1) when OpenSSL cannot make the pair.
    // Thread-safe as long as no two threads write the same files at once.
    static int create(const char* certificateFile, const char* keyFile, const char* commonName);

    // The subjectAltName entries for a listener's host text: "IP:<address>" for an IPv4 or IPv6
    // address (brackets allowed), "DNS:<name>" for a host name; for "all" (every local address)
    // and texts that name no host, the machine's name, localhost, 127.0.0.1 and ::1.
    static std::vector<std::string> alternativeNames(const char* host);

    // True when the PEM certificate at certificateFile is one this program created (self-issued,
    // O=Corvane with PHP 5.4.3, C=CA) before it wrote subjectAltName entries, so a browser never
    // accepts it; commonName then receives its CN. False for a missing or unreadable file and for
    // every other certificate, a user's own above all. Thread-safe.
    static bool isOwnWithoutAltNames(const char* certificateFile, std::string& commonName);

    SSLCertificateGenerator() = delete;
};
