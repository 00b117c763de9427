// The application's tray icon (a StatusNotifierItem through QSystemTrayIcon): the drive's icon
// with a red count badge painted into it, the tooltip, the menu the tray host shows (filled again
// when a change of the drive status changes its entries), and the popover (OrvMenuBarView in a
// Qt::Popup) that a click on the icon toggles at the pointer.
//
// Over a StatusNotifierItem Qt tells nothing of the icon's place: the host's Activate arrives as
// a Trigger, and the host shows the exported menu itself (its AboutToShow asks for a fresh read).
// A click on the icon while the popover is shown closes the popup on the press (it lies outside
// it), then the Activate arrives: one within 500 ms of the popover closing leaves it closed.
//
// Main thread.
#pragma once

#include "app/menubar/OrvMainThread.h"
#include "app/menubar/OrvMenuItem.h"
#include "app/menubar/OrvObservable.h"

#include "platform/Clock.h"

#include <QObject>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class OrvDriveStatus;
class OrvMenuBarView;
class OrvPanelCommands;
class OrvRecentActivity;
class OrvUpdater;
class QMenu;
class QSystemTrayIcon;
class QWidget;

class OrvStatusItem : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds reopenGuard{500};
    static constexpr std::chrono::seconds visibleRefresh{30};

    struct Context {
        OrvDriveStatus* status = nullptr;
        OrvRecentActivity* recent = nullptr;
        OrvUpdater* updater = nullptr;
        OrvPanelCommands* commands = nullptr;
        std::shared_ptr<OrvMainThread> mainThread;
        // Times the popover's closing for the reopen guard.
        std::shared_ptr<platform::MonotonicClock> clock;
    };

    explicit OrvStatusItem(Context context);
    ~OrvStatusItem() override;

    // Makes the tray icon, its menu and the popover, and follows the drive status; once.
    void install();
    bool installed() const { return tray_ != nullptr; }
    // The badge, the tooltip and the menu from the drive status as it is now.
    void rebuildMenu();
    // The host's Activate (a click on the icon): the popover opens at the pointer, or closes.
    void clicked();
    // Runs what a menu entry stands for.
    void perform(const OrvMenuItem& item);

    QSystemTrayIcon* tray() const { return tray_.get(); }
    QMenu& menu() { return *menu_; }
    QWidget& popover() { return *popover_; }
    OrvMenuBarView& view() { return *view_; }
    // The badge's text the icon shows now ("" for none).
    const QString& badge() const { return badge_; }

private:
    void showPopover();
    void closePopover();
    void popoverClosed();
    void armVisibleRefresh();

    Context context_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QWidget> popover_;
    OrvMenuBarView* view_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> tray_;
    OrvObservable::Subscription statusChange_;
    bool rebuildQueued_ = false;
    OrvMainThread::Delayed visibleRefresh_;
    std::optional<platform::MonoTime> closedAt_;
    QString badge_;
    bool iconShown_ = false;
    // The entries the menu was last filled with.
    std::optional<std::vector<OrvMenuItem>> menuItems_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
