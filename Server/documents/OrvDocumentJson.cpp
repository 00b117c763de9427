#include "Server/documents/OrvDocumentJson.h"

#include "Server/documents/OrvDocumentEdit.h"

namespace orvdocjson {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void writeString(std::string& out, const std::string& text) {
    if (!json::isValidUtf8(text)) throw json::EncodeError("invalid UTF-8 in a document record");
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hexDigits[byte >> 4];
                out += hexDigits[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void writeValue(std::string& out, const json::Json& value) {
    switch (value.type()) {
    case json::Json::value_t::null: out += "null"; return;
    case json::Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case json::Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case json::Json::value_t::string: writeString(out, value.get_ref<const std::string&>()); return;
    case json::Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            writeValue(out, element);
        }
        out += ']';
        return;
    }
    case json::Json::value_t::object: {
        // nlohmann's objects keep their keys ordered by their bytes, which is the sorted order.
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            writeString(out, key);
            out += ':';
            writeValue(out, member);
        }
        out += '}';
        return;
    }
    default: throw json::EncodeError("a document record holds only integers, texts, flags, arrays and objects");
    }
}

}  // namespace

std::string write(const json::Json& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

json::Json receiptObject(const OrvDocumentSaveReceipt& receipt) {
    json::Json out = {{"outcome", json::enumToWire(receipt.outcome)}, {"docId", receipt.docId}};
    if (receipt.seq) out["seq"] = *receipt.seq;
    if (receipt.conflictCopyUrl) out["conflictCopyUrl"] = *receipt.conflictCopyUrl;
    if (receipt.originalDocUrl) out["originalDocUrl"] = *receipt.originalDocUrl;
    return out;
}

}  // namespace orvdocjson
