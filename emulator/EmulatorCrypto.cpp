/*
 * Supplies random values, digests, signature checks and time texts, mostly as thin layers over
 * OpenSSL, OrvText and platform. The functions share no state; raw bytes travel as Blob. Failure
 * shows in different ways: randomBytes throws, verifyES256 answers false, parseIsoTime gives no
 * value. The time functions belong together: isoTime writes a stamp, parseIsoTime reads it back,
 * and isoTimeAfter uses both to put a new stamp after an old one.
 */
#include "emulator/EmulatorCrypto.h"

#include "Server/contract/OrvText.h"
#include "platform/AsciiText.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace emulator {

Blob randomBytes(std::size_t count) {
    Blob out(count);
    // A count of zero skips the call, since an empty vector may have no buffer to point at.
    // RAND_bytes reports success with 1 alone; other results throw, so a caller never gets a
    // buffer still full of zeros.
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes available");
    return out;
}

std::string randomUUID() { return OrvText::randomUUID(); }

std::string randomToken(std::size_t count) { return platform::base64URLEncoded(randomBytes(count)); }

Blob sha256(std::string_view data) {
    auto digest = OrvText::sha256(data);
    return Blob(digest.begin(), digest.end());
}

std::string sha256Hex(std::string_view data) { return OrvText::sha256Hex(data); }

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &length);
    return platform::hexEncoded(out, length);
}


bool verifyES256(const Blob& publicKeyDer, std::string_view data, const Blob& signature) {
    // d2i_PUBKEY moves the pointer it is given past the bytes it reads, so it works on this local
    // one.
    const unsigned char* p = publicKeyDer.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyDer.size()));
    if (key == nullptr) return false;
    // An RSA key would pass through the same calls below, so the key type is settled first.
    bool ok = EVP_PKEY_is_a(key, "EC");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify gives 0 for a wrong signature and may give a negative value for a malformed
    // one, so the result is compared with 1.
    ok = ok && ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

std::string isoTime(std::chrono::system_clock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    long millis = static_cast<long>(ms % 1000);
    // Division rounds toward zero, so an instant before 1970 needs a borrow: -1 ms gives 0 s and
    // -1 ms, which become -1 s and 999 ms, written 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[80];  // room for any year the clock can give
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buffer;
}

std::string isoTimeAfter(const std::optional<std::string>& previous, std::chrono::system_clock::time_point now) {
    using std::chrono::milliseconds;
    if (previous) {
        // Stamps hold milliseconds; the parsed fraction may fall a hair short of its own.
        if (auto last = parseIsoTime(*previous)) {
            const auto lastStamp = std::chrono::round<milliseconds>(*last);
            // Both sides are whole milliseconds, as isoTime writes them: with a last stamp of .500
            // and a clock at .5004 the texts would be equal, so .501 is written.
            if (lastStamp >= std::chrono::floor<milliseconds>(now)) return isoTime(lastStamp + milliseconds(1));
        }
    }
    return isoTime(now);
}

std::optional<std::chrono::system_clock::time_point> parseIsoTime(std::string_view text) {
    int y, mo, d, h, mi, s;
    int consumed = 0;
    std::string copy(text);
    // A month written 1 instead of 01 leaves fewer than 19 characters consumed and is refused. The
    // same test makes substr(19) valid.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
        consumed != 19)
        return std::nullopt;
    std::string_view rest = text.substr(19);
    double fraction = 0;
    if (!rest.empty() && rest[0] == '.') {
        std::size_t n = 1;
        while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
        if (n == 1) return std::nullopt;
        fraction = std::stod("0" + std::string(rest.substr(0, n)));
        rest = rest.substr(n);
    }
    long offset = 0;
    if (rest == "Z") {
        offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int oh = std::stoi(std::string(rest.substr(1, 2))), om = std::stoi(std::string(rest.substr(4, 2)));
        // The offset is subtracted below: 12:00+02:00 gives 7200 seconds and so 10:00 UTC.
        offset = (oh * 3600L + om * 60L) * (rest[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // timegm would carry month 13 into the next year instead of failing, so the ranges are tested
    // before it runs.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    std::time_t seconds = timegm(&tm);
    auto point = std::chrono::system_clock::from_time_t(seconds - offset);
    return point + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
}

double unixSeconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace emulator
