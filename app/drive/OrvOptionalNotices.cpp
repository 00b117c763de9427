/*
 * Turns status changes, confirmed uploads and teammates' files into desktop notices, subject to
 * the stored switches. Observer callbacks and worker results are posted to the UI executor and
 * reach the object through weak references. A status change updates the pending count, which can
 * post or withdraw the needs-attention notice, and drives the upload path: activity, a quiet
 * delay, a fresh status, a history read on a worker, then one notice. Teammates' files are
 * buffered and flushed as a batch. Nothing is observed until start is called, and the notices
 * leave through deliver, which asks for permission first.
 */
#include "app/drive/OrvOptionalNotices.h"

#include "Server/feed/OrvSyncFeed.h"
#include "Server/feed/OrvTeammateFile.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/mounts/OrvTransferReport.h"
#include "Server/session/OrvAuth.h"
#include "platform/DomainManager.h"
#include "app/drive/OrvRefusalNotifier.h"
#include "platform/AsciiText.h"
#include "platform/SharedDefaults.h"
#include "platform/WorkerPool.h"

#include <algorithm>

namespace {

constexpr std::string_view leftQuote = "\u201C";
constexpr std::string_view rightQuote = "\u201D";

std::string quoted(const std::string& name) { return std::string(leftQuote) + name + std::string(rightQuote); }

// The name of the first shown space whose lower-cased id is `space`.
std::optional<std::string> spaceName(const OrvOptionalNotices::SpaceList& spaces, std::string_view space) {
    for (const auto& [id, name] : spaces)
        if (platform::asciiLowercased(id) == space) return name;
    return std::nullopt;
}

}  // namespace

using Center = accountdrive::UserNotificationCenter;

std::shared_ptr<OrvOptionalNotices> OrvOptionalNotices::make(Ports ports) {
    return std::shared_ptr<OrvOptionalNotices>(new OrvOptionalNotices(std::move(ports)));
}

// The creation time is the first lower limit handed to confirmedUploads; switching the upload
// notices on or off moves it.
OrvOptionalNotices::OrvOptionalNotices(Ports ports) : ports_(std::move(ports)), uploadsSince_(ports_.wallClock->now()) {}

// The delayed callbacks hold weak references, so cancelling spares idle wake-ups rather than
// guarding against a dead object.
OrvOptionalNotices::~OrvOptionalNotices() {
    poll_.cancel();
    settleWait_.cancel();
    teammateFlush_.cancel();
}

// Reads the store at each call, so a changed switch counts from the next check on.
bool OrvOptionalNotices::enabled(OrvNotificationKind kind) const {
    return OrvNotificationPreferences::enabled(*ports_.defaults, kind);
}

OrvOptionalNotices::SpaceList OrvOptionalNotices::mountedSpaces() const { return OrvMounts::mountedSpaces(*ports_.defaults); }

void OrvOptionalNotices::start() {
    // A second call would register the observers again, and the same event would be handled twice.
    if (started_) return;
    started_ = true;
    std::weak_ptr<OrvOptionalNotices> weak = weak_from_this();
    auto* ui = ports_.ui;
    // Builds a handler that ignores the notification's content and runs the given member on the UI
    // executor. It captures the executor itself, since the object is locked only once the posted
    // step runs.
    auto later = [weak, ui](void (OrvOptionalNotices::*step)()) {
        return [weak, ui, step](const platform::Notification&) {
            ui->post([weak, step] {
                if (auto self = weak.lock()) (self.get()->*step)();
            });
        };
    };
    statusChange_ = ports_.status->observe([weak, ui] {
        ui->post([weak] {
            if (auto self = weak.lock()) self->statusChanged();
        });
    });
    if (auto* center = ports_.center) {
        observers_.push_back(center->addObserver(OrvSyncFeed::teammateFilesAdded, std::nullopt,
                                                 [weak, ui](const platform::Notification& notification) {
                                                     // The pointer form of any_cast yields null for
                                                     // another payload type instead of throwing. The
                                                     // files are copied because the posted step runs
                                                     // after the notification's handler has returned.
                                                     const auto* files = std::any_cast<std::vector<OrvTeammateFile>>(&notification.payload);
                                                     if (!files) return;
                                                     ui->post([weak, files = *files]() mutable {
                                                         if (auto self = weak.lock()) self->teammateFilesArrived(std::move(files));
                                                     });
                                                 }));
        observers_.push_back(center->addObserver(std::string(OrvAuth::sessionDidChange), std::nullopt,
                                                 later(&OrvOptionalNotices::updatePolling)));
        observers_.push_back(center->addObserver(platform::DomainManager::didChange, std::nullopt,
                                                 later(&OrvOptionalNotices::updatePolling)));
    }
    // The observers are in place before the first count is read, so no change between the two is
    // missed.
    ui->post([weak] {
        if (auto self = weak.lock()) self->seed();
    });
}

// Until the count was read once, changes of it are not announced: changes already pending at
// launch never make a notice.
void OrvOptionalNotices::seed() {
    std::weak_ptr<OrvOptionalNotices> weak = weak_from_this();
    ports_.status->refresh(false, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // With 3 changes pending at launch this starts at 3: a rise to 5 stays silent, and a
        // notice needs a fall to 0 first.
        self->lastPending_ = self->ports_.status->reading().pendingCount;
        self->seeded_ = true;
        self->updatePolling();
    });
}

void OrvOptionalNotices::updatePolling() {
    // Teammates' files arrive by notification, so that switch alone needs no polling.
    if (!enabled(OrvNotificationKind::uploadsFinished) && !enabled(OrvNotificationKind::needsAttention)) {
        poll_.cancel();
        // The handle is emptied as well, because an empty handle is what lets a later call start
        // polling again.
        poll_ = {};
        return;
    }
    // A running poll is left alone, so repeated calls do not push the next refresh further away.
    if (!poll_) schedulePoll();
}

void OrvOptionalNotices::schedulePoll() {
    std::weak_ptr<OrvOptionalNotices> weak = weak_from_this();
    poll_ = ports_.ui->postAfter(pollInterval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The next round is set before the refresh, so polling goes on until updatePolling cancels
        // it. The refresh needs no completion here: changes come back through the status observer.
        self->schedulePoll();
        self->ports_.status->refresh(false, {});
    });
}

void OrvOptionalNotices::statusChanged() {
    const auto reading = ports_.status->reading();
    if (seeded_) {
        const auto pending = reading.pendingCount;
        // Only crossings between zero and non-zero matter: the counts 0, 2, 3, 0 post one notice
        // at 2, stay silent at 3 and withdraw it at the last 0. The withdrawal ignores the switch,
        // so a notice posted before switching off still goes away.
        if (lastPending_ == 0 && pending > 0) {
            if (enabled(OrvNotificationKind::needsAttention)) postNeedsAttention(pending);
        } else if (pending == 0 && lastPending_ > 0) {
            ports_.notifier->center().removeDeliveredNotifications({needsAttentionIdentifier});
        }
        // Tracked while the switch is off too, so turning it on with 4 changes pending announces
        // nothing.
        lastPending_ = pending;
    }
    if (!enabled(OrvNotificationKind::uploadsFinished)) {
        uploadActivity_ = false;
        return;
    }
    // An unknown transferUnfinished with no uploads is neither busy nor quiet: it passes here, but
    // the check further down starts no settle for it, and the remembered activity stays.
    const bool busy = (reading.transferUnfinished && *reading.transferUnfinished > 0) || reading.uploads >= 1;
    if (busy) {
        uploadActivity_ = true;
        cancelSettle();
        return;
    }
    // A settle already under way is not restarted by further quiet statuses, so they cannot delay
    // the notice.
    if (!uploadActivity_ || !reading.transferUnfinished || settle_) return;
    // The timer, the refresh and the worker's read carry this number along. Cancelling the timer
    // cannot call back a refresh or read already begun, so each step compares its number with
    // settle_ and stops when they differ.
    const auto settle = ++settleCount_;
    settle_ = settle;
    std::weak_ptr<OrvOptionalNotices> weak = weak_from_this();
    settleWait_ = ports_.ui->postAfter(settleDelay, [weak, settle] {
        if (auto self = weak.lock()) self->settleUploads(settle);
    });
}

void OrvOptionalNotices::cancelSettle() {
    settleWait_.cancel();
    settleWait_ = {};
    settle_.reset();
}

void OrvOptionalNotices::settleUploads(std::uint64_t settle) {
    // An empty settle_ equals no number: settle 4 stops here after being cancelled, and also once
    // settle 5 has begun.
    if (settle_ != settle) return;
    settleWait_ = {};
    std::weak_ptr<OrvOptionalNotices> weak = weak_from_this();
    // settle_ stays set during the refresh, so a status change it causes does not start a second
    // settle.
    ports_.status->refresh(false, [weak, settle] {
        if (auto self = weak.lock()) self->settleRefreshed(settle);
    });
}

void OrvOptionalNotices::settleRefreshed(std::uint64_t settle) {
    if (settle_ != settle) return;
    const auto reading = ports_.status->reading();
    // An unknown count or a remaining upload gives up this settle but keeps uploadActivity_, so a
    // later quiet status can start another.
    if (!reading.transferUnfinished || *reading.transferUnfinished != 0 || reading.uploads != 0) {
        settle_.reset();
        return;
    }
    std::weak_ptr<OrvOptionalNotices> weak = weak_from_this();
    auto read = ports_.confirmedUploads;
    auto* ui = ports_.ui;
    const auto since = uploadsSince_;
    // The worker gets copies of the read function, the executor and the time, and does not touch
    // the object; the result is checked back on the UI executor.
    ports_.workers->async([weak, read, ui, since, settle] {
        auto confirmed = read(since);
        ui->post([weak, settle, confirmed = std::move(confirmed)]() mutable {
            if (auto self = weak.lock()) self->settleRead(settle, std::move(confirmed));
        });
    });
}

void OrvOptionalNotices::settleRead(std::uint64_t settle, std::optional<std::vector<OrvConfirmedUpload>> confirmed) {
    if (settle_ != settle) return;
    settle_.reset();
    // Histories that could not be read announce nothing; the next quiet status tries again.
    if (!confirmed) return;
    // Cleared only after a successful read, since it is what allows another settle.
    uploadActivity_ = false;
    std::vector<OrvConfirmedUpload> fresh;
    // uploadsSince_ does not advance after a notice, so a later read can return uploads already
    // announced; their keys filter them out. Keys are remembered even if the switch has gone off
    // meanwhile.
    for (auto& upload : *confirmed)
        if (!announcedUploads_.count(upload.key)) fresh.push_back(std::move(upload));
    for (const auto& upload : fresh) announcedUploads_.insert(upload.key);
    if (!fresh.empty() && enabled(OrvNotificationKind::uploadsFinished)) postUploadsFinished(fresh);
}

// The list must not be empty, as the first upload is read straight away.
void OrvOptionalNotices::postUploadsFinished(const std::vector<OrvConfirmedUpload>& uploads) {
    const auto& first = uploads.front();
    std::optional<std::string> destination;
    const auto place = [](const OrvConfirmedUpload& u) { return u.spaceId + "/" + u.itemId; };
    // The destination narrows as far as the uploads agree: two files for one project name the
    // project, two projects in one space name the space, and two spaces leave the general text. A
    // missing project list or title falls through to the space's name.
    if (std::all_of(uploads.begin(), uploads.end(), [&](const auto& u) { return place(u) == place(first); })) {
        if (const auto projects = ports_.projects ? ports_.projects(first.spaceId) : std::nullopt)
            for (const auto& [id, title] : *projects)
                if (platform::asciiLowercased(id) == first.itemId) {
                    destination = title;
                    break;
                }
    }
    if (!destination &&
        std::all_of(uploads.begin(), uploads.end(), [&](const auto& u) { return u.spaceId == first.spaceId; }))
        destination = spaceName(mountedSpaces(), first.spaceId);

    std::string subject;
    if (uploads.size() == 1)
        subject = first.fileName ? quoted(*first.fileName) : "1 file";
    else
        subject = std::to_string(uploads.size()) + " files";
    deliver(uploads.size() == 1 ? "Upload finished" : "Uploads finished",
            subject + " uploaded to " + destination.value_or("Orvale") + ".", "orv.uploads", std::nullopt,
            "orv.uploads." + ports_.newIdentifier(), "upload-finished notice");
}

void OrvOptionalNotices::teammateFilesArrived(std::vector<OrvTeammateFile> files) {
    if (!enabled(OrvNotificationKind::teammateFiles)) return;
    const auto now = ports_.ui->now();
    teammateBuffer_.insert(teammateBuffer_.end(), std::make_move_iterator(files.begin()),
                           std::make_move_iterator(files.end()));
    // Marks the start of the batch and is not moved by later arrivals, which bounds how long a
    // steady stream can put off the flush.
    if (!teammateFirst_) teammateFirst_ = now;
    teammateFlush_.cancel();
    // Each arrival restarts the quiet time, cut to what is left of the longest wait. If these were
    // 10 s and 60 s, files coming 55 s after the first would wait 5 s. The zero bound prevents a
    // negative delay when the limit has passed.
    const platform::Duration left = teammateLongest - (now - *teammateFirst_);
    const platform::Duration delay =
        std::min<platform::Duration>(teammateQuiet, std::max<platform::Duration>(platform::Duration::zero(), left));
    std::weak_ptr<OrvOptionalNotices> weak = weak_from_this();
    teammateFlush_ = ports_.ui->postAfter(delay, [weak] {
        if (auto self = weak.lock()) self->flushTeammateFiles();
    });
}

void OrvOptionalNotices::flushTeammateFiles() {
    // Buffer and start time are emptied before any return, so files arriving later begin a new
    // batch.
    auto taken = std::exchange(teammateBuffer_, {});
    teammateFirst_.reset();
    teammateFlush_ = {};
    // The switch may have changed since the files were buffered; they are then dropped, not kept
    // for later.
    if (!enabled(OrvNotificationKind::teammateFiles)) return;

    const auto spaces = mountedSpaces();
    std::set<std::string> shown;
    for (const auto& [id, name] : spaces) shown.insert(platform::asciiLowercased(id));
    std::vector<OrvTeammateFile> accepted;
    std::set<std::string> acceptedIds;
    for (auto& file : taken) {
        // Skips a file announced by an earlier flush as well as one repeated within this batch.
        if (announcedTeammateFiles_.count(file.attachmentId) || acceptedIds.count(file.attachmentId)) continue;
        if (!shown.count(file.spaceId)) continue;
        // Files without a project are dropped, which is what makes reading projectId below valid.
        if (!file.projectId || file.projectArchived) continue;
        const auto switchedOff =
            ports_.defaults->stringListValue(OrvMounts::disabledProjectsKey(file.spaceId)).value_or(std::vector<std::string>{});
        if (std::any_of(switchedOff.begin(), switchedOff.end(),
                        [&](const std::string& id) { return platform::asciiLowercased(id) == *file.projectId; }))
            continue;
        // Only accepted files are remembered, so one rejected because its project is switched off
        // can still be announced if it arrives again later.
        acceptedIds.insert(file.attachmentId);
        accepted.push_back(std::move(file));
    }
    // Emptied before this batch is added, so the current files stay known. Older ones are
    // forgotten and would be announced again if they came back.
    if (announcedTeammateFiles_.size() > announcedTeammateLimit) announcedTeammateFiles_.clear();
    announcedTeammateFiles_.insert(acceptedIds.begin(), acceptedIds.end());
    if (accepted.empty()) return;

    const auto& first = accepted.front();
    std::set<std::string> projects, spaceIds;
    for (const auto& file : accepted) {
        projects.insert(*file.projectId);
        spaceIds.insert(file.spaceId);
    }
    std::optional<std::string> destination;
    // A single project without a known title falls back to its space's name, and files from
    // several spaces to the general text.
    if (projects.size() == 1 && first.projectTitle)
        destination = first.projectTitle;
    else if (spaceIds.size() == 1)
        destination = spaceName(spaces, first.spaceId);
    const std::string subject =
        accepted.size() == 1 ? quoted(first.fileName) + " was" : std::to_string(accepted.size()) + " files were";
    deliver("New files from your team", subject + " added to " + destination.value_or("your spaces") + ".",
            "orv.teammates", std::nullopt, "orv.teammates." + ports_.newIdentifier(), "teammate-files notice");
}

void OrvOptionalNotices::postNeedsAttention(std::int64_t count) {
    // The fixed identifier is what lets statusChanged withdraw this notice; the other two kinds
    // get a new identifier for each notice.
    deliver(count == 1 ? "1 change needs attention" : std::to_string(count) + " changes need attention",
            "Open Orvale Settings → Drive Changes to see what happened.", "orv.attention",
            std::string(OrvRefusalNotifier::finderChangesTab), needsAttentionIdentifier, "needs-attention notice");
}

void OrvOptionalNotices::deliver(std::string title, std::string body, std::string thread, std::optional<std::string> tab,
                                 std::string identifier, std::string label) {
    auto notifier = ports_.notifier;
    // The callbacks may run after this call returned, so they hold copies of the texts and share
    // the notifier. They do not use this object, so a notice under way can outlive it.
    notifier->center().getNotificationSettings([=](Center::Settings settings) {
        notifier->whenAllowed(settings, notifier->center(), label, [=](Center& center) {
            notifier->postNotice(center, title, body, thread, tab, identifier, label);
        });
    });
}

void OrvOptionalNotices::preferenceChanged(OrvNotificationKind kind) {
    switch (kind) {
        case OrvNotificationKind::uploadsFinished:
            // Moves the limit to the moment of the switch, so uploads from the time it was off
            // fall before it. Cancelling the settle also makes a read still under way fail its
            // number check.
            uploadsSince_ = ports_.wallClock->now();
            uploadActivity_ = false;
            cancelSettle();
            break;
        case OrvNotificationKind::teammateFiles:
            // Files waiting for a flush are discarded, so turning the switch on again starts with
            // an empty batch.
            teammateBuffer_.clear();
            teammateFirst_.reset();
            teammateFlush_.cancel();
            teammateFlush_ = {};
            break;
        case OrvNotificationKind::needsAttention:
            break;
    }
    // Reads the switches from the store, so the new value must already be there when this method
    // is called.
    updatePolling();
}
