/*
 * Turns the service's answers into plain records and back, with one decode and one encode for each
 * record. A decode fills its record by position, so the reads must stand in the header's field
 * order; the key strings play no part in that matching. Required reads pair with set and optional
 * reads with setOptional, which lets a record read back what it wrote.
 */
#include "Server/contract/OrvContractAnswers.h"

namespace OrvContract {

using S = std::string;
using I = std::int64_t;

PresignResponse PresignResponse::decode(const json::ObjectReader& in) {
    return PresignResponse{
        in.required<S>("url"),
        in.optional<S>("expiresAt"),
        in.required<S>("fileName"),
        in.optional<S>("attachmentVersionId"),
    };
}

void PresignResponse::encode(json::ObjectWriter& out) const {
    out.set("url", url);
    out.setOptional("expiresAt", expiresAt);
    out.set("fileName", fileName);
    out.setOptional("attachmentVersionId", attachmentVersionId);
}

ThumbnailUrlResponse ThumbnailUrlResponse::decode(const json::ObjectReader& in) {
    // The expiry is required here but optional in PresignResponse, so the two answers are not
    // interchangeable even though both carry a url.
    return ThumbnailUrlResponse{in.required<S>("url"), in.required<S>("expiresAt")};
}

void ThumbnailUrlResponse::encode(json::ObjectWriter& out) const {
    out.set("url", url);
    out.set("expiresAt", expiresAt);
}

AttachmentUsageResponse AttachmentUsageResponse::decode(const json::ObjectReader& in) {
    // Both counts are 64-bit integers, so swapping the two reads would still compile. With
    // shareLinks 2 and versions 5 the record must hold 2, then 5.
    return AttachmentUsageResponse{in.required<I>("shareLinks"), in.required<I>("versions"),
                                   in.required<bool>("complete")};
}

void AttachmentUsageResponse::encode(json::ObjectWriter& out) const {
    out.set("shareLinks", shareLinks);
    out.set("versions", versions);
    out.set("complete", complete);
}

FileActivityEvent FileActivityEvent::decode(const json::ObjectReader& in) {
    return FileActivityEvent{
        in.required<S>("id"),           in.required<S>("occurredAt"), in.required<S>("action"),
        in.required<S>("attachmentId"), in.optional<S>("fileName"),   in.optional<S>("actorLabel"),
        in.optional<S>("projectId"),
    };
}

void FileActivityEvent::encode(json::ObjectWriter& out) const {
    out.set("id", id);
    out.set("occurredAt", occurredAt);
    out.set("action", action);
    out.set("attachmentId", attachmentId);
    out.setOptional("fileName", fileName);
    out.setOptional("actorLabel", actorLabel);
    out.setOptional("projectId", projectId);
}

FileActivityResponse FileActivityResponse::decode(const json::ObjectReader& in) {
    // The events key is required even when nothing happened; encode likewise writes an empty list
    // instead of dropping the key.
    return FileActivityResponse{in.required<std::vector<FileActivityEvent>>("events"), in.required<bool>("capped")};
}

void FileActivityResponse::encode(json::ObjectWriter& out) const {
    out.set("events", events);
    out.set("capped", capped);
}

ErrorResponse ErrorResponse::decode(const json::ObjectReader& in) {
    return ErrorResponse{in.required<S>("error"), in.optional<S>("code"), in.optional<S>("message")};
}

void ErrorResponse::encode(json::ObjectWriter& out) const {
    out.set("error", error);
    out.setOptional("code", code);
    out.setOptional("message", message);
}

}  // namespace OrvContract
