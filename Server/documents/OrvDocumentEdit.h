// The values a document edit passes through the sync feed: an exported edit base, a save request
// and the service's receipt of a save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One exported edit base: the document as the edit started from it.
struct OrvDocumentEditBase {
    std::string accountId;
    std::string docId;
    std::string spaceId;
    std::string title;
    std::string updatedAt;  // the service's text as received
    std::int64_t baseContentRev = 0;
    std::string baseToken;
    std::string markdown;
    std::optional<std::int64_t> finderContentRevision;

    friend bool operator==(const OrvDocumentEditBase&, const OrvDocumentEditBase&) = default;
};

// One save of an edited document, exactly as sent or to be sent.
struct OrvDocumentSaveRequest {
    std::string requestIdentifier;
    std::string accountId;
    std::string spaceId;
    std::string docId;
    std::string contentVersion;
    std::string saveId;
    std::string body;        // the exact JSON body of the save call
    std::string bodyDigest;  // lower-case hex SHA-256 of `body`

    friend bool operator==(const OrvDocumentSaveRequest&, const OrvDocumentSaveRequest&) = default;
};

// The service's answer to a save.
struct OrvDocumentSaveReceipt {
    std::string outcome;  // "applied" or "conflict_copy"
    std::string docId;
    std::optional<std::int64_t> seq;
    std::optional<std::string> conflictCopyUrl;
    std::optional<std::string> originalDocUrl;

    friend bool operator==(const OrvDocumentSaveReceipt&, const OrvDocumentSaveReceipt&) = default;
};
