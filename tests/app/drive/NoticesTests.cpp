// The notices on a UI queue driven by a manual clock: the refusal notifier and its gate, the
// notification switches, and the optional notices over a scripted drive status, a scripted
// desktop notification service and real shared defaults.
#include "Server/feed/OrvSyncFeed.h"
#include "Server/feed/OrvTeammateFile.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/mounts/OrvTransferReport.h"
#include "Server/session/OrvAuth.h"
#include "app/drive/OrvNotificationPreferences.h"
#include "app/drive/OrvOptionalNotices.h"
#include "app/drive/OrvRefusalNotifier.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"
#include "platform/WorkerPool.h"
#include "tests/app/drive/DriveTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;
using Center = accountdrive::UserNotificationCenter;
using Status = Center::AuthorizationStatus;
using testing::ElementsAre;

namespace {

constexpr const char* space1 = "5ace0000-0000-4000-8000-000000000001";
constexpr const char* space3 = "5ace0000-0000-4000-8000-000000000003";
constexpr const char* album = "17e00000-0000-4000-8000-000000000001";
constexpr const char* demos = "17e00000-0000-4000-8000-000000000002";

class NoticesTest : public ::testing::Test {
protected:
    NoticesTest() {
        OrvRefusalNotifier::Ports ports;
        ports.center = center_;
        ports.clock = wall_;
        ports.ui = &ui_;
        ports.showSettings = [this](const std::string& tab) { opened_.push_back(tab); };
        notifier_ = OrvRefusalNotifier::make(ports);
        notifier_->becomeDelegate();
        defaults_->set(OrvMounts::spacesKey, nlohmann::json::array({{{"id", space1}, {"name", "Studio"}},
                                                                   {{"id", space3}, {"name", "Podcast"}}}));
    }
    ~NoticesTest() override {
        queue_.sync([this] {
            notices_.reset();
            preferences_.reset();
        });
        workers_.reset();
    }

    // Runs on the UI queue and returns once what became due has run.
    template <class F>
    auto onUi(F&& f) {
        return queue_.sync(std::forward<F>(f));
    }
    void advance(platform::Duration by) {
        clock_->advance(by);
        queue_.sync([] {});
    }
    void settle() { queue_.sync([] {}); }

    void makeNotices() {
        OrvOptionalNotices::Ports ports;
        ports.ui = &ui_;
        ports.workers = workers_.get();
        ports.defaults = defaults_;
        ports.center = &engine_;
        ports.status = &status_;
        ports.notifier = notifier_;
        ports.wallClock = wall_;
        ports.confirmedUploads = [this](platform::WallTime since) -> std::optional<std::vector<OrvConfirmedUpload>> {
            std::lock_guard lock(mutex_);
            asked_.push_back(since);
            return confirmed_;
        };
        ports.projects = [](std::string_view space) -> std::optional<OrvOptionalNotices::SpaceList> {
            if (space == space1) return OrvOptionalNotices::SpaceList{{"17E00000-0000-4000-8000-000000000001", "Spring Album"}};
            return std::nullopt;
        };
        ports.newIdentifier = [this] { return "id-" + std::to_string(++identifiers_); };
        notices_ = OrvOptionalNotices::make(ports);
        onUi([&] { notices_->start(); });
        settle();
    }
    void makePreferences() {
        OrvNotificationPreferences::Ports ports;
        ports.ui = &ui_;
        ports.defaults = defaults_;
        ports.center = center_;
        ports.notifier = notifier_;
        ports.preferenceChanged = [this](OrvNotificationKind kind) {
            changed_.push_back(kind);
            if (notices_) notices_->preferenceChanged(kind);
        };
        preferences_ = onUi([&] { return OrvNotificationPreferences::make(ports); });
        settle();
    }
    void confirm(std::optional<std::vector<OrvConfirmedUpload>> uploads) {
        std::lock_guard lock(mutex_);
        confirmed_ = std::move(uploads);
    }
    std::vector<Center::Request> shown() { return center_->shown(); }
    // The status changes as a refresh would store it.
    void status(std::int64_t pending, std::optional<std::int64_t> unfinished = 0) {
        onUi([&] { status_.change({pending, 0, unfinished}); });
        settle();
    }
    // Waits until the notice count reaches `count` (the confirmed uploads are read on a worker).
    bool noticesReach(std::size_t count) {
        return testsupport::eventually([&] {
            settle();
            return center_->added().size() >= count;
        });
    }

    static OrvRefusal refusal(int item, OrvRefusal::Verb verb = OrvRefusal::Verb::rename) {
        return OrvRefusal{std::to_string(item) + ":" + std::string(OrvRefusal::rawValue(verb)), "file " + std::to_string(item), verb};
    }
    static OrvTeammateFile teammate(std::string attachment, std::string space = space1,
                                    std::optional<std::string> project = std::string(album), std::string title = "Spring Album") {
        OrvTeammateFile file;
        file.attachmentId = std::move(attachment);
        file.spaceId = std::move(space);
        file.itemId = "item";
        file.projectId = std::move(project);
        file.projectTitle = std::move(title);
        file.fileName = "take " + file.attachmentId + ".wav";
        return file;
    }
    void arrive(std::vector<OrvTeammateFile> files) {
        engine_.post(OrvSyncFeed::teammateFilesAdded, std::nullopt, std::move(files));
        settle();
    }

    platform::LogCapture log_;
    testsupport::TestFolder folder_;
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualWallClock> wall_ = std::make_shared<platform::ManualWallClock>();
    platform::SerialQueue queue_{"ui", clock_};
    accountdrive::QueueExecutor ui_{queue_};
    std::unique_ptr<platform::WorkerPool> workers_ = std::make_unique<platform::WorkerPool>(1);
    platform::NotificationCenter engine_{std::nullopt};
    std::shared_ptr<platform::SharedDefaults> defaults_ =
        std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(folder_.path()));
    std::shared_ptr<drivetest::FakeUserNotificationCenter> center_ = std::make_shared<drivetest::FakeUserNotificationCenter>();
    std::shared_ptr<OrvRefusalNotifier> notifier_;
    drivetest::FakeDriveStatus status_{ui_};
    std::shared_ptr<OrvOptionalNotices> notices_;
    std::shared_ptr<OrvNotificationPreferences> preferences_;
    std::vector<std::string> opened_;             // UI queue
    std::vector<OrvNotificationKind> changed_;    // UI queue
    int identifiers_ = 0;                         // UI queue
    std::mutex mutex_;
    std::optional<std::vector<OrvConfirmedUpload>> confirmed_ = std::vector<OrvConfirmedUpload>{};  // guarded by mutex_
    std::vector<platform::WallTime> asked_;                                                        // guarded by mutex_
};

// ---- refusals and deletions ----

// Within a burst the first three refusals show singly, the rest as one summary under the burst's
// identifier; a refusal more than 5 s after the last starts a new burst.
TEST_F(NoticesTest, ABurstOfRefusalsShowsThreeAndASummary) {
    for (int item = 1; item <= 5; ++item) {
        notifier_->notifyRefusal(refusal(item));
        wall_->advance(1s);
    }
    notifier_->notifyRefusal(refusal(2));  // shown already: single again, replacing itself
    auto now = shown();
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(now[0].identifier, "1:rename");
    EXPECT_EQ(now[2].title, "Couldn't rename \u201Cfile 3\u201D");
    EXPECT_EQ(now[3].title, "2 more changes couldn't be made");
    EXPECT_EQ(now[3].body, "Orvale put each item back. Nothing was lost.");
    EXPECT_TRUE(now[3].identifier.starts_with("refusal-group-"));
    const auto added = center_->added();
    ASSERT_EQ(added.size(), 6u);
    EXPECT_EQ(added[3].title, "1 more change couldn't be made");
    EXPECT_EQ(added[3].identifier, added[4].identifier);
    EXPECT_EQ(added[5].identifier, "2:rename");

    wall_->advance(5100ms);
    notifier_->notifyRefusal(refusal(9, OrvRefusal::Verb::remove));
    EXPECT_EQ(center_->added().back().identifier, "9:delete");
    EXPECT_TRUE(center_->added().back().threadIdentifier.empty());
}

// The gate: turned off, a notice is dropped with one line and does not count towards a burst;
// never asked, the user is asked and the notice shows only when allowed.
TEST_F(NoticesTest, TheGateDropsNoticesThatAreNotAllowedWithoutCountingThem) {
    center_->setStatus(Status::denied);
    for (int item = 1; item <= 4; ++item) notifier_->notifyRefusal(refusal(item));
    EXPECT_TRUE(center_->added().empty());
    EXPECT_EQ(log_.count("snap-back notice not shown: notifications are turned off for Orvale"), 4u);

    center_->setStatus(Status::provisional);
    for (int item = 5; item <= 7; ++item) notifier_->notifyRefusal(refusal(item));
    ASSERT_EQ(center_->added().size(), 3u);
    EXPECT_EQ(center_->added()[2].identifier, "7:rename");

    center_->setStatus(Status::notDetermined);
    center_->answerAuthorization(false);
    notifier_->notifyUncheckedDeletes({"d-1", 1});
    EXPECT_EQ(center_->authorizationRequests(), 1);
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, "unchecked-delete notice not shown: notifications not allowed (no error)"));
    center_->setStatus(Status::notDetermined);
    center_->answerAuthorization(true);
    notifier_->notifyUncheckedDeletes({"d-2", 1});
    EXPECT_EQ(center_->added().back().identifier, "d-2");

    center_->failAdds("the server is gone");
    notifier_->notifyRefusal(refusal(8));
    notifier_->notifyUncheckedDeletes({"d-3", 2});
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, "snap-back notice failed: the server is gone"));
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, "unchecked-delete notice failed: the server is gone"));
}

TEST_F(NoticesTest, DeletionNoticesSayItForOneAndThemOtherwise) {
    for (auto [count, body] : std::vector<std::pair<int, const char*>>{
             {1, "You can restore it from Deleted files in Orvale."},
             {0, "You can restore them from Deleted files in Orvale."},
             {2, "You can restore them from Deleted files in Orvale."}}) {
        notifier_->notifyUncheckedDeletes({"d-" + std::to_string(count), count, OrvUncheckedDeletes::Kind::shared});
        EXPECT_EQ(center_->added().back().body, body);
        EXPECT_EQ(center_->added().back().identifier, "d-" + std::to_string(count));
    }
    EXPECT_EQ(center_->added().back().title, "Deleted 2 shared files");
}

// A click on a needs-attention notice opens Drive Changes, on any other nothing; the completion
// runs either way.
TEST_F(NoticesTest, AClickOpensDriveChangesOnlyForTheNeedsAttentionNotice) {
    notifier_->postNotice(*center_, "1 change needs attention", "b", "orv.attention", "finderChanges", "orv.needsAttention",
                          "needs-attention notice");
    notifier_->postNotice(*center_, "Upload finished", "b", "orv.uploads", std::nullopt, "orv.uploads.1", "upload-finished notice");
    Center::Request other = center_->added()[1];
    other.userInfo["orv.open"] = "general";
    int completions = 0;
    for (const auto& request : {center_->added()[0], center_->added()[1], other})
        ASSERT_TRUE(center_->click(request, [&] { ++completions; }));
    settle();
    EXPECT_EQ(opened_, std::vector<std::string>{"finderChanges"});
    EXPECT_EQ(completions, 3);
    EXPECT_EQ(center_->added()[0].userInfo, (std::map<std::string, std::string>{{"orv.open", "finderChanges"}}));
    EXPECT_TRUE(center_->added()[1].userInfo.empty());

    center_->failAdds("no server");
    notifier_->postNotice(*center_, "t", "b", "orv.teammates", std::nullopt, "orv.teammates.1", "teammate-files notice");
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, "teammate-files notice failed: no server"));
}

// ---- switches ----

TEST_F(NoticesTest, SwitchesReadTheirDefaultsUntilStored) {
    using Kind = OrvNotificationKind;
    EXPECT_TRUE(OrvNotificationPreferences::enabled(*defaults_, Kind::uploadsFinished));
    EXPECT_FALSE(OrvNotificationPreferences::enabled(*defaults_, Kind::teammateFiles));
    EXPECT_TRUE(OrvNotificationPreferences::enabled(*defaults_, Kind::needsAttention));
    EXPECT_EQ(OrvNotificationPreferences::key(Kind::teammateFiles), "orv.notify.teammateFiles");
    EXPECT_EQ(orvnotificationkind::named("needsAttention"), Kind::needsAttention);
    EXPECT_EQ(orvnotificationkind::named("NeedsAttention"), std::nullopt);

    defaults_->set("orv.notify.uploadsFinished", false);
    defaults_->set("orv.notify.teammateFiles", "yes");  // no Bool: the default
    defaults_->set("orv.notify.needsAttention", 1);
    makePreferences();
    EXPECT_FALSE(preferences_->isOn(Kind::uploadsFinished));
    EXPECT_FALSE(preferences_->isOn(Kind::teammateFiles));
    EXPECT_TRUE(preferences_->isOn(Kind::needsAttention));
    defaults_->remove("orv.notify.uploadsFinished");
    EXPECT_TRUE(OrvNotificationPreferences::enabled(*defaults_, Kind::uploadsFinished));
}

// Turned on while never asked: one prompt, then the permission is read every 2 s until a
// decision has arrived; turned off: no prompt, no watch.
TEST_F(NoticesTest, ASwitchTurnedOnAsksOnceAndFollowsThePermission) {
    center_->setStatus(Status::notDetermined);
    center_->answerAuthorization(true, std::nullopt, /*decides=*/false);
    makePreferences();
    int observed = 0;
    auto observation = onUi([&] { return preferences_->observe([&] { ++observed; }); });
    EXPECT_EQ(onUi([&] { return preferences_->authorization(); }), Status::notDetermined);

    onUi([&] { preferences_->set(OrvNotificationKind::teammateFiles, false); });
    advance(60s);
    EXPECT_EQ(center_->authorizationRequests(), 0);
    const int readsBefore = center_->settingsReads();
    EXPECT_EQ(defaults_->boolValue("orv.notify.teammateFiles"), false);

    onUi([&] { preferences_->set(OrvNotificationKind::teammateFiles, true); });
    EXPECT_EQ(center_->authorizationRequests(), 1);
    EXPECT_EQ(changed_, (std::vector<OrvNotificationKind>{OrvNotificationKind::teammateFiles, OrvNotificationKind::teammateFiles}));
    EXPECT_TRUE(onUi([&] { return preferences_->isOn(OrvNotificationKind::teammateFiles); }));
    for (int i = 0; i < 5; ++i) advance(2s);
    EXPECT_EQ(center_->settingsReads(), readsBefore + 1 + 5);

    // The user decides: the attempt after the reading arrived ends the watch.
    center_->setStatus(Status::authorized, Center::AlertStyle::none);
    advance(2s);
    advance(2s);
    const int readsAtDecision = center_->settingsReads();
    advance(60s);
    EXPECT_EQ(center_->settingsReads(), readsAtDecision);
    EXPECT_TRUE(onUi([&] { return preferences_->bannersOff(); }));
    EXPECT_GE(observed, 3);

    // No decision at all: 30 attempts, then the watch stops on its own.
    center_->setStatus(Status::notDetermined);
    onUi([&] { preferences_->refreshAuthorization(); });
    settle();
    onUi([&] { preferences_->set(OrvNotificationKind::uploadsFinished, true); });
    const int readsAtStart = center_->settingsReads();
    advance(2s);
    for (int i = 0; i < 40; ++i) advance(2s);
    EXPECT_EQ(center_->settingsReads(), readsAtStart + 30);
}

TEST_F(NoticesTest, BannersAreOffOnlyWhenAllowedWithoutAlerts) {
    makePreferences();
    for (auto [status, style, off] : std::vector<std::tuple<Status, Center::AlertStyle, bool>>{
             {Status::authorized, Center::AlertStyle::none, true},
             {Status::authorized, Center::AlertStyle::banner, false},
             {Status::denied, Center::AlertStyle::none, false},
             {Status::provisional, Center::AlertStyle::none, false}}) {
        preferences_->applySettings({status, style});
        settle();
        EXPECT_EQ(onUi([&] { return preferences_->bannersOff(); }), off);
        EXPECT_EQ(onUi([&] { return preferences_->authorization(); }), status);
    }
}

// The desktop's notification settings: the first of the known programs found on the path, with
// its arguments; none found, one line.
TEST_F(NoticesTest, TheNotificationSettingsProgramIsTheFirstFound) {
    const auto bin = folder_.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto record = folder_.path() / "started.txt";
    auto program = [&](const char* name) {
        std::ofstream(bin / name) << "#!/bin/sh\necho " << name << " \"$@\" >> '" << record.string() << "'\n";
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    };
    program("xfce4-notifyd-config");
    program("systemsettings");
    OrvNotificationPreferences::openNotificationSettings(bin.string());
    EXPECT_TRUE(testsupport::eventually([&] {
        std::ifstream in(record);
        std::string line;
        return std::getline(in, line) && line == "systemsettings kcm_notifications";
    }));

    OrvNotificationPreferences::openNotificationSettings((folder_.path() / "empty").string());
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, "The desktop's notification settings could not be opened"));
}

// ---- optional notices ----

// Changes pending at launch make no notice; a rise from 0 does, a rise from 2 does not; the
// notice goes when the count falls to 0, also with the switch off.
TEST_F(NoticesTest, NeedsAttentionFollowsRisesFromZeroOnly) {
    status_.script({3, 0, std::nullopt});
    makeNotices();
    EXPECT_TRUE(center_->added().empty());
    status(0);
    EXPECT_EQ(center_->removed(), std::vector<std::string>{"orv.needsAttention"});
    status(1);
    ASSERT_EQ(center_->added().size(), 1u);
    const auto notice = center_->added()[0];
    EXPECT_EQ(notice.title, "1 change needs attention");
    EXPECT_EQ(notice.body, "Open Orvale Settings → Drive Changes to see what happened.");
    EXPECT_EQ(notice.identifier, "orv.needsAttention");
    EXPECT_EQ(notice.threadIdentifier, "orv.attention");
    EXPECT_EQ(notice.userInfo.at("orv.open"), "finderChanges");
    status(2);
    status(5);
    EXPECT_EQ(center_->added().size(), 1u);
    status(0);
    status(4);
    EXPECT_EQ(center_->added().back().title, "4 changes need attention");

    defaults_->set("orv.notify.needsAttention", false);
    status(0);
    status(1);
    status(0);
    EXPECT_EQ(center_->added().size(), 2u);
    EXPECT_EQ(center_->removed().size(), 4u);
}

// Uploads quiet for 8 s give one notice for what was confirmed since; activity within the 8 s
// cancels it; the same uploads are never announced twice; a quiet status without a transfer
// starts nothing; unreadable histories announce nothing and the next quiet status tries again.
TEST_F(NoticesTest, UploadsFinishedFollowsQuietTransfers) {
    const auto created = wall_->now();
    makeNotices();
    status(0, 2);
    status(0, 0);
    advance(7s);
    status(0, 1);  // busy again: the settle is cancelled
    status(0, 0);
    advance(7s);
    EXPECT_EQ(status_.refreshes(), 1);  // the seed only

    confirm(std::vector<OrvConfirmedUpload>{{"a/1", space1, "17e00000-0000-4000-8000-000000000001", "mix.wav", created}});
    advance(1s);
    ASSERT_TRUE(noticesReach(1));
    auto notice = center_->added()[0];
    EXPECT_EQ(notice.title, "Upload finished");
    EXPECT_EQ(notice.body, "\u201Cmix.wav\u201D uploaded to Spring Album.");
    EXPECT_EQ(notice.identifier, "orv.uploads.id-1");
    EXPECT_EQ(notice.threadIdentifier, "orv.uploads");
    EXPECT_TRUE(notice.userInfo.empty());
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(asked_, std::vector<platform::WallTime>{created});
    }

    // The same upload confirmed again: nothing new.
    status(0, 3);
    status(0, 0);
    advance(8s);
    EXPECT_TRUE(testsupport::eventually([&] {
        std::lock_guard lock(mutex_);
        return asked_.size() == 2;
    }));
    settle();
    EXPECT_EQ(center_->added().size(), 1u);

    // No transfer summary: no settle.
    const int refreshes = status_.refreshes();
    status(0, 1);
    status(0, std::nullopt);
    advance(8s);
    EXPECT_EQ(status_.refreshes(), refreshes);

    // Unreadable histories: no notice, and the next quiet status settles again.
    confirm(std::nullopt);
    status(0, 0);
    advance(8s);
    EXPECT_TRUE(testsupport::eventually([&] {
        std::lock_guard lock(mutex_);
        return asked_.size() == 3;
    }));
    confirm(std::vector<OrvConfirmedUpload>{{"b/1", space1, "x", std::nullopt, created}, {"c/1", space3, "y", "c.txt", created}});
    status(0, 0);
    advance(8s);
    ASSERT_TRUE(noticesReach(2));
    EXPECT_EQ(center_->added()[1].title, "Uploads finished");
    EXPECT_EQ(center_->added()[1].body, "2 files uploaded to Orvale.");
}

// Where the finished uploads went: one project, one space, or none to name.
TEST_F(NoticesTest, UploadsFinishedNamesWhereTheyWent) {
    const auto now = wall_->now();
    struct Case {
        std::vector<OrvConfirmedUpload> uploads;
        const char* body;
    };
    const std::vector<Case> cases = {
        {{{"a/1", space3, "p", std::nullopt, now}}, "1 file uploaded to Podcast."},
        {{{"a/2", space1, "17e00000-0000-4000-8000-000000000001", "x.wav", now},
          {"a/3", space1, "17e00000-0000-4000-8000-000000000001", std::nullopt, now}},
         "2 files uploaded to Spring Album."},
        {{{"a/4", space1, "17e00000-0000-4000-8000-000000000001", "x.wav", now}, {"a/5", space1, "other", "y", now}},
         "2 files uploaded to Studio."},
        {{{"a/6", "5ace0000-0000-4000-8000-0000000000ee", "p", "z.txt", now}}, "\u201Cz.txt\u201D uploaded to Orvale."},
    };
    makeNotices();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        confirm(cases[i].uploads);
        status(0, 1);
        status(0, 0);
        advance(8s);
        ASSERT_TRUE(noticesReach(i + 1)) << i;
        EXPECT_EQ(center_->added()[i].body, cases[i].body);
    }
}

// Switching the uploads notice forgets what was seen: uploads from before the switch are never
// announced; off, nothing is read.
TEST_F(NoticesTest, SwitchingUploadsFinishedStartsAfresh) {
    makeNotices();
    makePreferences();
    status(0, 1);
    wall_->advance(10s);
    const auto switched = wall_->now();
    onUi([&] { preferences_->set(OrvNotificationKind::uploadsFinished, false); });
    status(0, 0);
    advance(8s);
    onUi([&] { preferences_->set(OrvNotificationKind::uploadsFinished, true); });
    status(0, 1);
    status(0, 0);
    advance(8s);
    EXPECT_TRUE(testsupport::eventually([&] {
        std::lock_guard lock(mutex_);
        return asked_.size() == 1;
    }));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(asked_[0], switched);
}

// Teammates' files: a burst becomes one notice 5 s after its last file, cut at 30 s after its
// first; files of spaces not shown, without a project, in archived or switched-off projects,
// and files already announced never are.
TEST_F(NoticesTest, TeammateFilesComeInBurstsOfShownProjects) {
    defaults_->set("orv.notify.teammateFiles", true);
    defaults_->set(OrvMounts::disabledProjectsKey(space3), nlohmann::json::array({"17E00000-0000-4000-8000-000000000002"}));
    makeNotices();
    for (int i = 0; i < 3; ++i) {
        arrive({teammate("t" + std::to_string(i))});
        advance(1s);
    }
    advance(3900ms);
    EXPECT_TRUE(center_->added().empty());
    advance(100ms);
    ASSERT_EQ(center_->added().size(), 1u);
    auto notice = center_->added()[0];
    EXPECT_EQ(notice.title, "New files from your team");
    EXPECT_EQ(notice.body, "3 files were added to Spring Album.");
    EXPECT_EQ(notice.identifier, "orv.teammates.id-1");
    EXPECT_EQ(notice.threadIdentifier, "orv.teammates");

    // Every 2 s without a pause: announced together 30 s after the first.
    for (int i = 0; i < 16; ++i) {
        arrive({teammate("s" + std::to_string(i), space3, std::string(album), "Podcast Album")});
        advance(2s);
    }
    ASSERT_EQ(center_->added().size(), 2u);
    EXPECT_EQ(center_->added()[1].body, "15 files were added to Podcast Album.");
    advance(5s);
    ASSERT_EQ(center_->added().size(), 3u);
    EXPECT_EQ(center_->added()[2].body, "\u201Ctake s15.wav\u201D was added to Podcast Album.");

    // Never announced: again, unshown space, no project, archived, switched off; a file of another
    // space makes the place "your spaces".
    auto archived = teammate("u3");
    archived.projectArchived = true;
    arrive({teammate("t1"), teammate("u1", "5ace0000-0000-4000-8000-0000000000ee"), teammate("u2", space1, std::nullopt),
            archived, teammate("u4", space3, std::string(demos)), teammate("v1", space1, std::string(album)),
            teammate("v2", space3, "17e00000-0000-4000-8000-0000000000aa", "Demos")});
    advance(5s);
    ASSERT_EQ(center_->added().size(), 4u);
    EXPECT_EQ(center_->added()[3].body, "2 files were added to your spaces.");

    // A payload that is no list of files is ignored; switched off, waiting files are dropped.
    engine_.post(OrvSyncFeed::teammateFilesAdded, std::nullopt, std::string("t9"));
    arrive({teammate("w1")});
    makePreferences();
    onUi([&] { preferences_->set(OrvNotificationKind::teammateFiles, false); });
    onUi([&] { preferences_->set(OrvNotificationKind::teammateFiles, true); });
    advance(30s);
    EXPECT_EQ(center_->added().size(), 4u);
}

// The announced files are forgotten once more than 20,000 were kept: a file announced before
// can then be announced again.
TEST_F(NoticesTest, AnnouncedTeammateFilesAreForgottenPastTwentyThousand) {
    defaults_->set("orv.notify.teammateFiles", true);
    makeNotices();
    std::vector<OrvTeammateFile> many;
    for (int i = 0; i <= 20000; ++i) many.push_back(teammate("m" + std::to_string(i)));
    arrive(std::move(many));
    advance(5s);
    ASSERT_EQ(center_->added().size(), 1u);
    arrive({teammate("m0")});
    advance(5s);
    EXPECT_EQ(center_->added().size(), 1u);  // still known; the set is emptied after this flush
    arrive({teammate("m0")});
    advance(5s);
    ASSERT_EQ(center_->added().size(), 2u);
    EXPECT_EQ(center_->added()[1].body, "\u201Ctake m0.wav\u201D was added to Spring Album.");
}

// The one-minute poll runs while the uploads or needs-attention notice is on.
TEST_F(NoticesTest, ThePollRunsOnlyWhileANoticeNeedsIt) {
    makeNotices();
    EXPECT_TRUE(onUi([&] { return notices_->polling(); }));
    const int seeded = status_.refreshes();
    advance(60s);
    advance(60s);
    EXPECT_EQ(status_.refreshes(), seeded + 2);

    makePreferences();
    onUi([&] { preferences_->set(OrvNotificationKind::uploadsFinished, false); });
    EXPECT_TRUE(onUi([&] { return notices_->polling(); }));
    onUi([&] { preferences_->set(OrvNotificationKind::needsAttention, false); });
    EXPECT_FALSE(onUi([&] { return notices_->polling(); }));
    advance(120s);
    EXPECT_EQ(status_.refreshes(), seeded + 2);
    onUi([&] { preferences_->set(OrvNotificationKind::needsAttention, true); });
    EXPECT_TRUE(onUi([&] { return notices_->polling(); }));
    advance(60s);
    EXPECT_EQ(status_.refreshes(), seeded + 3);
}

}  // namespace
