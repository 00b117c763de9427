// The notices of Finder changes that did not happen: a refusal after a write path put an item
// back (rename, move or delete), the grouping that turns a burst of refusals into three single
// notices and one counting summary, and the notice of deletions made without asking the service
// who uses the deleted files.
//
// Both notices go to the process's own notification center (never distributed): the name below
// with the value itself as the payload and no object. The application keeps one
// OrvRefusalGroup and passes every refusal it receives through add().
#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

struct OrvRefusal {
    // `remove` is the verb "delete" (a keyword here).
    enum class Verb { rename, move, remove };
    enum class Cause { refused, notAllowed, outOfDate, notEmpty, usedElsewhere };

    static constexpr const char* posted = "io.orvale.drive.changeRefused";

    // The wire word of a verb ("rename", "move", "delete"), and back by exact match.
    static std::string_view rawValue(Verb verb);
    static std::optional<Verb> verbNamed(std::string_view rawValue);
    // A cause's case name ("refused", "notAllowed", …), as the log line writes it.
    static std::string_view caseName(Cause cause);

    std::string identifier;  // the item's identifier in decimal, ":" and the verb's raw value
    std::string name;        // the item's name as Finder showed it
    Verb verb = Verb::rename;
    Cause cause = Cause::refused;
    // usedElsewhere of a folder: the first file below it that others use, and how many more do.
    std::optional<std::string> inUse;
    std::int64_t moreInUse = 0;

    // "Couldn't <verb> “<name>”".
    std::string title() const;
    // Why, by cause, ending in the tail "so it's back" (delete) or "so it's back where it was".
    std::string body() const;

    friend bool operator==(const OrvRefusal&, const OrvRefusal&) = default;
};

// Turns refusals into notices: within one burst (refusals less than 5 s apart, a gap of exactly
// 5 s included) the first three distinct refusals are shown one by one, every further one is
// counted in a summary whose identifier stays the same for the burst. A plain value: its owner
// serialises add().
struct OrvRefusalGroup {
    static constexpr std::size_t individually = 3;
    static constexpr double quiet = 5.0;

    struct Summary {
        std::string identifier;
        std::string title;
        std::string body;
        friend bool operator==(const Summary&, const Summary&) = default;
    };
    // A refusal shown on its own, or the burst's summary.
    using Notice = std::variant<OrvRefusal, Summary>;

    std::optional<platform::WallTime> last;
    std::string burst;
    std::set<std::string> shown;
    std::set<std::string> grouped;

    Notice add(const OrvRefusal& refusal, platform::WallTime now);
};

// Files deleted within one counting window without their usage check ("unchecked"), or although
// the check found them in use ("shared"). The budget that counts them (OrvUsageBudget) forms the
// identifier, which stays the same for one window so a later notice replaces the earlier one.
struct OrvUncheckedDeletes {
    enum class Kind { unchecked, shared };

    static constexpr const char* posted = "io.orvale.drive.deletesUnchecked";

    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindNamed(std::string_view rawValue);

    std::string identifier;
    std::int64_t count = 0;
    Kind kind = Kind::unchecked;

    std::string title() const;
    std::string body() const;

    friend bool operator==(const OrvUncheckedDeletes&, const OrvUncheckedDeletes&) = default;
};
