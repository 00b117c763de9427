// The JSON text of document editing's stored and sent records, as the service's own encoder writes
// it: compact, object keys in sorted order at every level, "/" written "\/", and control characters
// as \b, \f, \n, \r, \t or \u00xx (lower-case hexadecimal). Everything else, non-ASCII text
// included, is written as itself. The save body, the request digest and the journal file are this
// text, so their bytes (and digests) are stable across machines.
#pragma once

#include "Common/Json.h"

#include <cstdint>
#include <string>
#include <string_view>

struct OrvDocumentSaveReceipt;

namespace orvdocjson {

// Throws json::EncodeError for invalid UTF-8 and numbers that are not integers.
std::string write(const json::Json& value);

// Appends the JSON text of `text`; throws json::EncodeError for invalid UTF-8.
void appendString(std::string& out, std::string_view text);

// One object written straight into `out`, for records too large to build as a tree first. Its
// members must be added in sorted key order; close() ends it.
class ObjectText {
public:
    explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
    void text(std::string_view key, std::string_view value) { appendString(member(key), value); }
    void integer(std::string_view key, std::int64_t value) { member(key) += std::to_string(value); }
    // Writes the key; the caller appends the value.
    std::string& member(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        appendString(out_, key);
        out_ += ':';
        return out_;
    }
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

// Appends a receipt as the journal keeps it.
void appendReceipt(std::string& out, const OrvDocumentSaveReceipt& receipt);

}  // namespace orvdocjson
