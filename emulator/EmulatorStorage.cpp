// Uploads and signed storage: the single upload address, the multipart routes (DELETE on
// "complete" aborts), and the storage addresses themselves (ranged GET, PUT answering a quoted
// ETag), each valid for 300 s under an HMAC signature with a key of this run.

#include "Server/contract/OrvContractUploads.h"
#include "emulator/EmulatorCrypto.h"
#include "emulator/EmulatorRules.h"
#include "emulator/EmulatorService.h"

#include <algorithm>
#include <charconv>

namespace emulator {

using json::Json;
namespace Limits = OrvContract::RateLimits;

namespace {

// 16777216 bytes; a file of exactly this size may still use the single upload address.
constexpr std::int64_t kSinglePutLimit = 16 * 1024 * 1024;
// The highest part count a create request may ask for, itself allowed. It also bounds how many
// addresses one create answer signs.
constexpr std::int64_t kMaxParts = 10000;

// The limit handleUploads() hands to bearerUser() along with the request; a route not listed here
// has none.
std::optional<OrvContract::RateLimit> storageRule(const std::string& route) {
    if (route == "api.upload-url") return Limits::storageUploadURL;
    if (route == "api.multipart.create") return Limits::multipartCreate;
    if (route == "api.multipart.sign-parts") return Limits::multipartSignParts;
    if (route == "api.multipart.list-parts") return Limits::multipartListParts;
    if (route == "api.multipart.complete") return Limits::multipartComplete;
    if (route == "api.multipart.abort") return Limits::multipartAbort;
    if (route == "api.multipart.recover") return Limits::multipartRecover;
    return std::nullopt;
}

// "attachments/<item>/<attachment>" or "attachments/subtasks/<item>/<attachment>", and further
// segments for versions: the item the upload belongs to, or nothing when the path is not one.
std::optional<std::string> itemOfPath(const std::string& path) {
    auto segments = pathSegments(path);
    if (segments.size() < 3 || segments[0] != "attachments") return std::nullopt;
    // Index of the item id: 1 in "attachments/<item>/<attachment>", 2 when "subtasks" comes
    // between. The next check then asks for 3 or 4 segments, so that both ids can be read.
    std::size_t at = segments[1] == "subtasks" ? 2 : 1;
    if (segments.size() < at + 2) return std::nullopt;
    // Looks at every segment, also those after the two ids, which are otherwise free in form.
    for (const auto& s : segments)
        if (s == "." || s == "..") return std::nullopt;
    if (!isUUID(segments[at]) || !isUUID(segments[at + 1])) return std::nullopt;
    // Lower case is the form in which checkTarget() looks the item up, so the letter case used in
    // the path does not matter.
    return asciiLowercased(segments[at]);
}

// What a space whose storage cannot take `adding` more bytes answers: the "error" text and the
// two byte counts tell a full space apart, "code" the refusal at completion.
std::optional<HttpAnswer> storageRefusal(const State& state, const Space& space, std::int64_t adding) {
    if (!space.storageLimitBytes) return std::nullopt;
    const std::int64_t used = state.usedBytes(space);
    // Compares with the room left instead of adding to the used bytes, which could overflow for a
    // huge declared size. With a limit of 100 and 90 used, 10 more bytes pass and 11 are refused;
    // a space already over its limit refuses even 0.
    if (adding <= *space.storageLimitBytes - used) return std::nullopt;
    return jsonAnswer(403, {{"error", "Storage limit exceeded"},
                            {"code", "STORAGE_LIMIT"},
                            {"usedBytes", used},
                            {"limitBytes", *space.storageLimitBytes}});
}

// A file larger than the space's plan accepts.
std::optional<HttpAnswer> sizeRefusal(const Space& space, std::int64_t fileSize) {
    // A space without a maximum accepts any size, and a file exactly at the maximum passes.
    if (!space.maxFileBytes || fileSize <= *space.maxFileBytes) return std::nullopt;
    return errorAnswer(413, "File too large for this plan", "FILE_TOO_LARGE");
}

// The first 32 hex digits of the SHA-256, with the double quotes as part of the value. It is
// stored in that form, so a client completing an upload must send the quotes back too.
std::string quotedETag(std::string_view bytes) { return "\"" + sha256Hex(bytes).substr(0, 32) + "\""; }

// Gives either the decoded body or a finished 400 answer. Callers test for the HttpAnswer first
// and only then read alternative 0; exceptions other than DecodeError pass through.
template <class T>
std::variant<T, HttpAnswer> decodeBody(const HttpCall& call) {
    try {
        return json::decode<T>(call.body);
    } catch (const json::DecodeError& e) {
        return errorAnswer(400, std::string("Invalid request body: ") + e.what());
    }
}

}  // namespace

HttpAnswer EmulatorService::handleUploads(const HttpCall& call, const std::string& route) {
    // The whole request runs in one locked() call, so the space and upload pointers found below
    // stay usable, and no other request can change an upload between its check and its update.
    return model_->locked([&](State& state) -> HttpAnswer {
        auto who = bearerUser(*this, state, call, storageRule(route));
        if (auto* refusal = std::get_if<HttpAnswer>(&who)) return *refusal;
        const std::string user = std::get<std::string>(who);

        // Every body names the bucket, path and space; the user must be able to write there.
        auto checkTarget = [&](const std::string& bucket, const std::string& path,
                               const std::string& spaceId) -> std::optional<HttpAnswer> {
            if (bucket != "attachments") return errorAnswer(400, "Unknown bucket");
            auto item = itemOfPath(path);
            if (!item) return errorAnswer(400, "Invalid storage path");
            // A space that does not exist and one the user is no member of get the same 403, so
            // the answer does not tell them apart.
            Space* space = state.space(asciiLowercased(spaceId));
            if (!space || !space->member(user)) return errorAnswer(403, "Forbidden");
            // Ties the path to the space in the body: the item must belong to that space, not
            // merely exist in another one.
            if (!space->items.count(*item)) return errorAnswer(400, "Unknown item");
            if (!canWriteItem(*space, user, *item)) return errorAnswer(403, "Forbidden");
            return std::nullopt;
        };
        auto findUpload = [&](const std::string& id, const std::string& path) -> Upload* {
            auto it = state.uploads.find(id);
            // An unknown id, another user's upload and a path other than the one given at creation
            // all give null, which the routes answer with the same 404.
            if (it == state.uploads.end() || it->second.userId != user || it->second.path != path) return nullptr;
            return &it->second;
        };

        if (route == "api.upload-url") {
            auto body = decodeBody<OrvContract::StorageUploadURLRequest>(call);
            if (auto* bad = std::get_if<HttpAnswer>(&body)) return *bad;
            auto& request = std::get<0>(body);
            if (auto refusal = checkTarget(request.bucket, request.path, request.spaceId)) return *refusal;
            if (request.fileSize < 0) return errorAnswer(400, "Invalid file size");
            // Dereferencing is fine here because checkTarget() has already found this space, under
            // the same lock.
            const Space& space = *state.space(asciiLowercased(request.spaceId));
            // The plan's limit comes before the single upload limit, so the client learns first
            // that no method would help. A 20 MiB file gets FILE_TOO_LARGE on a 10 MiB plan but
            // SINGLE_PUT_TOO_LARGE on a 100 MiB one, where multipart is still open to it.
            if (auto refusal = sizeRefusal(space, request.fileSize)) return *refusal;
            if (request.fileSize > kSinglePutLimit)
                return errorAnswer(413, "Too large for a single upload", "SINGLE_PUT_TOO_LARGE");
            if (auto refusal = storageRefusal(state, space, request.fileSize)) return *refusal;
            return jsonAnswer(200, {{"uploadUrl", signedURL("PUT", request.bucket, request.path)}});
        }
        if (route == "api.multipart.create") {
            auto body = decodeBody<OrvContract::MultipartCreateRequest>(call);
            if (auto* bad = std::get_if<HttpAnswer>(&body)) return *bad;
            auto& request = std::get<0>(body);
            if (auto refusal = checkTarget(request.bucket, request.path, request.spaceId)) return *refusal;
            // Must come before the loop that signs one address per part, since the count is the
            // client's.
            if (request.partCount < 1 || request.partCount > kMaxParts || request.fileSize < 0)
                return errorAnswer(400, "Invalid part count or file size");
            const Space& space = *state.space(asciiLowercased(request.spaceId));
            if (auto refusal = sizeRefusal(space, request.fileSize)) return *refusal;
            if (auto refusal = storageRefusal(state, space, request.fileSize)) return *refusal;
            Upload upload;
            upload.id = randomToken(24);
            upload.userId = user;
            upload.spaceId = asciiLowercased(request.spaceId);
            upload.bucket = request.bucket;
            upload.path = request.path;
            upload.contentType = request.contentType;
            upload.fileSize = request.fileSize;
            upload.partCount = request.partCount;
            OrvContract::MultipartCreateResponse out;
            out.uploadId = upload.id;
            // Part numbers start at 1 while the list starts at 0: the address of part n is at
            // index n - 1.
            for (std::int64_t n = 1; n <= upload.partCount; ++n)
                out.partUrls.push_back(signedURL("PUT", upload.bucket, upload.path, std::pair{n, upload.id}));
            // Stored only after the addresses are made, since they read the upload's fields. The
            // key is still intact here: std::move is a mere cast, and the assignment moves the
            // contents after the key has been looked up.
            state.uploads[upload.id] = std::move(upload);
            return jsonAnswer(200, json::encodeValue(out));
        }
        if (route == "api.multipart.sign-parts") {
            auto body = decodeBody<OrvContract::MultipartSignPartsRequest>(call);
            if (auto* bad = std::get_if<HttpAnswer>(&body)) return *bad;
            auto& request = std::get<0>(body);
            Upload* upload = findUpload(request.uploadId, request.path);
            // Only an open upload gets new addresses; one that is completed or aborted takes no
            // more parts.
            if (!upload || upload->state != Upload::State::open) return errorAnswer(404, "Upload not found");
            OrvContract::MultipartSignPartsResponse out;
            for (auto n : request.partNumbers) {
                // One number out of range refuses the whole request, even if addresses for earlier
                // numbers were already made. A repeated number simply gets an address each time.
                if (n < 1 || n > upload->partCount) return errorAnswer(400, "Invalid part number");
                out.partUrls.push_back({n, signedURL("PUT", upload->bucket, upload->path, std::pair{n, upload->id})});
            }
            return jsonAnswer(200, json::encodeValue(out));
        }
        if (route == "api.multipart.list-parts") {
            auto body = decodeBody<OrvContract::MultipartListPartsRequest>(call);
            if (auto* bad = std::get_if<HttpAnswer>(&body)) return *bad;
            auto& request = std::get<0>(body);
            Upload* upload = findUpload(request.uploadId, request.path);
            // A completed upload is still found but lists no parts, because completion cleared
            // them.
            if (!upload || upload->state == Upload::State::aborted) return errorAnswer(404, "Upload not found");
            OrvContract::MultipartListPartsResponse out;
            for (const auto& [n, part] : upload->parts)
                out.parts.push_back({n, part.etag, static_cast<std::int64_t>(part.bytes.size())});
            return jsonAnswer(200, json::encodeValue(out));
        }
        if (route == "api.multipart.complete") {
            auto body = decodeBody<OrvContract::MultipartCompleteRequest>(call);
            if (auto* bad = std::get_if<HttpAnswer>(&body)) return *bad;
            auto& request = std::get<0>(body);
            Upload* upload = findUpload(request.uploadId, request.path);
            if (!upload || upload->state == Upload::State::aborted) return errorAnswer(404, "Upload not found");
            // Repeating a completion succeeds without looking at the parts, so a client that lost
            // the first answer can ask again. This has to come before the comparison below, which
            // would fail on the cleared parts.
            if (upload->state == Upload::State::completed) return jsonAnswer(200, {{"success", true}});
            std::string bytes;
            std::int64_t expected = 1;
            auto parts = request.parts;
            // The client may list the parts in any order; the bytes must be joined by part number.
            std::stable_sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.PartNumber < b.PartNumber; });
            for (const auto& part : parts) {
                auto it = upload->parts.find(part.PartNumber);
                // After sorting, the numbers must run 1, 2, 3 without gap or repeat. The list 1, 3
                // fails at 3 because 2 was expected, and 1, 2, 2 fails at the second 2. The ETag
                // must equal the stored one exactly, which catches a part that was sent again with
                // other content.
                if (part.PartNumber != expected++ || it == upload->parts.end() || it->second.etag != part.ETag)
                    return errorAnswer(400, "Parts do not match the upload", std::nullopt,
                                       "part " + std::to_string(part.PartNumber) + " is missing or has another ETag");
                // As object storage does: every part but the last holds at least the minimum.
                if (part.PartNumber != upload->partCount &&
                    static_cast<std::int64_t>(it->second.bytes.size()) < settings_.minPartBytes)
                    return errorAnswer(400, "Your proposed upload is smaller than the minimum allowed size",
                                       "EntityTooSmall", "part " + std::to_string(part.PartNumber) + " holds " +
                                                             std::to_string(it->second.bytes.size()) + " bytes");
                bytes += it->second.bytes;
            }
            // After the loop, expected - 1 is the number of parts accepted. If 3 were announced
            // and only 1 and 2 listed, 2 differs from 3; an empty list gives 0 and is refused as
            // well.
            if (expected - 1 != upload->partCount) return errorAnswer(400, "Upload is incomplete");
            // The size is optional in the request; when given, it is compared with the joined
            // bytes, not with the size declared at creation.
            if (request.fileSize && *request.fileSize != static_cast<std::int64_t>(bytes.size()))
                return errorAnswer(400, "Size mismatch", std::nullopt,
                                   "the parts hold " + std::to_string(bytes.size()) + " bytes");
            // A space that filled up while the parts were sent refuses the file and gives the
            // upload up itself: its parts are gone and the client calls no abort.
            if (const Space* space = state.space(upload->spaceId)) {
                // Creation checked the declared size; this checks the bytes that really arrived,
                // and does so before the object is stored.
                if (auto refusal = storageRefusal(state, *space, static_cast<std::int64_t>(bytes.size()))) {
                    upload->state = Upload::State::aborted;
                    upload->parts.clear();
                    return *refusal;
                }
            }
            // The size must be read before the next line moves the bytes away. It stays on the
            // upload after its parts are cleared.
            upload->storedBytes = static_cast<std::int64_t>(bytes.size());
            // An object already stored under this bucket and path is replaced.
            state.objects[objectKey(upload->bucket, upload->path)] = StoredObject{std::move(bytes), upload->contentType};
            upload->state = Upload::State::completed;
            // The object now holds the joined content, so the separate copies in the parts are let
            // go.
            upload->parts.clear();
            return jsonAnswer(200, {{"success", true}});
        }
        if (route == "api.multipart.abort") {
            auto body = decodeBody<OrvContract::MultipartAbortRequest>(call);
            if (auto* bad = std::get_if<HttpAnswer>(&body)) return *bad;
            auto& request = std::get<0>(body);
            Upload* upload = findUpload(request.uploadId, request.path);
            if (!upload) return errorAnswer(404, "Upload not found");
            // Once completed, the object is stored and an abort no longer undoes it, hence 409.
            // Aborting twice succeeds both times.
            if (upload->state == Upload::State::completed) return errorAnswer(409, "Upload already completed");
            // The entry stays in the table as aborted, and that state is what makes the other
            // multipart routes answer 404 from now on.
            upload->state = Upload::State::aborted;
            upload->parts.clear();
            return jsonAnswer(200, {{"success", true}});
        }
        if (route == "api.multipart.recover") {
            auto body = decodeBody<OrvContract::MultipartRecoverRequest>(call);
            if (auto* bad = std::get_if<HttpAnswer>(&body)) return *bad;
            auto& request = std::get<0>(body);
            Upload* upload = findUpload(request.uploadId, request.path);
            if (!upload || upload->state == Upload::State::aborted) return errorAnswer(404, "Upload not found");
            // Only reports and changes nothing: a client unsure whether its completion went
            // through learns here whether to send it again.
            return jsonAnswer(200, {{"completed", upload->state == Upload::State::completed}});
        }
        return errorAnswer(404, "Not found");
    });
}

// Checks the address without the model's lock, then stores or reads the object inside it. No user
// is looked up, since the signature stands for the permission given when the address was made.
HttpAnswer EmulatorService::handleStorage(const HttpCall& call, const std::string& route) {
    // The signed address is the only credential storage takes: a client that sends the user's
    // token, key or cookies along has leaked them to storage.
    for (const char* credential : {"authorization", "apikey", "cookie"})
        if (call.header(credential)) return errorAnswer(400, "Storage requests carry no credentials");
    // "/storage/<bucket>/<path>": the signature covers the method, the resource, the expiry and,
    // for parts, the part number and upload id.
    const std::string prefix = "/storage/";
    std::string rest = call.path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) return errorAnswer(404, "Not found");
    // The bucket ends at the first slash and the path keeps all later ones:
    // "/storage/attachments/a/b" gives "attachments" and "a/b".
    const std::string bucket = rest.substr(0, slash), path = rest.substr(slash + 1);
    auto expires = call.param("expires");
    auto sig = call.param("sig");
    auto partNumber = call.param("partNumber");
    auto uploadId = call.param("uploadId");
    // Uses the expiry exactly as sent, so changing it in the address breaks the signature. The
    // layout must match signedURL() byte for byte.
    std::string canonical = call.method + "\n" + call.path + "\n" + expires.value_or("");
    // Either parameter alone is enough to add both lines. An address signed for a part therefore
    // fails when its part parameters are removed, and cannot be used to write the whole object.
    if (partNumber || uploadId) canonical += "\n" + partNumber.value_or("") + "\n" + uploadId.value_or("");
    long long expiry = 0;
    if (expires) std::from_chars(expires->data(), expires->data() + expires->size(), expiry);
    // The comparison takes the same time wherever the first difference lies. It comes before the
    // expiry check, so only a correctly signed address is told that it has expired.
    if (!sig || !constantTimeEquals(*sig, hmacSha256Hex(settings_.signingKey, canonical)))
        return errorAnswer(403, "Signature does not match");
    // signedURL() cut the clock to whole seconds while this compares fractions: signed at 1000.9,
    // an address expires after 1300.0, that is after 299.1 s. At exactly 1300.0 it still works.
    if (unixSeconds(model_->now()) > static_cast<double>(expiry)) return errorAnswer(403, "Request has expired");

    return model_->locked([&](State& state) -> HttpAnswer {
        if (route == "storage.put") {
            std::string etag = quotedETag(call.body);
            if (partNumber) {
                std::int64_t n = 0;
                // Text that is no number leaves n at 0, which the range check below refuses.
                std::from_chars(partNumber->data(), partNumber->data() + partNumber->size(), n);
                auto it = state.uploads.find(uploadId.value_or(""));
                // The upload is checked again although the address was signed for it, because it
                // may have been completed or aborted since.
                if (it == state.uploads.end() || it->second.state != Upload::State::open || it->second.path != path ||
                    n < 1 || n > it->second.partCount)
                    return errorAnswer(404, "No such upload");
                // Sending a part again replaces its bytes and its ETag, so completion must name
                // the ETag of the last one sent. The same bytes give the same ETag.
                it->second.parts[n] = UploadPart{etag, call.body};
            } else {
                // A whole object replaces what was stored under the key, and its content type is
                // the one later GETs answer with.
                state.objects[objectKey(bucket, path)] =
                    StoredObject{call.body, call.header("content-type").value_or("application/octet-stream")};
            }
            HttpAnswer answer;
            // The client needs this value for the completion request, which compares it with the
            // stored part.
            answer.with("ETag", etag);
            return answer;
        }
        auto it = state.objects.find(objectKey(bucket, path));
        if (it == state.objects.end()) return errorAnswer(404, "No such object");
        const StoredObject& object = it->second;
        const std::uint64_t size = object.size();
        HttpAnswer answer;
        answer.with("Content-Type", object.contentType);
        answer.with("Accept-Ranges", "bytes");
        auto range = call.header("range");
        if (!range) {
            answer.body = object.slice(0, size);
            return answer;
        }
        // One "bytes=first-last" range, the last byte optional.
        std::uint64_t first = 0, last = 0;
        const std::string& r = *range;
        auto dash = r.find('-');
        // "bytes=" is 6 characters long, so a dash beyond index 6 means a first byte is given. The
        // suffix form "bytes=-500" has its dash at 6 and is refused with 416.
        bool ok = r.rfind("bytes=", 0) == 0 && dash != std::string::npos && dash > 6;
        if (ok) {
            auto [p1, e1] = std::from_chars(r.data() + 6, r.data() + dash, first);
            // The number must reach right up to the dash; "bytes=1x-5" stops at the x and is
            // refused.
            ok = e1 == std::errc() && p1 == r.data() + dash;
            if (dash + 1 == r.size()) {
                // "bytes=500-" runs to the end of the object. For an empty one the 0 avoids
                // wrapping below zero, and the check on first then refuses the range.
                last = size == 0 ? 0 : size - 1;
            } else if (ok) {
                auto [p2, e2] = std::from_chars(r.data() + dash + 1, r.data() + r.size(), last);
                // Nothing may follow the last byte, so a list such as "bytes=0-1,4-5" is refused
                // as a whole.
                ok = e2 == std::errc() && p2 == r.data() + r.size();
            }
        }
        if (!ok || first > last || first >= size) {
            HttpAnswer refused = errorAnswer(416, "Range not satisfiable");
            // Tells the client the real size, so it can ask again with a range that fits.
            refused.with("Content-Range", "bytes */" + std::to_string(size));
            return refused;
        }
        // A last byte past the end is cut back, not refused: for 1000 bytes, "bytes=900-2000"
        // becomes 900 to 999. The size is at least 1 here, since first is below it.
        last = std::min<std::uint64_t>(last, size - 1);
        answer.status = 206;
        // Both ends are included, hence the + 1: 900 to 999 is 100 bytes, announced as "bytes
        // 900-999/1000".
        answer.body = object.slice(first, last - first + 1);
        answer.with("Content-Range",
                    "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        return answer;
    });
}

}  // namespace emulator
