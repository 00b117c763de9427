// The settings window as a user meets it: `orvale` on an Xvfb display with the test desktop's tray
// and a private keyring, the emulator over TLS serving two spaces, orvctl acting as the file
// manager. The tray opens the settings; each tab is saved and checked; "Make Everything
// Online-Only…" frees the file outside the kept space; a rename whose answer was lost is retried
// once from Drive Changes; a name added to the ignore list stops `orvctl put`; the saved problem
// report holds neither the token nor the e-mail; a space turned off leaves the drive.
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvDriveConfig.h"
#include "platform/DomainManager.h"
#include "platform/Keychain.h"
#include "tests/app/support/AppEndToEndFixture.h"
#include "tests/app/support/WindowDumps.h"
#include "tests/e2e/AccountDrive.h"
#include "tests/e2e/EndToEnd.h"
#include "tests/support/Process.h"

#include <QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using apptest::eventually;
using apptest::readText;
using apptest::WidgetLine;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

using e2e::demoSpace;
constexpr const char* ada = e2e::adaId;
constexpr const char* archiveSpace = "5ace0000-0000-4000-8000-0000000000d2";

class SettingsAppEndToEnd : public apptest::AppEndToEndFixture {
protected:
    // The demo fixture with a second space of Ada's, "Archive Room", holding one file.
    void SetUp() override {
        json fixture = json::parse(readText(ORVALE_DEMO_FIXTURE));
        fixture["spaces"].push_back(
            {{"id", archiveSpace},
             {"name", "Archive Room"},
             {"members", {{{"userId", ada}, {"role", "owner"}}}},
             {"items", {{{"id", "17e00000-0000-4000-8000-0000000000e1"}, {"title", "Tapes"}, {"depth", 0}}}},
             {"attachments",
              {{{"id", "a1000000-0000-4000-8000-0000000000e1"},
                {"itemId", "17e00000-0000-4000-8000-0000000000e1"},
                {"projectId", "17e00000-0000-4000-8000-0000000000e1"},
                {"fileName", "tape-index.txt"},
                {"fileType", "text/plain"},
                {"content", "Reel 1: rehearsal.\n"}}}}});
        const auto file = folder.path() / "two-spaces.json";
        std::ofstream(file) << fixture.dump();
        emulator.useFixture(file);
        AppEndToEndFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(desktop.available());
        desktop.reset();
    }

    testsupport::RunResult orvctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", port, "--container", container.string(), "--domain", ada};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 150s);
    }
    std::string orvctlUntil(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& accept) {
        return e2e::untilAccepted([&] { return orvctl(args); }, accept, 90s);
    }
    std::string itemNamed(const std::string& parent, const std::string& name) {
        auto listing = orvctlUntil({"ls", parent}, [&](const std::string& out) {
            return out.find("  " + name + "\n") != std::string::npos || out.find("  " + name + "/\n") != std::string::npos;
        });
        return e2e::idOf(listing, name);
    }
    e2e::Reply control(const std::string& action, const json& body) {
        const std::string text = body.dump();
        return e2e::request(emulator.origin() + "/_emulator/" + action, certificates->caFile(),
                            {"X-Emulator-Key: " + emulator.controlKey(), "Content-Type: application/json"}, &text);
    }
    std::size_t opsOf(const std::string& type, const std::string& fragment) {
        auto state = e2e::request(emulator.origin() + "/_emulator/state", certificates->caFile(),
                                  {"X-Emulator-Key: " + emulator.controlKey()});
        const json all = json::parse(state.body);
        std::size_t found = 0;
        for (const auto& space : all["spaces"])
            for (const auto& logged : space["ops"])
                found += logged["op"]["type"] == type && logged["op"].dump().find(fragment) != std::string::npos;
        return found;
    }

    // Clicks the tray menu's entry `label`.
    void fromTheTray(const std::string& label) {
        ASSERT_TRUE(eventually([&] { return !desktop.registeredItems().empty(); })) << app->output();
        ASSERT_TRUE(desktop.clickMenuItem(desktop.registeredItems().front(), label)) << label;
    }
    // The windows saved again by a second launch: the newest dump of `window`, saved after the
    // call, that `accept` takes.
    std::vector<WidgetLine> saved(const std::string& window,
                                  const std::function<bool(const std::vector<WidgetLine>&)>& accept) {
        std::optional<std::vector<WidgetLine>> found;
        const auto before = apptest::dumps(shots).size();
        auto again = testsupport::run({ORVALE_APP_BIN, "--container", container.string(), "--port", "0"}, 120s);
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        eventually([&] {
            found = apptest::latestDump(shots, window, accept, before);
            return found.has_value();
        });
        return found.value_or(std::vector<WidgetLine>{});
    }
    // The newest dump of `window` shown after `before` dumps that holds the widget `name` (a dump
    // is read while it may still be written).
    std::vector<WidgetLine> shown(const std::string& window, std::size_t before, const std::string& name) {
        std::optional<std::vector<WidgetLine>> found;
        eventually([&] {
            found = apptest::latestDump(shots, window, [&](const auto& lines) { return has(lines, name); }, before);
            return found.has_value();
        });
        return found.value_or(std::vector<WidgetLine>{});
    }
    static bool has(const std::vector<WidgetLine>& lines, const std::string& name) {
        return apptest::lineNamed(lines, name) != nullptr;
    }
    // Clicks the widget named `name` of the dumped window (a check box on its box, at its left).
    bool press(const std::vector<WidgetLine>& window, const std::string& name) {
        const auto* widget = apptest::lineNamed(window, name);
        if (!widget) return false;
        auto at = *widget;
        if (at.kind == "QCheckBox") at.width = std::min(at.width, 16);
        return apptest::click(app->pid(), window, at);
    }
    // The settings window at `tab`, clicked in the sidebar, as saved afterwards.
    std::vector<WidgetLine> tab(const std::string& title,
                                const std::function<bool(const std::vector<WidgetLine>&)>& accept) {
        auto window = saved("settingsWindow", [&](const auto& lines) { return apptest::lineWith(lines, "cell", title); });
        const auto* row = apptest::lineWith(window, "cell", title);
        if (!row || !apptest::click(app->pid(), window, *row)) return {};
        return saved("settingsWindow", accept);
    }
    // The settings window saved with the widget `name` inside the page's view, the page scrolled
    // with the wheel until it is.
    std::vector<WidgetLine> inView(const std::string& name) {
        for (int turn = 0; turn < 12; ++turn) {
            auto window = saved("settingsWindow", [&](const auto& lines) { return has(lines, name); });
            const auto* widget = apptest::lineNamed(window, name);
            if (!widget) return {};
            const int bottom = window.front().height;
            if (widget->y >= 0 && widget->y + widget->height <= bottom) return window;
            const WidgetLine page{"", "", "", 260, 120, 400, 300};
            const auto wheel = widget->y < 0 ? "4" : "5";
            if (!apptest::click(app->pid(), window, page, {wheel, wheel, wheel})) return {};
        }
        return {};
    }
    static bool mentions(const std::vector<WidgetLine>& lines, const std::string& fragment) {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& w) { return w.text.find(fragment) != std::string::npos; });
    }
    // Types `text` on the display's keyboard, into the focused field.
    static bool type(const std::string& text) {
        return testsupport::run({"xdotool", "type", "--delay", "20", text}, 60s).exitCode == 0;
    }
    static bool key(const std::string& keys) { return testsupport::run({"xdotool", "key", keys}, 30s).exitCode == 0; }
};

TEST_F(SettingsAppEndToEnd, TheSettingsWindowDoesWhatItsTabsSay) {
    const std::string command = "printf %s demo-password | '" + std::string(ORVALE_SERVER_BIN) + "' --container '" +
                                container.string() + "' sign-in ada@orvale.test";
    auto signedIn = testsupport::run({"/bin/sh", "-c", command}, 60s);
    ASSERT_EQ(signedIn.exitCode, 0) << signedIn.out << signedIn.err;
    std::ofstream(container / "shared-defaults.json")
        << json{{"orv.fileOrganizationEnabled", true}, {"orv.keepDownloadedSpaces", {archiveSpace}}};
    startApp();
    auto listing = orvctlUntil({"ls"}, [](const std::string& out) {
        return out.find("Demo Studio/") != std::string::npos && out.find("Archive Room/") != std::string::npos;
    });
    ASSERT_THAT(listing, HasSubstr("Archive Room/")) << app->output();

    // Two files placed by the file manager's stand-in, one in the kept space.
    const auto album = itemNamed(itemNamed("root", "Demo Studio"), "Spring Album");
    const auto notes = itemNamed(album, "liner-notes.txt");
    const auto tapes = itemNamed(itemNamed("root", "Archive Room"), "Tapes");
    for (const auto& item : {notes, itemNamed(tapes, "tape-index.txt")}) {
        auto placed = orvctl({"get", item, "--into-drive"});
        ASSERT_EQ(placed.exitCode, 0) << placed.out << placed.err;
    }
    platform::DomainManager domains(container);
    ASSERT_EQ(domains.materializedItems(ada).size(), 2u);

    // The tray opens the settings; each tab is saved with what it is for.
    fromTheTray("Settings\u2026");
    ASSERT_FALSE(shown("settingsWindow", 0, "sidebar").empty()) << app->output();
    struct Tab {
        std::string title, name, text;
    };
    const Tab tabs[] = {
        {"General", "reportProblem", "Open Orvlink at login"},
        {"Account", "signOut", "ada@orvale.test"},
        {"Spaces", "makeOnlineOnly", "2 of 2 spaces show in the file manager."},
        {"Drive Changes", "ignorePattern", "Drive Changes"},
        {"Notifications", "notice0", "Uploads finished"},
    };
    for (const auto& t : tabs) {
        SCOPED_TRACE(t.title);
        auto window = tab(t.title, [&](const auto& lines) {
            return has(lines, t.name) && apptest::lineWith(lines, "QLabel", t.text);
        });
        EXPECT_FALSE(window.empty()) << app->output();
    }
    std::set<std::string> pictures;
    for (const auto& entry : std::filesystem::directory_iterator(shots))
        if (entry.path().extension() == ".png" && entry.path().string().find("-settingsWindow") != std::string::npos &&
            std::filesystem::file_size(entry.path()) > 0)
            pictures.insert(entry.path().filename().string());
    EXPECT_GE(pictures.size(), 6u);

    // Spaces: the keep switches name both spaces; making everything online-only frees the file
    // outside the kept space.
    auto spaces = tab("Spaces", [](const auto& lines) {
        return has(lines, std::string("keep:") + demoSpace) && has(lines, std::string("keep:") + archiveSpace) &&
               apptest::lineWith(lines, "QLabel", "Demo Studio") && apptest::lineWith(lines, "QLabel", "Archive Room");
    });
    ASSERT_FALSE(spaces.empty());
    spaces = inView("makeOnlineOnly");
    auto before = apptest::dumps(shots).size();
    ASSERT_TRUE(press(spaces, "makeOnlineOnly"));
    auto confirmation = shown("makeOnlineOnlyConfirmation", before, "confirm");
    ASSERT_TRUE(press(confirmation, "confirm")) << app->output();
    ASSERT_TRUE(eventually([&] { return domains.materializedItems(ada).size() == 1; })) << app->output();
    const auto left = domains.materializedItems(ada);
    EXPECT_THAT(left[0].relativePath, HasSubstr("tape-index.txt"));
    EXPECT_TRUE(std::filesystem::is_regular_file(container / "domains" / ada / left[0].relativePath));

    // A rename whose message the service lost is listed; "Retry Safely…" applies it once.
    const auto stems = itemNamed(album, "Stems");
    const auto drums = itemNamed(stems, "drums.txt");
    ASSERT_EQ(control("faults", {{"frame", "dispatch"}, {"drop", true}, {"times", 1}}).status, 200);
    auto lost = orvctl({"rename", drums, "drums-v2.txt"});
    EXPECT_NE(lost.exitCode, 0) << lost.out;
    EXPECT_EQ(opsOf("attachment.rename", "drums-v2.txt"), 0u);
    fromTheTray("Settings\u2026");  // a showing reads the repair lists again
    auto changes = tab("Drive Changes", [](const auto& lines) { return has(lines, "retrySafely"); });
    ASSERT_FALSE(changes.empty()) << app->output();
    EXPECT_TRUE(mentions(changes, "drums-v2.txt"));
    before = apptest::dumps(shots).size();
    ASSERT_TRUE(press(changes, "retrySafely"));
    ASSERT_TRUE(press(shown("retryConfirmation", before, "confirm"), "confirm")) << app->output();
    ASSERT_TRUE(eventually([&] { return opsOf("attachment.rename", "drums-v2.txt") == 1; })) << app->output();
    itemNamed(stems, "drums-v2.txt");
    EXPECT_EQ(opsOf("attachment.rename", "drums-v2.txt"), 1u);

    // A name added to the list of names never uploaded: orvctl put refuses it, unsent.
    changes = inView("ignorePattern");
    ASSERT_TRUE(press(changes, "ignorePattern"));
    ASSERT_TRUE(type("*.bak"));
    changes = saved("settingsWindow", [](const auto& lines) { return apptest::lineWith(lines, "QLineEdit", "*.bak"); });
    ASSERT_TRUE(press(changes, "addPattern"));
    ASSERT_TRUE(eventually([&] { return readText(container / "shared-defaults.json").find("*.bak") != std::string::npos; }));
    std::ofstream(folder.path() / "mix.bak") << "a backup\n";
    auto put = orvctl({"put", album, (folder.path() / "mix.bak").string()});
    EXPECT_EQ(put.exitCode, 1) << put.out << put.err;
    EXPECT_EQ(std::count(put.err.begin(), put.err.end(), '\n'), 1) << put.err;
    EXPECT_THAT(orvctl({"ls", album}).out, Not(HasSubstr("mix.bak")));

    // The problem report, saved: the description names the e-mail and the token; the file holds neither.
    platform::SecretServiceKeychain keychain;
    const auto stored = keychain.read({std::string(OrvAuth::keychainService), std::string(OrvAuth::keychainAccount),
                                       std::string(OrvDriveConfig::groupContainer)});
    ASSERT_TRUE(stored.data);
    const auto accessToken = json::parse(*stored.data).value("accessToken", std::string());
    ASSERT_FALSE(accessToken.empty());
    before = apptest::dumps(shots).size();
    fromTheTray("Report a Problem\u2026");
    auto report = shown("reportProblemWindow", before, "description");
    ASSERT_TRUE(press(report, "description"));
    ASSERT_TRUE(type("Signed in as ada@orvale.test with " + accessToken));
    report = saved("reportProblemWindow", [](const auto& lines) {
        const auto* save = apptest::lineWith(lines, "QPushButton", "Save Report\u2026");
        return save != nullptr;
    });
    before = apptest::dumps(shots).size();
    ASSERT_TRUE(press(report, "saveReport"));
    auto panel = shown("QFileDialog", before, "fileNameEdit");
    ASSERT_TRUE(press(panel, "fileNameEdit")) << app->output();
    const auto reportFile = folder.path() / "report.txt";
    ASSERT_TRUE(key("ctrl+a"));
    ASSERT_TRUE(type(reportFile.string()));
    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(reportFile); })) << app->output();
    const auto text = readText(reportFile);
    EXPECT_THAT(text, HasSubstr("Signed in as <redacted> with <redacted>"));
    EXPECT_THAT(text, Not(HasSubstr("ada@orvale.test")));
    EXPECT_THAT(text, Not(HasSubstr(accessToken)));

    // A space turned off in the picker: written to the shared defaults, and the next pass drops
    // its folder from the drive.
    fromTheTray("Settings\u2026");
    spaces = tab("Spaces", [](const auto& lines) { return has(lines, "choose"); });
    before = apptest::dumps(shots).size();
    ASSERT_TRUE(press(spaces, "choose"));
    auto picker = shown("spacesPicker", before, std::string("space:") + archiveSpace);
    ASSERT_TRUE(has(picker, std::string("space:") + demoSpace));
    ASSERT_TRUE(press(picker, std::string("space:") + demoSpace));
    ASSERT_TRUE(eventually([&] {
        return json::parse(readText(container / "shared-defaults.json")).value("orv.disabledSpaces", json()) ==
               json::array({demoSpace});
    })) << readText(container / "shared-defaults.json") << apptest::dumps(shots).back().second;
    listing = orvctlUntil({"ls"}, [](const std::string& out) { return out.find("Demo Studio/") == std::string::npos; });
    EXPECT_THAT(listing, Not(HasSubstr("Demo Studio/"))) << app->output();
    EXPECT_THAT(listing, HasSubstr("Archive Room/"));
    ASSERT_TRUE(press(picker, "done"));
}

}  // namespace
