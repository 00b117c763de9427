// The MCP endpoint: JSON-RPC "tools/call" with an API key for five tools (projects, files and
// versions of one space with cursors, a file's download address and a version's media), texts
// that users wrote wrapped in user-content fences, answered as JSON or as an event stream.

#include "emulator/EmulatorCrypto.h"
#include "emulator/EmulatorService.h"

#include <charconv>

namespace emulator {

using json::Json;

namespace {

constexpr OrvContract::RateLimit kMcpLimit{"mcp:", 60, 60, 30};

// Wraps text a user wrote; fence tags inside it are defused so the fence stays exactly one.
std::string fenced(const std::string& type, std::string text) {
    // Only the opening angle bracket of a matching tag is replaced, which breaks the tag and
    // leaves other markup in the text as written. The search resumes at the same place, where the
    // tag no longer matches, so the loop ends.
    for (const std::string tag : {"<orvale_user_content", "</orvale_user_content"})
        for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at)) text.replace(at, 1, "&lt;");
    return "<orvale_user_content type=\"" + type + "\">" + text + "</orvale_user_content>";
}

// One page of `rows` from the cursor (an offset in text form).
template <class T>
std::pair<std::vector<T>, std::optional<std::string>> page(const std::vector<T>& rows, const Json& args) {
    std::size_t offset = 0;
    if (auto it = args.find("cursor"); it != args.end() && it->is_string()) {
        const std::string& c = it->get_ref<const std::string&>();
        // from_chars leaves offset at 0 when it finds no number or one too large, so an unreadable
        // cursor starts at the first row instead of failing.
        std::from_chars(c.data(), c.data() + c.size(), offset);
    }
    // Only a non-negative whole number sets the limit: 0 becomes 1, 500 becomes 100, and a text or
    // -5 leaves 100.
    std::size_t limit = 100;
    if (auto it = args.find("limit"); it != args.end() && it->is_number_unsigned())
        limit = std::clamp<std::size_t>(it->get<std::size_t>(), 1, 100);
    std::vector<T> out;
    for (std::size_t i = offset; i < rows.size() && out.size() < limit; ++i) out.push_back(rows[i]);
    std::optional<std::string> next;
    // With 250 rows, offset 100 and limit 100 the next cursor is 200; from there 50 rows reach the
    // end and none is given. An offset past the end gives an empty page and no cursor.
    if (offset + out.size() < rows.size()) next = std::to_string(offset + out.size());
    return {out, next};
}

}  // namespace

// Faults are answered on different levels. A body that doesn't parse, an unknown key, a spent
// limit or a lost space gives an HTTP error status; a wrong method or tool name gives a JSON-RPC
// error with status 200; a wrong space_id or an id that isn't found gives a normal result with
// isError set. The method is tested before the key, so a wrong one is reported even without a key.
HttpAnswer EmulatorService::handleMcp(const HttpCall& call, const std::string&) {
    Json request;
    try {
        request = json::parse(call.body);
    } catch (const json::DecodeError&) {
        return jsonAnswer(400, {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "parse error"}}}});
    }
    const Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
    auto rpcError = [&](int code, const std::string& message) {
        return jsonAnswer(200, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
    };
    if (!request.is_object() || request.value("method", "") != "tools/call") return rpcError(-32601, "method not found");

    // The whole call runs inside locked(), so key and space, which point into the state, stay
    // valid until the answer is built.
    return model_->locked([&](State& state) -> HttpAnswer {
        auto token = call.bearer();
        const ApiKey* key = nullptr;
        // The state holds hashes of keys, so the token is hashed before it is compared. The loop
        // goes on after a match.
        if (token)
            for (const auto& k : state.apiKeys)
                if (constantTimeEquals(k.keyHash, sha256Hex(*token))) key = &k;
        if (!key) return errorAnswer(401, "invalid API key");
        // Counted by user and not by key: two keys of one user share the limit. Calls with an
        // unknown key have already left and aren't counted.
        if (auto wait = rateLimit(state, kMcpLimit, key->userId)) return rateLimitedAnswer(*wait);
        Space* space = state.space(key->spaceId);
        // Membership is looked up on each call, so a key stops working as soon as its user leaves
        // the space.
        if (!space || !space->member(key->userId)) return errorAnswer(403, "the key's space is gone");

        const Json params = request.value("params", Json::object());
        const std::string tool = params.value("name", "");
        const Json args = params.value("arguments", Json::object());
        // A text payload is sent as it is; others are turned into JSON text first, so the caller
        // decodes twice: the reply, then the text in it.
        auto toolAnswer = [&](const Json& payload, bool isError) {
            Json result = {{"content", Json::array({{{"type", "text"}, {"text", payload.is_string() ? payload.get<std::string>() : json::dump(payload)}}})},
                           {"isError", isError}};
            Json reply = {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
            HttpAnswer answer;
            answer.userId = key->userId;
            if (state.mcpEventStream) {
                // An event's data line ends at the first line break, so this relies on json::dump
                // writing the reply on one line; the blank line closes the event.
                answer.body = "event: message\ndata: " + json::dump(reply) + "\n\n";
                answer.with("Content-Type", "text/event-stream");
            } else {
                answer.body = json::dump(reply);
                answer.with("Content-Type", "application/json");
            }
            return answer;
        };
        if (args.value("space_id", "") != space->id) return toolAnswer("space_id is not the key's space", true);

        if (tool == "list_projects") {
            std::vector<Json> rows;
            for (const auto& [itemId, item] : space->items) {
                if (item.parentId) continue;
                bool archived = item.archivedAt.has_value();
                // The flag picks one of two lists, live projects by default or archived ones,
                // never both together.
                if (args.value("archived", false) != archived) continue;
                rows.push_back({{"id", itemId}, {"title", fenced("title", item.title)},
                                {"archived_at", item.archivedAt ? Json(*item.archivedAt) : Json(nullptr)},
                                {"updated_at", item.updatedAt ? Json(*item.updatedAt) : Json(nullptr)}});
            }
            auto [list, next] = page(rows, args);
            Json out = {{"projects", list}};
            if (next) out["nextCursor"] = *next;
            return toolAnswer(out, false);
        }
        if (tool == "list_files" || tool == "list_versions") {
            // The fixture loader stores item ids in lower case, so the caller may write them
            // either way.
            const std::string project = asciiLowercased(args.value("projectId", ""));
            if (!space->items.count(project)) return toolAnswer("project not found", true);
            std::vector<Json> rows;
            if (tool == "list_files") {
                for (const auto& [fileId, a] : space->attachments) {
                    if (a.row.deletedAt || a.row.itemId != project) continue;
                    rows.push_back({{"id", fileId}, {"projectId", project},
                                    {"folderId", a.row.folderId ? Json(*a.row.folderId) : Json(nullptr)},
                                    {"fileName", fenced("file_name", a.row.fileName)},
                                    {"fileType", a.row.fileType ? Json(*a.row.fileType) : Json(nullptr)},
                                    {"fileSizeBytes", a.row.fileSize ? Json(*a.row.fileSize) : Json(nullptr)},
                                    {"source", a.row.source ? Json(*a.row.source) : Json(nullptr)},
                                    {"createdAt", a.row.createdAt ? Json(*a.row.createdAt) : Json(nullptr)},
                                    {"updatedAt", a.row.updatedAt ? Json(*a.row.updatedAt) : Json(nullptr)}});
                }
                auto [list, next] = page(rows, args);
                // Unlike the other lists, this one names nextCursor even at the end, as null
                // beside hasMore false.
                return toolAnswer({{"files", list}, {"hasMore", next.has_value()},
                                   {"nextCursor", next ? Json(*next) : Json(nullptr)}, {"scopeTruncated", false}},
                                  false);
            }
            for (const auto& [versionId, v] : space->versions) {
                if (v.row.projectId != project) continue;
                rows.push_back({{"id", versionId}, {"label", fenced("label", v.row.title)},
                                {"version_number", v.row.versionNumber ? Json(*v.row.versionNumber) : Json(nullptr)},
                                {"kind", v.row.kind ? Json(*v.row.kind) : Json(nullptr)},
                                {"created_at", v.row.createdAt ? Json(*v.row.createdAt) : Json(nullptr)}});
            }
            auto [list, next] = page(rows, args);
            Json out = {{"versions", list}};
            if (next) out["nextCursor"] = *next;
            return toolAnswer(out, false);
        }
        if (tool == "get_file_download_url") {
            auto it = space->attachments.find(asciiLowercased(args.value("fileId", "")));
            // A file can lack stored bytes: a fixture file that isn't an upload has no version,
            // and a generated one has a version with no object key. Neither can be given an
            // address.
            if (it == space->attachments.end() || it->second.row.deletedAt || it->second.versions.empty() ||
                it->second.versions.back().objectKey.empty())
                return toolAnswer("file not found", true);
            const std::string& object = it->second.versions.back().objectKey;
            auto colon = object.find(':');
            return toolAnswer({{"kind", "download"}, {"url", signedURL("GET", object.substr(0, colon), object.substr(colon + 1))},
                               {"expiresInSeconds", 300}},
                              false);
        }
        if (tool == "get_version_media") {
            auto it = space->versions.find(asciiLowercased(args.value("versionId", "")));
            if (it == space->versions.end() || !it->second.mediaKey) return toolAnswer("version media not found", true);
            const auto& asset = it->second.row.audioAsset;
            // The address is made from the version's id, which is also what loadSpace stores its
            // media under.
            Json out = {{"url", signedURL("GET", "media", it->first)}, {"expiresInSeconds", 300}};
            if (asset && asset->filename) out["filename"] = fenced("file_name", *asset->filename);
            if (asset && asset->mediaType) out["media_type"] = *asset->mediaType;
            return toolAnswer(out, false);
        }
        return rpcError(-32602, "unknown tool " + tool);
    });
}

}  // namespace emulator
