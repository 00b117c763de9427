// The resume cursor of one space: its rows and the sync id they stand at, the reply awaited to the
// last hello and the operation frames buffered meanwhile. Every incoming frame is checked against
// the cursor: what is already included is skipped, a gap asks for a resume, and whatever the rows
// cannot follow asks for a full snapshot. The cursor decides; the feed acts on its decisions.
//
// A plain value: the feed holds it under its lock, and every operation runs wholly under that lock.
#pragma once

#include "Common/Json.h"
#include "Server/feed/OrvRowStore.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class OrvResumeCursor {
public:
    // The reply expected to the last hello.
    struct Awaiting {
        enum class Kind { resume, full };
        Kind kind = Kind::full;
        std::int64_t lastSyncId = 0;  // the cursor a resume hello carried

        static Awaiting resume(std::int64_t lastSyncId) { return {Kind::resume, lastSyncId}; }
        static Awaiting full() { return {Kind::full, 0}; }
        std::string text() const;  // "resume(80)" or "full"
        friend bool operator==(const Awaiting&, const Awaiting&) = default;
    };

    // What the feed must do next. Combined actions keep the one of higher rank.
    struct Action {
        enum class Kind { needsSnapshot, needsResume, reset, none, changed };
        Kind kind = Kind::none;
        std::string reason;  // for needsSnapshot, needsResume and reset

        static Action needsSnapshot(std::string reason) { return {Kind::needsSnapshot, std::move(reason)}; }
        static Action needsResume(std::string reason) { return {Kind::needsResume, std::move(reason)}; }
        static Action reset(std::string reason) { return {Kind::reset, std::move(reason)}; }
        static Action none() { return {}; }
        static Action changed() { return {Kind::changed, {}}; }
        bool carriesReason() const;
        int rank() const;  // reset 4, needsSnapshot 3, needsResume 2, changed 1, none 0
        friend bool operator==(const Action&, const Action&) = default;
    };

    // The answer of every cursor operation.
    struct Outcome {
        Action action;
        bool rowsChanged = false;
        bool answeredHello = false;  // the frame was the reply to the last hello
        bool buffered = false;       // the frame went into the buffer
        std::optional<std::int64_t> sentCursor;
        std::optional<std::int64_t> replySyncId;
        std::int64_t received = 0;
        std::int64_t applied = 0;
        std::int64_t skipped = 0;
        std::int64_t forcing = 0;
        std::optional<std::string> note;

        // The action's reason and the note, joined by "; "; none when there is neither.
        std::optional<std::string> noteText() const;
    };

    // One operation of a delta frame.
    struct ServerOp {
        std::int64_t syncId = 0;
        std::optional<json::Json> serverTs;  // raw, absent when the entry has none
        std::string type;
        json::Json op;  // the operation object
    };

    // One operation of a delta frame as it is held until it is applied: its object and its
    // "serverTs" kept as JSON text, which a tree of them would take several times the room of.
    struct HeldOp {
        std::int64_t syncId = 0;
        std::string type;                         // the op's "type"
        std::string opText;                       // the op object
        std::optional<std::string> serverTsText;  // absent when the entry has none

        // The operation with its object parsed. Throws json::DecodeError for text that is not
        // JSON (never the case for text the frame reader wrote).
        ServerOp expand() const;
    };

    // A delta frame: its members but "ops", and its operations in frame order; none when "ops"
    // is missing or any operation is malformed (an entry that is not an object, without an
    // integer "syncId", or whose "op" is not an object with a text "type").
    // A deque, so that a frame of many operations is never moved to a larger array as it is read.
    using HeldOps = std::deque<HeldOp>;
    struct DeltaFrame {
        json::Json members = json::Json::object();
        std::optional<HeldOps> ops;

        DeltaFrame() = default;
        DeltaFrame(json::Json members, std::optional<HeldOps> ops) : members(std::move(members)), ops(std::move(ops)) {}
        // From a whole frame as JSON.
        DeltaFrame(const json::Json& frame);  // NOLINT(google-explicit-constructor): frames are written as JSON

        // "syncId" and "lastSyncId"; none when either is not an integer or the ops are malformed.
        struct Ids {
            std::int64_t syncId = 0;
            std::int64_t lastSyncId = 0;
        };
        std::optional<Ids> ids() const;
    };

    // Thrown by the local application of an operation the rows cannot follow.
    class Force : public std::runtime_error {
    public:
        explicit Force(std::string reason) : std::runtime_error(reason), reason_(std::move(reason)) {}
        const std::string& reason() const noexcept { return reason_; }

    private:
        std::string reason_;
    };

    static constexpr std::size_t bufferCapacity = 10000;
    // The deepest folder chain an applied operation may produce.
    static constexpr std::int64_t folderDepthLimit = 9;

    std::string spaceId;  // lower case
    OrvRowStore rows;
    std::optional<std::int64_t> cursor;
    std::optional<Awaiting> awaiting;
    bool stale = false;
    bool pagesOutstanding = false;
    bool resetOnReply = false;
    std::vector<std::shared_ptr<const DeltaFrame>> buffer;

    explicit OrvResumeCursor(std::string lowerCaseSpaceId) : spaceId(std::move(lowerCaseSpaceId)) {}

    Outcome applySnapshot(OrvRowStore decoded, std::int64_t syncId, bool pagesOutstanding);
    Outcome handleWelcome(std::int64_t currentSyncId);
    // A delta frame that carries "resumeOutcome".
    Outcome handleResumeReply(const DeltaFrame& frame);
    // A delta frame without "resumeOutcome"; buffered while a hello reply is awaited.
    Outcome acceptOpFrame(std::shared_ptr<const DeltaFrame> frame);
    Outcome acceptOpFrame(DeltaFrame frame) { return acceptOpFrame(std::make_shared<const DeltaFrame>(std::move(frame))); }
    Outcome handleDelta(const DeltaFrame& frame);
    void drainBuffer(Outcome& running);
    // Applies the operations newer than the cursor, each parsed only then; answers the reason of
    // a forced snapshot.
    std::optional<std::string> applyOps(const HeldOps& ops, Outcome& running);
    // Replaces one project's files and folders with the rows of its attachment page.
    void mergeAttachmentPages(const std::string& itemId, std::vector<OrvFile> files, std::vector<OrvFolder> folders);

    // Applies one operation to the rows: true when applied, false when ignored; throws Force
    // when the rows cannot follow it. Either all of its changes are made or none.
    bool applyServerOp(const ServerOp& op);

    // ---- folder tree of the held rows ----
    std::vector<std::string> folderSubtree(const std::string& folderId) const;
    std::int64_t folderDepth(const std::optional<std::string>& folderId) const;
    std::int64_t subtreeHeight(const std::string& folderId) const;

private:
    const OrvFile& heldFile(const std::string& id) const;
    const OrvFolder& heldFolder(const std::string& id) const;
    void checkTargetFolder(const std::optional<std::string>& folderId, const std::string& itemId) const;
    void checkFolderNameFree(const std::string& name, const std::string& itemId,
                             const std::optional<std::string>& parentId, const std::string& leftOut) const;
    void applyRegister(const ServerOp& op, const std::string& entityId);
    void applyNewVersion(const ServerOp& op, const std::string& entityId);
    void applyFolderCreate(const ServerOp& op, const std::string& entityId);
    void applyFolderMove(const ServerOp& op, const std::string& entityId);
};

// The type prefixes of operations that touch the rows, in order: "attachment.", "folder.",
// "item.", "version.", "doc.", "docFolder.", "member.", "accessTeam.", "fieldVisibility.", "space.".
const std::array<std::string_view, 10>& rowOpPrefixes();
bool touchesRows(std::string_view type);

// Text of an operation object's key: none when absent or null; throws Force "<key> is not a
// string" for any other value.
std::optional<std::string> optionalOpString(const json::Json& object, std::string_view key);
// A non-empty text, else throws Force "<key> missing or empty".
std::string requiredOpString(const json::Json& object, std::string_view key);
