/*
 * Reads the latest file events of the mounted spaces on a worker, merges them into one short list
 * and publishes it to observers on the main thread. refreshIfNeeded passes its checks in order and
 * hands load copies of the services, spaces and account, so the worker touches no model state.
 * apply then takes the outcome back on the main thread and drops it when the stored account has
 * changed meanwhile. Rows, their account, the message and the reading flag are written through
 * publish, which notifies after each write. The functions in OrvRecentRow hold no state and turn a
 * row into display text.
 */
#include "app/menubar/OrvRecentActivity.h"

#include "app/menubar/OrvDriveStatus.h"
#include "app/menubar/OrvMenuBarEnvironment.h"

#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvAuth.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <array>
#include <stdexcept>

// ---- order ----

void OrvRecentActivity::sortRows(std::vector<Row>& rows) {
    // The id breaks ties, so rows of the same instant keep one order whichever space was read
    // first. Ids compare as text: "a:9" comes before "a:10", because '9' is greater than '1'.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.activity.occurredAt != b.activity.occurredAt) return a.activity.occurredAt > b.activity.occurredAt;
        return a.id() > b.id();
    });
}

// ---- the loader ----

OrvRecentActivityLoader::Outcome OrvRecentActivityLoader::load(const OrvRecentActivity::Services& services,
                                                               const OrvRecentActivity::SpaceList& spaces,
                                                               const std::string& account) {
    using Kind = Outcome::Kind;
    if (spaces.empty()) return {Kind::hide, {}};
    std::vector<OrvRecentActivity::Row> rows;
    // Set once a space has been read, even with no events. Spaces that all answer with nothing
    // therefore give an empty rows outcome, while spaces that are all refused give hide.
    bool answered = false;
    for (const auto& [spaceId, spaceName] : spaces) {
        std::vector<OrvRecentFileActivity> events;
        try {
            events = services.read(spaceId, account, eventsPerSpace);
        } catch (const OrvAuth::AuthError& e) {
            if (e.kind() == OrvAuth::AuthError::Kind::http) {
                if (e.status() == 403) continue;  // the user may not read this space
                // An early return drops the rows gathered so far, so a partial list is not passed
                // off as the full one. If the first space gives 5 events and the second answers
                // 503, the outcome is keepLast with no rows.
                if (e.status() == 429 || e.status() >= 500) return {Kind::keepLast, {}};
                return {Kind::hide, {}};
            }
            if (e.kind() == OrvAuth::AuthError::Kind::transport) return {Kind::keepLast, {}};
            return {Kind::hide, {}};
        } catch (...) {
            return {Kind::hide, {}};
        }
        // Both a missing projects function and an unknown project list become an empty list; the
        // events then fall back to the space's name.
        const auto projects = services.projects ? services.projects(spaceId).value_or(OrvRecentActivity::SpaceList{})
                                                : OrvRecentActivity::SpaceList{};
        for (auto& event : events) {
            std::string place = spaceName;
            if (event.projectId) {
                // Only the tree's id is lowercased here, so a match needs the event's project id
                // to be in lower case already.
                const auto project = std::find_if(projects.begin(), projects.end(), [&](const auto& p) {
                    return platform::asciiLowercased(p.first) == *event.projectId;
                });
                if (project != projects.end()) place = project->second;
            }
            // The event is moved from here, so the project lookup that reads it has to come first.
            rows.push_back({std::move(event), std::move(place)});
        }
        answered = true;
    }
    if (!answered) return {Kind::hide, {}};
    // Sorting must come before the cut. Three spaces can give 24 rows, and the 8 newest may all
    // come from the last one read.
    OrvRecentActivity::sortRows(rows);
    if (rows.size() > rowsKept) rows.resize(rowsKept);
    return {Kind::rows, std::move(rows)};
}

// ---- the model ----

OrvRecentActivity::Services OrvRecentActivity::engineServices() {
    Services services;
    services.read = [](std::string_view space, std::string_view account, int limit) {
        return OrvAuth::shared().recentFileActivity(space, account, limit);
    };
    services.projects = [](std::string_view space) { return OrvMounts::projects(space); };
    services.accountIdentifier = [] { return OrvMounts::accountIdentifier(); };
    services.mountedSpaces = [] { return OrvMounts::mountedSpaces(); };
    return services;
}

OrvRecentActivity& OrvRecentActivity::shared() {
    // Built on the first call from the environment current at that time, and never deleted, so the
    // reference stays valid through the program's exit.
    static OrvRecentActivity* instance = [] {
        const auto& environment = OrvMenuBarEnvironment::current();
        return new OrvRecentActivity({environment.mainThread, environment.workers, environment.wallClock},
                                     engineServices(), OrvDriveStatus::shared());
    }();
    return *instance;
}

// Of the services only projects may be left empty: load tests it, while the other three are called
// unchecked. life_ is owned by the model alone; reads in flight get a weak pointer to it, which
// expires with the model.
OrvRecentActivity::OrvRecentActivity(Context context, Services services, const OrvDriveStatus& status)
    : context_(std::move(context)),
      services_(std::move(services)),
      status_(status),
      life_(std::make_shared<Life>(Life{this})) {
    if (!context_.mainThread || !context_.workers || !context_.wallClock)
        throw std::invalid_argument("the recent activity needs a main thread, workers and a clock");
}

OrvRecentActivity::~OrvRecentActivity() = default;

// Both parameters deduce the same T, so callers must pass the field's exact type, such as a
// spelled-out std::optional<std::string>. Observers are notified once per field: a successful read
// that fills the list notifies for the reading flag, the message, the rows and the account.
template <class T>
void OrvRecentActivity::publish(T& field, T value) {
    field = std::move(value);
    changes_.notify();
}

void OrvRecentActivity::clear() {
    // The message is written even when there is none, so each call notifies at least once. The
    // reading flag is left alone, as a running read still ends in apply.
    publish(message_, std::optional<std::string>());
    if (!rows_.empty()) publish(rows_, std::vector<Row>());
    if (rowsAccount_) publish(rowsAccount_, std::optional<std::string>());
}

void OrvRecentActivity::refreshIfNeeded() {
    if (!status_.email() || status_.domainEnabled() != true) return clear();
    const auto account = lowercasedIdentifier(services_.accountIdentifier());
    if (!account) return clear();
    // Comes before the check for a running read, so another account's rows go at once and not only
    // when that read ends.
    if (rowsAccount_ && *rowsAccount_ != *account) clear();
    if (reading_) return;
    const auto now = context_.wallClock->now();
    // The limit is tied to the account: after a read at 0 s, a call at 20 s returns and one at 30
    // s reads, but a switch of account at 10 s reads straight away. Only the last account is
    // remembered.
    if (lastRead_ && lastRead_->first == *account && now - lastRead_->second < readInterval) return;
    auto spaces = services_.mountedSpaces();
    if (spaces.empty()) return clear();
    publish(reading_, true);
    // Noted at the start of the read, so a failed read also uses up the interval. The return for
    // no spaces comes earlier and leaves it unset, so a newly mounted space need not wait.
    lastRead_ = std::make_pair(*account, now);
    offMain(
        *context_.workers, context_.mainThread, std::weak_ptr<Life>(life_),
        [services = services_, spaces = std::move(spaces), account = *account] {
            return OrvRecentActivityLoader::load(services, spaces, account);
        },
        [this, account = *account](OrvOutcome<OrvRecentActivityOutcome> outcome) {
            // The loader never throws; a failure to run it at all counts as unavailable.
            apply(account, outcome.ok() ? outcome.value() : OrvRecentActivityOutcome{});
        });
}

void OrvRecentActivity::apply(const std::string& account, const OrvRecentActivityOutcome& outcome) {
    // Lowered before any return below; otherwise refreshIfNeeded would see a read running for good
    // and start no other.
    publish(reading_, false);
    // Rows read for an account that is no longer the stored one are never shown.
    const auto current = lowercasedIdentifier(services_.accountIdentifier());
    if (!current || *current != account) return clear();
    switch (outcome.kind) {
        case OrvRecentActivityOutcome::Kind::rows:
            publish(message_, std::optional<std::string>());
            publish(rows_, outcome.rows);
            // Keeps the rule that an account is set only while there are rows.
            publish(rowsAccount_, outcome.rows.empty() ? std::nullopt : std::optional<std::string>(account));
            return;
        case OrvRecentActivityOutcome::Kind::keepLast:
            publish(message_, std::optional<std::string>(rows_.empty() ? keepLastWithoutRows : keepLastWithRows));
            return;
        case OrvRecentActivityOutcome::Kind::hide:
            // clear() also wipes the message, so the new text has to be written after it.
            clear();
            publish(message_, std::optional<std::string>(unavailable));
            return;
    }
}

bool OrvRecentActivity::rowsShown() const {
    if (!status_.email() || status_.domainEnabled() != true || rows_.empty() || !rowsAccount_) return false;
    // The stored account is looked up on each call, which hides rows of a former account even
    // before the next refresh drops them.
    const auto account = lowercasedIdentifier(services_.accountIdentifier());
    return account && *account == *rowsAccount_;
}

// ---- rows ----

namespace OrvRecentRow {

std::string_view actionWord(OrvRecentFileActivity::Action action) {
    using Action = OrvRecentFileActivity::Action;
    switch (action) {
        case Action::created: return "Added";
        case Action::versionAdded: return "New version";
        case Action::renamed: return "Renamed";
        case Action::moved: return "Moved";
        case Action::deleted: return "Deleted";
        case Action::unarchived: return "Restored";
    }
    // Reached only by a value outside the listed actions. With no default label above, a
    // compiler's switch warning can point out a new action that lacks a word.
    return "Changed";
}

std::string_view fileSymbol(std::string_view fileName) {
    struct Kind {
        std::string_view symbol;
        std::initializer_list<std::string_view> extensions;
    };
    static const std::array<Kind, 7> kinds = {{
        {"waveform", {"wav", "aif", "aiff", "aifc", "mp3", "m4a", "flac", "ogg", "aac", "caf", "bwf", "opus"}},
        {"film", {"mov", "mp4", "m4v", "mxf", "avi", "mkv", "webm"}},
        {"photo", {"png", "jpg", "jpeg", "gif", "heic", "tif", "tiff", "webp", "psd", "svg"}},
        {"music.note.list", {"ptx", "ptf", "als", "logicx", "aup3", "rpp", "prproj", "fcpxml", "aaf", "omf", "sesx"}},
        {"doc.richtext", {"pdf"}},
        {"doc.text", {"txt", "md", "rtf", "doc", "docx", "pages", "srt", "vtt"}},
        {"doc.zipper", {"zip", "rar", "7z", "tar", "gz"}},
    }};
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name. Cutting the folders first stops a dot in a folder name from counting: "v1.2/take" has
    // no extension and gives "doc".
    const auto name = fileName.substr(fileName.find_last_of('/') + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return "doc";
    // Only the last extension counts: "Mix.final.WAV" gives "wav" and so "waveform". A name ending
    // in a dot gives an empty extension, which matches nothing.
    const auto extension = platform::asciiLowercased(name.substr(dot + 1));
    for (const auto& kind : kinds)
        for (const auto candidate : kind.extensions)
            if (candidate == extension) return kind.symbol;
    return "doc";
}

std::string timeText(OrvRecentActivity::Time occurredAt, OrvRecentActivity::Time now) {
    // A time ahead of now is pulled back to now, giving 0 seconds and "Just now" instead of a
    // negative age.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - std::min(occurredAt, now)).count();
    if (seconds < 60) return "Just now";
    const auto ago = [](long long count, const char* one, const char* many) {
        return std::to_string(count) + " " + (count == 1 ? one : many) + " ago";
    };
    // Each division drops its remainder, so ages round down: 5400 s is 90 minutes and reads "1 hr
    // ago", 29 days read "4 wk ago", 364 days "12 mo ago" and 365 days "1 yr ago".
    const long long minutes = seconds / 60, hours = minutes / 60, days = hours / 24;
    if (minutes < 60) return ago(minutes, "min", "min");
    if (hours < 24) return ago(hours, "hr", "hr");
    if (days < 7) return ago(days, "day", "days");
    if (days < 30) return ago(days / 7, "wk", "wk");
    if (days < 365) return ago(days / 30, "mo", "mo");
    return ago(days / 365, "yr", "yr");
}

std::string subtitle(const OrvRecentActivity::Row& row, OrvRecentActivity::Time now) {
    // occurredAt counts seconds since the clock's epoch, with fractions; the cast cuts it to the
    // clock's own tick.
    const auto occurred = OrvRecentActivity::Time(std::chrono::duration_cast<OrvRecentActivity::Time::duration>(
        std::chrono::duration<double>(row.activity.occurredAt)));
    std::string text;
    // Without an actor the text starts at the time, with no leading separator.
    if (row.activity.actorLabel) text = *row.activity.actorLabel + " \u00B7 ";
    return text + timeText(occurred, now) + " \u00B7 " + row.place;
}

std::string helpText(const OrvRecentActivity::Row& row) {
    if (row.activity.action == OrvRecentFileActivity::Action::deleted) return "Deleted";
    return std::string(actionWord(row.activity.action)) + " \u2014 Show in File Manager";
}

std::string accessibilityLabel(const OrvRecentActivity::Row& row, OrvRecentActivity::Time now) {
    return row.activity.fileName + ", " + std::string(actionWord(row.activity.action)) + ", " + subtitle(row, now);
}

}  // namespace OrvRecentRow
