// Text and digest helpers shared by the engine's subsystems: Unicode normalisation and grapheme
// clusters (ICU), random identifiers and SHA-256 (OpenSSL).
#pragma once

#include <unicode/uversion.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

U_NAMESPACE_BEGIN
class BreakIterator;
U_NAMESPACE_END

namespace OrvText {

// `utf8` in Unicode normalisation form C. Ill-formed bytes come out as U+FFFD.
std::string nfc(std::string_view utf8);

// The number of extended grapheme clusters (user-perceived characters) of `utf8`.
std::size_t graphemeCount(std::string_view utf8);

// The first `count` grapheme clusters of `utf8`, or all of it when it has fewer.
std::string graphemePrefix(std::string_view utf8, std::size_t count);

// Whether `a` sorts before `b` as file managers list names: "en_US" collation, letter case
// ignored, digit runs compared by value ("Space 9" before "Space 10"). Plain byte order when the
// collation is not available.
bool precedesInNameOrder(std::string_view a, std::string_view b);

// This thread's character (grapheme cluster) break iterator of the root locale.
icu::BreakIterator& characterBreaks();

// A fresh random (version 4) UUID in lower case, e.g. "3f2b…-4…".
std::string randomUUID();

// SHA-256 of `bytes`.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // The digest of everything so far as 64 lower-case hexadecimal digits; once only.
    std::string finalHex();

private:
    void* context_;  // EVP_MD_CTX
};

}  // namespace OrvText
