// The three optional notices:
//  - uploads finished: once uploading was quiet for 8 s, one notice for the uploads confirmed
//    online since the last one (never for uploads confirmed before the notices started or the
//    switch last changed);
//  - new files from teammates: the sync feed's announcements batched into one notice 5 s after
//    the last file of a burst, at most 30 s after its first, for shown spaces and projects only;
//  - changes need attention: a notice when the count of changes needing attention rises from 0,
//    removed again when it falls back to 0 (whatever the switch).
// It follows the drive status, keeps a one-minute poll of it while the uploads or needs-attention
// notice is on, and sends every notice through the refusal notifier's gate and poster.
//
// Every member runs on the UI executor's thread; the engine's announcements and the status's
// changes only post work there. Waits (the settle, the teammates' flush, the poll) are delayed
// work on the executor's clock; a cancelled one never runs.
#pragma once

#include "app/drive/OrvNotificationPreferences.h"
#include "app/drive/UiExecutor.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class OrvRefusalNotifier;
struct OrvConfirmedUpload;
struct OrvTeammateFile;
namespace platform {
class SharedDefaults;
class WorkerPool;
}  // namespace platform

namespace accountdrive {

// The drive status model as the optional notices read it (UI thread).
class DriveStatusInput {
public:
    struct Reading {
        // Changes needing the user's attention.
        std::int64_t pendingCount = 0;
        // Files the platform's upload progress still counts.
        std::int64_t uploads = 0;
        // Uploads waiting, being sent or waiting for confirmation; none without a transfer summary.
        std::optional<std::int64_t> transferUnfinished;
    };
    virtual ~DriveStatusInput() = default;
    virtual Reading reading() const = 0;
    // Reads the drive's state again; `done` runs on the UI thread once the new values are stored.
    virtual void refresh(bool foldersWanted, std::function<void()> done) = 0;
    // Runs `observer` on the UI thread after each change of the values; kept while the handle lives.
    virtual std::shared_ptr<void> observe(std::function<void()> observer) = 0;
};

}  // namespace accountdrive

class OrvOptionalNotices : public std::enable_shared_from_this<OrvOptionalNotices> {
public:
    using SpaceList = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::chrono::seconds pollInterval{60};
    static constexpr std::chrono::seconds settleDelay{8};
    static constexpr std::chrono::seconds teammateQuiet{5};
    static constexpr std::chrono::seconds teammateLongest{30};
    static constexpr std::size_t announcedTeammateLimit = 20000;
    static constexpr const char* needsAttentionIdentifier = "orv.needsAttention";

    struct Ports {
        accountdrive::UiExecutor* ui = nullptr;
        platform::WorkerPool* workers = nullptr;
        std::shared_ptr<platform::SharedDefaults> defaults;
        // Where the engine announces teammates' files, session and domain changes.
        platform::NotificationCenter* center = nullptr;
        accountdrive::DriveStatusInput* status = nullptr;
        std::shared_ptr<OrvRefusalNotifier> notifier;
        std::shared_ptr<platform::WallClock> wallClock;
        // The uploads confirmed online whose record changed at or after a time (blocking); none
        // when the upload histories cannot be read.
        std::function<std::optional<std::vector<OrvConfirmedUpload>>(platform::WallTime since)> confirmedUploads;
        // The (id, title) pairs of a space's projects; none when no live tree knows the space.
        std::function<std::optional<SpaceList>(std::string_view space)> projects;
        // A fresh random UUID as text, for request identifiers.
        std::function<std::string()> newIdentifier;
    };

    static std::shared_ptr<OrvOptionalNotices> make(Ports ports);
    ~OrvOptionalNotices();

    // Follows the status, the engine's announcements and the switches; later calls do nothing.
    void start();
    // A switch was stored.
    void preferenceChanged(OrvNotificationKind kind);

    // The teammates' files the engine announced (the feed's payload).
    void teammateFilesArrived(std::vector<OrvTeammateFile> files);
    // Whether the one-minute poll runs.
    bool polling() const { return static_cast<bool>(poll_); }

private:
    explicit OrvOptionalNotices(Ports ports);
    bool enabled(OrvNotificationKind kind) const;
    void seed();
    void updatePolling();
    void schedulePoll();
    void statusChanged();
    void cancelSettle();
    void settleUploads(std::uint64_t settle);
    void settleRefreshed(std::uint64_t settle);
    void settleRead(std::uint64_t settle, std::optional<std::vector<OrvConfirmedUpload>> confirmed);
    void postUploadsFinished(const std::vector<OrvConfirmedUpload>& uploads);
    void flushTeammateFiles();
    void postNeedsAttention(std::int64_t count);
    void deliver(std::string title, std::string body, std::string thread, std::optional<std::string> tab,
                 std::string identifier, std::string label);
    SpaceList mountedSpaces() const;

    Ports ports_;
    bool started_ = false;
    std::shared_ptr<void> statusChange_;
    std::vector<platform::ObserverToken> observers_;
    accountdrive::DelayedWork poll_;
    bool seeded_ = false;
    std::int64_t lastPending_ = 0;
    platform::WallTime uploadsSince_;
    bool uploadActivity_ = false;
    // The running settle: its number, and its pending wait when it waits for time. A settle
    // whose number is no longer current was cancelled and touches nothing.
    std::optional<std::uint64_t> settle_;
    std::uint64_t settleCount_ = 0;
    accountdrive::DelayedWork settleWait_;
    std::set<std::string> announcedUploads_;
    std::vector<OrvTeammateFile> teammateBuffer_;
    std::optional<platform::MonoTime> teammateFirst_;
    accountdrive::DelayedWork teammateFlush_;
    std::set<std::string> announcedTeammateFiles_;
};
