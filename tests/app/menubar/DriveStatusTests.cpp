// The drive status: coalesced refresh passes, what a pass reads and publishes in which order, the
// account and domain cases, the pause and its deadline, and the root folder's listing. The reads
// are a script (the status is a state machine driven step by step); the main thread is the
// test's, time is a manual clock.
#include "app/menubar/OrvDriveStatus.h"

#include "tests/app/menubar/ScriptedStatus.h"

#include "Server/documents/OrvDocumentRecovery.h"
#include "Server/mounts/OrvPendingWrites.h"

#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/DomainManager.h"
#include "platform/Log.h"
#include "tests/platform/TestFolder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using menubartest::TestMainThread;
using Case = OrvDriveStatus::Headline::Case;

class DriveStatus : public ::testing::Test, public menubartest::ScriptedStatus {};

TEST_F(DriveStatus, RequestsDuringAPassMakeOneMorePassThatListsTheFolders) {
    script.folders = {root / "Space 1"};
    script.countGate.close();
    bool first = false, second = false, third = false;
    status().refresh(false, [&] { first = true; });
    ASSERT_TRUE(main->runUntil([&] { return script.countGate.someoneWaits(); }));
    status().refresh(false, [&] { second = true; });
    status().refresh(true, [&] { third = true; });
    EXPECT_TRUE(status().refreshing());
    script.countGate.open();
    ASSERT_TRUE(main->runUntil([&] { return first && second && third; }));
    EXPECT_EQ(script.counts, 2);    // the pass running, and one more
    EXPECT_EQ(script.listings, 1);  // the second lists the folders
    EXPECT_EQ(status().spaceFolders(), script.folders);
    EXPECT_EQ(script.recentAsks, 1);
    EXPECT_FALSE(status().refreshing());
}

TEST_F(DriveStatus, RefreshIfStaleReadsAgainOnlyAfterThirtySeconds) {
    refreshed(true);
    ASSERT_EQ(script.counts, 1);
    bool done = false;
    status().refreshIfStale(status().now() + 29s, [&] { done = true; });
    EXPECT_TRUE(done);  // at once, nothing read
    main->runPending();
    EXPECT_EQ(script.counts, 1);

    done = false;
    status().refreshIfStale(status().now() + 30s, [&] { done = true; });
    ASSERT_TRUE(main->runUntil([&] { return done; }));
    EXPECT_EQ(script.counts, 2);
    EXPECT_EQ(script.listings, 2);  // the folders were stale too

    // While a run goes, a stale check only waits for it: no further pass.
    script.countGate.close();
    main->advance(31s);
    bool ran = false, waited = false;
    status().refresh(false, [&] { ran = true; });
    ASSERT_TRUE(main->runUntil([&] { return script.countGate.someoneWaits(); }));
    status().refreshIfStale(status().now(), [&] { waited = true; });
    script.countGate.open();
    ASSERT_TRUE(main->runUntil([&] { return ran && waited; }));
    EXPECT_EQ(script.counts, 3);
}

TEST_F(DriveStatus, AnotherAccountEmptiesTheFoldersBeforeAnythingIsRead) {
    script.folders = {root / "Space 1"};
    refreshed(true);
    ASSERT_TRUE(status().rootURL());
    ASSERT_EQ(status().spaceFolders().size(), 1u);

    // The same account in other letter case is no change.
    script.account = "ada-1";
    refreshed(false);
    EXPECT_EQ(status().spaceFolders().size(), 1u);

    // Another account: gone before the count is read, and the folders count as stale.
    script.account = "BEN-2";
    script.domains.push_back({"ben-2", "Orvale", true, root});
    std::optional<std::size_t> foldersWhileCounting;
    bool rootWhileCounting = true;
    script.duringCount = [&] {
        main->post([&] {
            foldersWhileCounting = status().spaceFolders().size();
            rootWhileCounting = status().rootURL().has_value();
        });
    };
    refreshed(false);
    ASSERT_TRUE(main->runUntil([&] { return foldersWhileCounting.has_value(); }));
    EXPECT_EQ(foldersWhileCounting, 0u);
    EXPECT_FALSE(rootWhileCounting);
    EXPECT_TRUE(status().rootURL());
    EXPECT_TRUE(status().spaceFolders().empty());  // this pass did not list them
    script.duringCount = nullptr;
    bool done = false;
    status().refreshIfStale(status().now(), [&] { done = true; });
    ASSERT_TRUE(main->runUntil([&] { return done; }));
    EXPECT_EQ(script.listings, 2);
}

TEST_F(DriveStatus, ACountOfAnAccountThatChangedMidCountIsDropped) {
    script.count = 2;
    refreshed(false);
    ASSERT_EQ(status().pendingCount(), 2);

    // Ben signs in while Ada's journals are counted: her count is not shown as his, and the pass
    // ends there (the domains are not read).
    script.count = 7;
    script.domains[1].enabled = false;
    script.duringCount = [&] { script.recovery = "ben-2"; };
    refreshed(false);
    EXPECT_EQ(status().pendingCount(), 2);
    EXPECT_EQ(status().domainEnabled(), true);
    // The next pass counts for the account that stands.
    script.duringCount = nullptr;
    refreshed(false);
    EXPECT_EQ(status().pendingCount(), 7);
    EXPECT_EQ(status().domainEnabled(), false);
}

TEST_F(DriveStatus, WritesAndDocumentsThatNeedAttentionAreCounted) {
    OrvPendingWritesReport report;
    for (int i = 0; i < 3; ++i) report.writes.push_back(OrvPendingWrite{});
    OrvPendingWrite upload;
    upload.kind = OrvPendingWrite::Kind::upload;
    report.writes.push_back(upload);
    report.uploadsError = "Some unfinished uploads could not be read, so this list may be incomplete.";
    OrvDocumentRecovery kept;  // holds its record and may not be retried: fine as it is
    kept.record = OrvDocumentEditJournal::Record{};
    OrvDocumentRecovery attention;  // no readable record: needs attention
    EXPECT_EQ(OrvDriveStatus::attentionCountOf(report, {kept, attention}), 4);
}

TEST_F(DriveStatus, WhatAPassPublishesForEachDomainCase) {
    platform::LogCapture capture;
    // A session without an e-mail shows its user id.
    script.user = OrvDriveStatus::Services::User{std::nullopt, "A-1"};
    script.transfer = OrvTransferSummary{};
    refreshed(true);
    EXPECT_EQ(status().email(), "A-1");
    EXPECT_EQ(status().domainEnabled(), true);
    EXPECT_EQ(status().rootURL(), root);

    // Switched off: no root and no folders, but the transfers are still read.
    script.domains[1].enabled = false;
    script.transfer->waiting = 1;
    refreshed(true);
    EXPECT_EQ(status().domainEnabled(), false);
    EXPECT_FALSE(status().rootURL());
    EXPECT_TRUE(status().spaceFolders().empty());
    EXPECT_EQ(status().transfer()->waiting, 1);
    EXPECT_EQ(status().headline().kind, Case::turnOn);

    // No domain of the account: no transfer is read, the last one stays.
    script.domains.pop_back();
    script.transfer->waiting = 5;
    refreshed(true);
    EXPECT_EQ(status().domainEnabled(), std::nullopt);
    EXPECT_EQ(status().transfer()->waiting, 1);
    EXPECT_EQ(status().headline().kind, Case::settingUp);

    // Domains that cannot be listed: logged, everything stays.
    script.domainsFail = true;
    script.countFails = true;
    script.user.reset();
    refreshed(true);
    EXPECT_EQ(status().email(), std::nullopt);  // read before the domains
    EXPECT_EQ(status().headline().kind, Case::signedOut);
    EXPECT_TRUE(capture.contains("pending writes could not be read: journal unreadable"));
    EXPECT_TRUE(capture.contains("domains could not be listed: registry gone"));

    // A root that is not a folder (here: a link) is no root.
    script.domainsFail = script.countFails = false;
    script.user = OrvDriveStatus::Services::User{"ada@example.com", "A-1"};
    script.domains.push_back({"ada-1", "Orvale", true, folder.path() / "link"});
    std::filesystem::create_directory_symlink(root, folder.path() / "link");
    refreshed(true);
    EXPECT_EQ(status().domainEnabled(), true);
    EXPECT_FALSE(status().rootURL());
}

TEST_F(DriveStatus, ADamagedRegistryReadsAsNoDomainAndIsKeptAside) {
    auto registry = std::make_shared<platform::DomainManager>(folder.path());
    platform::AtomicFile::write(registry->registryFile(), "[{\"identifier\": 7}]");
    services.domains = [registry] { return registry->domains(); };
    refreshed(false);
    EXPECT_EQ(status().domainEnabled(), std::nullopt);
    EXPECT_EQ(status().headline().kind, Case::settingUp);
    bool keptAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        keptAside |= entry.path().filename().string().starts_with("domains.json.corrupt-");
    EXPECT_TRUE(keptAside);
}

TEST_F(DriveStatus, WhileFilesMoveTheStatusLooksAgainEveryFiveSeconds) {
    script.transfer = OrvTransferSummary{};
    script.transfer->sending = 1;
    refreshed(false);
    EXPECT_EQ(script.counts, 1);
    main->advance(4s);
    main->runPending();
    EXPECT_EQ(script.counts, 1);
    main->advance(1s);
    ASSERT_TRUE(main->runUntil([&] { return script.counts == 2 && !status().refreshing(); }));
    script.transfer->sending = 0;  // done: the next look arms nothing
    main->advance(5s);
    ASSERT_TRUE(main->runUntil([&] { return script.counts == 3 && !status().refreshing(); }));
    main->advance(60s);
    main->runPending();
    EXPECT_EQ(script.counts, 3);
}

TEST_F(DriveStatus, APauseEndsWithARefreshASecondAfterItsEnd) {
    refreshed(false);
    const int passes = script.counts;
    status().pauseUploads(OrvDriveStatus::PauseLength::oneHour);
    const auto end = *status().uploadsPausedUntil();
    EXPECT_EQ(end, status().now() + 1h);
    ASSERT_TRUE(main->runUntil([&] { return script.counts == passes + 1 && !status().refreshing(); }));
    EXPECT_EQ(status().headline().kind, Case::paused);

    // Pausing again with the same end keeps the deadline: one refresh at the end, not two.
    script.defaults[std::string(OrvUploadSettings::pausedUntilKey)] =
        std::chrono::duration<double>(end.time_since_epoch()).count();
    refreshed(false);
    const int beforeEnd = script.counts;
    main->advance(1h);
    main->runPending();
    EXPECT_EQ(script.counts, beforeEnd);
    main->advance(1s);
    ASSERT_TRUE(main->runUntil([&] { return script.counts == beforeEnd + 1 && !status().refreshing(); }));
    EXPECT_FALSE(status().uploadsPausedUntil());  // the pass published the pause's end

    // Resuming early cancels the deadline.
    status().pauseUploads(OrvDriveStatus::PauseLength::fifteenMinutes);
    status().resumeUploads();
    ASSERT_TRUE(main->runUntil([&] { return !status().refreshing() && script.counts == beforeEnd + 3; }));
    EXPECT_FALSE(status().uploadsPausedUntil());
    main->advance(20min);
    main->runPending();
    EXPECT_EQ(script.counts, beforeEnd + 3);

    // A pause past ten years is published but has no deadline at all.
    status().pauseUploads(OrvDriveStatus::PauseLength::untilResumed);
    EXPECT_TRUE(status().uploadsPausedUntil());
    ASSERT_TRUE(main->runUntil([&] { return !status().refreshing() && script.counts == beforeEnd + 4; }));
    EXPECT_EQ(main->delayedCount(), 0u);
    EXPECT_EQ(status().headline().kind, Case::paused);
}

TEST_F(DriveStatus, ThePauseIsPublishedOnlyWhenItChanges) {
    refreshed(false);
    const int before = published;
    refreshed(false);
    const int perPass = published - before;
    script.defaults[std::string(OrvUploadSettings::pausedUntilKey)] = 1e12;  // no time: not paused
    refreshed(false);
    EXPECT_EQ(published - before, 2 * perPass);
    EXPECT_FALSE(status().uploadsPausedUntil());
}

TEST(DriveStatusFolders, SpaceFoldersAreTheRealFoldersSortedAsFileManagersSortNames) {
    platform::testing::TestFolder root;
    for (const char* name : {"Space 10", "Space 9", "space 2", ".hidden"}) std::filesystem::create_directory(root.path() / name);
    platform::AtomicFile::write(root.path() / "notes.txt", "a file");
    std::filesystem::create_directory_symlink(root.path() / "Space 9", root.path() / "Space 1 link");
    EXPECT_EQ(OrvDriveStatus::listSpaceFolders(root.path()),
              (std::vector<std::filesystem::path>{root.path() / "space 2", root.path() / "Space 9", root.path() / "Space 10"}));
    EXPECT_TRUE(OrvDriveStatus::listSpaceFolders(root.path() / "missing").empty());
}

}  // namespace
