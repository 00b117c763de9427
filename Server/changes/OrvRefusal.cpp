/*
 * Turns refused changes and deletes into the text of notices, and limits how many refusals are
 * shown one by one. A refusal words itself from its verb, cause and names. The group takes
 * refusals one at a time and returns either the refusal itself or a summary that counts the ones
 * folded together; its state lasts for one burst and is cleared when the next begins.
 */
#include "Server/changes/OrvRefusal.h"

#include <chrono>

namespace {

const std::string openQuote = "\u201C";
const std::string closeQuote = "\u201D";

std::string quoted(const std::string& name) { return openQuote + name + closeQuote; }

}  // namespace

// ---- OrvRefusal ----------------------------------------------------------------------------------

std::string_view OrvRefusal::rawValue(Verb verb) {
    switch (verb) {
        case Verb::rename: return "rename";
        case Verb::move: return "move";
        case Verb::remove: return "delete";
    }
    return "rename";
}

// Exact, case-sensitive inverse of rawValue: "delete" gives Verb::remove, while "remove" gives
// nullopt.
std::optional<OrvRefusal::Verb> OrvRefusal::verbNamed(std::string_view text) {
    for (Verb candidate : {Verb::rename, Verb::move, Verb::remove})
        if (rawValue(candidate) == text) return candidate;
    return std::nullopt;
}

std::string_view OrvRefusal::caseName(Cause cause) {
    switch (cause) {
        case Cause::refused: return "refused";
        case Cause::notAllowed: return "notAllowed";
        case Cause::outOfDate: return "outOfDate";
        case Cause::notEmpty: return "notEmpty";
        case Cause::usedElsewhere: return "usedElsewhere";
    }
    return "refused";
}

std::string OrvRefusal::title() const { return "Couldn't " + std::string(rawValue(verb)) + " " + quoted(name); }

std::string OrvRefusal::body() const {
    // A refused delete brings the item back; a refused rename or move also restores its old name
    // or place, hence the longer ending.
    const std::string tail = verb == Verb::remove ? "so it's back" : "so it's back where it was";
    switch (cause) {
        case Cause::refused: return "This change wasn't accepted, " + tail + ".";
        case Cause::notAllowed: return "You don't have access to change this, " + tail + ".";
        case Cause::outOfDate:
            return "The file manager's copy was out of date, so the online version was kept. Try again if you still want this.";
        case Cause::notEmpty: return "It still has items in it online, " + tail + ".";
        case Cause::usedElsewhere:
            // Without a name in inUse the refused item's own name stands in. With inUse "Plan" and
            // moreInUse 2 this reads “Plan” (and 2 more) is used by others.
            return quoted(inUse.value_or(name)) +
                   (moreInUse > 0 ? " (and " + std::to_string(moreInUse) + " more)" : std::string()) +
                   " is used by others. Delete again to delete it anyway.";
    }
    return {};
}

// ---- OrvRefusalGroup -------------------------------------------------------------------------------

OrvRefusalGroup::Notice OrvRefusalGroup::add(const OrvRefusal& refusal, platform::WallTime now) {
    // The gap is measured from the latest refusal, not the first, so a steady stream stays one
    // burst however long it lasts. A gap of exactly quiet seconds still continues it.
    const bool newBurst = !last || std::chrono::duration<double>(now - *last).count() > quiet;
    if (newBurst) {
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        // Fixed at the burst's first refusal, so every summary of that burst carries the same
        // identifier.
        burst = "refusal-group-" + std::to_string(millis);
        shown.clear();
        grouped.clear();
    }
    last = now;
    // An item already shown on its own keeps its own notice and takes no further place, even after
    // grouping has begun.
    if (shown.contains(refusal.identifier)) return refusal;
    if (grouped.empty() && shown.size() < individually) {
        shown.insert(refusal.identifier);
        return refusal;
    }
    // A set, so a repeated refusal of one item leaves the count unchanged. If individually were 3,
    // a fourth distinct item would give "1 more change" and a fifth "2 more changes".
    grouped.insert(refusal.identifier);
    const std::string title = grouped.size() == 1 ? "1 more change couldn't be made"
                                                  : std::to_string(grouped.size()) + " more changes couldn't be made";
    return Summary{burst, title, "Orvale put each item back. Nothing was lost."};
}

// ---- OrvUncheckedDeletes ---------------------------------------------------------------------------

std::string_view OrvUncheckedDeletes::rawValue(Kind kind) { return kind == Kind::shared ? "shared" : "unchecked"; }

// Matches the exact words rawValue writes; other text gives nullopt, not a default kind.
std::optional<OrvUncheckedDeletes::Kind> OrvUncheckedDeletes::kindNamed(std::string_view text) {
    if (text == "unchecked") return Kind::unchecked;
    if (text == "shared") return Kind::shared;
    return std::nullopt;
}

std::string OrvUncheckedDeletes::title() const {
    if (kind == Kind::shared)
        return count == 1 ? "Deleted 1 shared file" : "Deleted " + std::to_string(count) + " shared files";
    // Only a count of 1 takes the singular; 0 would read "Deleted 0 files".
    return count == 1 ? "Deleted 1 file without checking who uses it"
                      : "Deleted " + std::to_string(count) + " files without checking who uses them";
}

std::string OrvUncheckedDeletes::body() const {
    return count == 1 ? "You can restore it from Deleted files in Orvale."
                      : "You can restore them from Deleted files in Orvale.";
}
