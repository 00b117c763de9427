/*
 * Serialises a JSON tree, or a save receipt, as compact text appended to a string. write() walks
 * the tree recursively through writeValue(), and both keys and string values end in writeString(),
 * the single place where UTF-8 is checked and escapes are made. A receipt skips the tree: its
 * members go straight into the caller's string through ObjectText, so the code itself has to name
 * them in sorted order. An exception can leave the caller's string partly written.
 */
#include "Server/documents/OrvDocumentJson.h"

#include "Server/documents/OrvDocumentEdit.h"

namespace orvdocjson {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// `run` marks the start of the stretch not yet copied. For a/b the slash at index 1 flushes "a",
// adds the escaped slash and sets `run` to 2; the append after the loop then adds "b".
void writeString(std::string& out, std::string_view text) {
    // Checked before the opening quote, so a refused text adds nothing of its own.
    if (!json::isValidUtf8(text)) throw json::EncodeError("invalid UTF-8 in a document record");
    out += '"';
    // Runs that need no escape go in whole: Markdown and Base64 are mostly such runs.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because the bytes of non-ASCII text could be negative as plain char and would
        // then pass for control characters.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '/') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xF];
        }
    }
    out.append(text.substr(run));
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
    // Floating-point and binary values end here. They are refused because the same record must
    // always give the same bytes.
    default: throw json::EncodeError("a document record holds only integers, texts, flags, arrays and objects");
    }
}

}  // namespace

void appendString(std::string& out, std::string_view text) { writeString(out, text); }

void appendReceipt(std::string& out, const OrvDocumentSaveReceipt& receipt) {
    // The calls follow the byte order of the keys, and a new member has to go in at its sorted
    // place. An absent optional is left out, not written as null.
    ObjectText object(out);
    if (receipt.conflictCopyUrl) object.text("conflictCopyUrl", *receipt.conflictCopyUrl);
    object.text("docId", receipt.docId);
    if (receipt.originalDocUrl) object.text("originalDocUrl", *receipt.originalDocUrl);
    object.text("outcome", json::enumToWire(receipt.outcome));
    if (receipt.seq) object.integer("seq", *receipt.seq);
    object.close();
}

std::string write(const json::Json& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

}  // namespace orvdocjson
