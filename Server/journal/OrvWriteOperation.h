// A durable write as it is journaled and sent: the operation with its "dispatch" frame, the
// service's acknowledgement, and the result a waiting caller gets.
//
// The frame is one JSON object {"type": "dispatch", <durable flag>: 1, "op": {...}} written
// compact with sorted keys; "op" holds the operation body and the envelope keys "opId",
// "clientId", "clientSeq", "spaceId", "timestamp" (milliseconds since 1970) and "v" (1). It is
// built once, when the write is prepared, and sent unchanged every time after.
#pragma once

#include "Common/Json.h"
#include "Server/contract/OrvContract.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteError.h"
#include "platform/Clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// The service's acknowledgement of one write.
struct OrvWriteReceipt {
    std::string opId;
    std::int64_t syncId = 0;  // the service's sync position at which the write was applied

    static OrvWriteReceipt decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const OrvWriteReceipt&, const OrvWriteReceipt&) = default;
};

// Success with a receipt, or failure with a write error.
class OrvWriteResult {
public:
    static OrvWriteResult success(OrvWriteReceipt receipt) { return OrvWriteResult(std::move(receipt)); }
    static OrvWriteResult failure(OrvWriteError error) { return OrvWriteResult(std::move(error)); }

    bool isSuccess() const noexcept { return value_.index() == 0; }
    // Precondition: isSuccess() / !isSuccess().
    const OrvWriteReceipt& receipt() const { return std::get<OrvWriteReceipt>(value_); }
    const OrvWriteError& error() const { return std::get<OrvWriteError>(value_); }

    friend bool operator==(const OrvWriteResult&, const OrvWriteResult&) = default;

private:
    explicit OrvWriteResult(OrvWriteReceipt receipt) : value_(std::move(receipt)) {}
    explicit OrvWriteResult(OrvWriteError error) : value_(std::move(error)) {}
    std::variant<OrvWriteReceipt, OrvWriteError> value_;
};

struct OrvWriteOperation {
    // The largest client sequence number a frame may carry (2^53 - 1, exact in every JSON reader).
    static constexpr std::int64_t maxClientSeq = 9007199254740991;

    std::string opId;      // lower-case UUID text, drawn when the write was prepared
    std::string clientId;  // the journal's client identity, lower-case
    std::string spaceId;   // lower-case
    std::int64_t clientSeq = 0;
    std::string message;  // the complete text of the dispatch frame, byte for byte what is sent

    // Wraps `body` in the envelope and builds the frame. Throws OrvWriteError::notSent "Not a
    // durable operation" (no "type" naming one of the fifteen durable ops) or "Invalid operation
    // identity" (space or client id not a UUID, sequence outside 0 to 2^53 - 1), or the JSON
    // writer's error. Envelope keys replace body keys of the same name.
    static OrvWriteOperation build(const json::Json& body, std::string_view spaceId, std::string_view clientId,
                                   std::int64_t clientSeq, const OrvUUID& opId, platform::WallTime timestamp);

    // The body of a document title change: {"type": "doc.update", "entityId", "field": {"kind":
    // "title", "value": title}}.
    static json::Json docTitleUpdate(const OrvUUID& documentId, const std::string& title);

    // The body's "type" as an op; none when the body is not an object or its "type" is not a
    // string naming one of the seventeen ops.
    static std::optional<OrvContract::Op> opType(const json::Json& body);

    // The file name of a journaled registration; none for any other op or without a string
    // "data"."fileName". Throws json::DecodeError when the message is not JSON.
    static std::optional<std::string> registeredFileName(const OrvWriteOperation& operation);

    // Whether the frame's durable flag of that family holds 1; false when the message is not JSON.
    bool isDurableAttachmentWrite() const;
    bool isDurableDocWrite() const;
    bool isDurableDocRename() const;

    // The frame's "op" object; none when the message is not a JSON object with an "op" object.
    std::optional<json::Json> opObject() const;

    static OrvWriteOperation decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const OrvWriteOperation&, const OrvWriteOperation&) = default;
};
