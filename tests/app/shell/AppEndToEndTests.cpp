// The application as a user meets it: `orvale` on an Xvfb display with the test desktop's tray
// watcher, a private keyring and bus, the emulator over TLS; orvctl acting as the file manager.
#include "platform/DistributedListener.h"
#include "platform/DomainManager.h"
#include "platform/NotificationCenter.h"
#include "tests/app/support/AppEndToEndFixture.h"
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

// Every widget line of the saved screenshots' dumps, by file.
std::vector<std::pair<std::string, std::string>> dumps(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".tsv") continue;
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        out.emplace_back(entry.path().filename().string(), text.str());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One widget line of a dump: object name, class, text and place within its window.
struct WidgetLine {
    std::string name, kind, text;
    int x = 0, y = 0, width = 0, height = 0;
};

std::vector<WidgetLine> widgetLines(const std::string& dump) {
    std::vector<WidgetLine> out;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
        if (fields.size() != 4) continue;
        WidgetLine w{fields[0], fields[1], fields[2]};
        std::istringstream(fields[3]) >> w.x >> w.y >> w.width >> w.height;
        out.push_back(std::move(w));
    }
    return out;
}

// The latest dump of the window named `window` that `accept` takes.
std::optional<std::vector<WidgetLine>> latestDump(const std::filesystem::path& shots, const std::string& window,
                                                  const std::function<bool(const std::vector<WidgetLine>&)>& accept) {
    const auto all = dumps(shots);
    for (auto at = all.rbegin(); at != all.rend(); ++at) {
        if (at->first.find("-" + window + ".widgets.tsv") == std::string::npos) continue;
        auto lines = widgetLines(at->second);
        if (accept(lines)) return lines;
    }
    return std::nullopt;
}

const WidgetLine* lineWith(const std::vector<WidgetLine>& lines, const std::string& kind, const std::string& text) {
    for (const auto& w : lines)
        if (w.kind == kind && w.text == text) return &w;
    return nullptr;
}

// Clicks the middle of `widget` in the visible window whose title matches `title`, as a user's
// pointer does on the display (xdotool).
bool click(const std::string& title, const WidgetLine& widget) {
    const auto found = testsupport::run({"xdotool", "search", "--onlyvisible", "--name", title}, 30s);
    const auto window = found.out.substr(0, found.out.find('\n'));
    if (found.exitCode != 0 || window.empty()) return false;
    return testsupport::run({"xdotool", "mousemove", "--window", window, std::to_string(widget.x + widget.width / 2),
                             std::to_string(widget.y + widget.height / 2), "click", "1"},
                            30s)
               .exitCode == 0;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = 90s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
    return true;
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
