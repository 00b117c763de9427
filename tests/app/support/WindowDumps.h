// Reading the windows the application saved (see app/shell/Screenshots.h) and acting on them as a
// user's pointer does on the test's display (xdotool), for the end-to-end tests; and waiting for
// what the application does meanwhile.
#pragma once

#include "tests/support/Process.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace apptest {

// Runs this thread's events until `condition` holds; false when `deadline` passes first.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(90),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(step);
    }
    return true;
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every widget dump of the saved screenshots, by file name, in the order they were saved.
inline std::vector<std::pair<std::string, std::string>> dumps(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".tsv") continue;
        out.emplace_back(entry.path().filename().string(), readText(entry.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One widget line of a dump: object name, class, text and place within its window.
struct WidgetLine {
    std::string name, kind, text;
    int x = 0, y = 0, width = 0, height = 0;
};

inline std::vector<WidgetLine> widgetLines(const std::string& dump) {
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

// The latest dump of the window named `window` that `accept` takes, among the dumps from the
// `from`th on.
inline std::optional<std::vector<WidgetLine>> latestDump(
    const std::filesystem::path& shots, const std::string& window,
    const std::function<bool(const std::vector<WidgetLine>&)>& accept, std::size_t from = 0) {
    const auto all = dumps(shots);
    for (auto at = all.rbegin(); at != all.rend() && static_cast<std::size_t>(all.rend() - at) > from; ++at) {
        if (at->first.find("-" + window + ".widgets.tsv") == std::string::npos) continue;
        auto lines = widgetLines(at->second);
        if (accept(lines)) return lines;
    }
    return std::nullopt;
}

inline const WidgetLine* lineWith(const std::vector<WidgetLine>& lines, const std::string& kind, const std::string& text) {
    for (const auto& w : lines)
        if (w.kind == kind && w.text == text) return &w;
    return nullptr;
}

inline const WidgetLine* lineNamed(const std::vector<WidgetLine>& lines, const std::string& name) {
    for (const auto& w : lines)
        if (w.name == name) return &w;
    return nullptr;
}

// Clicks the middle of `widget` in the visible window whose title matches `title`, as a user's
// pointer does on the display (xdotool).
inline bool click(const std::string& title, const WidgetLine& widget) {
    using namespace std::chrono_literals;
    const auto found = testsupport::run({"xdotool", "search", "--onlyvisible", "--name", title}, 30s);
    const auto window = found.out.substr(0, found.out.find('\n'));
    if (found.exitCode != 0 || window.empty()) return false;
    return testsupport::run({"xdotool", "mousemove", "--window", window, std::to_string(widget.x + widget.width / 2),
                             std::to_string(widget.y + widget.height / 2), "click", "1"},
                            30s)
               .exitCode == 0;
}

// Clicks the middle of `widget` in the newest visible window of process `pid` whose size is the
// dumped window's (its first line): for windows without a title of their own, such as dialogs.
// `buttons`: the pointer's buttons pressed there, in order (4 and 5: the wheel up and down).
inline bool click(int pid, const std::vector<WidgetLine>& window, const WidgetLine& widget,
                  const std::vector<std::string>& buttons = {"1"}) {
    using namespace std::chrono_literals;
    if (window.empty()) return false;
    const auto found = testsupport::run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, 30s);
    std::istringstream ids(found.out);
    std::string chosen;
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        const auto geometry = testsupport::run({"xdotool", "getwindowgeometry", "--shell", id}, 30s).out;
        if (geometry.find("WIDTH=" + std::to_string(window.front().width) + "\n") != std::string::npos &&
            geometry.find("HEIGHT=" + std::to_string(window.front().height) + "\n") != std::string::npos)
            chosen = id;
    }
    if (chosen.empty()) return false;
    std::vector<std::string> argv{"xdotool", "mousemove", "--window", chosen, std::to_string(widget.x + widget.width / 2),
                                  std::to_string(widget.y + widget.height / 2)};
    for (const auto& button : buttons) {
        argv.push_back("click");
        argv.push_back(button);
    }
    return testsupport::run(argv, 30s).exitCode == 0;
}

}  // namespace apptest
