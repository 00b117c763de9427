/*
 * Fills the drive's published state in passes that alternate between the main thread and the
 * worker pool. pass() reads the pause and the session, then afterCount(), afterDomains() and
 * afterTransfer() each apply one blocking read and start the next. Every step must end in `ended`,
 * early or late, because runPasses() relies on it to start another pass or release the waiting
 * callers; a path without it would leave running_ set for good. Two delayed refreshes feed the
 * same entry point: the follow-up while files move and the end of an upload pause.
 */
#include "app/menubar/OrvDriveStatus.h"

#include "app/menubar/OrvMenuBarEnvironment.h"
#include "app/menubar/OrvRecentActivity.h"

#include "Common/OrvCrashReporting.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentRecovery.h"
#include "Server/mounts/OrvDocumentRepairs.h"
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/mounts/OrvPendingWrites.h"
#include "Server/mounts/OrvTransferReport.h"
#include "Server/session/OrvAuth.h"

#include "platform/AsciiText.h"
#include "platform/DomainManager.h"
#include "platform/Log.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

constexpr const char* domainsDidChange = "io.orvale.drive.domainsDidChange";

}  // namespace

// ---- making it ----

OrvDriveStatus& OrvDriveStatus::shared() {
    // Made with new and never deleted, so it is not torn down while the process exits. The formats
    // are not set here, so the context keeps its plain ones.
    static OrvDriveStatus* instance = [] {
        const auto& environment = OrvMenuBarEnvironment::current();
        Context context;
        context.mainThread = environment.mainThread;
        context.workers = environment.workers;
        context.wallClock = environment.wallClock;
        context.notificationCenter = environment.notificationCenter;
        return new OrvDriveStatus(std::move(context),
                                  engineServices(environment.domainManager, environment.uploadSettings));
    }();
    return *instance;
}

OrvDriveStatus::Services OrvDriveStatus::engineServices(std::shared_ptr<platform::DomainManager> domains,
                                                        std::shared_ptr<OrvUploadSettings> uploadSettings) {
    Services services;
    // The closures ask the engine on each call and hold no session of their own, so a pass sees a
    // sign-in or sign-out that came after this was built.
    services.isConfigured = [] { return OrvAuth::shared().isConfigured(); };
    services.signedInUser = []() -> std::optional<Services::User> {
        auto session = OrvAuth::shared().session();
        if (!session) return std::nullopt;
        return Services::User{session->email, session->userId};
    };
    services.accountIdentifier = [] { return OrvMounts::accountIdentifier(); };
    services.isAccountDomain = [](std::string_view identifier) { return OrvMounts::isAccountDomain(identifier); };
    services.recoveryAccount = [] { return OrvMounts::recoveryAccount(); };
    services.attentionCount = [] {
        // One scope serves both reads, so the writes and the documents in the sum are taken from
        // the same place.
        const auto scope = OrvFacadeScope::current();
        const auto report = OrvPendingWrites::report(scope);
        return attentionCountOf(report, OrvDocumentRepairs::documentRecovery(scope));
    };
    services.domains = [domains] {
        // Thrown, not returned as an empty list: afterDomains() would take an empty list to mean
        // that the account has no domain and would clear the folders.
        if (!domains) throw std::runtime_error("no domain registry");
        return domains->domains();
    };
    services.transferSummary = [](Time now) { return OrvTransferReport::transferSummary(OrvFacadeScope::current(), now); };
    services.spaceFolders = &listSpaceFolders;
    services.uploadSettings = std::move(uploadSettings);
    services.refreshRecentActivity = [] { OrvRecentActivity::shared().refreshIfNeeded(); };
    return services;
}

// With three rows of kind write, two rows of another kind and one recovery out of four that needs
// attention, the result is 3 + 1 = 4.
std::int64_t OrvDriveStatus::attentionCountOf(const OrvPendingWritesReport& report,
                                              const std::vector<OrvDocumentRecovery>& recoveries) {
    const auto writes = std::count_if(report.writes.begin(), report.writes.end(),
                                      [](const OrvPendingWrite& row) { return row.kind == OrvPendingWrite::Kind::write; });
    const auto documents = std::count_if(recoveries.begin(), recoveries.end(),
                                         [](const OrvDocumentRecovery& row) { return row.needsAttention(); });
    return static_cast<std::int64_t>(writes + documents);
}

std::vector<std::filesystem::path> OrvDriveStatus::listSpaceFolders(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return folders;
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) return {};
        const auto name = it->path().filename().string();
        // Leaves out hidden entries before their type is looked up; a folder named ".cache" is
        // skipped.
        if (name.empty() || name.front() == '.') continue;
        // The entry itself, never what a link names: only real folders of the root are spaces.
        std::error_code statusError;
        const auto status = it->symlink_status(statusError);
        if (statusError || !std::filesystem::is_directory(status)) continue;
        folders.push_back(it->path());
    }
    // A directory is listed in no promised order, so the names are sorted here. Names that compare
    // equal keep the order of the listing.
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return OrvText::precedesInNameOrder(a.filename().string(), b.filename().string());
    });
    return folders;
}

// life_ points back to this object and the closures hold it weakly, so their lock() fails once the
// status is gone. The constructor starts no pass; apart from `configured`, the state keeps its
// defaults until somebody calls refresh().
OrvDriveStatus::OrvDriveStatus(Context context, Services services)
    : context_(std::move(context)),
      services_(std::move(services)),
      life_(std::make_shared<Life>(Life{this})),
      logger_(platform::Log::logger("drive-status")) {
    if (!context_.mainThread || !context_.workers || !context_.wallClock)
        throw std::invalid_argument("the drive status needs a main thread, workers and a clock");
    if (!services_.uploadSettings) throw std::invalid_argument("the drive status needs the upload settings");
    state_.configured = services_.isConfigured();
    if (auto* center = context_.notificationCenter) {
        // Delivered on the posting thread: only handed on to the main thread.
        auto handOn = [main = context_.mainThread, weak = std::weak_ptr<Life>(life_)](const platform::Notification&) {
            main->post([weak] {
                if (auto life = weak.lock()) life->status->refresh(true);
            });
        };
        // Both notifications ask for the folders too, because a change of session or of domains
        // can change which folders there are.
        observers_.push_back(center->addObserver(std::string(OrvAuth::sessionDidChange), std::nullopt, handOn));
        observers_.push_back(center->addObserver(domainsDidChange, std::nullopt, handOn));
    }
}

// Observers go first so that no new refresh is posted. Those already posted find life_ expired.
OrvDriveStatus::~OrvDriveStatus() {
    observers_.clear();
    pauseDeadline_.cancel();
}

OrvDriveStatus::Time OrvDriveStatus::now() const { return context_.wallClock->now(); }

// The time and formats are filled into the copy, so texts such as the end of a pause are worked
// out for the moment of the call.
OrvDriveState OrvDriveStatus::state() const {
    OrvDriveState state = state_;
    state.now = now();
    state.formats = context_.formats;
    return state;
}

// T is deduced from both arguments, so the value must have exactly the field's type. That is why
// callers spell out std::int64_t{0} or an empty std::optional.
template <class T>
void OrvDriveStatus::publish(T& field, T value) {
    field = std::move(value);
    changes_.notify();
}

// The callbacks capture a plain `this`, so the weak life_ is handed along as their guard.
template <class Work, class Then>
void OrvDriveStatus::background(Work work, Then then) {
    offMain(*context_.workers, context_.mainThread, std::weak_ptr<Life>(life_), std::move(work), std::move(then));
}

// ---- refreshing ----

void OrvDriveStatus::refresh(bool foldersWanted, std::function<void()> done) {
    // The wish for folders is kept until a pass takes it. If refresh(true) and then refresh(false)
    // arrive during a pass, one more pass follows, and it lists the folders.
    foldersWanted_ = foldersWanted_ || foldersWanted;
    if (done) waiting_.push_back(std::move(done));
    if (running_) {
        refreshAgain_ = true;
        return;
    }
    running_ = true;
    runPasses();
}

// One pass after another while requests came in during the last one.
void OrvDriveStatus::runPasses() {
    // Both flags are taken before the pass starts, so a request made during the pass sets them
    // afresh and is not lost.
    refreshAgain_ = false;
    const bool folders = std::exchange(foldersWanted_, false);
    pass(folders, [this] {
        if (refreshAgain_) {
            runPasses();
        } else {
            runEnded();
        }
    });
}

void OrvDriveStatus::runEnded() {
    // running_ is lowered and the list emptied before any caller runs, so a `done` that calls
    // refresh() starts a new run and is not mixed into the one just ended.
    running_ = false;
    auto callers = std::exchange(waiting_, {});
    for (auto& done : callers) done();
}

void OrvDriveStatus::refreshIfStale(Time now, std::function<void()> done) {
    // Both times start at the clock's epoch, so the first call finds everything stale. Exactly 30
    // s old is already stale. With folders read 40 s ago and the state 10 s ago, a refresh with
    // folders is started.
    const bool foldersStale = now - lastFoldersRead_ >= staleAfter;
    if (!foldersStale && now - lastStateRead_ < staleAfter) {
        if (done) done();
        return;
    }
    // Joins the current run without setting refreshAgain_, so it causes no extra pass, unlike
    // refresh().
    if (running_) {
        if (done) waiting_.push_back(std::move(done));
        return;
    }
    refresh(foldersStale, std::move(done));
}

void OrvDriveStatus::applicationDidBecomeActive() { refreshIfStale(now()); }

void OrvDriveStatus::clearFolders() {
    publish(state_.rootURL, std::optional<std::filesystem::path>());
    publish(state_.spaceFolders, std::vector<std::filesystem::path>());
}

void OrvDriveStatus::pass(bool folders, std::function<void()> ended) {
    syncPause();
    // Compared in lower case, so an identifier that differs only in case does not count as another
    // account.
    const auto account = lowercasedIdentifier(services_.accountIdentifier());
    if (account != foldersAccount_) {
        // Another account's folders are never shown, not even until this pass has read.
        clearFolders();
        // Makes the folders stale for the next refreshIfStale(), even if this pass was not asked
        // to list them.
        lastFoldersRead_ = Time{};
        foldersAccount_ = account;
    }
    publish(state_.configured, services_.isConfigured());
    const auto user = services_.signedInUser();
    publish(state_.email, user ? std::optional<std::string>(user->email.value_or(user->userId)) : std::nullopt);
    // Noted before the count starts; afterCount() compares it with the account of that later
    // moment.
    const auto recovery = services_.recoveryAccount();
    background(services_.attentionCount, [this, folders, recovery, ended = std::move(ended)](auto count) mutable {
        afterCount(folders, recovery, std::move(count), std::move(ended));
    });
}

// A failed count is logged, the old number stays and the pass goes on to the domains. A changed
// account ends the pass instead.
void OrvDriveStatus::afterCount(bool folders, std::optional<std::string> recovery, OrvOutcome<std::int64_t> count,
                                std::function<void()> ended) {
    if (!count.ok()) {
        logger_.error("pending writes could not be read: %{public}s", count.errorText());
    } else {
        // A count of the account that was signed in before is not shown for the one signed in now.
        if (services_.recoveryAccount() != recovery) return ended();
        publish(state_.pendingCount, count.value());
    }
    background(services_.domains, [this, folders, ended = std::move(ended)](auto domains) mutable {
        afterDomains(folders, std::move(domains), std::move(ended));
    });
}

// A failed listing returns before the read times are stamped, so the next refreshIfStale() tries
// again and does not take the old state for fresh.
void OrvDriveStatus::afterDomains(bool folders, OrvOutcome<std::vector<platform::Domain>> domains,
                                  std::function<void()> ended) {
    if (!domains.ok()) {
        logger_.error("domains could not be listed: %{public}s", domains.errorText());
        return ended();
    }
    const auto& list = domains.value();
    const auto domain = std::find_if(list.begin(), list.end(),
                                     [&](const platform::Domain& d) { return services_.isAccountDomain(d.identifier); });
    const auto time = now();
    lastStateRead_ = time;
    // Stamped even if there turns out to be no domain: that is an answer too, and without the
    // stamp each refreshIfStale() would start a new run. A real listing stamps it again in
    // afterTransfer().
    if (folders) lastFoldersRead_ = time;
    if (domain == list.end()) {
        publish(state_.domainEnabled, std::optional<bool>());
        OrvCrashReporting::setDomainState("none");
        publish(state_.uploads, std::int64_t{0});
        publish(state_.downloads, std::int64_t{0});
        clearFolders();
        return ended();
    }
    const bool enabled = domain->enabled;
    publish(state_.domainEnabled, std::optional<bool>(enabled));
    OrvCrashReporting::setDomainState(enabled ? "enabled" : "disabled");
    // The system reports no transfer progress here: the host's summary stands for it.
    publish(state_.uploads, std::int64_t{0});
    publish(state_.downloads, std::int64_t{0});
    // The function and the time are copied into the work, so the worker does not reach into
    // services_. The root folder is copied as well, because the domain list is gone when the
    // result arrives.
    background([summary = services_.transferSummary, time] { return summary(time); },
               [this, folders, enabled, root = domain->rootFolder, ended = std::move(ended)](auto transfer) mutable {
                   if (transfer.ok()) {
                       publish(state_.transfer, std::move(transfer.value()));
                   } else {
                       logger_.error("transfers could not be read: %{public}s", transfer.errorText());
                   }
                   // These two read the summary, so they come after it is published. If the read
                   // failed they work with the previous one.
                   stallCheck();
                   armFollowUp();
                   afterTransfer(folders, enabled, std::move(root), std::move(ended));
               });
}

void OrvDriveStatus::afterTransfer(bool folders, bool enabled, std::filesystem::path root, std::function<void()> ended) {
    // With the domain switched off the root folder is not looked at on disk.
    if (!enabled) {
        clearFolders();
        return ended();
    }
    // `folders` tells "not asked for" from "asked for and empty": the first keeps the published
    // list, the second replaces it with an empty one.
    struct Found {
        bool rootUsable = false;
        std::optional<std::vector<std::filesystem::path>> folders;
    };
    background(
        [list = services_.spaceFolders, root, folders] {
            Found found;
            std::error_code ec;
            // The root is the registry's folder itself, never a link to somewhere else.
            found.rootUsable = !root.empty() && std::filesystem::is_directory(std::filesystem::symlink_status(root, ec));
            if (found.rootUsable && folders) found.folders = list(root);
            return found;
        },
        [this, root, ended = std::move(ended)](auto found) mutable {
            if (!found.ok() || !found.value().rootUsable) {
                publish(state_.rootURL, std::optional<std::filesystem::path>());
                return ended();
            }
            publish(state_.rootURL, std::optional<std::filesystem::path>(root));
            if (found.value().folders) {
                publish(state_.spaceFolders, std::move(*found.value().folders));
                lastFoldersRead_ = now();
                // Asked only after a listing, when the root and the folders are already published.
                if (services_.refreshRecentActivity) services_.refreshRecentActivity();
            }
            ended();
        });
}

void OrvDriveStatus::stallCheck() {
    OrvUploadStallDetector::Sample sample;
    // During a pause the sample keeps its defaults, so a queue that stands still on purpose is not
    // handed to the detector as unfinished work.
    if (!state_.uploadsPausedUntil) {
        sample.unfinished = state_.transfer ? state_.transfer->unfinished() : 0;
        sample.confirmed = state_.transfer ? state_.transfer->confirmed : 0;
        sample.uploads = state_.uploads;
        sample.completedUnits = 0;  // no progress is reported
    }
    const auto time = now();
    if (auto signal = stallDetector_.observe(sample, time)) OrvCrashReporting::report(*signal, time);
}

void OrvDriveStatus::armFollowUp() {
    // One follow-up at a time, however many passes run before it fires.
    if (followUpArmed_) return;
    // With no uploads or downloads and two unfinished transfers the sum is 2 and a follow-up is
    // armed. At 0 none is, which is how the chain of follow-ups ends.
    if (state_.uploads + state_.downloads + (state_.transfer ? state_.transfer->unfinished() : 0) < 1) return;
    followUpArmed_ = true;
    context_.mainThread->after(followUpDelay, [weak = std::weak_ptr<Life>(life_)] {
        auto life = weak.lock();
        if (!life) return;
        // Lowered before the refresh, so that the pass it starts can arm the next follow-up.
        life->status->followUpArmed_ = false;
        life->status->refresh(false);
    });
}

// ---- the upload pause ----

void OrvDriveStatus::syncPause() {
    const auto time = now();
    const auto paused = services_.uploadSettings->pausedUntil(time);
    if (paused != state_.uploadsPausedUntil) publish(state_.uploadsPausedUntil, paused);
    // Compared with the end the deadline was last set for, so repeated passes leave a running
    // timer alone.
    if (paused == pauseDeadlineFor_) return;
    pauseDeadline_.cancel();
    pauseDeadline_ = {};
    pauseDeadlineFor_ = paused;
    // An open-ended pause gets no timer. Its end is already noted above, so the next pass returns
    // at the comparison.
    if (!paused || *paused - time > openEndedPause) return;
    // An end that has already passed counts as zero time left, never as a negative delay.
    const auto left = std::max<Time::duration>(*paused - time, Time::duration::zero());
    // Fires one second late on purpose: a pause with 90 s left is looked at after 91 s. The cast
    // may cut off a fraction, and firing early would find the pause still in force.
    pauseDeadline_ = context_.mainThread->after(
        std::chrono::duration_cast<OrvMainThread::Duration>(left) + std::chrono::seconds(1),
        [weak = std::weak_ptr<Life>(life_)] {
            if (auto life = weak.lock()) life->status->refresh(false);
        });
}

void OrvDriveStatus::pauseUploads(PauseLength length) {
    changePause([&] { services_.uploadSettings->pause(OrvUploadSettings::until(length, now())); }, "paused");
}

void OrvDriveStatus::resumeUploads() {
    changePause([&] { services_.uploadSettings->resume(); }, "resumed");
}

// Stores the change, publishes the pause as it now stands and starts a refresh (not waited for).
void OrvDriveStatus::changePause(const std::function<void()>& change, const char* done) {
    // A failed change is logged and not passed on to the caller. syncPause() then reads the
    // settings again, so what is published is the stored pause and not the one asked for.
    try {
        change();
    } catch (const std::exception& e) {
        logger_.error("❌ uploads could not be %{public}s: %{public}s", done, e.what());
    }
    syncPause();
    logger_.info("uploads %{public}s", done);
    // Posted, not called, so the caller returns before the pass begins.
    context_.mainThread->post([weak = std::weak_ptr<Life>(life_)] {
        if (auto life = weak.lock()) life->status->refresh(false);
    });
}
