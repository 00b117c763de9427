// Screenshots of the application's windows for tests and the demo (builds with test hooks only):
// with ORVALE_SCREENSHOT_DIR set, every window is saved when it is shown, as
// "<NNN>-<object name>.png" beside "<NNN>-<object name>.widgets.tsv", which lists each visible
// widget of the window, one per line: object name, class, text, and x y width height within the
// window, separated by tabs (tabs and line breaks in a text written as "\t" and "\n"). A table
// adds one line per cell: "<table name>[<row>,<column>]", "cell", the cell's text, its place.
#pragma once

#include <filesystem>
#include <optional>

class QWidget;

namespace screenshots {

// Saves every window shown from now on into `folder` (made when missing). Call once, after the
// QApplication is made.
void saveShownWindows(const std::filesystem::path& folder);
// When windows are being saved: saves every visible window again, as it is now (a second launch
// of the application asks for this, so a test sees what changed since a window was shown).
void saveVisibleWindows();
// The folder ORVALE_SCREENSHOT_DIR names, in builds with test hooks; none otherwise.
std::optional<std::filesystem::path> folderFromEnvironment();

// Saves `window` now as "<folder>/<name>.png" and "<folder>/<name>.widgets.tsv"; the PNG's path.
std::filesystem::path save(QWidget& window, const std::filesystem::path& folder, const std::string& name);

}  // namespace screenshots
