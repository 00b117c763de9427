/*
 * Puts an icon in the system tray with a menu and a popover, and keeps both in step with the
 * drive's status. install() builds them once and subscribes to the status; status changes queue a
 * rebuild of the icon, tooltip and menu on the main thread. Menu items go through perform() to the
 * commands or the status, while clicks on the icon toggle the popover. However the popover is
 * hidden, popoverClosed() runs, ending the periodic refresh and noting the time that clicked()
 * checks. Work left on the main thread holds a weak pointer to alive_ and does nothing once the
 * item is gone.
 */
#include "app/menubar/OrvStatusItem.h"

#include "app/menubar/OrvDriveStatus.h"
#include "app/menubar/OrvMenuBarView.h"
#include "app/menubar/OrvPanelCommands.h"
#include "app/menubar/OrvPanelWidgets.h"
#include "app/menubar/OrvRecentActivity.h"
#include "app/menubar/OrvStatusMenu.h"
#include "app/menubar/OrvSymbols.h"
#include "app/menubar/OrvMenuBarEnvironment.h"
#include "app/shell/Screenshots.h"

#include <QCursor>
#include <QPointer>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// The popup window holding the view; tells when it was hidden.
class Popover final : public QWidget {
public:
    // A Qt::Popup window is closed by Qt on a click outside it, without a call from this code, so
    // the hide event is the one place that catches every way of closing. Delete on close is off
    // because a unique_ptr owns the window.
    explicit Popover(std::function<void()> hidden) : QWidget(nullptr, Qt::Popup), hidden_(std::move(hidden)) {
        setObjectName("menuBarPopover");
        setAttribute(Qt::WA_DeleteOnClose, false);
    }

protected:
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        if (hidden_) hidden_();
    }

private:
    std::function<void()> hidden_;
};

}  // namespace

// Only checks what it was given; nothing is shown until install().
OrvStatusItem::OrvStatusItem(Context context) : context_(std::move(context)) {
    if (!context_.status || !context_.recent || !context_.updater || !context_.commands || !context_.mainThread ||
        !context_.clock)
        throw std::invalid_argument("the status item needs the panel's models, commands, main thread and clock");
}

OrvStatusItem::~OrvStatusItem() {
    *alive_ = false;
    // The timer and the subscription stop first, as both call back into this object. The tray goes
    // next, while the menu it points to still exists.
    visibleRefresh_.cancel();
    statusChange_.reset();
    tray_.reset();
    popover_.reset();
}

void OrvStatusItem::install() {
    // A second call does nothing, so there is one tray icon and one subscription.
    if (tray_) return;
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName("statusMenu");
    // The host's AboutToShow: the popover gives way, and stale reads are made again.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
        closePopover();
        context_.status->refreshIfStale(context_.status->now());
    });

    popover_ = std::make_unique<Popover>([this] { popoverClosed(); });
    auto* layout = new QVBoxLayout(popover_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new OrvMenuBarView(*context_.status, *context_.recent, *context_.updater, *context_.commands,
                               [this] { closePopover(); });
    // The layout gives the view to the popover, which deletes it; view_ is a plain pointer that is
    // valid only as long as popover_.
    layout->addWidget(view_);
    popover_->setFixedSize(OrvMenuBarView::width, OrvMenuBarView::height);

    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setObjectName("statusItem");
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A Context is the host showing the menu itself; a Trigger (and a double click) is a click.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) clicked();
    });

    // Every write of the status rebuilds the menu once it is stored; writes of one turn share one.
    statusChange_ = context_.status->changes().subscribe([this] {
        // The first write of a turn sets the flag and posts; a second and third find it set and
        // return. The posted call clears it before rebuilding, so a write made during the rebuild
        // queues another.
        if (std::exchange(rebuildQueued_, true)) return;
        context_.mainThread->post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.lock()) return;
            rebuildQueued_ = false;
            rebuildMenu();
        });
    });
    rebuildMenu();
    tray_->show();
}

void OrvStatusItem::rebuildMenu() {
    if (!tray_) return;
    auto state = context_.status->state();
    // The tray host is sent the icon, the tooltip and the menu over D-Bus at each change (the
    // menu's icons as PNG): only what now differs is set again, so a refresh that read what was
    // already shown costs the host and this process nothing.
    auto badge = orvpanel::text(state.badgeText().value_or(""));
    // An empty badge on the first run could equal the initial badge_, so iconShown_ makes sure the
    // icon is set at least once.
    if (!iconShown_ || badge != badge_) {
        tray_->setIcon(orvsymbols::badgedIcon(badge));
        iconShown_ = true;
    }
    badge_ = std::move(badge);
    const auto tooltip = orvpanel::text(OrvStatusMenu::tooltip(state));
    if (tooltip != tray_->toolTip()) tray_->setToolTip(tooltip);
    auto items = OrvStatusMenu::items(state, *context_.updater, websiteHostOf(context_.commands->website()));
    if (menuItems_ && items == *menuItems_) return;
    orvpanel::fillMenu(*menu_, items, [this](const OrvMenuItem& item) { perform(item); });
    // Stored only after the menu was filled, as the list the next rebuild compares with.
    menuItems_ = std::move(items);
}

void OrvStatusItem::perform(const OrvMenuItem& item) {
    using Action = OrvMenuItem::Action;
    auto& commands = *context_.commands;
    switch (item.action) {
        case Action::none:
        case Action::about: return;
        case Action::showWelcome: return commands.showWelcome();
        case Action::turnOn: return commands.turnOn();
        case Action::showAttention: return commands.showSettings(OrvSettingsTab::finderChanges);
        case Action::pauseUploads:
            // A tag that stands for no pause length is ignored.
            if (auto length = OrvStatusMenu::pauseForMenuTag(item.tag)) context_.status->pauseUploads(*length);
            return;
        case Action::resumeUploads: return context_.status->resumeUploads();
        case Action::openDrive: return commands.openDrive();
        case Action::openSpace:
            if (item.url) commands.openSpace(*item.url);
            return;
        case Action::openWebsite: return commands.openWebsite();
        case Action::showSettings: return commands.showSettings();
        case Action::checkForUpdates: return commands.checkForUpdates();
        case Action::showReportProblem: return commands.showReportProblem();
        case Action::quit: return commands.quit();
    }
}

void OrvStatusItem::clicked() {
    if (!popover_) return;
    if (popover_->isVisible()) return closePopover();
    // While the popover is open, the press on the icon can close it before the tray reports the
    // click. clicked() then finds it hidden, and without this guard the click meant to close it
    // would open it again.
    if (closedAt_ && context_.clock->now() - *closedAt_ < reopenGuard) return;
    showPopover();
}

void OrvStatusItem::showPopover() {
    // The stale reads are started and the view is told before the window appears.
    context_.status->refreshIfStale(context_.status->now());
    view_->willShow();
    // At the pointer, kept on its screen.
    const auto pointer = QCursor::pos();
    // The pointer may lie on no screen, and there may be no primary screen either; the popover
    // then opens at the pointer without being fitted.
    auto* screen = QGuiApplication::screenAt(pointer);
    if (!screen) screen = QGuiApplication::primaryScreen();
    QPoint place = pointer - QPoint(OrvMenuBarView::width / 2, 0);
    if (screen) {
        const auto area = screen->availableGeometry();
        // The popover hangs below the pointer, centred on it, and flips above when it would pass
        // the bottom edge.
        if (place.y() + OrvMenuBarView::height > area.bottom()) place.setY(pointer.y() - OrvMenuBarView::height);
        // std::clamp needs its lower bound not to exceed the upper one. On a screen smaller than
        // the popover the right or bottom limit would fall below the left or top one, so std::max
        // raises it and the popover starts at that edge.
        place.setX(std::clamp(place.x(), area.left(), std::max(area.left(), area.right() - OrvMenuBarView::width)));
        place.setY(std::clamp(place.y(), area.top(), std::max(area.top(), area.bottom() - OrvMenuBarView::height)));
    }
    popover_->move(place);
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
    armVisibleRefresh();
    if (auto folder = screenshots::folderFromEnvironment()) {
        QPointer<QWidget> shown(popover_.get());
        // Posted so that the pages are saved in a later turn, after the popover was shown; it may
        // have been hidden or deleted by then, hence the checks.
        context_.mainThread->post([this, shown, folder = *folder, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock() && shown && shown->isVisible()) view_->savePages(folder, "popover");
        });
    }
}

void OrvStatusItem::closePopover() {
    // Hiding triggers popoverClosed() through the hide event, so the clean-up is not repeated
    // here.
    if (popover_ && popover_->isVisible()) popover_->hide();
}

void OrvStatusItem::popoverClosed() {
    visibleRefresh_.cancel();
    visibleRefresh_ = {};
    closedAt_ = context_.clock->now();
}

// While the popover is shown: every 30 s, the reads that went stale and the activity.
void OrvStatusItem::armVisibleRefresh() {
    // Cancelling first keeps a single timer however often this is called.
    visibleRefresh_.cancel();
    visibleRefresh_ = context_.mainThread->after(visibleRefresh, [this, alive = std::weak_ptr<bool>(alive_)] {
        // Returning here without arming again is what ends the cycle after the popover was hidden.
        if (!alive.lock() || !popover_->isVisible()) return;
        context_.status->refreshIfStale(context_.status->now());
        // The activity applies its own limit per account, so this call may well start no read.
        context_.recent->refreshIfNeeded();
        armVisibleRefresh();
    });
}
