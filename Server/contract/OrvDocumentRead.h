// A document's body as read from the service, and the check of a read against a row.
#pragma once

#include "Server/contract/OrvRows.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct OrvDocumentRead {
    std::string id;       // lower case
    std::string spaceId;  // lower case
    std::string title;
    std::optional<double> updatedAt;
    std::int64_t contentRev = 0;
    std::string bytes;  // the Markdown text, UTF-8
    std::optional<std::string> updatedAtWire;  // "updatedAt" exactly as received

    // Largest body and largest Markdown text a read may carry, in bytes.
    static constexpr std::size_t maxBodyBytes = 8000000;
    static constexpr std::size_t maxMarkdownBytes = 8000000;

    // Reads the body of a document read answer. Throws OrvFeedError::decode with
    // "Document read response off contract" or "Invalid document timestamp", or passes on the
    // JSON parser's and the record decoder's json::DecodeError. Never returns a partial read.
    static OrvDocumentRead decode(std::string_view body);

    // Yes when the read is of `doc` in `space`: identifiers equal ignoring case, titles equal
    // exactly, and both "updatedAt" texts present and equal exactly.
    bool matches(const OrvDoc& doc, std::string_view space) const;

    friend bool operator==(const OrvDocumentRead&, const OrvDocumentRead&) = default;
};
