// The service's REST answers to the engine's reads of signed addresses, thumbnails, file usage
// and recent file activity, and its generic error body.
#pragma once

#include "Common/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OrvContract {

// Answer of ".../download-url" and ".../media-url". A missing "expiresAt" reads as absent.
struct PresignResponse {
    std::string url;
    std::optional<std::string> expiresAt;
    std::string fileName;
    std::optional<std::string> attachmentVersionId;

    static PresignResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const PresignResponse&, const PresignResponse&) = default;
};

// Answer of ".../thumbnail-url".
struct ThumbnailUrlResponse {
    std::string url;
    std::string expiresAt;

    static ThumbnailUrlResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const ThumbnailUrlResponse&, const ThumbnailUrlResponse&) = default;
};

// Answer of "/api/attachments/<id>/usage"; any integers, checked by OrvUsageAnswer.
struct AttachmentUsageResponse {
    std::int64_t shareLinks = 0;
    std::int64_t versions = 0;
    bool complete = false;

    static AttachmentUsageResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const AttachmentUsageResponse&, const AttachmentUsageResponse&) = default;
};

// One event of a space's recent file activity. The last three fields may be missing or null.
struct FileActivityEvent {
    std::string id;
    std::string occurredAt;
    std::string action;
    std::string attachmentId;
    std::optional<std::string> fileName;
    std::optional<std::string> actorLabel;
    std::optional<std::string> projectId;

    static FileActivityEvent decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const FileActivityEvent&, const FileActivityEvent&) = default;
};

// Answer of "/api/spaces/<id>/activity/files".
struct FileActivityResponse {
    std::vector<FileActivityEvent> events;
    bool capped = false;

    static FileActivityResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const FileActivityResponse&, const FileActivityResponse&) = default;
};

// The service's generic error body.
struct ErrorResponse {
    std::string error;
    std::optional<std::string> code;
    std::optional<std::string> message;

    static ErrorResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

}  // namespace OrvContract
