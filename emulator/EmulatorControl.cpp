// The control API under "/_emulator/", gated by the key printed at start (header
// "X-Emulator-Key"). Actions, each a JSON body:
//   POST faults   {"route": name | "frame": type, "spaceId"?, "times"? (0: until cleared), and one
//                  of "status" (+ "headers", "body" or "bodyBytes" (that many "x", at most
//                  64 MiB), "undeclaredLength": the body sent chunked, without Content-Length),
//                  "hold", "holdAnswer" (routes: the request is handled at once and its answer
//                  kept until released, as when a reply is slow to come back), "drop", "cutBody"
//                  (bytes), "close"
//                  (frames: close code, "body" as reason), "raw" (frames: text sent instead)}.
//                  Route names: auth.token, auth.logout, auth.authorize, auth.passkey.options,
//                  auth.passkey.verify, rest.spaces, rest.task_attachments, rest.attachment_folders,
//                  rest.space_members, rest.project_levels, api.download-url, api.media-url,
//                  api.thumbnail-url, api.usage, api.activity, api.exports.doc,
//                  api.docs.external-save, api.upload-url, api.multipart.<create|sign-parts|
//                  list-parts|complete|abort|recover>, storage.get, storage.put, mcp, sync.upgrade
//                  (status only). Frame types are the server's ("welcome", "snapshot", "delta",
//                  "ack", "err", "attachments.page", "pong"); "*" matches any frame, so a held "*"
//                  is a silent socket. The frame "dispatch" is the client's: "drop" loses it
//                  before the service sees it.
//   DELETE faults; GET faults {"held": how many answers and frames wait}; POST release (every held
//   answer and frame goes out);
//   POST revoke {"spaceId", "userId"} (4001 on that user's sockets); POST teammate-file
//   {"spaceId", "actorId", "itemId", "fileName", "content"? | "generatedBytes"? (that many bytes made
//   from "seed", at most 1 GiB, see GeneratedBytes.h), "folderId"?} (also in the space's activity); POST teammate-doc-edit
//   {"spaceId", "actorId", "docId", "markdown"} (the document's new text: a new revision and base
//   token, its time moved forward, the change broadcast); POST expire-tokens
//   {"userId"?}; POST capabilities {"spaceId", "capabilities": {key: 0|1}}; POST reset-sync
//   {"spaceId", "syncId"?}; POST gap {"spaceId"} (an op logged but not broadcast); POST sync-frame
//   {"spaceId", "raw"}; POST storage {"spaceId", "storageLimitBytes"? (null: unlimited),
//   "storageOtherBytes"?, "maxFileBytes"? (null: any size)} (a full space: uploads answer 403
//   "Storage limit exceeded", completion "STORAGE_LIMIT"; a file over the plan 413
//   "FILE_TOO_LARGE"); POST sync-close {"spaceId", "code", "reason"?}; POST mcp-framing
//   {"framing": "json" | "event-stream"}; POST clock {"advanceSeconds"? | "set"?} (--manual-clock);
//   POST teammate-op {"spaceId", "actorId", "op"} (a durable op as another member, under the rules
//   of dispatched writes; 409 {"code", "message"} when refused); POST usage {"attachmentId",
//   "shareLinks"?, "versions"?, "complete"?} (what the usage route answers);
//   GET state (canonical JSON, no secrets); GET requests (route, status, user and whether a
//   credential header came, never a token).

#include "Server/contract/OrvText.h"
#include "emulator/EmulatorCrypto.h"
#include "emulator/EmulatorRules.h"
#include "emulator/EmulatorService.h"

namespace emulator {

using json::Json;

namespace {

// A generated fault body stays within what a test needs (an answer past a client's limit).
constexpr std::int64_t kMaxFaultBodyBytes = std::int64_t{64} << 20;
// A generated file is made whole in memory when it is read.
constexpr std::int64_t kMaxGeneratedBytes = std::int64_t{1} << 30;

Fault faultOf(const json::ObjectReader& in) {
    Fault f;
    if (in.hasValue("frame")) {
        f.route = in.required<std::string>("frame");
    } else {
        f.route = in.required<std::string>("route");
    }
    f.spaceId = in.optional<std::string>("spaceId");
    f.times = in.value<int>("times", 1);
    f.status = in.optional<int>("status");
    f.headers = {};
    for (auto& [name, value] : in.value<std::map<std::string, std::string>>("headers", {})) f.headers.emplace_back(name, value);
    f.body = in.value<std::string>("body", "");
    if (auto size = in.optional<std::int64_t>("bodyBytes")) {
        if (in.hasValue("body")) throw json::DecodeError("", "a fault has one of body and bodyBytes");
        if (*size < 0 || *size > kMaxFaultBodyBytes) throw json::DecodeError("", "bodyBytes is out of range");
        f.body.assign(static_cast<std::size_t>(*size), 'x');
    }
    f.undeclaredLength = in.value<bool>("undeclaredLength", false);
    f.hold = in.value<bool>("hold", false);
    f.holdAnswer = in.value<bool>("holdAnswer", false);
    if (f.holdAnswer && in.hasValue("frame")) throw json::DecodeError("", "holdAnswer is for routes; frames use hold");
    f.drop = in.value<bool>("drop", false);
    f.cutBody = in.optional<std::size_t>("cutBody");
    f.closeCode = in.optional<int>("close");
    f.raw = in.optional<std::string>("raw");
    int actions = (f.status ? 1 : 0) + f.hold + f.holdAnswer + f.drop + (f.cutBody ? 1 : 0) + (f.closeCode ? 1 : 0) +
                  (f.raw ? 1 : 0);
    if (actions != 1)
        throw json::DecodeError("", "a fault has exactly one of status, hold, holdAnswer, drop, cutBody, close, raw");
    if (f.undeclaredLength && !f.status) throw json::DecodeError("", "undeclaredLength goes with a status");
    return f;
}

}  // namespace

HttpAnswer EmulatorService::handleControl(const HttpCall& call, const std::string& route) {
    auto key = call.header("x-emulator-key");
    if (!key || !constantTimeEquals(*key, settings_.controlKey)) return errorAnswer(401, "control key required");
    const std::string action = route.substr(std::string("control.").size());
    Json body = Json::object();
    if (!call.body.empty()) {
        try {
            body = json::parse(call.body);
        } catch (const json::DecodeError& e) {
            return errorAnswer(400, e.what());
        }
        if (!body.is_object()) return errorAnswer(400, "the body is not an object");
    }
    json::ObjectReader in(body, "");
    try {
        if (action == "state" && call.method == "GET") {
            HttpAnswer answer;
            answer.body = model_->dumpState();
            answer.with("Content-Type", "application/json");
            return answer;
        }
        if (action == "requests" && call.method == "GET") {
            Json list = Json::array();
            model_->locked([&](State& state) {
                for (const auto& r : state.requests) {
                    Json item = {{"at", r.at}, {"method", r.method}, {"path", r.path}, {"route", r.route}, {"status", r.status}};
                    if (r.userId) item["userId"] = *r.userId;
                    item["credentials"] = r.credentials;
                    list.push_back(item);
                }
            });
            return jsonAnswer(200, list);
        }
        if (action == "faults") {
            if (call.method == "GET") return jsonAnswer(200, {{"held", faults_.held()}});
            if (call.method == "DELETE") {
                faults_.clear();
                return jsonAnswer(200, {{"cleared", true}});
            }
            faults_.add(faultOf(in));
            return jsonAnswer(200, {{"added", true}});
        }
        if (action == "release") {
            faults_.releaseAll();
            return jsonAnswer(200, {{"released", true}});
        }
        if (action == "clock") {
            auto* manual = dynamic_cast<platform::ManualWallClock*>(model_->clock().get());
            if (!manual) return errorAnswer(409, "the clock is real; start with --manual-clock");
            if (auto seconds = in.optional<double>("advanceSeconds"))
                manual->advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(*seconds)));
            if (auto at = in.optional<std::string>("set")) {
                auto point = parseIsoTime(*at);
                if (!point) return errorAnswer(400, "set is not an ISO 8601 time");
                manual->set(*point);
            }
            return jsonAnswer(200, {{"now", isoTime(model_->now())}});
        }
        return model_->locked([&](State& state) -> HttpAnswer {
            auto spaceNamed = [&]() -> Space& {
                Space* space = state.space(asciiLowercased(in.required<std::string>("spaceId")));
                if (!space) throw json::DecodeError("spaceId", "no such space");
                return *space;
            };
            if (action == "mcp-framing") {
                state.mcpEventStream = in.required<std::string>("framing") == "event-stream";
                return jsonAnswer(200, {{"eventStream", state.mcpEventStream}});
            }
            if (action == "expire-tokens") {
                auto user = in.optional<std::string>("userId");
                for (auto& [_, session] : state.sessions)
                    if (!user || session.userId == asciiLowercased(*user)) session.accessExpires = model_->now();
                return jsonAnswer(200, {{"expired", true}});
            }
            if (action == "revoke") {
                Space& space = spaceNamed();
                std::string user = asciiLowercased(in.required<std::string>("userId"));
                std::erase_if(space.members, [&](const Member& m) { return m.userId == user; });
                model_->revokeSockets(space.id, user);
                return jsonAnswer(200, {{"revoked", true}});
            }
            if (action == "capabilities") {
                Space& space = spaceNamed();
                for (auto& [name, value] : in.required<std::map<std::string, int>>("capabilities"))
                    space.capabilities[name] = value;
                return jsonAnswer(200, {{"capabilities", space.capabilities}});
            }
            if (action == "storage") {
                Space& space = spaceNamed();
                readStorage(space, in);
                Json out = {{"usedBytes", state.usedBytes(space)}};
                out["limitBytes"] = space.storageLimitBytes ? Json(*space.storageLimitBytes) : Json(nullptr);
                out["maxFileBytes"] = space.maxFileBytes ? Json(*space.maxFileBytes) : Json(nullptr);
                return jsonAnswer(200, out);
            }
            if (action == "reset-sync") {
                Space& space = spaceNamed();
                space.syncId = in.value<std::int64_t>("syncId", 0);
                space.log.clear();
                return jsonAnswer(200, {{"syncId", space.syncId}});
            }
            if (action == "gap") {
                // An op that is logged but never broadcast: live sockets see the next delta skip it.
                Space& space = spaceNamed();
                std::int64_t syncId = model_->appendOp(state, space, {{"type", "space.update"}, {"patch", Json::object()}},
                                                       space.members.empty() ? "" : space.members.front().userId, false);
                return jsonAnswer(200, {{"syncId", syncId}});
            }
            if (action == "teammate-file") {
                Space& space = spaceNamed();
                std::string actor = asciiLowercased(in.required<std::string>("actorId"));
                std::string itemId = asciiLowercased(in.required<std::string>("itemId"));
                if (!space.items.count(itemId)) return errorAnswer(400, "no such item");
                std::string bytes = in.value<std::string>("content", "");
                // A large file is generated: its size and seed stand for its bytes.
                StoredObject object{bytes, in.value<std::string>("fileType", "application/octet-stream")};
                std::string hash;
                if (auto size = in.optional<std::int64_t>("generatedBytes")) {
                    if (in.hasValue("content")) return errorAnswer(400, "a file has one of content and generatedBytes");
                    if (*size < 0 || *size > kMaxGeneratedBytes) return errorAnswer(400, "generatedBytes is out of range");
                    object.bytes.clear();
                    object.seed = static_cast<std::uint64_t>(in.value<std::int64_t>("seed", 0));
                    object.generatedSize = static_cast<std::uint64_t>(*size);
                    OrvText::Sha256 digest;
                    constexpr std::uint64_t piece = 1u << 20;
                    for (std::uint64_t at = 0; at < object.generatedSize; at += piece)
                        digest.update(object.slice(at, std::min(piece, object.generatedSize - at)));
                    hash = digest.finalHex();
                } else {
                    hash = sha256Hex(bytes);
                }
                Attachment a;
                a.row.id = randomUUID();
                a.row.itemId = itemId;
                a.row.projectId = itemId;
                a.row.folderId = in.optional<std::string>("folderId");
                a.row.fileName = in.required<std::string>("fileName");
                a.row.fileType = in.value<std::string>("fileType", "application/octet-stream");
                a.row.fileSize = static_cast<std::int64_t>(object.size());
                a.row.source = "upload";
                a.row.contentHash = hash;
                a.row.currentVersionId = randomUUID();
                a.row.uploadedBy = actor;
                const auto at = model_->now();
                a.row.createdAt = a.row.updatedAt = isoTime(at);
                FileVersion v;
                v.row.id = *a.row.currentVersionId;
                v.row.attachmentId = a.row.id;
                v.row.size = a.row.fileSize;
                v.objectKey = objectKey("attachments", "attachments/" + itemId + "/" + a.row.id);
                state.objects[v.objectKey] = std::move(object);
                a.versions.push_back(v);
                Json op = {{"type", "attachment.register"},
                           {"entityId", a.row.id},
                           {"spaceId", space.id},
                           {"data",
                            {{"itemId", itemId},
                             {"folderId", a.row.folderId ? Json(*a.row.folderId) : Json(nullptr)},
                             {"fileName", a.row.fileName},
                             {"fileType", *a.row.fileType},
                             {"fileSize", *a.row.fileSize},
                             {"storagePath", "attachments/" + itemId + "/" + a.row.id},
                             {"source", "upload"},
                             {"versionId", *a.row.currentVersionId},
                             {"contentHash", *a.row.contentHash}}}};
                // The space's recent activity shows the new file as the service's does.
                const User* user = state.userById(actor);
                OrvContract::FileActivityEvent event{randomUUID(), isoTime(at), "created", a.row.id, a.row.fileName,
                                                     user ? std::optional(user->name) : std::nullopt,
                                                     rootProjectOf(space, itemId)};
                if (event.projectId && event.projectId->empty()) event.projectId.reset();
                space.activity.push_front(Activity{std::move(event)});
                while (space.activity.size() > 500) space.activity.pop_back();
                std::string id = a.row.id;
                space.attachments[id] = std::move(a);
                model_->appendOp(state, space, op, actor, true, at);
                return jsonAnswer(200, {{"attachmentId", id}});
            }
            if (action == "teammate-doc-edit") {
                Space& space = spaceNamed();
                const std::string actor = asciiLowercased(in.required<std::string>("actorId"));
                const std::string id = asciiLowercased(in.required<std::string>("docId"));
                auto found = space.docs.find(id);
                if (found == space.docs.end()) return errorAnswer(400, "no such document");
                Document& d = found->second;
                d.markdown = in.required<std::string>("markdown");
                d.content = paragraphBlocks(d.markdown);
                d.contentRev += 1;
                d.baseToken = randomToken(24);
                d.row.updatedAt = isoTimeAfter(d.row.updatedAt, model_->now());
                model_->appendOp(state, space, {{"type", "doc.update"}, {"entityId", id}, {"field", {{"kind", "content"}}}},
                                 actor);
                return jsonAnswer(200, {{"docId", id}, {"contentRev", d.contentRev}, {"updatedAt", *d.row.updatedAt}});
            }
            if (action == "teammate-op") {
                Space& space = spaceNamed();
                const std::string actor = asciiLowercased(in.required<std::string>("actorId"));
                auto op = body.find("op");
                if (op == body.end() || !op->is_object()) return errorAnswer(400, "op is not an object");
                auto outcome = applyAs(state, space, actor, *op);
                if (auto* refusal = std::get_if<std::pair<std::string, std::string>>(&outcome))
                    return jsonAnswer(409, {{"code", refusal->first}, {"message", refusal->second}});
                return jsonAnswer(200, {{"syncId", std::get<std::int64_t>(outcome)}});
            }
            if (action == "usage") {
                const std::string id = asciiLowercased(in.required<std::string>("attachmentId"));
                Space* space = state.spaceOfAttachment(id);
                if (!space) return errorAnswer(404, "no such attachment");
                Attachment& a = space->attachments.at(id);
                auto count = [&](const char* key, std::int64_t& field) {
                    if (auto value = in.optional<std::int64_t>(key)) {
                        if (*value < 0) throw json::DecodeError(key, "a negative count");
                        field = *value;
                    }
                };
                count("shareLinks", a.shareLinks);
                count("versions", a.usageVersions);
                a.usageComplete = in.value<bool>("complete", a.usageComplete);
                return jsonAnswer(200, {{"shareLinks", a.shareLinks}, {"versions", a.usageVersions}, {"complete", a.usageComplete}});
            }
            if (action == "sync-frame" || action == "sync-close") {
                Space& space = spaceNamed();
                if (action == "sync-frame")
                    model_->publishFrame(space.id, in.required<std::string>("raw"));
                else
                    model_->closeSockets(space.id, in.required<int>("code"), in.value<std::string>("reason", ""));
                return jsonAnswer(200, {{"spaceId", space.id}, {"action", action}});
            }
            return errorAnswer(404, "unknown control action " + action);
        });
    } catch (const json::DecodeError& e) {
        return errorAnswer(400, e.what());
    }
}

}  // namespace emulator
