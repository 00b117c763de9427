// The upload-control vocabulary shared by the file-provider extension and the drive: the
// extension's request and its command, the upload plan, parts, the answers and the failure it
// carries. The route is OrvUploadBridge: the body holds the JSON of an OrvUploadRequest, the
// reply is an OrvUploadResponse. All travel as snake-case JSON.
#pragma once

#include "Common/Entry.h"
#include "Common/JSONParameter.h"
#include "Common/JsonRecord.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// One uploaded part as the storage service reports it.
struct OrvMultipartPart {
    std::int64_t partNumber = 0;
    std::string etag;
    std::int64_t size = 0;
    ORV_JSON_RECORD(OrvMultipartPart, ORV_FIELD("part_number", partNumber), ORV_FIELD("etag", etag),
                    ORV_FIELD("size", size));
};

// Where the uploaded bytes of one upload go. A plan with a version id is a save over an existing
// file; without one it is a new file. Its JSON keys are lower camel case ("fileName", "spaceId"):
// host upload records keep the plan as it writes itself, and read those two members by name from
// a record they cannot decode otherwise.
struct OrvMultipartPlan {
    // The upload id a single-request upload is recorded under; never a service's upload id.
    static constexpr std::string_view singlePutUploadId = "single-put";
    // Part size of every plan: 64 MiB.
    static constexpr std::int64_t defaultPartSize = 67'108'864;
    // The largest upload: 10,000 parts of 64 MiB.
    static constexpr std::int64_t maximumSize = 671'088'640'000;
    static constexpr std::int64_t maximumParts = 10'000;
    // The largest single-request upload: 16 MiB.
    static constexpr std::int64_t singlePutMaximumSize = 16'777'216;

    // The account (the owner domain's user id); lower-case UUID text, as every id of a plan.
    std::string ownerDomain;
    std::string spaceId;
    std::string itemId;
    bool subtask = false;
    std::string attachmentId;
    std::int64_t size = 0;
    std::string contentType;
    // New files only.
    std::optional<std::string> fileName;
    std::optional<std::string> folderId;
    // Saves only.
    std::optional<std::string> versionId;
    std::int64_t partSize = defaultPartSize;

    bool isSave() const { return versionId.has_value(); }

    // Whether an upload may carry `name` (UTF-8) as its file name: not empty, not "." or "..",
    // at most 255 UTF-16 units, well-formed UTF-8 without "/", NUL or a control character (a
    // scalar below U+0020 or from U+007F to U+009F). The upload plan and the write side both ask
    // this, with OrvMultipartError::fileNameRefusedMessage as the refusal.
    static bool fileNameAllowed(std::string_view name);
    // 8-4-4-4-12 digits of "0123456789abcdef" joined by "-": the only form of an id in a plan.
    static bool isLowerCaseUUID(std::string_view text);

    // Throws OrvMultipartError::failed("Invalid upload plan") unless every id is a lower-case UUID
    // (the save's version id too), the size lies in 0...maximumSize, the part size is above 0 and
    // the file takes at most maximumParts parts, and a new file carries an allowed name. Every
    // path built from a plan is built after this check.
    void validate() const;
    // Parts of the file: 1 for an empty file, else the size divided by the part size, rounded up.
    // The plan must be valid.
    std::int64_t partCount() const;
    // The bytes part `number` (1...partCount) holds.
    std::int64_t partBytes(std::int64_t number) const;
    // Whether `other` names the same upload: the same account, space, item, subtask flag,
    // attachment, version, size and part size. Its name, folder and content type may differ (the
    // file was renamed or moved in Finder while it went up).
    bool sameUpload(const OrvMultipartPlan& other) const;
    // Both are saves equal in everything but the work item that owns the saved file (its id or
    // its subtask flag), which differs.
    bool differsOnlyInSaveOwner(const OrvMultipartPlan& other) const;
    // The part numbers `received` lacks, ascending. Throws OrvMultipartError::failed("Invalid
    // upload parts") when a part does not fit the plan: a number outside 1...partCount, a number
    // twice, a size other than that part's, or an ETag that is empty or over 1024 bytes.
    std::vector<std::int64_t> missingParts(const std::vector<OrvMultipartPart>& received) const;
    // The storage path in the "attachments" bucket: "attachments/" + ("subtasks/" for a subtask)
    // + item + "/" + attachment, and "/" + version for a save.
    std::string path() const;

    ORV_JSON_RECORD(OrvMultipartPlan, ORV_FIELD("ownerDomain", ownerDomain), ORV_FIELD("spaceId", spaceId),
                    ORV_FIELD("itemId", itemId), ORV_FIELD("subtask", subtask),
                    ORV_FIELD("attachmentId", attachmentId), ORV_FIELD("size", size),
                    ORV_FIELD("contentType", contentType), ORV_FIELD("fileName", fileName),
                    ORV_FIELD("folderId", folderId), ORV_FIELD("versionId", versionId),
                    ORV_FIELD("partSize", partSize));
};

// Where an upload's bytes may be sent: the signed storage addresses the service hands out, checked
// before anyone sends a byte to them. An address passes when it is https (http only to this
// machine), names a host, carries no user information and no fragment, its path, percent-decoded,
// holds no "." or ".." segment and ends in "/" + the plan's path; a part address carries exactly
// one "partNumber" (its number) and one "uploadId" (its upload) among its query items, a
// single-request address neither. Failures are OrvMultipartError::failed("Invalid upload address").
struct OrvMultipartURL {
    static std::string validate(std::string_view url, std::int64_t partNumber, std::string_view uploadId,
                                std::string_view planPath);
};
struct OrvSinglePutURL {
    static std::string validate(std::string_view url, std::string_view planPath);
};

// The failure of an upload step, as carried to the extension.
class OrvMultipartError : public std::exception {
public:
    enum class Kind {
        failed,          // a refusal with a text shown to the user
        http,            // the service answered with this status code (and Retry-After)
        wait,            // not settled yet; carries what is awaited; ask again later
        conflictedCopy,  // the save became a conflicted copy; carries the copy's id
        accountChanged,  // the session is missing or belongs to another user
        contentMismatch, // the bytes online are not the bytes the extension uploaded
    };

    static OrvMultipartError failed(std::string message) { return {Kind::failed, std::move(message), 0}; }
    // `retryAfter`: the answer's Retry-After in seconds, when it carried a readable one.
    static OrvMultipartError http(std::int64_t status, std::optional<std::int64_t> retryAfter = std::nullopt) {
        OrvMultipartError e{Kind::http, {}, status};
        e.retryAfter_ = retryAfter;
        return e;
    }
    static OrvMultipartError wait(std::string awaited) { return {Kind::wait, std::move(awaited), 0}; }
    // A step that may or may not have taken effect (its stage: a route name, "abort", or
    // controlBusyStage) is a wait naming that stage: the extension asks again later.
    static OrvMultipartError unconfirmed(std::string stage) { return wait(std::move(stage)); }
    static OrvMultipartError conflictedCopy(std::string copyId) { return {Kind::conflictedCopy, std::move(copyId), 0}; }
    static OrvMultipartError accountChanged() { return {Kind::accountChanged, {}, 0}; }
    static OrvMultipartError contentMismatch() { return {Kind::contentMismatch, {}, 0}; }

    Kind kind() const noexcept { return kind_; }
    // The text of failed, wait and conflictedCopy; empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // The status code of http; 0 otherwise.
    std::int64_t status() const noexcept { return status_; }
    const std::optional<std::int64_t>& retryAfter() const noexcept { return retryAfter_; }
    bool isFailed(std::string_view message) const { return kind_ == Kind::failed && text_ == message; }
    bool isWait(std::string_view awaited) const { return kind_ == Kind::wait && text_ == awaited; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Texts of the refusals the upload steps give.
    static constexpr std::string_view fileNameRefusedMessage =
        "This file name can't be used online. Rename the file and try again.";
    static constexpr std::string_view fileNameTakenMessage =
        "An item with this name already exists in this folder. Rename the file and try again.";
    static constexpr std::string_view uploadNotAllowedMessage = "Orvale can't upload this file here.";
    static constexpr std::string_view saveOwnerMovedMessage =
        "The file was moved online while it was being saved. Save it again.";
    static constexpr std::string_view storageLimitMessage = "This space has reached its storage limit.";
    static constexpr std::string_view planFileTooLargeMessage = "This file is too large for this space's plan.";
    static constexpr std::string_view fileTooLargeMessage = "This file is too large to upload.";
    static constexpr std::string_view spaceFullMessage = "This space is full.";
    static constexpr std::string_view singlePutUnavailableMessage = "A single-request upload isn't available.";
    static constexpr std::string_view controlBusyStage = "Another step of this upload is in progress";
    static const std::vector<std::string>& noDigestMessages();
    static std::string noDigestRefusal(bool saveOver);
    static std::string historyLostRefusal(bool saveOver);
    static std::string registeredThenChanged(bool saveOver);

    friend bool operator==(const OrvMultipartError& a, const OrvMultipartError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.status_ == b.status_ && a.retryAfter_ == b.retryAfter_;
    }

    static OrvMultipartError decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;

private:
    OrvMultipartError(Kind kind, std::string text, std::int64_t status);
    Kind kind_;
    std::string text_;
    std::int64_t status_;
    std::optional<std::int64_t> retryAfter_;
    std::string description_;
};

// The state of an upload as recover reports it.
enum class OrvMultipartVerdict { notStarted, openForParts, completed };

namespace json {
template <>
struct EnumTraits<OrvMultipartVerdict> {
    using E = OrvMultipartVerdict;
    static constexpr std::array<std::pair<E, std::string_view>, 3> table{{
        {E::notStarted, "not_started"},
        {E::openForParts, "open_for_parts"},
        {E::completed, "completed"},
    }};
};
}  // namespace json

// What recover answers: the upload id (empty when the upload never started), the state of the
// upload and the saved content digest (absent when not started).
struct OrvMultipartRecovery {
    using Verdict = OrvMultipartVerdict;

    std::string uploadId;
    Verdict verdict = Verdict::notStarted;
    std::optional<std::string> digest;
    ORV_JSON_RECORD(OrvMultipartRecovery, ORV_FIELD("upload_id", uploadId), ORV_FIELD("verdict", verdict),
                    ORV_FIELD("digest", digest));
};

// What presign answers: a single upload address, or the note that the upload already completed
// (with the saved digest when there is one).
struct OrvSinglePutOffer {
    std::optional<std::string> uploadURL;
    bool alreadyCompleted = false;
    std::optional<std::string> digest;
    ORV_JSON_RECORD(OrvSinglePutOffer, ORV_FIELD("upload_url", uploadURL),
                    ORV_FIELD("already_completed", alreadyCompleted), ORV_FIELD("digest", digest));
};

// One request of the extension's upload control.
struct OrvUploadRequest {
    // The step asked for, with its payload and the plan the extension holds, when it holds one.
    struct Command {
        enum class Step { create, list, sign, complete, recover, registerUpload, presign, prepare };

        Step step = Step::prepare;
        std::optional<OrvMultipartPlan> plan;
        // create, complete, register: 64 lower-case hexadecimal characters.
        std::optional<std::string> digest;
        // list, sign, complete, register.
        std::optional<std::string> uploadId;
        // sign.
        std::optional<std::vector<std::int64_t>> partNumbers;
        // complete.
        std::optional<std::vector<OrvMultipartPart>> parts;

        // The step's name as logs use it: "create", "list", "sign", "complete", "recover",
        // "register", "presign", "prepare".
        std::string_view name() const;

        friend bool operator==(const Command&, const Command&) = default;
        // Refuses a command whose step lacks its payload.
        static Command decode(const json::ObjectReader& in);
        void encode(json::ObjectWriter& out) const;
    };

    // The extension's identity of this upload: 1 to 2048 UTF-8 bytes.
    std::string identity;
    DomainService::ItemIdentifier parent;
    std::string name;
    std::int64_t size = 0;
    std::string contentType;
    // Present for a save over an existing file.
    std::optional<DomainService::ItemIdentifier> existingItem;
    // Saves only: the content version Finder last saw.
    std::optional<std::int64_t> saveRevision;
    std::optional<DomainService::Date> modificationDate;
    Command command;

    friend bool operator==(const OrvUploadRequest&, const OrvUploadRequest&) = default;
    static OrvUploadRequest decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};

// The host's answer to one upload-control request. Tagged by "kind".
struct OrvUploadResponse {
    enum class Kind { plan, created, parts, signedAddresses, recovery, item, conflictedCopy, failure, completed };

    Kind kind = Kind::completed;
    std::optional<OrvMultipartPlan> plan;                  // plan
    std::optional<std::string> uploadId;                   // created
    std::optional<std::map<std::string, std::string>> addresses;  // created, signedAddresses: part number -> URL
    std::optional<std::vector<OrvMultipartPart>> parts;    // parts
    std::optional<OrvMultipartRecovery> recovery;          // recovery
    std::optional<DomainService::Entry> entry;             // item, conflictedCopy
    std::optional<std::string> conflictedCopyId;           // conflictedCopy (lower-case)
    std::optional<OrvMultipartError> failure;              // failure

    static OrvUploadResponse planAnswer(OrvMultipartPlan plan);
    static OrvUploadResponse createdAnswer(std::string uploadId, const std::map<std::int64_t, std::string>& partURLs);
    static OrvUploadResponse partsAnswer(std::vector<OrvMultipartPart> parts);
    static OrvUploadResponse signedAddressesAnswer(const std::map<std::int64_t, std::string>& urls);
    static OrvUploadResponse recoveryAnswer(OrvMultipartRecovery recovery);
    static OrvUploadResponse itemAnswer(DomainService::Entry entry);
    static OrvUploadResponse conflictedCopyAnswer(DomainService::Entry entry, std::string copyId);
    static OrvUploadResponse failureAnswer(OrvMultipartError error);
    static OrvUploadResponse completedAnswer();

    friend bool operator==(const OrvUploadResponse&, const OrvUploadResponse&) = default;
    // Refuses an answer whose kind lacks its payload.
    static OrvUploadResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};

// The upload-control route: the body is an OrvUploadRequest's JSON.
struct OrvUploadBridgeParameter {
    // The longest request body the route takes.
    static constexpr std::uint64_t maxBodyBytes = 4'194'304;
    // Off the backend's queue: a step that waits for the service stalls no listing.
    ORV_ROUTE(OrvUploadResponse, "/OrvUploadBridge", HTTPMethod::POST, RouteVariant::inputData, true);
    ORV_JSON_RECORD(OrvUploadBridgeParameter);
};
