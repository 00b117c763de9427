// The three values external document editing exchanges with the service: the edit base an export
// yields, one prepared save, and the service's receipt of a save, with the readers that accept an
// export answer and a save answer.
#pragma once

#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvContractDocuments.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The exported base of an edited document.
struct OrvDocumentEditBase {
    std::string accountId;  // lower case
    std::string docId;      // lower case
    std::string spaceId;    // lower case
    std::string title;
    std::string updatedAt;  // the export's timestamp text as sent
    std::int64_t baseContentRev = 0;
    std::string baseToken;
    std::string markdown;
    std::optional<std::int64_t> finderContentRevision;

    static constexpr std::size_t maxBodyBytes = 8000000;
    static constexpr std::size_t maxBaseTokenBytes = 4000000;
    static constexpr std::size_t maxMarkdownUTF16 = 2000000;

    // Reads an edit export answer asked for `account`, `space` and `docId`. Throws
    // OrvFeedError::decode with "Invalid edit base" or "Edit base identity or revision mismatch",
    // or passes on the JSON reader's, the record decoder's and the document read's failures.
    static OrvDocumentEditBase decodeExport(std::string_view body, std::string_view account, std::string_view space,
                                            std::string_view docId);

    // The base's key in the document edit journal: the lower-case hex SHA-256 of "orv-external-edit-v1",
    // accountId, spaceId, docId, updatedAt, baseContentRev in decimal and markdown, joined by U+0000.
    // The title, the token and the Finder content revision are not part of it.
    std::string journalKey() const;

    friend bool operator==(const OrvDocumentEditBase&, const OrvDocumentEditBase&) = default;
};

// One journaled document save.
struct OrvDocumentSaveRequest {
    static constexpr std::size_t maxRequestIdentifierBytes = 512;
    static constexpr std::size_t maxBodyBytes = 8000000;

    std::string requestIdentifier;
    std::string accountId;  // lower case
    std::string spaceId;
    std::string docId;
    std::string contentVersion;
    std::string saveId;
    std::string body;        // the exact JSON bytes sent
    std::string bodyDigest;  // lower-case hex SHA-256 of `body`

    // The body of a save made over `base`: {"baseContentRev", "baseToken", "docId", "markdown",
    // "saveId", "spaceId"} in the service's encoding (compact, sorted keys, "/" as "\/").
    static std::string saveBody(const OrvDocumentEditBase& base, std::string_view markdown, std::string_view saveId);
    // `body` read as a save body; throws json::DecodeError when it is not one.
    OrvContract::DocExternalSaveRequest decodedBody() const;
    // The lower-case hex SHA-256 of the whole request in the service's encoding with sorted keys
    // (the body as Base64): what a cleared save leaves behind.
    std::string requestDigest() const;
    // The request is the consistent save of `base`: identifier size, account, space and document,
    // saveId form, base key, body size and digest, and the decoded body against both. A body that
    // is not a save body throws its decoding error.
    bool matches(const OrvDocumentEditBase& base) const;
    // The same checks for a request whose base is no longer kept (the body holds all a resend
    // needs): identifier size, `account` and `space`, document and saveId forms, a base key of
    // digest form, body size and digest, and the decoded body against the request. A body that is
    // not a save body throws its decoding error.
    bool matchesWithoutBase(std::string_view account, std::string_view space) const;

    friend bool operator==(const OrvDocumentSaveRequest&, const OrvDocumentSaveRequest&) = default;
};

// The service's answer to a save.
struct OrvDocumentSaveReceipt {
    OrvContract::Documents::SaveOutcome outcome = OrvContract::Documents::SaveOutcome::applied;
    std::string docId;  // lower case: the edited document, or the copy for "conflict_copy"
    std::optional<std::int64_t> seq;
    std::optional<std::string> conflictCopyUrl;
    std::optional<std::string> originalDocUrl;

    static constexpr std::size_t maxBodyBytes = 64000;

    // Reads a save answer against the request it answers. Throws OrvFeedError::decode with
    // "Invalid document save receipt", "Save receipt identity mismatch", "Conflict receipt
    // identity mismatch" or "Invalid save sequence", or passes on the JSON reader's failure.
    static OrvDocumentSaveReceipt decode(std::string_view body, const OrvDocumentSaveRequest& request);

    friend bool operator==(const OrvDocumentSaveReceipt&, const OrvDocumentSaveReceipt&) = default;
};
