// The application as a user meets it: `orvale` on an Xvfb display with the test desktop's tray
// watcher, a private keyring and bus, the emulator over TLS; orvctl acting as the file manager.
#include "platform/DistributedListener.h"
#include "platform/DomainManager.h"
#include "platform/NotificationCenter.h"
#include "tests/app/support/AppEndToEndFixture.h"
#include "tests/app/support/WindowDumps.h"
#include "tests/e2e/EndToEnd.h"
#include "tests/support/Process.h"
#include "tests/support/TestFolder.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

using apptest::click;
using apptest::dumps;
using apptest::latestDump;
using apptest::lineWith;
using apptest::WidgetLine;

bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = 90s) {
    return apptest::eventually(condition, deadline, 5ms);
}

class AppEndToEndTest : public apptest::AppEndToEndFixture {
protected:
    void startApp() { AppEndToEndFixture::startApp({"--developer-window"}); }

    testsupport::RunResult orvctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", port, "--container", container.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 150s);
    }

    testsupport::RunResult orvaleServer(const std::string& arguments, const std::string& input = "") {
        const std::string command = "printf %s '" + input + "' | '" + std::string(ORVALE_SERVER_BIN) +
                                    "' --container '" + container.string() + "' " + arguments;
        return testsupport::run({"/bin/sh", "-c", command}, 60s);
    }

};

TEST_F(AppEndToEndTest, TheApplicationServesItsDriveAndShowsIt) {
    // Signals to domains, as another process on the bus sees them.
    platform::NotificationCenter bus(std::nullopt);
    std::mutex mutex;
    std::vector<std::string> signals;
    auto token = bus.addObserver(platform::DomainManager::domainSignal, std::nullopt, [&](const platform::Notification& n) {
        std::lock_guard guard(mutex);
        signals.push_back(n.object.value_or(""));
    });
    platform::DistributedListener listener(bus, std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")));
    ASSERT_TRUE(listener.listening());

    startApp();
    // The stand-in tray icon registers with the desktop's watcher.
    ASSERT_TRUE(eventually([&] { return !desktop.registeredItems().empty(); })) << app->output();
    EXPECT_EQ(desktop.itemToolTip(desktop.registeredItems().front()), "Orvlink");

    auto created = orvctl({"create-account", "plain", "--name", "Plain"});
    ASSERT_EQ(created.exitCode, 0) << created.out << created.err;

    // A file put into the plain domain: the engine's item change signals its working set.
    std::ofstream(folder.path() / "note.txt") << "hello";
    auto put = orvctl({"--domain", "plain", "put", "root", (folder.path() / "note.txt").string()});
    ASSERT_EQ(put.exitCode, 0) << put.out << put.err;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(mutex);
        return std::count(signals.begin(), signals.end(), "plain:enumerator:workingSet") > 0;
    })) << app->output();

    // A second launch hands over and ends; the first saves its windows again, the new row shown.
    auto second = testsupport::run({ORVALE_APP_BIN, "--container", container.string(), "--port", "0"}, 120s);
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    ASSERT_TRUE(eventually([&] {
        for (const auto& [name, text] : dumps(shots))
            if (name.find("developerWindow") != std::string::npos && text.find("\tcell\tEnabled\t") != std::string::npos &&
                text.find("\tcell\tPlain\t") != std::string::npos)
                return true;
        return false;
    })) << app->output();
    bool png = false;
    for (const auto& entry : std::filesystem::directory_iterator(shots))
        png = png || (entry.path().extension() == ".png" && entry.path().string().find("developerWindow") != std::string::npos &&
                      std::filesystem::file_size(entry.path()) > 0);
    EXPECT_TRUE(png);

    // The account drive against the application's engine.
    auto signIn = orvaleServer("sign-in ada@orvale.test", "demo-password");
    ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
    auto mounted = orvaleServer("--port " + port + " account-drive");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << app->output();
    const std::string ada = "0a000000-0000-4000-8000-00000000000a";
    auto listing = e2e::untilAccepted([&] { return orvctl({"--domain", ada, "ls"}); },
                                      [](const std::string& out) { return out.find("Demo Studio/") != std::string::npos; },
                                      90s);
    ASSERT_NE(listing.find("Demo Studio/"), std::string::npos) << listing << app->output();

    // A file placed by the file manager's stand-in is recorded for the item lists.
    auto tree = orvctl({"--domain", ada, "ls", "-r"});
    ASSERT_EQ(tree.exitCode, 0) << tree.err;
    const auto file = e2e::idContaining(tree.out, " file ");
    ASSERT_NE(file, "0") << tree.out;
    auto placed = orvctl({"--domain", ada, "get", file, "--into-drive"});
    ASSERT_EQ(placed.exitCode, 0) << placed.out << placed.err;
    platform::DomainManager domains(container);
    const auto records = domains.materializedItems(ada);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].itemIdentifier, file);
    EXPECT_FALSE(records[0].pending);
    EXPECT_TRUE(std::filesystem::is_regular_file(container / "domains" / ada / records[0].relativePath));

    // The developer window's item list shows it: ada's row and "Materialized Items…" clicked as
    // a user clicks them, on the window as a second launch had it saved again.
    auto again = testsupport::run({ORVALE_APP_BIN, "--container", container.string(), "--port", "0"}, 120s);
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    std::optional<std::vector<WidgetLine>> developer;
    ASSERT_TRUE(eventually([&] {
        developer = latestDump(shots, "developerWindow", [&](const auto& lines) { return lineWith(lines, "cell", ada); });
        return developer.has_value();
    })) << app->output();
    const auto* adaRow = lineWith(*developer, "cell", ada);
    const auto* materialized = lineWith(*developer, "QPushButton", "Materialized Items…");
    ASSERT_NE(materialized, nullptr);
    ASSERT_TRUE(click("files\\.db$", *adaRow));
    ASSERT_TRUE(click("files\\.db$", *materialized));
    std::optional<std::vector<WidgetLine>> list;
    ASSERT_TRUE(eventually([&] {
        list = latestDump(shots, "enumerationWindow", [&](const auto& lines) { return lineWith(lines, "cell", file); });
        return list.has_value();
    })) << app->output();
    std::string adaName;
    for (const auto& domain : domains.domains())
        if (domain.identifier == ada) adaName = domain.displayName;
    ASSERT_FALSE(list->empty());
    EXPECT_EQ(list->front().name, "enumerationWindow");
    EXPECT_EQ(list->front().text, "Materialized items for " + adaName);
    EXPECT_NE(lineWith(*list, "cell", records[0].relativePath), nullptr);
    EXPECT_NE(lineWith(*list, "cell", "placed"), nullptr);
}

}  // namespace
