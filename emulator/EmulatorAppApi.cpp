// The app API reads and document routes: signed download, media and thumbnail addresses, usage,
// recent file activity, document read and export, and the external save.

#include "Server/contract/OrvContractAnswers.h"
#include "Server/contract/OrvContractDocuments.h"
#include "emulator/EmulatorCrypto.h"
#include "emulator/EmulatorRules.h"
#include "emulator/EmulatorService.h"

namespace emulator {

using json::Json;
namespace Limits = OrvContract::RateLimits;

namespace {

// Picks the rate limit that bearerUser applies to the request. Download and media addresses share
// one rule; a route without an entry gives nullopt.
std::optional<OrvContract::RateLimit> appApiRule(const std::string& route) {
    if (route == "api.download-url" || route == "api.media-url") return Limits::attachmentDownloadURL;
    if (route == "api.thumbnail-url") return Limits::attachmentThumbnailURL;
    if (route == "api.usage") return Limits::attachmentUsage;
    if (route == "api.activity") return Limits::spaceFileActivity;
    if (route == "api.exports.doc") return Limits::docExport;
    if (route == "api.docs.external-save") return Limits::docExternalSave;
    return std::nullopt;
}

// Also the answer to users who are not members, in the branches that must not reveal that
// something exists.
HttpAnswer notFound(const std::string& what) { return errorAnswer(404, what + " not found"); }

}  // namespace

// Answers every route inside one model lock, so a request sees and changes the state as a single
// step, and the pointers and references into it stay good until the answer is built. Each branch
// runs its checks first and returns at the first refusal. Only the external save changes
// documents.
HttpAnswer EmulatorService::handleAppApi(const HttpCall& call, const std::string& route) {
    const auto segments = pathSegments(call.path);
    // Taken once, so the expiry and the document stamps of one request agree.
    const auto now = model_->now();
    HttpAnswer answer = model_->locked([&](State& state) -> HttpAnswer {
        // Gives either the user's id or a finished refusal, which goes out unchanged before any
        // route is looked at.
        auto who = bearerUser(*this, state, call, appApiRule(route));
        if (auto* refusal = std::get_if<HttpAnswer>(&who)) return *refusal;
        const std::string user = std::get<std::string>(who);
        // Five minutes ahead: a request at 12:00:00 reports 12:05:00.
        const std::string expiresAt = isoTime(now + std::chrono::seconds(300));

        // One thumbnail route serves attachments and versions, and the second path segment tells
        // them apart. The segments are indexed without a size check, so the router must only pass
        // paths of the matching shape.
        if (route == "api.download-url" || route == "api.usage" ||
            (route == "api.thumbnail-url" && segments[1] == "attachments")) {
            const std::string id = asciiLowercased(segments[2]);
            if (!isUUID(id)) return errorAnswer(400, "Invalid attachment id");
            Space* space = state.spaceOfAttachment(id);
            // An unknown id and a space the user does not belong to get the same 404.
            if (!space || !space->member(user)) return notFound("Attachment");
            Attachment& a = space->attachments.at(id);
            // Comes before the deletion check, so usage is still reported for a deleted
            // attachment.
            if (route == "api.usage")
                return jsonAnswer(200, {{"shareLinks", a.shareLinks},
                                        {"versions", a.usageVersions},
                                        {"complete", a.usageComplete}});
            if (a.row.deletedAt) return notFound("Attachment");
            if (route == "api.thumbnail-url") {
                // The key only decides whether there is a thumbnail; the address is signed for the
                // attachment's id.
                if (!a.thumbnailKey) return notFound("Thumbnail");
                return jsonAnswer(200, {{"url", signedURL("GET", "thumbnails", id)}, {"expiresAt", expiresAt}});
            }
            if (a.row.source != "upload") {
                // A link to elsewhere: there are no bytes to sign, so no expiry.
                return jsonAnswer(200, {{"url", a.externalUrl.value_or("https://example.invalid/" + id)},
                                        {"fileName", a.row.fileName}});
            }
            // Optional: without it the current version is served. The comparison ignores case, and
            // an attachment without a current version matches no id, so naming one then gives a
            // 409.
            if (auto expected = call.param("expectedVersionId")) {
                if (asciiLowercased(*expected) != asciiLowercased(a.row.currentVersionId.value_or("")))
                    return errorAnswer(409, "The file has a newer version", "attachment_version_changed",
                                       "expected version " + *expected + " is no longer current");
            }
            // The newest version is the last in the list.
            if (a.versions.empty() || a.versions.back().objectKey.empty()) return notFound("Content");
            const std::string& key = a.versions.back().objectKey;
            // Splits the key at its first colon, so "attachments:a/b" is signed as "attachments"
            // and "a/b". Later colons stay in the second half.
            auto colon = key.find(':');
            OrvContract::PresignResponse presign{signedURL("GET", key.substr(0, colon), key.substr(colon + 1)), expiresAt,
                                                 a.row.fileName, a.row.currentVersionId};
            return jsonAnswer(200, json::encodeValue(presign));
        }
        // Thumbnails that get here belong to versions, since the attachment ones were all answered
        // above.
        if (route == "api.media-url" || route == "api.thumbnail-url") {
            const std::string id = asciiLowercased(segments[2]);
            if (!isUUID(id)) return errorAnswer(400, "Invalid version id");
            Space* space = state.spaceOfVersion(id);
            if (!space || !space->member(user)) return notFound("Version");
            ProjectVersion& v = space->versions.at(id);
            if (route == "api.thumbnail-url") {
                if (!v.thumbnailKey) return notFound("Thumbnail");
                return jsonAnswer(200, {{"url", signedURL("GET", "thumbnails", id)}, {"expiresAt", expiresAt}});
            }
            if (!v.mediaKey) return notFound("Media");
            // The audio asset's own file name wins; without one the version's title is used.
            std::string fileName = v.row.audioAsset && v.row.audioAsset->filename ? *v.row.audioAsset->filename
                                                                                    : v.row.title;
            OrvContract::PresignResponse presign{signedURL("GET", "media", id), expiresAt, fileName, std::nullopt};
            return jsonAnswer(200, json::encodeValue(presign));
        }
        if (route == "api.activity") {
            const std::string id = asciiLowercased(segments[2]);
            // A missing, non-numeric or overflowing limit ends up as 0, which the range check
            // below refuses with a 400.
            auto limitText = call.param("limit").value_or("");
            long limit = 0;
            try {
                limit = std::stol(limitText);
            } catch (const std::exception&) {
                limit = 0;
            }
            if (!isUUID(id) || limit < 1 || limit > 50) return errorAnswer(400, "Invalid activity request");
            Space* space = state.space(id);
            if (!space) return notFound("Space");
            if (!space->member(user)) return errorAnswer(403, "Forbidden");
            OrvContract::FileActivityResponse out;
            // Takes events in stored order up to the limit. With 12 stored and a limit of 10, ten
            // are sent and `capped` is true; with exactly 10 stored it is false.
            for (const auto& a : space->activity) {
                if (out.events.size() == static_cast<std::size_t>(limit)) break;
                out.events.push_back(a.event);
            }
            out.capped = space->activity.size() > static_cast<std::size_t>(limit);
            return jsonAnswer(200, json::encodeValue(out));
        }
        if (route == "api.exports.doc") {
            auto docId = call.param("docId");
            if (!docId || !isUUID(*docId)) return errorAnswer(400, "Invalid document id");
            const std::string id = asciiLowercased(*docId);
            Space* space = state.spaceOfDocument(id);
            // Null both for an unknown document and for a user outside its space, so one check
            // covers the two.
            const Member* member = space ? space->member(user) : nullptr;
            if (!member) return notFound("Document");
            Document& d = space->docs.at(id);
            // Hands out the base for an edit: the text with its revision and base token, which the
            // client must send back when saving. Guests are refused here already, although they
            // may read the document below.
            if (call.param("external") == "1") {
                if (member->role == OrvContract::Role::guest) return errorAnswer(403, "Guests cannot edit documents");
                OrvContract::DocEditBaseResponse base{id, space->id, d.row.title, d.row.updatedAt, d.contentRev,
                                                      d.markdown, d.contentRev, d.baseToken};
                return jsonAnswer(200, json::encodeValue(base));
            }
            // A missing purpose is an empty optional, which also differs from "read".
            if (call.param("purpose") != "read") return errorAnswer(400, "purpose or external is required");
            OrvContract::DocReadResponse read{id, space->id, d.row.title, d.row.updatedAt, d.contentRev, d.markdown};
            return jsonAnswer(200, json::encodeValue(read));
        }
        if (route == "api.docs.external-save") {
            OrvContract::DocExternalSaveRequest save;
            try {
                save = json::decode<OrvContract::DocExternalSaveRequest>(call.body);
            } catch (const json::DecodeError& e) {
                return errorAnswer(400, std::string("Invalid save body: ") + e.what());
            }
            const std::string id = asciiLowercased(save.docId);
            Space* space = state.spaceOfDocument(id);
            const Member* member = space ? space->member(user) : nullptr;
            // The membership test has to come first, because `space` may be null and is used right
            // after it.
            if (!member || space->id != asciiLowercased(save.spaceId)) return notFound("Document");
            if (member->role == OrvContract::Role::guest) return errorAnswer(403, "Guests cannot edit documents");
            Document& d = space->docs.at(id);
            // A save that is sent again gets its first answer and changes nothing. This has to
            // precede the base check: an applied save has already raised the revision, so its
            // repeat would look outdated and leave a conflict copy.
            if (auto it = d.receipts.find(save.saveId); it != d.receipts.end()) {
                HttpAnswer again = jsonAnswer(200, json::parse(it->second));
                return again;
            }
            const std::string stamp = isoTime(now);
            Json receipt;
            // Revision and token must both still be current. Of two saves based on revision 4, the
            // first makes revision 5 and the second becomes a copy.
            if (save.baseContentRev == d.contentRev && constantTimeEquals(save.baseToken, d.baseToken)) {
                d.markdown = save.markdown;
                d.content = paragraphBlocks(save.markdown);
                d.contentRev += 1;
                // A new token puts every base handed out earlier out of date.
                d.baseToken = randomToken(24);
                d.row.updatedAt = isoTimeAfter(d.row.updatedAt, now);
                // The op names the changed field, not the new text. Its sequence number goes into
                // the receipt.
                std::int64_t seq = model_->appendOp(
                    state, *space,
                    {{"type", "doc.update"}, {"entityId", id}, {"field", {{"kind", "content"}}}}, user);
                receipt = {{"outcome", "applied"}, {"docId", id}, {"seq", seq}};
            } else {
                // The edit was made on an older base: keep it beside the document as a copy.
                Document copy = d;
                // From here the copy gets its own identity, author, stamps, text and token, while
                // whatever is not reassigned carries over from the original, which itself stays as
                // it was.
                copy.row.id = randomUUID();
                copy.row.title = d.row.title + " (conflict copy)";
                copy.row.createdBy = user;
                copy.row.createdAt = copy.row.updatedAt = stamp;
                copy.markdown = save.markdown;
                copy.content = paragraphBlocks(save.markdown);
                copy.contentRev = 1;
                copy.baseToken = randomToken(24);
                // The receipts belong to saves of the original; kept here, they would answer a
                // save of the copy with the original's result.
                copy.receipts.clear();
                Json row = json::encodeValue(copy.row);
                space->docs[copy.row.id] = copy;
                model_->appendOp(state, *space,
                                 {{"type", "doc.create"}, {"entityId", copy.row.id},
                                  {"data", {{"title", copy.row.title}, {"scopeType", copy.row.scopeType.value_or("space")}}}},
                                 user, true, now);
                receipt = {{"outcome", "conflict_copy"}, {"docId", copy.row.id},
                           {"conflictCopyUrl", "/spaces/" + space->id + "/docs/" + copy.row.id},
                           {"originalDocUrl", "/spaces/" + space->id + "/docs/" + id}};
            }
            // Stored on the original in both outcomes, because a repeated save names that document
            // and looks for its receipt there.
            d.receipts[save.saveId] = json::dump(receipt);
            return jsonAnswer(200, receipt);
        }
        return errorAnswer(404, "Not found");
    });
    return answer;
}

}  // namespace emulator
