// The JSON of the service's document routes: the read answer, the edit export answer, the
// external save body and the shape of its receipt.
#pragma once

#include "Common/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace OrvContract {

// Answer of a document read (GET "/api/exports/doc" with "purpose" = "read").
// "updatedAt" must be present and may be null; an absent value is written as null so the
// record reads back what it writes.
struct DocReadResponse {
    std::string docId;
    std::string spaceId;
    std::string title;
    std::optional<std::string> updatedAt;
    std::int64_t contentRev = 0;
    std::string markdown;

    static DocReadResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const DocReadResponse&, const DocReadResponse&) = default;
};

// Answer of an edit export (GET "/api/exports/doc" with "external" = "1"). "updatedAt" may be
// missing or null.
struct DocEditBaseResponse {
    std::string docId;
    std::string spaceId;
    std::string title;
    std::optional<std::string> updatedAt;
    std::int64_t contentRev = 0;
    std::string externalMarkdown;
    std::int64_t baseContentRev = 0;
    std::string baseToken;

    static DocEditBaseResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const DocEditBaseResponse&, const DocEditBaseResponse&) = default;
};

// Body of an external save (POST "/api/docs/external-save"); every key is required.
struct DocExternalSaveRequest {
    std::string docId;
    std::string spaceId;
    std::int64_t baseContentRev = 0;
    std::string baseToken;
    std::string markdown;
    std::string saveId;

    static DocExternalSaveRequest decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const DocExternalSaveRequest&, const DocExternalSaveRequest&) = default;
};

// Shape of the answer of an external save. The outcome is kept as any text.
struct DocExternalSaveReceipt {
    std::string outcome;
    std::string docId;
    std::optional<std::int64_t> seq;
    std::optional<std::string> conflictCopyUrl;
    std::optional<std::string> originalDocUrl;

    static DocExternalSaveReceipt decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const DocExternalSaveReceipt&, const DocExternalSaveReceipt&) = default;
};

}  // namespace OrvContract
