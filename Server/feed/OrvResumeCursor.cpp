/*
 * Moves one space's rows and sync id forward from snapshots, resume replies and delta frames, and
 * answers each with an Outcome naming the next action. While a hello reply is awaited, delta
 * frames collect in the buffer; applySnapshot or an accepted resume reply sets the cursor first
 * and then drains them through handleDelta. Both handleDelta and handleResumeReply hand their
 * operations to applyOps, which steps the cursor operation by operation. Once stale is set, deltas
 * are ignored until applySnapshot replaces the rows and clears it.
 */
#include "Server/feed/OrvResumeCursor.h"

#include "Server/feed/OrvFeedJson.h"

#include <algorithm>

namespace {

using json::Json;
using orvfeed::member;
using Outcome = OrvResumeCursor::Outcome;
using Action = OrvResumeCursor::Action;

// Appends to an earlier note instead of replacing it, so the notes of several drained frames all
// survive.
void addNote(Outcome& outcome, const std::string& note) {
    outcome.note = outcome.note ? *outcome.note + "; " + note : note;
}

}  // namespace

// ---- value types ----------------------------------------------------------------------------

std::string OrvResumeCursor::Awaiting::text() const {
    return kind == Kind::full ? std::string("full") : "resume(" + std::to_string(lastSyncId) + ")";
}

// Exactly these three kinds tell the feed to ask again or start over; noteText relies on this to
// decide whether the reason is printed.
bool OrvResumeCursor::Action::carriesReason() const {
    return kind == Kind::needsSnapshot || kind == Kind::needsResume || kind == Kind::reset;
}

// drainBuffer compares these numbers when it merges the actions of several frames, so a request to
// recover outranks a plain change.
int OrvResumeCursor::Action::rank() const {
    switch (kind) {
        case Kind::reset: return 4;
        case Kind::needsSnapshot: return 3;
        case Kind::needsResume: return 2;
        case Kind::changed: return 1;
        case Kind::none: return 0;
    }
    return 0;
}

std::optional<std::string> OrvResumeCursor::Outcome::noteText() const {
    if (action.carriesReason()) return note ? action.reason + "; " + *note : action.reason;
    return note;
}

// Each prefix ends in its dot, which keeps "doc." from matching "docFolder.move".
const std::array<std::string_view, 10>& rowOpPrefixes() {
    static constexpr std::array<std::string_view, 10> prefixes{
        "attachment.", "folder.", "item.", "version.", "doc.",
        "docFolder.",  "member.", "accessTeam.", "fieldVisibility.", "space."};
    return prefixes;
}

bool touchesRows(std::string_view type) {
    for (auto prefix : rowOpPrefixes())
        if (type.starts_with(prefix)) return true;
    return false;
}

// Absent and null are treated alike, while a value of another type throws, so the operation ends
// in a snapshot request through applyOps.
std::optional<std::string> optionalOpString(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw OrvResumeCursor::Force(std::string(key) + " is not a string");
    return value->get<std::string>();
}

std::string requiredOpString(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty())
        throw OrvResumeCursor::Force(std::string(key) + " missing or empty");
    return value->get<std::string>();
}

// The text is parsed anew on each call, and a parse error passes to the caller; applyOps calls
// this inside its try for that reason.
OrvResumeCursor::ServerOp OrvResumeCursor::HeldOp::expand() const {
    ServerOp out;
    out.syncId = syncId;
    out.type = type;
    out.op = json::parse(opText);
    if (serverTsText) out.serverTs = json::parse(*serverTsText);
    return out;
}

// A frame that is not an object leaves ops unset, so ids() answers none and the frame is handled
// as malformed.
OrvResumeCursor::DeltaFrame::DeltaFrame(const Json& frame) {
    if (!frame.is_object()) {
        members = frame;
        return;
    }
    for (const auto& [key, value] : frame.items())
        if (key != "ops") members[key] = value;
    const Json* list = member(frame, "ops");
    if (!list || !list->is_array()) return;
    // Operations gather in a local list and are moved into ops only after the last entry passes.
    // One bad entry therefore leaves ops unset rather than holding a partial list.
    HeldOps held;
    for (const auto& entry : *list) {
        if (!entry.is_object()) return;
        auto opSyncId = int64FromJSON(member(entry, "syncId"));
        const Json* op = member(entry, "op");
        if (!opSyncId || !op || !op->is_object()) return;
        const Json* type = member(*op, "type");
        if (!type || !type->is_string()) return;
        HeldOp out;
        out.syncId = *opSyncId;
        out.type = type->get<std::string>();
        out.opText = json::dump(*op);
        if (const Json* serverTs = member(entry, "serverTs")) out.serverTsText = json::dump(*serverTs);
        held.push_back(std::move(out));
    }
    ops = std::move(held);
}

// A value here also guarantees that ops is set; handleDelta and handleResumeReply dereference ops
// on the strength of it.
std::optional<OrvResumeCursor::DeltaFrame::Ids> OrvResumeCursor::DeltaFrame::ids() const {
    auto syncId = int64FromJSON(member(members, "syncId"));
    auto lastSyncId = int64FromJSON(member(members, "lastSyncId"));
    if (!syncId || !lastSyncId || !ops) return std::nullopt;
    return Ids{*syncId, *lastSyncId};
}

// ---- cursor operations ------------------------------------------------------------------------

Outcome OrvResumeCursor::applySnapshot(OrvRowStore decoded, std::int64_t syncId, bool pages) {
    Outcome outcome;
    outcome.rowsChanged = true;
    outcome.answeredHello = awaiting.has_value();
    // A full hello is reported as cursor 0; with no hello awaited, sentCursor stays empty.
    if (awaiting) outcome.sentCursor = awaiting->kind == Awaiting::Kind::resume ? awaiting->lastSyncId : 0;
    outcome.replySyncId = syncId;
    rows = std::move(decoded);
    cursor = syncId;
    // Must be cleared, and the cursor set, before drainBuffer runs, because handleDelta ignores
    // every frame while the cursor is stale or missing.
    stale = false;
    pagesOutstanding = pages;
    resetOnReply = false;
    awaiting.reset();
    drainBuffer(outcome);
    // The new rows are a change in themselves, even when no buffered frame added to them. A
    // stronger action from the drain is kept.
    if (outcome.action.kind == Action::Kind::none) outcome.action = Action::changed();
    return outcome;
}

// Detects a server clock that stands behind the held cursor. With cursor 100 and a welcome of 90
// the cursor is dropped; a welcome of 100 or more changes nothing. What follows depends on the
// hello in flight: none gives a reset at once, a full one already brings new rows, and a resume is
// left to end in a reset when its reply arrives.
Outcome OrvResumeCursor::handleWelcome(std::int64_t currentSyncId) {
    Outcome outcome;
    outcome.sentCursor = cursor;
    outcome.replySyncId = currentSyncId;
    if (!cursor || currentSyncId >= *cursor) return outcome;
    const std::string message =
        "welcome.currentSyncId " + std::to_string(currentSyncId) + " < cursor " + std::to_string(*cursor);
    cursor.reset();
    stale = true;
    if (!awaiting) {
        outcome.action = Action::reset(message);
    } else if (awaiting->kind == Awaiting::Kind::full) {
        outcome.note = message + "; snapshot already requested";
    } else {
        resetOnReply = true;
        outcome.note = message + "; resume reply will be discarded";
    }
    return outcome;
}

// While a reply is awaited, an overflow empties the buffer and sets stale, which also keeps later
// frames out of it. Only a note is returned here; if a resume reply follows, its stale branch asks
// for the snapshot.
Outcome OrvResumeCursor::acceptOpFrame(std::shared_ptr<const DeltaFrame> frame) {
    if (!awaiting) return handleDelta(*frame);
    Outcome outcome;
    if (buffer.size() >= bufferCapacity) {
        buffer.clear();
        stale = true;
        outcome.note = "buffer overflow while awaiting the hello reply";
    } else if (!stale) {
        buffer.push_back(std::move(frame));
        outcome.buffered = true;
    }
    return outcome;
}

// Compares the frame's range with the cursor. At cursor 80, a frame from 78 to 82 overlaps:
// operations 79 and 80 are skipped, 81 and 82 applied, and the cursor ends at 82. A frame from 85
// to 90 leaves a gap and asks for a resume, and one ending at 80 is skipped whole.
Outcome OrvResumeCursor::handleDelta(const DeltaFrame& frame) {
    Outcome outcome;
    if (stale || !cursor) return outcome;
    auto parsed = frame.ids();
    if (!parsed) {
        stale = true;
        outcome.action = Action::needsSnapshot("malformed delta");
        return outcome;
    }
    const std::int64_t start = *cursor;
    outcome.sentCursor = start;
    outcome.replySyncId = parsed->syncId;
    const auto& ops = *frame.ops;
    outcome.received = static_cast<std::int64_t>(ops.size());
    if (start >= parsed->syncId) {
        outcome.skipped = outcome.received;
        return outcome;
    }
    if (start < parsed->lastSyncId) {
        if (pagesOutstanding) {
            stale = true;
            outcome.action = Action::needsSnapshot("gap while pages outstanding");
        } else {
            outcome.action = Action::needsResume("gap: lastSyncId " + std::to_string(parsed->lastSyncId) +
                                                 " > cursor " + std::to_string(start));
        }
        return outcome;
    }
    if (pagesOutstanding) {
        // The rows are being completed page by page and cannot take row operations meanwhile.
        for (const auto& op : ops) {
            // Operations that do not touch the rows still advance the cursor, so only the first
            // newer one that does forces a snapshot.
            if (op.syncId <= start) continue;
            if (touchesRows(op.type)) {
                stale = true;
                outcome.forcing = 1;
                outcome.action = Action::needsSnapshot(op.type + " while pages outstanding");
                return outcome;
            }
            cursor = op.syncId;
        }
        cursor = std::max(*cursor, parsed->syncId);
        return outcome;
    }
    if (auto reason = applyOps(ops, outcome)) {
        // Operations before the failing one stay applied. Setting stale stops further deltas from
        // building on these half-advanced rows.
        stale = true;
        buffer.clear();
        outcome.action = Action::needsSnapshot(std::move(*reason));
        return outcome;
    }
    // The frame's own syncId can lie beyond its last operation, so the cursor is raised to it, and
    // never lowered.
    cursor = std::max(cursor.value_or(parsed->syncId), parsed->syncId);
    if (outcome.rowsChanged) outcome.action = Action::changed();
    return outcome;
}

// Stops at the first operation that fails and returns its type, sync id and cause. The cursor then
// stands at the last operation taken.
std::optional<std::string> OrvResumeCursor::applyOps(const HeldOps& ops, Outcome& running) {
    for (const auto& op : ops) {
        if (!cursor || *cursor >= op.syncId) {
            ++running.skipped;
            continue;
        }
        try {
            if (applyServerOp(op.expand())) {
                ++running.applied;
                running.rowsChanged = true;
            }
        } catch (const Force& force) {
            ++running.forcing;
            return op.type + " @" + std::to_string(op.syncId) + ": " + force.reason();
        } catch (const std::exception& error) {
            ++running.forcing;
            return op.type + " @" + std::to_string(op.syncId) + ": " + error.what();
        }
        // Reached for ignored operations too, since they are settled as much as applied ones.
        cursor = op.syncId;
    }
    return std::nullopt;
}

Outcome OrvResumeCursor::handleResumeReply(const DeltaFrame& frame) {
    Outcome outcome;
    auto parsed = frame.ids();
    const Json* verdict = member(frame.members, "resumeOutcome");
    if (!parsed || !verdict || !verdict->is_string() || verdict->get_ref<const std::string&>() != "delta_resumed") {
        outcome.answeredHello = awaiting.has_value();
        awaiting.reset();
        stale = true;
        buffer.clear();
        outcome.action = Action::needsSnapshot("malformed resume reply");
        return outcome;
    }
    const std::int64_t last = parsed->lastSyncId;
    const std::int64_t reply = parsed->syncId;
    outcome.sentCursor = last;
    outcome.replySyncId = reply;
    outcome.received = static_cast<std::int64_t>(frame.ops->size());
    // An empty awaiting never equals a value, so this catches an unasked reply as well as one for
    // another cursor. The hello still awaited is left in place.
    if (awaiting != Awaiting::resume(last)) {
        stale = true;
        outcome.action = Action::needsSnapshot("resume reply this socket did not ask for");
        outcome.note = "stray resume reply (lastSyncId " + std::to_string(last) + ", awaiting " +
                       (awaiting ? awaiting->text() : std::string("nothing")) + ")";
        return outcome;
    }
    awaiting.reset();
    outcome.answeredHello = true;
    // Checked before stale, because handleWelcome sets both and the stale branch would ask for a
    // snapshot instead of a reset.
    if (resetOnReply) {
        resetOnReply = false;
        buffer.clear();
        outcome.action = Action::reset("welcome clock fell below the cursor before this reply");
    } else if (reply < last) {
        cursor.reset();
        stale = true;
        buffer.clear();
        outcome.action =
            Action::reset("resume reply syncId " + std::to_string(reply) + " < cursor sent " + std::to_string(last));
    } else if (stale) {
        buffer.clear();
        outcome.action = Action::needsSnapshot("snapshot still owed");
    } else if (!cursor || *cursor < last) {
        buffer.clear();
        outcome.action = Action::needsResume("cursor behind the resume reply");
    } else if (auto reason = applyOps(*frame.ops, outcome)) {
        stale = true;
        buffer.clear();
        outcome.action = Action::needsSnapshot(std::move(*reason));
    } else {
        cursor = std::max(*cursor, reply);
        drainBuffer(outcome);
        if (outcome.action.kind == Action::Kind::none && outcome.rowsChanged) outcome.action = Action::changed();
    }
    return outcome;
}

void OrvResumeCursor::drainBuffer(Outcome& running) {
    // Taken out of the member first, because handleDelta may clear buffer while this loop is still
    // walking the frames.
    std::vector<std::shared_ptr<const DeltaFrame>> frames = std::move(buffer);
    buffer.clear();
    for (const auto& frame : frames) {
        Outcome delta = handleDelta(*frame);
        running.received += delta.received;
        running.applied += delta.applied;
        running.skipped += delta.skipped;
        running.forcing += delta.forcing;
        running.rowsChanged = running.rowsChanged || delta.rowsChanged;
        if (delta.note) addNote(running, *delta.note);
        if (delta.action.rank() > running.action.rank()) running.action = delta.action;
        // Frames after a recovery request are dropped with the local list, since the rows cannot
        // follow them.
        const auto kind = delta.action.kind;
        if (kind == Action::Kind::needsSnapshot || kind == Action::Kind::needsResume || kind == Action::Kind::reset)
            break;
    }
}

void OrvResumeCursor::mergeAttachmentPages(const std::string& itemId, std::vector<OrvFile> files,
                                           std::vector<OrvFolder> folders) {
    // Removing the project's old rows first makes files and folders absent from the page
    // disappear.
    std::erase_if(rows.files, [&](const auto& entry) { return entry.second.itemId == itemId; });
    std::erase_if(rows.folders, [&](const auto& entry) { return entry.second.itemId == itemId; });
    for (auto& file : files) {
        // The key is a separate copy because the row itself is moved in the same call and keeps
        // its id. If an id occurs twice, the later row wins.
        std::string id = file.id;
        rows.files.insert_or_assign(std::move(id), std::move(file));
    }
    for (auto& folder : folders) {
        std::string id = folder.id;
        rows.folders.insert_or_assign(std::move(id), std::move(folder));
    }
}
