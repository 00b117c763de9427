// The panel as a user meets it: `orvale` on an Xvfb display with the test desktop's tray watcher
// and host, a private keyring and bus, the emulator over TLS. The first run's welcome is filled in
// with xdotool (a wrong password first), the application's account-drive pass mounts the account,
// the drive is switched off and on again, the host reads and uses the tray's menu, a pause holds
// orvctl's upload, and a teammate's file shows in the popover's Activity page. Every step is read
// from the screenshots the application saves.
#include "platform/DomainManager.h"
#include "platform/NotificationCenter.h"
#include "tests/app/support/AppEndToEndFixture.h"
#include "tests/app/support/WindowDumps.h"
#include "tests/e2e/EndToEnd.h"
#include "tests/support/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using apptest::eventually;

constexpr const char* ada = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* ben = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* demoSpace = "5ace0000-0000-4000-8000-0000000000d1";
constexpr const char* springAlbum = "17e00000-0000-4000-8000-000000000001";

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class PanelEndToEnd : public apptest::AppEndToEndFixture {
protected:
    // How many windows have been saved so far: what a later wait looks beyond.
    std::size_t savedSoFar() { return apptest::dumps(shots).size(); }
    // A second launch asks the running one to save its windows again, as they are now.
    void saveWindowsAgain() { testsupport::run({ORVALE_APP_BIN, "--container", container.string(), "--port", "0"}, 60s); }
    // Waits until a dump of the welcome window saved from the `from`th on has the widget `name`
    // showing `text`; asks for the windows to be saved again meanwhile.
    bool welcomeShows(const std::string& name, const std::string& text, std::size_t from = 0) {
        const auto shows = [&] {
            return apptest::latestDump(shots, "welcomeWindow", [&](const auto& lines) {
                const auto* widget = apptest::lineNamed(lines, name);
                return widget && widget->text == text;
            }, from).has_value();
        };
        return eventually([&] {
            if (shows()) return true;
            saveWindowsAgain();
            return shows();
        });
    }
    // The newest dump of the welcome window, for a failure's message.
    std::string lastWelcome() {
        const auto all = apptest::dumps(shots);
        for (auto at = all.rbegin(); at != all.rend(); ++at)
            if (at->first.find("-welcomeWindow.") != std::string::npos) return at->first + ":\n" + at->second;
        return "no welcome window saved; saved: " + std::to_string(all.size());
    }
    // The widgets of the popover's page `page` as last saved.
    std::vector<apptest::WidgetLine> popoverPage(const std::string& page) {
        return apptest::widgetLines(apptest::readText(shots / ("popover-" + page + ".widgets.tsv")));
    }

    testsupport::RunResult xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 30s);
    }
    // Focuses the welcome window (there is no window manager: no windowactivate).
    void focusWelcome() {
        if (welcomeId.empty()) {
            auto found = xdotool({"search", "--sync", "--onlyvisible", "--name", "Welcome to Orvale"});
            ASSERT_EQ(found.exitCode, 0) << found.err;
            welcomeId = found.out.substr(0, found.out.find('\n'));
        }
        auto focused = xdotool({"windowfocus", "--sync", welcomeId});
        ASSERT_EQ(focused.exitCode, 0) << focused.err;
    }
    void type(const std::string& text) { ASSERT_EQ(xdotool({"type", "--delay", "10", text}).exitCode, 0); }
    void key(const std::string& name) { ASSERT_EQ(xdotool({"key", name}).exitCode, 0); }

    testsupport::RunResult orvctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", port, "--container", container.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 150s);
    }

    e2e::Reply control(const std::string& action, const nlohmann::json& body, const std::string& method = "POST") {
        const std::string text = body.dump();
        return e2e::request(emulator.origin() + "/_emulator/" + action, certificates->caFile(),
                            {"X-Emulator-Key: " + emulator.controlKey(), "Content-Type: application/json"},
                            method == "POST" ? &text : nullptr, method == "POST" ? "" : method);
    }
    // The requests the emulator answered with a PUT (an upload's bytes).
    int storageWrites() {
        auto reply = control("requests", nullptr, "GET");
        int count = 0;
        for (const auto& entry : nlohmann::json::parse(reply.body, nullptr, false))
            if (entry.is_object() && entry.value("method", "") == "PUT") ++count;
        return count;
    }

    std::string welcomeId;
};

TEST_F(PanelEndToEnd, AFirstRunFromTheWelcomeToTheTrayAndItsPopover) {
    startApp();

    // An empty container: the welcome asks to sign in (an empty field dumps its placeholder).
    ASSERT_TRUE(welcomeShows("emailField", "Email")) << lastWelcome() << app->output();
    focusWelcome();
    type("ada@orvale.test");
    key("Tab");
    type("not-her-password");
    key("Return");
    // The service's refusal shows in the form; the e-mail stays.
    ASSERT_TRUE(welcomeShows("statusText", "Invalid login credentials")) << lastWelcome() << app->output();
    ASSERT_TRUE(welcomeShows("emailField", "ada@orvale.test"));

    // The right password: signed in, the drive is being added until the account-drive pass mounts
    // it, which waits here while the service holds its answers to the space list.
    auto held = control("faults", {{"route", "rest.spaces"}, {"holdAnswer", true}, {"times", 0}});
    ASSERT_EQ(held.status, 200) << held.body;
    focusWelcome();
    key("ctrl+a");
    type("demo-password");
    key("Return");
    ASSERT_TRUE(welcomeShows("addingText", "Adding Orvale to the file manager…")) << lastWelcome() << app->output();
    ASSERT_EQ(control("faults", nullptr, "DELETE").status, 200);
    ASSERT_EQ(control("release", nlohmann::json::object()).status, 200);
    ASSERT_TRUE(welcomeShows("readyTitle", "You're all set")) << app->output();

    // Switched off through the registry, which tells the processes on the bus as the system
    // does: the turn-on step; its button switches it on again.
    platform::DomainManager domains(container, &platform::NotificationCenter::shared());
    domains.setEnabled(ada, false);
    ASSERT_TRUE(welcomeShows("turnOnButton", "Turn On Orvale", savedSoFar())) << app->output();
    const auto turnedOn = savedSoFar();
    focusWelcome();
    key("space");
    ASSERT_TRUE(welcomeShows("readyTitle", "You're all set", turnedOn)) << app->output();
    bool enabled = false;
    for (const auto& domain : domains.domains()) enabled = enabled || (domain.identifier == ada && domain.enabled);
    EXPECT_TRUE(enabled);
    bool picture = false;
    for (const auto& entry : std::filesystem::directory_iterator(shots))
        picture = picture || (entry.path().extension() == ".png" && entry.path().string().find("-welcomeWindow") != std::string::npos &&
                              std::filesystem::file_size(entry.path()) > 1000);
    EXPECT_TRUE(picture);

    // The file manager opens a file of the album: its space's folder is placed in the drive's root.
    const auto roots = e2e::untilAccepted([&] { return orvctl({"--domain", ada, "ls"}); },
                                          [](const std::string& out) { return out.find("Demo Studio/") != std::string::npos; }, 90s);
    const auto studio = e2e::idOf(roots, "Demo Studio");
    const auto album = e2e::idOf(orvctl({"--domain", ada, "ls", studio}).out, "Spring Album");
    const auto tree = orvctl({"--domain", ada, "ls", "-r", album});
    const auto file = e2e::idContaining(tree.out, " file ");
    ASSERT_NE(file, "0") << tree.out;
    auto placed = orvctl({"--domain", ada, "get", file, "--into-drive"});
    ASSERT_EQ(placed.exitCode, 0) << placed.out << placed.err;

    // The tray host reads the icon and the menu.
    ASSERT_TRUE(eventually([&] { return !desktop.registeredItems().empty(); })) << app->output();
    const auto item = desktop.registeredItems().front();
    std::vector<std::string> menu;
    ASSERT_TRUE(eventually([&] {
        menu = desktop.menuLayout(item);
        return contains(menu, "0\tReady in the file manager\toff\titem") && contains(menu, "0\tDemo Studio\ton\titem");
    })) << app->output();
    EXPECT_EQ(desktop.itemToolTip(item), "Orvlink");
    std::istringstream icon(desktop.itemIconPixmap(item));
    int width = 0, height = 0, opaque = 0, red = 0;
    icon >> width >> height >> opaque >> red;
    EXPECT_GT(width, 0);
    EXPECT_GT(opaque, 0);
    EXPECT_EQ(red, 0);  // nothing needs attention: no badge
    EXPECT_EQ(menu.front(), "0\tOrvlink\toff\titem");
    EXPECT_TRUE(contains(menu, "0\tada@orvale.test\toff\titem"));
    EXPECT_TRUE(contains(menu, "1\tFor 15 Minutes\ton\titem"));
    EXPECT_TRUE(contains(menu, "0\tPause Uploads\ton\titem"));
    EXPECT_TRUE(contains(menu, "1\tUntil I Resume\ton\titem"));
    EXPECT_TRUE(contains(menu, "0\tOpen Orvale in the File Manager\ton\titem"));

    // "For 15 Minutes" holds an upload: orvctl waits, and no byte reaches storage until the resume.
    ASSERT_TRUE(desktop.clickMenuItem(item, "For 15 Minutes"));
    ASSERT_TRUE(eventually([&] {
        menu = desktop.menuLayout(item);
        return contains(menu, "0\tResume Uploads\ton\titem");
    })) << app->output();
    EXPECT_FALSE(contains(menu, "0\tPause Uploads\ton\titem"));
    auto uploads = testsupport::run({ORVALE_SERVER_BIN, "--container", container.string(), "--port", port, "settings",
                                     "set", "file-uploads", "on"},
                                    60s);
    ASSERT_EQ(uploads.exitCode, 0) << uploads.out << uploads.err;
    std::ofstream(folder.path() / "held.txt") << "held until the pause ends\n";
    const int writesBefore = storageWrites();
    testsupport::Process put({"/bin/sh", "-c",
                              "'" + std::string(ORVCTL_BIN) + "' --port " + port + " --container '" +
                                  container.string() + "' --domain " + ada + " put " + album + " '" +
                                  (folder.path() / "held.txt").string() + "' 2>&1"});
    ASSERT_TRUE(put.waitForLine("uploads are paused", 60s)) << put.output();
    EXPECT_EQ(storageWrites(), writesBefore);
    ASSERT_TRUE(desktop.clickMenuItem(item, "Resume Uploads"));
    EXPECT_EQ(put.stop(0, 120s), std::optional<int>(0)) << put.output();
    EXPECT_GT(storageWrites(), writesBefore);

    // A teammate's file shows in the popover's Activity page.
    auto added = control("teammate-file", {{"spaceId", demoSpace}, {"actorId", ben}, {"itemId", springAlbum},
                                           {"fileName", "ben's take.wav"}, {"content", "take\n"}});
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_TRUE(eventually(
        [&] {
            desktop.activateItem(item);  // opens, or closes an earlier opening
            return apptest::lineWith(popoverPage("Activity"), "OrvElidedLabel", "ben's take.wav") != nullptr;
        },
        120s))
        << app->output();
    // Each page was saved, with its picture.
    for (const char* page : {"Activity", "Spaces", "Transfers"}) {
        EXPECT_NE(apptest::lineNamed(popoverPage(page), "menuBarPopover"), nullptr) << page;
        EXPECT_GT(std::filesystem::file_size(shots / ("popover-" + std::string(page) + ".png")), 1000u) << page;
    }
    EXPECT_NE(apptest::lineWith(popoverPage("Spaces"), "OrvElidedLabel", "Demo Studio"), nullptr);
}

}  // namespace
