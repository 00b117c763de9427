/*
 * Builds two small certificate authorities and their server leaves in memory with OpenSSL and
 * writes them as PEM files. The constructor does all the work: it makes each authority first, then
 * its leaves through a local helper that calls makeCertificate() and the two writers. Failures
 * reported through check() become exceptions, and the smart pointers free keys and certificates on
 * the way out. The authorities' private keys are not written, so nothing more can be signed by
 * them once the constructor returns.
 */
#include "tests/support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

// The context tells OpenSSL which certificates to derive values from: "hash" uses the subject's
// public key, and "keyid:always" copies the issuer's key identifier. The public key must therefore
// be set before the first call.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    // Adds a copy at the end (-1), so the original is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (itself when `issuer` is null).
Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                     const char* subjectAltName, bool expired = false) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    // Clearing the top bit keeps the number below 2^127, so its DER form fits in 16 bytes without
    // a leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // A normal certificate is valid from an hour ago, which tolerates a clock slightly behind, for
    // 30 days from now. An expired one ran from 30 days ago to one day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -60L * 60 * 24 * 30 : -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -60L * 60 * 24 : 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvale tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject must be filled in before it is
    // copied as the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    // Must come before the authority identifier: for a self-signed certificate that value is read
    // from this very extension.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // No issuer means an authority, which may sign certificates. Otherwise it is a server leaf,
    // and `subjectAltName` must then not be null.
    if (issuer == nullptr) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
    }
    // Comes last because the signature covers everything set above. X509_sign returns the
    // signature's size, hence the test for more than 0.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Truncates an existing file and sets its mode before any content is written. The caller closes
// the handle.
FILE* openPrivate(const std::filesystem::path& file) {
    FILE* out = std::fopen(file.c_str(), "w");
    check(out != nullptr, "opening a certificate file");
    ::fchmod(fileno(out), 0600);
    return out;
}

void writeCertificate(const std::filesystem::path& file, X509* cert) {
    FILE* out = openPrivate(file);
    bool ok = PEM_write_X509(out, cert) == 1;
    // Closed before the check, so that a failed write does not leak the handle when check()
    // throws.
    std::fclose(out);
    check(ok, "writing a certificate");
}

void writeKey(const std::filesystem::path& file, EVP_PKEY* key) {
    FILE* out = openPrivate(file);
    bool ok = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(out);
    check(ok, "writing a key");
}

// The addresses are listed as IP entries because a client that connects by address compares it
// with those and not with DNS names.
constexpr const char* kLoopbackNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // Each leaf gets its own key. The stem "loopback" gives loopback.pem and loopback-key.pem, so
    // stems must differ within the folder.
    auto leaf = [&](const std::string& stem, X509* ca, EVP_PKEY* caKey, const std::string& commonName,
                    const char* names, bool expired = false) {
        Key key = newKey();
        Cert cert = makeCertificate(key.get(), commonName, ca, caKey, names, expired);
        CertificateFiles files{folder / (stem + ".pem"), folder / (stem + "-key.pem")};
        writeCertificate(files.certificate, cert.get());
        writeKey(files.key, key.get());
        return files;
    };

    Key caKey = newKey();
    Cert ca = makeCertificate(caKey.get(), "Orvale test CA", nullptr, nullptr, nullptr);
    caFile_ = folder / "test-ca.pem";
    writeCertificate(caFile_, ca.get());
    loopback_ = leaf("loopback", ca.get(), caKey.get(), "127.0.0.1", kLoopbackNames);
    const std::string otherNames = std::string("DNS:") + otherHostName;
    otherHost_ = leaf("other-host", ca.get(), caKey.get(), otherHostName, otherNames.c_str());
    expiredLoopback_ = leaf("expired-loopback", ca.get(), caKey.get(), "127.0.0.1", kLoopbackNames, true);

    // The foreign leaf carries the same loopback names as the good one, so the authority is what
    // sets them apart when a client refuses it.
    Key foreignKey = newKey();
    Cert foreign = makeCertificate(foreignKey.get(), "Foreign CA", nullptr, nullptr, nullptr);
    foreignCaFile_ = folder / "foreign-ca.pem";
    writeCertificate(foreignCaFile_, foreign.get());
    foreignLoopback_ = leaf("foreign-loopback", foreign.get(), foreignKey.get(), "127.0.0.1", kLoopbackNames);
}

}  // namespace testsupport
