/*
 * Normalises, orders, counts and cuts UTF-8 text through ICU, and draws random identifiers and
 * SHA-256 digests from OpenSSL. Text bound for the normaliser or the break iterator is first
 * converted to UTF-16, so ill-formed bytes come back as U+FFFD. The break iterator and the
 * collator are built on a thread's first use and then shared by the calls on that thread. Failures
 * that are checked throw std::runtime_error, except in name ordering, which falls back to byte
 * order.
 */
#include "Server/contract/OrvText.h"

#include "platform/AsciiText.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace OrvText {

namespace {

icu::UnicodeString fromUTF8(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

}  // namespace

std::string nfc(std::string_view utf8) {
    // ASCII has nothing to compose or decompose: it is its own normal form.
    if (platform::isAscii(utf8)) return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) throw std::runtime_error("ICU NFC normaliser unavailable");
    const icu::UnicodeString normalized = normalizer->normalize(fromUTF8(utf8), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normalisation failed");
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

// The iterator holds one text and one position, and keeps a reference to the string given to
// setText. A caller must set its own text before each walk, keep that string alive until the walk
// ends, and call nothing that uses this iterator in between.
icu::BreakIterator& characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) throw std::runtime_error("ICU character break iterator unavailable");
        return it;
    }();
    return *iterator;
}

namespace {

// One collator per thread: a collator keeps state while it compares.
const icu::Collator* nameOrder() {
    // A failed creation is kept as a null pointer, so the thread orders names by bytes from then
    // on.
    thread_local const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale("en_US"), status));
        if (U_FAILURE(status) || !made) return std::unique_ptr<icu::Collator>();
        // Secondary strength tells accents apart but not letter case: "Plan" and "plan" compare
        // equal, so neither precedes the other.
        made->setStrength(icu::Collator::SECONDARY);
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return made;
    }();
    return collator.get();
}

}  // namespace

bool precedesInNameOrder(std::string_view a, std::string_view b) {
    const icu::Collator* collator = nameOrder();
    if (!collator) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                             icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    return U_SUCCESS(status) ? order == UCOL_LESS : a < b;
}

std::size_t graphemeCount(std::string_view utf8) {
    const icu::UnicodeString text = fromUTF8(utf8);
    auto& breaks = characterBreaks();
    breaks.setText(text);
    std::size_t count = 0;
    // Each step returns the end of one cluster, so the steps before DONE are the count: "e"
    // followed by U+0301 gives 1, an empty text 0.
    for (std::int32_t next = breaks.next(); next != icu::BreakIterator::DONE; next = breaks.next()) ++count;
    return count;
}

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
    const icu::UnicodeString text = fromUTF8(utf8);
    auto& breaks = characterBreaks();
    breaks.setText(text);
    // An offset in UTF-16 units, not bytes. It moves only from cluster end to cluster end, so the
    // cut never splits a cluster, and it stays 0 when `count` is 0.
    std::int32_t end = 0;
    for (std::size_t taken = 0; taken < count; ++taken) {
        const std::int32_t next = breaks.next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    std::string out;
    icu::UnicodeString(text, 0, end).toUTF8String(out);
    return out;
}

std::string randomUUID() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the system's random source failed");
    // Only the high four bits change: 0xAB becomes 0x4B, so the third group starts with 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Only the top two bits change: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or
    // b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = platform::hexEncoded(bytes.data(), bytes.size());
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
           hex.substr(20);
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::string sha256Hex(std::string_view bytes) {
    const auto digest = sha256(bytes);
    return platform::hexEncoded(digest.data(), digest.size());
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        throw std::runtime_error("SHA-256 failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 failed");
}

// Finalising ends the digest: the context takes no update and no second finalHex afterwards.
std::string Sha256::finalHex() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return platform::hexEncoded(digest.data(), digest.size());
}



}  // namespace OrvText
