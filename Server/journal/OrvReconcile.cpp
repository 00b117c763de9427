/*
 * Judges the unsettled writes of several journals against freshly read rows and, when applying,
 * closes those whose requested effect the rows contradict. For each journal the writes are listed
 * first and the rows read after, so the rows are newer than the list. Judge then runs the checks
 * common to all writes and lets std::visit pick the overload for the write's intent. The resulting
 * Judgement carries either evidence or a reason, and its text goes into the outcome line. Failures
 * are caught per journal, per read and per settlement, so one of them does not stop the rest of
 * the run.
 */
#include "Server/journal/OrvReconcile.h"

#include "Common/CommonError.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvText.h"
#include "Server/journal/OrvUUID.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>

namespace {

using Verdict = OrvReconcileOutcome::Verdict;

// Shortens ids for messages; comparisons use the full id through sameId.
std::string id8(std::string_view id) { return OrvText::graphemePrefix(id, 8); }

std::string root(const std::optional<std::string>& id) { return id ? id8(*id) : "the item root"; }

// Ids that differ just in ASCII letter case count as the same id.
bool sameId(std::string_view a, std::string_view b) { return asciiLowercased(a) == asciiLowercased(b); }

// Two absent ids are equal, since both mean the item root; one absent and one present differ.
bool sameOptionalId(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return sameId(*a, *b);
}

// A name in double quotes, its own quotes escaped; cut after 48 characters when long.
std::string quote(std::string_view name) {
    std::string escaped;
    for (const char c : name) {
        if (c == '"') escaped += '\\';
        escaped += c;
    }
    // Length is measured after escaping, so an escaped quote counts as two. A plain name of 48
    // letters is shown whole; one of 49 is cut to 48 and marked.
    if (utf16Length(escaped) < 49) return "\"" + escaped + "\"";
    return "\"" + OrvText::graphemePrefix(escaped, 48) + "\u2026\" (truncated)";
}

std::string stamp(platform::WallTime now) {
    // floor rounds towards the past also before 1970: -0.5 seconds becomes -1, where a plain cast
    // would give 0.
    const auto seconds = static_cast<std::time_t>(
        std::floor(std::chrono::duration<double>(now.time_since_epoch()).count()));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

template <class Row>
const Row* findRow(const std::vector<Row>& rows, std::string_view id) {
    // The returned pointer points into the caller's rows and is valid just as long as they are.
    // Null means no row has this id.
    for (const auto& row : rows)
        if (sameId(row.id, id)) return &row;
    return nullptr;
}

// What a judgement says: settle with this evidence, or leave alone for this reason.
struct Judgement {
    bool maySettle;
    std::string text;
};

// The visitor for a write's intent. It holds references to the rows and the space, so both must
// outlive it. A new intent alternative needs an overload here, or std::visit does not compile.
struct Judge {
    const OrvSpaceRows& rows;
    const std::string& space;
    platform::WallTime now;

    std::string evidence(const std::string& shown, const std::string& asked) const {
        const std::string snapshot =
            rows.syncId ? "snapshot syncId " + std::to_string(*rows.syncId) : std::string("a complete snapshot");
        return stamp(now) + ": " + snapshot + " of space " + id8(space) + " shows " + shown + "; the operation " +
               asked + ". The effect is not present, so Orv never applied it.";
    }

    Judgement operator()(const OrvWriteIntent::AttachmentDelete& d) const {
        // A row that is still there contradicts the delete, so its presence is the proof. A
        // missing row fits an applied delete and proves nothing to settle.
        if (const OrvFile* file = findRow(rows.files, d.entityId))
            return {true, evidence("attachment " + id8(d.entityId) + " (" + quote(file->name) +
                                       ") is still present, on item " + id8(file->itemId),
                                   "asked for it to be deleted")};
        return {false, "attachment " + id8(d.entityId) +
                           " is absent from this space's rows, which is what an applied soft delete looks like; this "
                           "tool only ever settles a record as not applied, so there is nothing for it to record"};
    }

    Judgement operator()(const OrvWriteIntent::FolderDelete& d) const {
        if (const OrvFolder* folder = findRow(rows.folders, d.entityId))
            return {true, evidence("folder " + id8(d.entityId) + " (" + quote(folder->name) +
                                       ") is still present, on item " + id8(folder->itemId),
                                   "asked for it to be deleted")};
        return {false, "folder " + id8(d.entityId) +
                           " is absent from this space's rows, which is what an applied soft delete looks like; this "
                           "tool only ever settles a record as not applied, so there is nothing for it to record"};
    }

    // Shared by both rename overloads; a null rowName means that the row was not found.
    Judgement rename(std::string_view noun, const std::string& entity, const std::string* rowName,
                     const std::string& asked) const {
        if (!rowName)
            return {false, std::string(noun) + " " + id8(entity) +
                               " is not among this space's rows; a rename followed by a delete looks exactly the same "
                               "from here"};
        const std::string shown = std::string(noun) + " " + id8(entity) + " is named " + quote(*rowName);
        const std::string askedText = "asked for the name " + quote(asked);
        // Both names are normalized first, so an accented letter stored as one code point or as
        // letter plus accent is the same name. Without this, a mere difference in encoding would
        // pass as proof that the rename was not applied.
        if (OrvText::nfc(*rowName) != OrvText::nfc(asked)) return {true, evidence(shown, askedText)};
        const std::string what = noun == "folder" ? "folder" : "file";
        return {false, shown + ", which is the name it " + askedText + ". That proves what the " + what +
                           " is called, not who called it that, so this is not settled"};
    }

    Judgement operator()(const OrvWriteIntent::AttachmentRename& r) const {
        const OrvFile* file = findRow(rows.files, r.entityId);
        return rename("attachment", r.entityId, file ? &file->name : nullptr, r.name);
    }

    Judgement operator()(const OrvWriteIntent::FolderRename& r) const {
        const OrvFolder* folder = findRow(rows.folders, r.entityId);
        return rename("folder", r.entityId, folder ? &folder->name : nullptr, r.name);
    }

    Judgement operator()(const OrvWriteIntent::FolderMove& m) const {
        const OrvFolder* folder = findRow(rows.folders, m.entityId);
        if (!folder)
            return {false, "folder " + id8(m.entityId) +
                               " is not among this space's rows; a move followed by a delete looks exactly the same "
                               "from here"};
        const std::string shown = "folder " + id8(m.entityId) + " is under parent " + root(folder->parentFolderId) +
                                  ", on item " + id8(folder->itemId);
        const std::string asked = "asked for parent folder " + root(m.parentFolderId);
        // The parent folder alone decides; the item appears in the text but is not compared.
        if (!sameOptionalId(folder->parentFolderId, m.parentFolderId)) return {true, evidence(shown, asked)};
        return {false, shown + " \u2014 the destination it " + asked +
                           ". That proves where the folder is, not who put it there, so this is not settled"};
    }

    Judgement operator()(const OrvWriteIntent::AttachmentMove& m) const {
        const OrvFile* file = findRow(rows.files, m.entityId);
        if (!file)
            return {false, "attachment " + id8(m.entityId) +
                               " is not among this space's rows; a move followed by a delete looks exactly the same "
                               "from here"};
        const std::string shown = "attachment " + id8(m.entityId) + " is on item " + id8(file->itemId) + ", folder " +
                                  root(file->folderId) + ", space " + id8(space);
        const std::string asked = "asked for item " + (m.itemId ? id8(*m.itemId) : std::string("unchanged")) +
                                  ", folder " + root(m.folderId) + (m.spaceId ? ", space " + id8(*m.spaceId) : "");
        // One differing part is enough to settle. Space and item count just when the write names
        // them, while the folder is always compared, because no folder means the item root. A
        // write asking for another space differs as long as the file is still among these rows:
        // judge has already made sure that they belong to the write's own space.
        const bool differs = (m.spaceId && !sameId(*m.spaceId, space)) || (m.itemId && !sameId(*m.itemId, file->itemId)) ||
                             !sameOptionalId(file->folderId, m.folderId);
        if (differs) return {true, evidence(shown, asked)};
        return {false, shown + " \u2014 the destination it " + asked +
                           ". That proves where the file is, not who put it there, so this is not settled"};
    }

    Judgement operator()(const OrvWriteIntent::Unprovable& u) const { return {false, u.type + ": " + u.reason}; }

    Judgement operator()(const OrvWriteIntent::Unsupported& u) const {
        return {false, "this tool cannot reason about " + u.type + ", so it does not guess"};
    }

    // The common checks come before the intent is looked at, and the first that fails gives the
    // reason. The overloads therefore rely on complete rows of the right space.
    Judgement judge(const OrvUnsettledWrite& write) const {
        if (write.state != "uncertain")
            return {false, "state is " + write.state + ", not uncertain \u2014 nothing to reconcile"};
        if (!sameId(space, write.spaceId))
            return {false, "these rows are space " + id8(space) + ", the operation belongs to " + id8(write.spaceId)};
        // The delete, rename and move verdicts treat the rows as the full state of the space.
        if (!rows.complete) return {false, "the server read was incomplete, so nothing in it proves absence"};
        if (!write.preparedAt)
            return {false, "the saved envelope carries no readable timestamp, so its age cannot be checked"};
        const double age = std::chrono::duration<double>(now - *write.preparedAt).count();
        // A write prepared 599.9 seconds ago is left alone and shown as 599s; at exactly 600 it
        // goes on. A time later than now gives a negative age, which also stops here and is shown
        // as 0s.
        if (age < 600) {
            const auto shown = static_cast<long long>(std::max(0.0, std::trunc(age)));
            return {false, "sent " + std::to_string(shown) +
                               "s ago \u2014 too recent to tell a lost reply from a write still being applied"};
        }
        return std::visit(*this, write.intent.value);
    }
};

}  // namespace

std::string_view OrvReconcileOutcome::text(Verdict verdict) {
    switch (verdict) {
    case Verdict::settled:
        return "settled";
    case Verdict::wouldSettle:
        return "would settle";
    case Verdict::leftAlone:
        return "left alone";
    }
    // Reached just for a value outside the enumerators; the switch has no default, so compilers
    // can warn when one is added.
    return "left alone";
}

std::optional<OrvReconcileOutcome::Verdict> OrvReconcileOutcome::verdictFromText(std::string_view text) {
    // Searches through text() itself, so both directions share one set of words. The match is
    // exact, including case.
    for (const Verdict v : {Verdict::settled, Verdict::wouldSettle, Verdict::leftAlone})
        if (OrvReconcileOutcome::text(v) == text) return v;
    return std::nullopt;
}

std::string OrvReconcileOutcome::line() const {
    return std::string(text(verdict)) + "\t" + action + "\t" + opId + "\t" + reason;
}

std::vector<OrvReconcileOutcome> reconcileUncertainWrites(const std::vector<const OrvWriteJournal*>& journals,
                                                          bool apply, platform::WallTime now,
                                                          const OrvFreshRead& freshRead) {
    std::vector<OrvReconcileOutcome> lines;
    for (const OrvWriteJournal* journal : journals) {
        std::vector<OrvUnsettledWrite> writes;
        try {
            writes = journal->unsettledWrites();
        } catch (...) {
            // The journal's writes are unknown here, so a single line with dashes stands for the
            // whole journal.
            lines.push_back({"-", "-", "-", Verdict::leftAlone,
                             "a recovery journal could not be read: " + describeFailure(std::current_exception())});
            continue;
        }
        // An empty journal costs no server read and adds no line.
        if (writes.empty()) continue;

        // The first write names the space to read for the whole journal; a write of another space
        // is then left alone by judge.
        const std::string space = writes.front().spaceId;
        OrvSpaceRows rows;
        try {
            rows = freshRead(space);
        } catch (...) {
            const std::string reason =
                "no fresh server read for space " + id8(space) + ": " + describeFailure(std::current_exception());
            // Without rows nothing can be judged, so every listed write of this journal gets the
            // same reason.
            for (const auto& write : writes)
                lines.push_back({write.opId, write.spaceId, write.intent.action(), Verdict::leftAlone, reason});
            continue;
        }

        const Judge judge{rows, space, now};
        for (const auto& write : writes) {
            // Starts as left alone, so the branches that do not settle need to fill in just the
            // reason.
            OrvReconcileOutcome line{write.opId, write.spaceId, write.intent.action(), Verdict::leftAlone, {}};
            Judgement judgement = judge.judge(write);
            if (!judgement.maySettle) {
                line.reason = std::move(judgement.text);
            } else if (!apply) {
                line.verdict = Verdict::wouldSettle;
                line.reason = std::move(judgement.text);
            } else {
                try {
                    // The attempts count comes from the listing made before the server read. A
                    // false answer is reported as a record changed in between, and the evidence is
                    // dropped.
                    if (journal->settleNotApplied(write.opId, write.attempts, now, rows.syncId, judgement.text)) {
                        line.verdict = Verdict::settled;
                        line.reason = std::move(judgement.text);
                    } else {
                        line.reason = "the record changed while the server was being read, so the verdict is void; "
                                      "run this again";
                    }
                } catch (...) {
                    // The verdict is still left alone here, because it is changed just after a
                    // successful settlement.
                    line.reason = "could not be settled: " + describeFailure(std::current_exception());
                }
            }
            lines.push_back(std::move(line));
        }
    }
    // Stable, so lines with equal opIds keep the order of the journals. The dash of an unreadable
    // journal sorts before ids that begin with a digit or letter.
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.opId < b.opId; });
    return lines;
}
