// Throwaway TLS certificates for tests: a test certificate authority with leaves for the loopback
// host and for another host name, and a foreign authority that the tests never trust. Everything
// is made fresh (P-256 keys) and written as PEM files into one folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A leaf certificate and its private key, both PEM files.
struct CertificateFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class TestCertificates {
public:
    // The host name of `otherHost()`: a name no loopback client asks for.
    static constexpr const char* otherHostName = "other.orvale.invalid";

    // Makes the authorities and leaves under `folder` (created when missing, files 0600).
    explicit TestCertificates(const std::filesystem::path& folder);

    // The test authority's certificate: what a client is told to trust ("ORVALE_CA_FILE").
    const std::filesystem::path& caFile() const { return caFile_; }
    // Signed by the test authority for "127.0.0.1", "::1" and "localhost".
    const CertificateFiles& loopback() const { return loopback_; }
    // Signed by the test authority for `otherHostName` only.
    const CertificateFiles& otherHost() const { return otherHost_; }
    // Signed by the test authority for the loopback names, but expired a day ago.
    const CertificateFiles& expiredLoopback() const { return expiredLoopback_; }
    // Another authority's certificate: trusting it instead of `caFile()` must fail every handshake.
    const std::filesystem::path& foreignCaFile() const { return foreignCaFile_; }
    // Signed by the foreign authority for the loopback names.
    const CertificateFiles& foreignLoopback() const { return foreignLoopback_; }

private:
    std::filesystem::path caFile_;
    std::filesystem::path foreignCaFile_;
    CertificateFiles loopback_;
    CertificateFiles otherHost_;
    CertificateFiles expiredLoopback_;
    CertificateFiles foreignLoopback_;
};

}  // namespace testsupport
