// The application's one picture of the drive as the panel shows it: whether the drive is set up,
// who is signed in, whether the account's domain exists and is switched on, how many changes need
// attention, what is being transferred, the domain's root folder and the space folders in it, and
// whether uploads are paused. It lives on the main thread for the life of the process.
//
// It never reads on a timer of its own: refresh passes run when the status item, its popover, the
// welcome window, the notices or the shell ask, when the session or the domains change, at the
// follow-up that watches a transfer (every 5 s while one runs) and at the end of an upload pause.
// Requests made while a pass runs coalesce into one more pass. The reads that touch files (the
// journals behind the attention count, the domain registry, the upload records, the root folder's
// listing) run on the worker pool; their results are applied on the main thread.
//
// Every write of a published field is announced on `changes()` (after it is stored), also when
// the value did not change; only the pause end is compared first.
#pragma once

#include "app/menubar/OrvMainThread.h"
#include "app/menubar/OrvObservable.h"

#include "Common/OrvUploadSettings.h"
#include "Common/OrvUploadStallDetector.h"
#include "Server/uploads/OrvTransferSummary.h"

#include "platform/Clock.h"
#include "platform/NotificationCenter.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OrvDocumentRecovery;
struct OrvPendingWritesReport;

namespace platform {
class DomainManager;
struct Domain;
class Logger;
}  // namespace platform

// The published state of the drive status at one moment, with the time and the formats its texts
// need: the headline's rules and texts read it. The status gives one with state(); tests make
// their own.
struct OrvDriveState {
    using Time = std::chrono::system_clock::time_point;

    // The drive's state in one word, chosen by a fixed order of rules (see headline()).
    struct Headline {
        enum class Case { needsAttention, transferring, paused, notSetUp, signedOut, settingUp, turnOn, ready };
        Case kind = Case::ready;
        std::int64_t count = 0;      // needsAttention
        std::int64_t uploads = 0;    // transferring
        std::int64_t downloads = 0;  // transferring
        std::optional<Time> until;   // paused
        friend bool operator==(const Headline&, const Headline&) = default;
    };

    // Times as the user reads them, in the user's locale: a short time ("14:30") and an
    // abbreviated date with a short time ("3 May 2024, 14:30").
    struct TimeFormats {
        std::function<std::string(Time)> shortTime;
        std::function<std::string(Time)> dateAndTime;
        // Plain formats of the process's time zone, for code without a locale of its own.
        static TimeFormats plain();
    };

    // A pause ending further ahead than this has no end as far as the texts go.
    static constexpr std::chrono::seconds openEndedPause{315'360'000};

    bool configured = false;
    // The signed-in user's e-mail, else the user id; none while nobody is signed in.
    std::optional<std::string> email;
    // Whether the account's domain is switched on; none without a domain.
    std::optional<bool> domainEnabled;
    std::int64_t pendingCount = 0;
    std::int64_t uploads = 0;
    std::int64_t downloads = 0;
    std::optional<OrvTransferSummary> transfer;
    std::optional<std::filesystem::path> rootURL;
    std::vector<std::filesystem::path> spaceFolders;
    std::optional<Time> uploadsPausedUntil;

    Time now{};
    TimeFormats formats = TimeFormats::plain();

    Headline headline() const;
    std::string title() const { return title(headline()); }
    std::string title(const Headline& headline) const;
    static std::string_view symbolName(const Headline& headline);
    // The status item's badge: none below 1, "9+" above 9.
    std::optional<std::string> badgeText() const;
    // "Uploads paused", the end ("" when open-ended, " until 14:30", " until tomorrow", " until
    // 3 May 2024, 14:30") and the downloads still running.
    std::string pausedText(Time until) const;
    std::optional<std::string> pauseStatusText() const;
};

class OrvDriveStatus {
public:
    using Time = std::chrono::system_clock::time_point;
    using PauseLength = OrvUploadSettings::PauseLength;

    using Headline = OrvDriveState::Headline;
    using TimeFormats = OrvDriveState::TimeFormats;

    // What a pass reads. engineServices() binds them to the process's engine; tests give their own.
    struct Services {
        // Whether the drive's configuration file can be read.
        std::function<bool()> isConfigured;
        // The signed-in user as the session holds it: e-mail (when it has one) and user id.
        struct User {
            std::optional<std::string> email;
            std::string userId;
        };
        std::function<std::optional<User>()> signedInUser;
        // The stored account's user id (as stored); whether a domain identifier is the account's;
        // the account whose journals are read (lower case).
        std::function<std::optional<std::string>()> accountIdentifier;
        std::function<bool(std::string_view identifier)> isAccountDomain;
        std::function<std::optional<std::string>()> recoveryAccount;
        // Blocking, on the worker pool; they may throw. The unsent writes plus the document saves
        // that need attention; the domains of the registry; the host's transfer summary; the
        // visible folders directly inside a root folder, sorted.
        std::function<std::int64_t()> attentionCount;
        std::function<std::vector<platform::Domain>()> domains;
        std::function<std::optional<OrvTransferSummary>(Time now)> transferSummary;
        std::function<std::vector<std::filesystem::path>(const std::filesystem::path& root)> spaceFolders;
        // The upload pause as the shared defaults hold it.
        std::shared_ptr<OrvUploadSettings> uploadSettings;
        // Asks the recent activity to read when its own rules allow (main thread).
        std::function<void()> refreshRecentActivity;
    };

    // Where the status runs.
    struct Context {
        std::shared_ptr<OrvMainThread> mainThread;
        platform::WorkerPool* workers = nullptr;
        std::shared_ptr<platform::WallClock> wallClock;
        // Session and domain changes arrive here; none: nothing is observed.
        platform::NotificationCenter* notificationCenter = nullptr;
        TimeFormats formats = TimeFormats::plain();
    };

    // How long reads stay fresh for refreshIfStale; the follow-up while files move; how long the
    // sample of a stalled upload must stand.
    static constexpr std::chrono::seconds staleAfter{30};
    static constexpr std::chrono::seconds followUpDelay{5};
    static constexpr std::chrono::seconds stallThreshold{600};
    // A pause ending further ahead than this has no deadline.
    static constexpr std::chrono::seconds openEndedPause = OrvDriveState::openEndedPause;

    // The process's status, made on first use from the application's environment
    // (OrvMenuBarEnvironment) over the engine; main thread.
    static OrvDriveStatus& shared();
    // The engine's facade, session and domain registry as a pass reads them.
    static Services engineServices(std::shared_ptr<platform::DomainManager> domains,
                                   std::shared_ptr<OrvUploadSettings> uploadSettings);
    // The visible folders directly inside `root`, sorted by name as file managers sort them;
    // hidden entries, files and links are left out. A root that cannot be listed has none.
    static std::vector<std::filesystem::path> listSpaceFolders(const std::filesystem::path& root);
    // The unsent writes of a pending-writes report (its upload rows do not count) plus the
    // document saves that need attention.
    static std::int64_t attentionCountOf(const OrvPendingWritesReport& report,
                                         const std::vector<OrvDocumentRecovery>& recoveries);

    OrvDriveStatus(Context context, Services services);
    ~OrvDriveStatus();
    OrvDriveStatus(const OrvDriveStatus&) = delete;
    OrvDriveStatus& operator=(const OrvDriveStatus&) = delete;

    // ---- published state (main thread) ----
    bool configured() const { return state_.configured; }
    const std::optional<std::string>& email() const { return state_.email; }
    std::optional<bool> domainEnabled() const { return state_.domainEnabled; }
    std::int64_t pendingCount() const { return state_.pendingCount; }
    std::int64_t uploads() const { return state_.uploads; }
    std::int64_t downloads() const { return state_.downloads; }
    const std::optional<OrvTransferSummary>& transfer() const { return state_.transfer; }
    const std::optional<std::filesystem::path>& rootURL() const { return state_.rootURL; }
    const std::vector<std::filesystem::path>& spaceFolders() const { return state_.spaceFolders; }
    const std::optional<Time>& uploadsPausedUntil() const { return state_.uploadsPausedUntil; }
    // All of it, now.
    OrvDriveState state() const;

    OrvObservable& changes() { return changes_; }

    // ---- refreshing (main thread) ----
    // A coalesced refresh; `done` runs once the run that covers this request has ended.
    void refresh(bool foldersWanted, std::function<void()> done = {});
    // Refreshes only when the last reads are at least staleAfter old (listing the folders when
    // they are); while a run is going only waits for it.
    void refreshIfStale(Time now, std::function<void()> done = {});
    // Whether a refresh run is going.
    bool refreshing() const { return running_; }
    // The application became active: refreshIfStale.
    void applicationDidBecomeActive();

    // ---- the upload pause (main thread) ----
    void pauseUploads(PauseLength length);
    void resumeUploads();

    // ---- the headline (main thread) ----
    Headline headline() const { return state().headline(); }
    std::string title() const { return state().title(); }
    static std::string_view symbolName(const Headline& headline) { return OrvDriveState::symbolName(headline); }
    std::optional<std::string> badgeText() const { return state().badgeText(); }
    std::string pausedText(Time until) const { return state().pausedText(until); }
    std::optional<std::string> pauseStatusText() const { return state().pauseStatusText(); }

    // The time now on the status's clock.
    Time now() const;

private:
    struct Life {
        OrvDriveStatus* status;
    };

    template <class T>
    void publish(T& field, T value);
    void pass(bool folders, std::function<void()> ended);
    void afterCount(bool folders, std::optional<std::string> recovery, OrvOutcome<std::int64_t> count,
                    std::function<void()> ended);
    void afterDomains(bool folders, OrvOutcome<std::vector<platform::Domain>> domains, std::function<void()> ended);
    void afterTransfer(bool folders, bool enabled, std::filesystem::path root, std::function<void()> ended);
    void syncPause();
    void changePause(const std::function<void()>& change, const char* done);
    void stallCheck();
    void armFollowUp();
    void clearFolders();
    void runPasses();
    void runEnded();
    template <class Work, class Then>
    void background(Work work, Then then);

    Context context_;
    Services services_;
    std::shared_ptr<Life> life_;
    platform::Logger& logger_;
    OrvObservable changes_;

    OrvDriveState state_;  // published: now and formats unused

    // the refresh machinery
    bool running_ = false;
    bool refreshAgain_ = false;
    bool foldersWanted_ = false;
    std::vector<std::function<void()>> waiting_;  // callers of the running run
    Time lastStateRead_{};
    Time lastFoldersRead_{};
    std::optional<std::string> foldersAccount_;
    bool followUpArmed_ = false;
    OrvUploadStallDetector stallDetector_{stallThreshold};
    OrvMainThread::Delayed pauseDeadline_;
    std::optional<Time> pauseDeadlineFor_;
    std::vector<platform::ObserverToken> observers_;
};
