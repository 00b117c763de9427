/*
 * Builds the exact message text for a durable write and reads facts back out of that text later.
 * The message is fixed once, when build merges the caller's body with its identity, and the
 * journal then saves and compares it as a string. Queries such as the flag tests and opObject
 * parse the message again, so they also work on operations loaded from disk. The decode and encode
 * pairs convert operations and receipts to and from their saved form.
 */
#include "Server/journal/OrvWriteOperation.h"

#include <chrono>

OrvWriteReceipt OrvWriteReceipt::decode(const json::ObjectReader& in) {
    return {in.required<std::string>("opId"), in.required<std::int64_t>("syncId")};
}

void OrvWriteReceipt::encode(json::ObjectWriter& out) const {
    out.set("opId", opId);
    out.set("syncId", syncId);
}

// Checks the type and the identity before composing anything, so a refused body leaves no partial
// operation. A sequence of 0 and one equal to maxClientSeq are both accepted.
OrvWriteOperation OrvWriteOperation::build(const json::Json& body, std::string_view spaceId,
                                           std::string_view clientId, std::int64_t clientSeq, const OrvUUID& opId,
                                           platform::WallTime timestamp) {
    const auto op = opType(body);
    // The type must be durable and also have a flag name, because that name becomes a member of
    // the frame below.
    if (!op || !OrvContract::isDurable(*op)) throw OrvWriteError::notSent("Not a durable operation");
    const auto flag = OrvContract::durableFlag(*op);
    if (!flag) throw OrvWriteError::notSent("Not a durable operation");
    if (!OrvContract::isUUID(spaceId) || !OrvContract::isUUID(clientId) || clientSeq < 0 || clientSeq > maxClientSeq)
        throw OrvWriteError::notSent("Invalid operation identity");

    const std::string lowerSpace = asciiLowercased(spaceId);
    const std::string lowerClient = asciiLowercased(clientId);
    // Milliseconds since the epoch, truncated toward zero.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(timestamp.time_since_epoch()).count();

    // The identity goes into a copy, and assignment replaces members of the same name, so a body
    // cannot bring its own "opId" or "clientSeq".
    json::Json merged = body;
    merged["opId"] = opId.text();
    merged["clientId"] = lowerClient;
    merged["clientSeq"] = clientSeq;
    merged["spaceId"] = lowerSpace;
    merged["timestamp"] = static_cast<std::int64_t>(millis);
    merged["v"] = 1;

    json::Json frame = json::Json::object();
    frame["type"] = "dispatch";
    // The member name depends on the operation type, and its value must be the integer 1, which is
    // what hasFlag looks for.
    frame[std::string(*flag)] = 1;
    frame["op"] = std::move(merged);
    // The ids beside the message are the same lowercased values as those inside it. Their order
    // follows the members of the operation, as in decode.
    return {opId.text(), lowerClient, lowerSpace, clientSeq, json::canonical(frame)};
}

// This is only a body without identity; it still has to go through build to become an operation.
json::Json OrvWriteOperation::docTitleUpdate(const OrvUUID& documentId, const std::string& title) {
    return {{"type", "doc.update"}, {"entityId", documentId.text()}, {"field", {{"kind", "title"}, {"value", title}}}};
}

// An empty result covers a body that is not an object, a missing or non-string type, and a string
// that matches no known operation.
std::optional<OrvContract::Op> OrvWriteOperation::opType(const json::Json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto type = body.find("type");
    if (type == body.end() || !type->is_string()) return std::nullopt;
    return OrvContract::fromRawValue<OrvContract::Op>(type->get_ref<const std::string&>());
}

// Gives a name only for "attachment.register"; other types and missing members give an empty
// result. A message that is not JSON throws here, unlike in opObject.
std::optional<std::string> OrvWriteOperation::registeredFileName(const OrvWriteOperation& operation) {
    const json::Json frame = json::parse(operation.message);
    if (!frame.is_object()) return std::nullopt;
    const auto op = frame.find("op");
    if (op == frame.end() || !op->is_object()) return std::nullopt;
    const auto type = op->find("type");
    if (type == op->end() || *type != "attachment.register") return std::nullopt;
    const auto data = op->find("data");
    if (data == op->end() || !data->is_object()) return std::nullopt;
    const auto name = data->find("fileName");
    if (name == data->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

namespace {

// Only the integer 1 counts as set. A value of true, 1.0 or "1" does not, and an unreadable
// message has no flags.
bool hasFlag(const std::string& message, std::string_view flag) {
    try {
        const json::Json frame = json::parse(message);
        if (!frame.is_object()) return false;
        const auto value = frame.find(flag);
        return value != frame.end() && value->is_number_integer() && *value == 1;
    } catch (const json::DecodeError&) {
        return false;
    }
}

}  // namespace

bool OrvWriteOperation::isDurableAttachmentWrite() const { return hasFlag(message, "durableAttachmentWrite"); }
bool OrvWriteOperation::isDurableDocWrite() const { return hasFlag(message, "durableDocWrite"); }
bool OrvWriteOperation::isDurableDocRename() const { return hasFlag(message, "durableDocRename"); }

std::optional<json::Json> OrvWriteOperation::opObject() const {
    try {
        json::Json frame = json::parse(message);
        if (!frame.is_object()) return std::nullopt;
        auto op = frame.find("op");
        if (op == frame.end() || !op->is_object()) return std::nullopt;
        // The parsed frame is local and about to be destroyed, so the inner object is moved out
        // and not copied.
        return std::move(*op);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

// The values are matched to members by position, so their order must follow the declaration.
// Swapping two of the strings would still compile.
OrvWriteOperation OrvWriteOperation::decode(const json::ObjectReader& in) {
    return {in.required<std::string>("opId"), in.required<std::string>("clientId"), in.required<std::string>("spaceId"),
            in.required<std::int64_t>("clientSeq"), in.required<std::string>("message")};
}

void OrvWriteOperation::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.set("clientId", clientId);
    out.set("clientSeq", clientSeq);
    out.set("message", message);
    out.set("opId", opId);
    out.set("spaceId", spaceId);
}
