// The tray icon the shell shows until the status item replaces it: tool tip "Orvlink" and a menu
// with "Developer Window…" and "Quit Orvale".
#pragma once

#include <functional>
#include <memory>

class QSystemTrayIcon;
class QMenu;

class StandInTrayIcon {
public:
    StandInTrayIcon(std::function<void()> showDeveloperWindow, std::function<void()> quit);
    ~StandInTrayIcon();
    StandInTrayIcon(const StandInTrayIcon&) = delete;
    StandInTrayIcon& operator=(const StandInTrayIcon&) = delete;

    QSystemTrayIcon& icon() { return *icon_; }
    QMenu& menu() { return *menu_; }

private:
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};
