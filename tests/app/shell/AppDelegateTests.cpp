#include "app/shell/AppDelegate.h"

#include "Common/Throttle.h"
#include "Server/api/LocalHttpServer.h"
#include "Server/backends/StandaloneServer.h"
#include "app/shell/StartupError.h"
#include "app/shell/UiExecutor.h"
#include "platform/FileLock.h"
#include "platform/Log.h"
#include "Server/backends/AccountBackend.h"
#include "Server/store/ItemDatabase.h"
#include "tests/app/shell/ShellFixture.h"
#include "tests/app/support/AppTestSupport.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>

namespace {

using apptest::waitFor;

using AppDelegateTest = apptest::ShellTest;

TEST(ItemIdentifierTest, OnlySignedDecimal64BitNumbersAreItems) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases{
        {"42", 42},
        {"+42", 42},
        {"-7", -7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"", std::nullopt},
        {"4x", std::nullopt},
        {"9223372036854775808", std::nullopt},  // 2^63
        {"+-1", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or("<none>"));
        EXPECT_EQ(AppDelegate::parseItemIdentifier(text), expected);
    }
}

TEST_F(AppDelegateTest, RunsTheEngineAndReadsItsAccountsAndDomains) {
    start();
    ASSERT_TRUE(delegate->port());
    ASSERT_NE(delegate->builtinServer(), nullptr);
    ASSERT_TRUE(firstLookDone());
    EXPECT_TRUE(delegate->knownAccounts().empty());
    EXPECT_TRUE(delegate->knownDomains().empty());

    // An account made through the local API (the engine adds its domain) reaches the delegate by
    // the engine's notifications.
    QSignalSpy looked(delegate.get(), &AppDelegate::domainsAndAccountsChanged);
    bool created = false;
    delegate->accountConnection()->makeJSONCall(
        AccountService::CreateAccountParameter{"Plain", "plain-1", std::nullopt, false}, true,
        [&](CallOutcome<AccountService::CreateAccountReturn> reply) { created = reply.ok(); });
    ASSERT_TRUE(waitFor([&] {
        return created && delegate->knownAccounts().size() == 1 && delegate->knownDomains().size() == 1;
    }));
    EXPECT_EQ(delegate->knownAccounts()[0].identifier, "plain-1");
    EXPECT_EQ(delegate->knownDomains()[0].displayName, "Plain");
}

// The item store is a file in the container: an account it lists under an identifier that is no
// plain name (a damaged or foreign store) names no domain, so the application keeps none of them.
TEST_F(AppDelegateTest, AccountsListedUnderNoPlainNameAreIgnored) {
    const std::vector<std::string> bad{"../escape", "a/b", "..", "."};
    {
        std::filesystem::create_directories(container());
        itemstore::ItemDatabase store(container() / "files.db", [](DomainService::ItemIdentifier) {}, [](const auto&) {});
        store.setAccountRoot("good", "Good", std::nullopt);
        for (const auto& identifier : bad) store.setAccountRoot(identifier, "Bad", std::nullopt);
    }
    start();
    ASSERT_TRUE(firstLookDone());
    ASSERT_EQ(delegate->knownAccounts().size(), 1u);
    EXPECT_EQ(delegate->knownAccounts()[0].identifier, "good");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "escape"));
}

TEST_F(AppDelegateTest, ItemChangesWithinOneWindowMakeOneFlush) {
    start();
    ASSERT_TRUE(firstLookDone());
    QSignalSpy flushed(delegate.get(), &AppDelegate::itemChangesFlushed);
    // 20 changes over 475 ms, the first at 0.
    for (int i = 1; i <= 20; ++i) {
        if (i > 1) throttle->advance(std::chrono::milliseconds(25));
        delegate->itemsChanged(std::to_string(i));
    }
    // Ignored objects signal nothing.
    for (const char* junk : {"", "4x", "9223372036854775808"}) delegate->itemsChanged(std::string(junk));
    delegate->itemsChanged(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return delegate->pendingItems().size() == 20; }));
    throttle->advance(std::chrono::milliseconds(24));
    QCoreApplication::processEvents();
    EXPECT_EQ(flushed.count(), 0);
    throttle->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(waitFor([&] { return flushed.count() == 1; }));
    EXPECT_EQ(flushed.at(0).at(0).toInt(), 20);
    EXPECT_TRUE(delegate->pendingItems().empty());
    // Nothing further was signalled: no second flush.
    throttle->advance(std::chrono::seconds(5));
    QCoreApplication::processEvents();
    EXPECT_EQ(flushed.count(), 1);
}

TEST_F(AppDelegateTest, AChangeDuringAPassWaitsForTheNext) {
    start();
    ASSERT_TRUE(firstLookDone());
    QSignalSpy flushed(delegate.get(), &AppDelegate::itemChangesFlushed);
    for (const char* item : {"1", "2", "3"}) delegate->itemsChanged(std::string(item));
    // The pass is queued on the GUI thread before the change: it takes {1, 2, 3} and asks the
    // engine for its item count while 99 arrives.
    throttle->advance(AppDelegate::notifyDelay);
    delegate->itemsChanged(std::string("99"));
    ASSERT_TRUE(waitFor([&] { return flushed.count() == 1; }));
    EXPECT_EQ(flushed.at(0).at(0).toInt(), 3);
    EXPECT_EQ(delegate->pendingItems(), std::set<std::int64_t>{99});
    throttle->advance(AppDelegate::notifyDelay);
    ASSERT_TRUE(waitFor([&] { return flushed.count() == 2; }));
    EXPECT_EQ(flushed.at(1).at(0).toInt(), 1);
    EXPECT_TRUE(delegate->pendingItems().empty());
}

// The real registry, whose list of domains cannot be read while `failing` is set.
class FlakyDomainManager final : public platform::DomainManager {
public:
    using DomainManager::DomainManager;
    std::vector<platform::Domain> domains() const override {
        ++reads;
        if (failing) throw FileProviderError(FileProviderError::providerNotFound, "no provider");
        return DomainManager::domains();
    }
    mutable std::atomic<int> reads{0};
    std::atomic<bool> failing{true};
};

TEST_F(AppDelegateTest, FailedFetchesEndTheirLoopsAndOneRetryRenewsEachOnce) {
    platform::LogCapture log;
    auto domains = std::make_shared<FlakyDomainManager>(container());
    start(0, domains);
    // Both first looks fail: both loops end, and one retry is due 3 s later.
    ASSERT_TRUE(waitFor([&] { return log.count("couldn't find embedded provider") == 2; }));
    EXPECT_EQ(apptest::visibleWindow("alert"), nullptr);
    domains->failing = false;
    QSignalSpy looked(delegate.get(), &AppDelegate::domainsAndAccountsChanged);
    auto post = [&](const char* name) { delegate->notificationCenter().post(name); };
    // Until then a change fetches nothing.
    clock->advance(AppDelegate::observationRetryDelay - std::chrono::milliseconds(1));
    QCoreApplication::processEvents();
    post(platform::DomainManager::didChange);
    QCoreApplication::processEvents();

    // Renewed, once each: a change fetches once, and nothing fetches on its own.
    clock->advance(std::chrono::milliseconds(1));
    QCoreApplication::processEvents();
    post(platform::DomainManager::didChange);
    ASSERT_TRUE(waitFor([&] { return looked.count() == 1; }));
    post(AccountBackend::accountsDidChange);
    ASSERT_TRUE(waitFor([&] { return looked.count() == 2; }));
    // Later retry times renew nothing further.
    clock->advance(AppDelegate::observationRetryDelay * 2);
    QCoreApplication::processEvents();
    post(platform::DomainManager::didChange);
    ASSERT_TRUE(waitFor([&] { return looked.count() == 3; }));
    // A fetch that a second observer would have chained has been handed to the worker pool by
    // now; the delegate's end runs what its pool holds.
    delegate.reset();
    EXPECT_EQ(looked.count(), 3);
    EXPECT_EQ(domains->reads, 5);
}

// Its port or its container held by another engine: the bind alert, with the system's text or the
// lock's, and the process ends once OK is pressed.
TEST(AppDelegateHeldTest, AHeldPortOrContainerShowsTheBindAlertAndEndsAfterOK) {
    struct Case {
        std::string what;
        bool holdContainer = false;
    };
    for (const auto& c : {Case{"the port", false}, Case{"the container", true}}) {
        SCOPED_TRACE(c.what);
        apptest::ShellHarness app;
        auto held = api::LocalListener::open(0);
        std::optional<platform::FileLock> engine;
        std::string message = std::make_error_code(std::errc::address_in_use).message();
        if (c.holdContainer) {
            std::filesystem::create_directories(app.container());
            engine = platform::FileLock::tryAcquire(app.container() / StandaloneServer::instanceLockName,
                                                    platform::FileLock::Mode::exclusive);
            ASSERT_TRUE(engine);
            message = "another engine is serving " + app.container().string();
        }
        app.start(c.holdContainer ? std::optional<std::uint16_t>(0) : std::optional(held.port()));
        EXPECT_EQ(app.delegate->builtinServer(), nullptr);
        QWidget* alert = nullptr;
        ASSERT_TRUE(waitFor([&] { return (alert = apptest::visibleWindow("alert")) != nullptr; }));
        auto* box = qobject_cast<QMessageBox*>(alert);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), message);
        EXPECT_EQ(box->informativeText(), "Another copy of Orvlink may already be running. Quit it and try again.");
        EXPECT_EQ(app.terminations, 0);
        auto* ok = apptest::control<QPushButton>(alert, "alertButton0");
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->text(), "OK");
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return app.terminations == 1; }));
    }
}

TEST(AppDelegateStartTest, AContainerThatCannotBeMadeIsShownWithItsPathAndEndsTheProcess) {
    int terminations = 0;
    AppDelegate::Options options;
    options.container = "/proc/orvale-cannot-be-made";
    options.port = 0;
    options.clock = std::make_shared<platform::ManualClock>();
    options.terminate = [&] { ++terminations; };
    AppDelegate delegate(std::move(options));
    EXPECT_EQ(delegate.builtinServer(), nullptr);
    QWidget* alert = nullptr;
    ASSERT_TRUE(waitFor([&] { return (alert = apptest::visibleWindow("alert")) != nullptr; }));
    auto* box = qobject_cast<QMessageBox*>(alert);
    EXPECT_EQ(box->text(), "Orvlink can't use its folder /proc/orvale-cannot-be-made.");
    EXPECT_FALSE(box->informativeText().isEmpty());
    QTest::mouseClick(apptest::control<QPushButton>(alert, "alertButton0"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return terminations == 1; }));
    // One alert only: the engine was not started on it.
    QCoreApplication::processEvents();
    EXPECT_EQ(apptest::visibleWindow("alert"), nullptr);
}

TEST_F(AppDelegateTest, QuitStopsTheEngineOnce) {
    start();
    ASSERT_TRUE(delegate->port());
    const auto port = *delegate->port();
    QSignalSpy stopped(delegate.get(), &AppDelegate::engineStopped);
    delegate->applicationWillTerminate();
    delegate->applicationWillTerminate();
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(delegate->builtinServer(), nullptr);
    // The port is free again.
    EXPECT_NO_THROW(api::LocalListener::open(port));
}

TEST_F(AppDelegateTest, LaunchRunsTheSeamsInOrder) {
    start();
    std::vector<std::string> order;
    auto& seams = delegate->seams();
    seams.observeWindowsForActivationPolicy = [&] { order.push_back("windows"); };
    seams.startUpdater = [&](const std::vector<std::filesystem::path>& roots) {
        order.push_back("updater");
        EXPECT_EQ(roots.front(), container());
    };
    seams.installStatusItem = [&] { order.push_back("status item"); };
    seams.reconcileAccountDrive = [&](bool userInitiated, AppSeams::Done done) {
        order.push_back(userInitiated ? "reconcile (user)" : "reconcile");
        // Answers later: the next step waits for it.
        delegate->executor().postAfter(std::chrono::seconds(1), done);
    };
    seams.refreshDriveStatus = [&](AppSeams::Done done) {
        order.push_back("refresh");
        done();
    };
    seams.welcomeNeeded = [&] { return true; };
    seams.showWelcome = [&] { order.push_back("welcome"); };
    bool launched = false;
    delegate->applicationDidFinishLaunching([&] { launched = true; });
    EXPECT_EQ(order, (std::vector<std::string>{"windows", "updater", "status item", "reconcile"}));
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitFor([&] { return launched; }));
    EXPECT_EQ(order, (std::vector<std::string>{"windows", "updater", "status item", "reconcile", "refresh", "welcome"}));

    // Reopen without windows: a refresh, then the welcome window (needed) or the settings.
    order.clear();
    seams.welcomeNeeded = [&] { return false; };
    seams.showSettings = [&] { order.push_back("settings"); };
    delegate->applicationShouldHandleReopen(true);
    EXPECT_TRUE(order.empty());
    delegate->applicationShouldHandleReopen(false);
    EXPECT_EQ(order, (std::vector<std::string>{"refresh", "settings"}));
}

}  // namespace
