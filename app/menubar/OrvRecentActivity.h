// The latest file events of the user's shown spaces, as the popover's Activity page lists them:
// newest first, at most 8, each with who did it, when and in which project or space.
//
// OrvRecentActivity (main thread) decides when to read and keeps the last good rows: at most one
// read at a time and one started per 30 s per account, only while a user is signed in, the
// account's domain is on and a space is shown. OrvRecentActivityLoader is the read itself, one
// service call per shown space, run on the worker pool; it classifies failures into an outcome:
// new rows, keep the last rows, or hide them.
#pragma once

#include "app/menubar/OrvMainThread.h"
#include "app/menubar/OrvObservable.h"

#include "Server/session/OrvRecentFileActivity.h"

#include "platform/Clock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class OrvDriveStatus;
struct OrvRecentActivityOutcome;

class OrvRecentActivity {
public:
    using Time = std::chrono::system_clock::time_point;
    using SpaceList = std::vector<std::pair<std::string, std::string>>;  // (id, name)

    struct Row {
        OrvRecentFileActivity activity;
        std::string place;  // the event's project title, else its space's name
        // The space id, ":" and the event id.
        std::string id() const { return activity.spaceId + ":" + activity.id; }
        friend bool operator==(const Row&, const Row&) = default;
    };

    // Into display order: newer first; at the same instant the greater id first. Stable.
    static void sortRows(std::vector<Row>& rows);

    struct Services {
        // One space's recent events (blocking); throws OrvAuth::AuthError and others.
        std::function<std::vector<OrvRecentFileActivity>(std::string_view space, std::string_view account, int limit)>
            read;
        // The (id, title) pairs of a space's projects as the live tree knows them; none when unknown.
        std::function<std::optional<SpaceList>(std::string_view space)> projects;
        // The stored account (as stored), and the shown spaces in stored order.
        std::function<std::optional<std::string>()> accountIdentifier;
        std::function<SpaceList()> mountedSpaces;
    };
    // The engine's session client and facade.
    static Services engineServices();

    struct Context {
        std::shared_ptr<OrvMainThread> mainThread;
        platform::WorkerPool* workers = nullptr;
        std::shared_ptr<platform::WallClock> wallClock;
    };

    static constexpr std::chrono::seconds readInterval{30};

    static OrvRecentActivity& shared();
    // `status` outlives the model.
    OrvRecentActivity(Context context, Services services, const OrvDriveStatus& status);
    ~OrvRecentActivity();
    OrvRecentActivity(const OrvRecentActivity&) = delete;
    OrvRecentActivity& operator=(const OrvRecentActivity&) = delete;

    // ---- published (main thread) ----
    const std::vector<Row>& rows() const { return rows_; }
    // The account (lower case) the rows belong to; none when there are no rows.
    const std::optional<std::string>& rowsAccount() const { return rowsAccount_; }
    bool reading() const { return reading_; }
    const std::optional<std::string>& message() const { return message_; }
    OrvObservable& changes() { return changes_; }

    // Starts a read when the rules allow it, else clears or keeps the rows (main thread).
    void refreshIfNeeded();
    // Drops the message, the rows and their account; the 30 s limit stays.
    void clear();

    // Whether the section may list the rows: a user is signed in, the domain is on, there are
    // rows, and they belong to the stored account.
    bool rowsShown() const;

    static constexpr const char* keepLastWithRows = "Couldn\u2019t refresh activity. Showing the last available update.";
    static constexpr const char* keepLastWithoutRows = "Couldn\u2019t refresh activity. Try again later.";
    static constexpr const char* unavailable = "Activity is unavailable. Try again later.";

private:
    struct Life {
        OrvRecentActivity* model;
    };
    void apply(const std::string& account, const OrvRecentActivityOutcome& outcome);
    template <class T>
    void publish(T& field, T value);

    Context context_;
    Services services_;
    const OrvDriveStatus& status_;
    std::shared_ptr<Life> life_;
    OrvObservable changes_;

    std::vector<Row> rows_;
    std::optional<std::string> rowsAccount_;
    bool reading_ = false;
    std::optional<std::string> message_;
    std::optional<std::pair<std::string, Time>> lastRead_;
};

// What a load gives the model.
struct OrvRecentActivityOutcome {
    enum class Kind { rows, keepLast, hide };
    Kind kind = Kind::hide;
    std::vector<OrvRecentActivity::Row> rows;  // rows only
    friend bool operator==(const OrvRecentActivityOutcome&, const OrvRecentActivityOutcome&) = default;
};

struct OrvRecentActivityLoader {
    using Outcome = OrvRecentActivityOutcome;
    // Events asked of each space; rows kept after the merge.
    static constexpr int eventsPerSpace = 8;
    static constexpr std::size_t rowsKept = 8;

    // Reads every space in order: a space refused with 403 is skipped; 429, any status of 500 and
    // above and no answer keep the last rows; any other failure hides them. No spaces, or every
    // space skipped, hides them. Otherwise the rows of all spaces, sorted, at most 8. Never throws.
    static Outcome load(const OrvRecentActivity::Services& services, const OrvRecentActivity::SpaceList& spaces,
                        const std::string& account);
};

// How a row reads: the action's word, the file kind's symbol, the time and the subtitle.
namespace OrvRecentRow {
std::string_view actionWord(OrvRecentFileActivity::Action action);
// A symbol name from the file name's last extension (any case): "waveform", "film", "photo",
// "music.note.list", "doc.richtext", "doc.text", "doc.zipper", else "doc".
std::string_view fileSymbol(std::string_view fileName);
// "Just now" within a minute of `now` (and for a time ahead of it), else a short relative text
// ("5 min ago", "3 hr ago", "2 days ago", "3 wk ago", "4 mo ago", "2 yr ago").
std::string timeText(OrvRecentActivity::Time occurredAt, OrvRecentActivity::Time now);
// Who, when and where, joined by " · ".
std::string subtitle(const OrvRecentActivity::Row& row, OrvRecentActivity::Time now);
// The help text: "Deleted", else the action's word and " — Show in File Manager".
std::string helpText(const OrvRecentActivity::Row& row);
// The file name, the action's word and the subtitle, joined by ", ".
std::string accessibilityLabel(const OrvRecentActivity::Row& row, OrvRecentActivity::Time now);
}  // namespace OrvRecentRow
