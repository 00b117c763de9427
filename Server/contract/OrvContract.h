// The wire vocabulary shared with the online service: operation names, sync frame types,
// capabilities, resume outcomes, write error codes, snapshot buckets, roles, project levels,
// REST error codes and document save outcomes; the REST paths and the service's rate limits;
// the sync protocol's limits and the key sets of every op body.
//
// Every vocabulary is an enum class whose wire string comes from its json::EnumTraits table.
// The table order is the declaration order: `allCases<E>()` lists it and `rank()` counts in it.
// Wire strings are compared byte for byte; `fromRawValue` gives no value for any other text.
#pragma once

#include "Common/Json.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace OrvContract {

// The seventeen operations the engine sends (the "type" of an op object) and journals.
enum class Op {
    attachmentDelete,
    attachmentMove,
    attachmentNewVersion,
    attachmentRegister,
    attachmentRename,
    attachmentRestore,
    docCreate,
    docDuplicate,
    docMoveScope,
    docUpdate,
    folderCreate,
    folderDelete,
    folderMove,
    folderRename,
    folderRestore,
    spaceUpdate,
    versionCreate,
};

// A user's role in a space.
enum class Role { owner, admin, member, guest };

// A user's access level on one project; the declaration order is the rank.
enum class ProjectLevel { noAccess, view, comment, edit, full };

// Codes of the "code" key of a REST error body.
enum class ErrorCode {
    fileTooLarge,
    singlePutTooLarge,
    storageLimit,
    upgradeRequired,
    attachmentVersionChanged,
    renderRequired,
};

namespace Documents {
// The outcome of an external document save.
enum class SaveOutcome { applied, conflictCopy };
}  // namespace Documents

namespace Sync {

// The "type" of every frame on the sync WebSocket.
enum class FrameType {
    readBegin,
    readRetry,
    readReset,
    viewRequest,
    viewCancel,
    viewPage,
    viewTotal,
    viewIds,
    viewGroups,
    viewRetry,
    viewError,
    bucketRequest,
    bucketRows,
    bucketPage,
    hello,
    welcome,
    snapshot,
    dispatch,
    ack,
    delta,
    err,
    ping,
    pong,
    transcriptRequest,
    transcriptPage,
    transcriptComplete,
    transcriptPart,
    attachmentsRequest,
    editMode,
    attachmentsPage,
    publish,
    presence,
};

// Features the service may grant a connection; the wire string is the key in the "welcome" frame.
enum class Capability {
    progressiveReads,
    durableFileWrites,
    durableAttachmentWrites,
    durableDocRenames,
    durableDocWrites,
    crossSpaceAttachmentMove,
    durableWriteVerdicts,
    attachmentClientModified,
    attachmentNewVersionExpectedOwner,
    editModeFrames,
    timelineChainFence,
    timedInstants,
    transcriptPages,
    transcriptParts,
    metadataCompareAndSwap,
};

// How the service answered a resuming "hello".
enum class ResumeOutcome { fresh, deltaResumed, fallbackFull };

// Codes with which the service refuses or leaves open a durable write. "write_stale_base" is
// deliberately not one of them.
enum class DurableWriteErrorCode {
    writeOutcomeUnknown,
    writeNotApplied,
    writeConflictedCopy,
    writeIdentityConflict,
    writeExpired,
};

// Row buckets of a snapshot's state.
enum class SnapshotBucket { episodes, folders, attachments, versions, docs, docFolders };

}  // namespace Sync
}  // namespace OrvContract

// ---- wire strings ------------------------------------------------------------------------

template <>
struct json::EnumTraits<OrvContract::Op> {
    using E = OrvContract::Op;
    static constexpr std::array<std::pair<E, std::string_view>, 17> table{{
        {E::attachmentDelete, "attachment.delete"},
        {E::attachmentMove, "attachment.move"},
        {E::attachmentNewVersion, "attachment.newVersion"},
        {E::attachmentRegister, "attachment.register"},
        {E::attachmentRename, "attachment.rename"},
        {E::attachmentRestore, "attachment.restore"},
        {E::docCreate, "doc.create"},
        {E::docDuplicate, "doc.duplicate"},
        {E::docMoveScope, "doc.moveScope"},
        {E::docUpdate, "doc.update"},
        {E::folderCreate, "folder.create"},
        {E::folderDelete, "folder.delete"},
        {E::folderMove, "folder.move"},
        {E::folderRename, "folder.rename"},
        {E::folderRestore, "folder.restore"},
        {E::spaceUpdate, "space.update"},
        {E::versionCreate, "version.create"},
    }};
};

template <>
struct json::EnumTraits<OrvContract::Role> {
    using E = OrvContract::Role;
    static constexpr std::array<std::pair<E, std::string_view>, 4> table{{
        {E::owner, "owner"},
        {E::admin, "admin"},
        {E::member, "member"},
        {E::guest, "guest"},
    }};
};

template <>
struct json::EnumTraits<OrvContract::ProjectLevel> {
    using E = OrvContract::ProjectLevel;
    static constexpr std::array<std::pair<E, std::string_view>, 5> table{{
        {E::noAccess, "none"},
        {E::view, "view"},
        {E::comment, "comment"},
        {E::edit, "edit"},
        {E::full, "full"},
    }};
};

template <>
struct json::EnumTraits<OrvContract::ErrorCode> {
    using E = OrvContract::ErrorCode;
    static constexpr std::array<std::pair<E, std::string_view>, 6> table{{
        {E::fileTooLarge, "FILE_TOO_LARGE"},
        {E::singlePutTooLarge, "SINGLE_PUT_TOO_LARGE"},
        {E::storageLimit, "STORAGE_LIMIT"},
        {E::upgradeRequired, "UPGRADE_REQUIRED"},
        {E::attachmentVersionChanged, "attachment_version_changed"},
        {E::renderRequired, "render_required"},
    }};
};

template <>
struct json::EnumTraits<OrvContract::Documents::SaveOutcome> {
    using E = OrvContract::Documents::SaveOutcome;
    static constexpr std::array<std::pair<E, std::string_view>, 2> table{{
        {E::applied, "applied"},
        {E::conflictCopy, "conflict_copy"},
    }};
};

template <>
struct json::EnumTraits<OrvContract::Sync::FrameType> {
    using E = OrvContract::Sync::FrameType;
    static constexpr std::array<std::pair<E, std::string_view>, 32> table{{
        {E::readBegin, "read.begin"},
        {E::readRetry, "read.retry"},
        {E::readReset, "read.reset"},
        {E::viewRequest, "view.request"},
        {E::viewCancel, "view.cancel"},
        {E::viewPage, "view.page"},
        {E::viewTotal, "view.total"},
        {E::viewIds, "view.ids"},
        {E::viewGroups, "view.groups"},
        {E::viewRetry, "view.retry"},
        {E::viewError, "view.error"},
        {E::bucketRequest, "bucket.request"},
        {E::bucketRows, "bucket.rows"},
        {E::bucketPage, "bucket.page"},
        {E::hello, "hello"},
        {E::welcome, "welcome"},
        {E::snapshot, "snapshot"},
        {E::dispatch, "dispatch"},
        {E::ack, "ack"},
        {E::delta, "delta"},
        {E::err, "err"},
        {E::ping, "ping"},
        {E::pong, "pong"},
        {E::transcriptRequest, "transcript.request"},
        {E::transcriptPage, "transcript.page"},
        {E::transcriptComplete, "transcript.complete"},
        {E::transcriptPart, "transcript.part"},
        {E::attachmentsRequest, "attachments.request"},
        {E::editMode, "editMode"},
        {E::attachmentsPage, "attachments.page"},
        {E::publish, "publish"},
        {E::presence, "presence"},
    }};
};

template <>
struct json::EnumTraits<OrvContract::Sync::Capability> {
    using E = OrvContract::Sync::Capability;
    static constexpr std::array<std::pair<E, std::string_view>, 15> table{{
        {E::progressiveReads, "progressiveReads"},
        {E::durableFileWrites, "durableFileWrites"},
        {E::durableAttachmentWrites, "durableAttachmentWrites"},
        {E::durableDocRenames, "durableDocRenames"},
        {E::durableDocWrites, "durableDocWrites"},
        {E::crossSpaceAttachmentMove, "crossSpaceAttachmentMove"},
        {E::durableWriteVerdicts, "durableWriteVerdicts"},
        {E::attachmentClientModified, "attachmentClientModified"},
        {E::attachmentNewVersionExpectedOwner, "attachmentNewVersionExpectedOwner"},
        {E::editModeFrames, "editModeFrames"},
        {E::timelineChainFence, "timelineChainFence"},
        {E::timedInstants, "timedInstants"},
        {E::transcriptPages, "transcriptPages"},
        {E::transcriptParts, "transcriptParts"},
        {E::metadataCompareAndSwap, "metadataCompareAndSwap"},
    }};
};

template <>
struct json::EnumTraits<OrvContract::Sync::ResumeOutcome> {
    using E = OrvContract::Sync::ResumeOutcome;
    static constexpr std::array<std::pair<E, std::string_view>, 3> table{{
        {E::fresh, "fresh"},
        {E::deltaResumed, "delta_resumed"},
        {E::fallbackFull, "fallback_full"},
    }};
};

template <>
struct json::EnumTraits<OrvContract::Sync::DurableWriteErrorCode> {
    using E = OrvContract::Sync::DurableWriteErrorCode;
    static constexpr std::array<std::pair<E, std::string_view>, 5> table{{
        {E::writeOutcomeUnknown, "write_outcome_unknown"},
        {E::writeNotApplied, "write_not_applied"},
        {E::writeConflictedCopy, "write_conflicted_copy"},
        {E::writeIdentityConflict, "write_identity_conflict"},
        {E::writeExpired, "write_expired"},
    }};
};

template <>
struct json::EnumTraits<OrvContract::Sync::SnapshotBucket> {
    using E = OrvContract::Sync::SnapshotBucket;
    static constexpr std::array<std::pair<E, std::string_view>, 6> table{{
        {E::episodes, "episodes"},
        {E::folders, "folders"},
        {E::attachments, "attachments"},
        {E::versions, "versions"},
        {E::docs, "docs"},
        {E::docFolders, "docFolders"},
    }};
};

namespace OrvContract {

// Any of the vocabularies above.
template <class E>
concept Vocabulary = json::WireEnum<E>;

// The wire string of a case.
template <Vocabulary E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [v, wire] : json::EnumTraits<E>::table)
        if (v == value) return wire;
    return {};
}

// The case whose wire string equals `text` exactly; no value for any other text.
template <Vocabulary E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [v, wire] : json::EnumTraits<E>::table)
        if (wire == text) return v;
    return std::nullopt;
}

// Every case once, in declaration order.
template <Vocabulary E>
std::vector<E> allCases() {
    std::vector<E> out;
    out.reserve(json::EnumTraits<E>::table.size());
    for (const auto& [v, _] : json::EnumTraits<E>::table) out.push_back(v);
    return out;
}

// ---- derived properties --------------------------------------------------------------------

// Every op but "space.update" and "version.create" is a durable write.
constexpr bool isDurable(Op op) { return op != Op::spaceUpdate && op != Op::versionCreate; }

// The flag key under which the durable write journal marks the op; none for non-durable ops.
std::optional<std::string_view> durableFlag(Op op);

// The highest project level a role can hold.
ProjectLevel levelCeiling(Role role);

// The ordinal of a level: none 0, view 1, comment 2, edit 3, full 4.
constexpr int rank(ProjectLevel level) { return static_cast<int>(level); }
constexpr bool canRead(ProjectLevel level) { return level != ProjectLevel::noAccess; }
constexpr bool canWrite(ProjectLevel level) { return level == ProjectLevel::edit || level == ProjectLevel::full; }

// ---- identifiers and REST paths ------------------------------------------------------------

// True for the text of a UUID: 8-4-4-4-12 hexadecimal digits, either letter case.
bool isUUID(std::string_view text);

// Percent-encodes `text` as one path segment: only ASCII letters, digits, "-", "_" and "~" stay
// as they are, so a UUID comes out unchanged and no identifier can add a segment or a query.
std::string percentEncodePathSegment(std::string_view text);

namespace Paths {
inline constexpr std::string_view storageUploadURL = "/api/storage/upload-url";
inline constexpr std::string_view docExport = "/api/exports/doc";
inline constexpr std::string_view docExternalSave = "/api/docs/external-save";
inline constexpr std::string_view multipartCreate = "/api/storage/multipart/create";
inline constexpr std::string_view multipartSignParts = "/api/storage/multipart/sign-parts";
inline constexpr std::string_view multipartListParts = "/api/storage/multipart/list-parts";
inline constexpr std::string_view multipartComplete = "/api/storage/multipart/complete";
// Aborting sends DELETE to the complete route; there is no route of its own.
inline constexpr std::string_view multipartAbort = "/api/storage/multipart/complete";
inline constexpr std::string_view multipartRecover = "/api/storage/multipart/recover";

// Builders put the identifier in as one percent-encoded path segment. Callers check
// identifiers with isUUID() before they build a request.
std::string spaceFileActivity(std::string_view spaceId);
std::string attachmentUsage(std::string_view attachmentId);
std::string attachmentDownloadURL(std::string_view attachmentId);
std::string attachmentThumbnailURL(std::string_view attachmentId);
std::string versionMediaURL(std::string_view versionId);
std::string versionThumbnailURL(std::string_view versionId);
}  // namespace Paths

// One rate-limit rule of the service.
struct RateLimit {
    std::string_view keyPrefix;     // prefix of the keys under which the service counts requests
    std::int64_t limit = 0;         // requests allowed within one window
    std::int64_t windowSeconds = 0; // length of the window
    std::int64_t blockSeconds = 0;  // how long a key that went over the limit is refused

    friend constexpr bool operator==(const RateLimit&, const RateLimit&) = default;
};

namespace RateLimits {
inline constexpr RateLimit bearerAuth{"drive-bearer-auth:", 5700, 60, 30};
inline constexpr RateLimit attachmentDownloadURL{"drive-presign:", 120, 60, 30};
inline constexpr RateLimit versionMediaURL{"drive-presign:", 120, 60, 30};
inline constexpr RateLimit attachmentThumbnailURL{"drive-thumbnail:", 300, 60, 30};
inline constexpr RateLimit versionThumbnailURL{"drive-thumbnail:", 300, 60, 30};
inline constexpr RateLimit attachmentUsage{"drive-usage:", 120, 60, 30};
inline constexpr RateLimit spaceFileActivity{"drive-activity:", 60, 60, 60};
inline constexpr RateLimit storageUploadURL{"drive-upload:", 120, 60, 30};
inline constexpr RateLimit docExport{"export:doc:drive:", 120, 60, 60};
inline constexpr RateLimit docExternalSave{"doc:markdown-import:drive:", 30, 60, 60};
inline constexpr RateLimit multipartCreate{"multipart:", 30, 60, 60};
inline constexpr RateLimit multipartSignParts{"multipart-sign:", 30, 60, 60};
inline constexpr RateLimit multipartListParts{"multipart-list:", 30, 60, 60};
inline constexpr RateLimit multipartComplete{"drive-multipart-complete:", 120, 60, 30};
inline constexpr RateLimit multipartAbort{"drive-multipart-complete:", 120, 60, 30};
inline constexpr RateLimit multipartRecover{"multipart-recover:", 60, 60, 60};

// Machines the request budgets assume behind one network address sharing `bearerAuth`.
inline constexpr std::int64_t bearerAuthMacsPerIP = 5;
}  // namespace RateLimits

// Lifetime of a signed download or media address that arrives without an expiry.
inline constexpr double presignTTLSeconds = 300.0;

// ---- sync protocol limits and op bodies ------------------------------------------------------

namespace Sync {

inline constexpr std::string_view clientTooOldCode = "client_too_old";
inline constexpr std::int64_t documentMarkdownByteBudget = 262144;
inline constexpr std::int64_t opsResumeLimit = 1000;
inline constexpr std::int64_t snapshotAttachmentBudget = 5000;
inline constexpr std::int64_t snapshotFolderBudget = 2000;

// Keys of an op object that are not part of its body.
inline constexpr std::array<std::string_view, 9> envelopeKeys{
    "opId", "clientId", "clientSeq", "spaceId", "actorId", "onBehalfOf", "timestamp", "syncId", "v"};

// For the two ops that create a row: the key of that row in a durable acknowledgement.
const std::map<Op, std::string>& durableAckRowKeys();

// The ops whose durable acknowledgement echoes the op.
const std::set<Op>& durableAckOpEchoTypes();

// Keys of one JSON object of an op.
struct KeySet {
    std::vector<std::string> required;
    std::vector<std::string> optional;
    std::vector<std::string> nullable;

    // True when every required key is present and JSON null stands only under nullable keys.
    // Keys outside the lists are allowed: the set does not close the object.
    bool admits(const json::Json& object) const;

    friend bool operator==(const KeySet&, const KeySet&) = default;
};

// The key sets of one op: its own object and, for ops with a "data" object, that object.
struct OpBody {
    KeySet body;
    std::optional<KeySet> data;

    // True when `op` agrees with `body` and, when there is a `data` set, its "data" object agrees
    // with that set too.
    bool admits(const json::Json& op) const;

    friend bool operator==(const OpBody&, const OpBody&) = default;
};

// Exactly one entry per op; built on first use and shared.
const std::map<Op, OpBody>& opBodies();

}  // namespace Sync
}  // namespace OrvContract

// Hashing a case hashes its wire string.
#define ORV_CONTRACT_WIRE_HASH(E)                                                   \
    template <>                                                                     \
    struct std::hash<E> {                                                           \
        std::size_t operator()(E value) const noexcept {                            \
            return std::hash<std::string_view>{}(OrvContract::rawValue(value));     \
        }                                                                           \
    };
ORV_CONTRACT_WIRE_HASH(OrvContract::Op)
ORV_CONTRACT_WIRE_HASH(OrvContract::Role)
ORV_CONTRACT_WIRE_HASH(OrvContract::ProjectLevel)
ORV_CONTRACT_WIRE_HASH(OrvContract::ErrorCode)
ORV_CONTRACT_WIRE_HASH(OrvContract::Documents::SaveOutcome)
ORV_CONTRACT_WIRE_HASH(OrvContract::Sync::FrameType)
ORV_CONTRACT_WIRE_HASH(OrvContract::Sync::Capability)
ORV_CONTRACT_WIRE_HASH(OrvContract::Sync::ResumeOutcome)
ORV_CONTRACT_WIRE_HASH(OrvContract::Sync::DurableWriteErrorCode)
ORV_CONTRACT_WIRE_HASH(OrvContract::Sync::SnapshotBucket)
#undef ORV_CONTRACT_WIRE_HASH
