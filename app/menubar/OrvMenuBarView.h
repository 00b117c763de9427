// The popover's content, 420 × 480: a header (icon, name, the account, the website button and a
// menu of commands), a sidebar that switches between the Activity, Spaces and Transfers pages and
// opens the settings, the selected page, and a status strip that sums up the drive with the
// upload pause control. It follows every change of the drive status and of the recent activity
// while it is on screen, and draws what changed off screen when it shows; the three pages are
// built once and kept, so a page keeps its scroll position while hidden, and the selection
// survives closing the popover.
//
// Commands that open something outside the popover call `close` first; page switching and "Quit
// Orvale" leave it open. Names, e-mails and the service's texts show as typed.
#pragma once

#include "app/menubar/OrvMenuBarRules.h"
#include "app/menubar/OrvObservable.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

class OrvDriveStatus;
class OrvPanelCommands;
class OrvRecentActivity;
class OrvUpdater;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QTimer;

class OrvMenuBarView : public QWidget {
    Q_OBJECT

public:
    using Destination = OrvMenuBarRules::Destination;
    static constexpr int width = 420;
    static constexpr int height = 480;

    OrvMenuBarView(OrvDriveStatus& status, OrvRecentActivity& recent, OrvUpdater& updater, OrvPanelCommands& commands,
                   std::function<void()> close, Destination selection = Destination::activity, QWidget* parent = nullptr);
    ~OrvMenuBarView() override;

    Destination selection() const { return selection_; }
    void select(Destination destination);
    // The popover is about to show: the activity reads when its rules allow.
    void willShow();
    // Saves a picture of each page, as it looks when chosen in the sidebar, as "<prefix>-<page>"
    // into `folder`; the selection stays.
    void savePages(const std::filesystem::path& folder, const std::string& prefix);

    // Drawn again from the models: their changes call it while the view is on screen, and a
    // showing after changes off screen does.
    void render();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Shows the page with its title and the sidebar's highlight, and nothing else a choice does.
    void showPage(Destination destination);
    QWidget* makeHeader();
    QWidget* makeSidebar();
    QWidget* makeStrip();
    void renderSpaces();
    void renderTransfers();
    void renderRecent();
    void renderStrip();
    void renderPauseMenu();
    void runAndClose(const std::function<void()>& command);

    OrvDriveStatus& status_;
    OrvRecentActivity& recent_;
    OrvUpdater& updater_;
    OrvPanelCommands& commands_;
    std::function<void()> close_;
    Destination selection_;
    OrvObservable::Subscription statusChanges_;
    OrvObservable::Subscription recentChanges_;

    QLabel* accountLine_ = nullptr;
    QMenu* moreMenu_ = nullptr;
    std::map<Destination, QToolButton*> pageButtons_;
    QWidget* attentionBadge_ = nullptr;
    QLabel* pageTitle_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    // Activity
    QVBoxLayout* recentLayout_ = nullptr;
    QTimer* minuteTimer_ = nullptr;
    // Changes came while off screen (and before the first showing).
    bool stale_ = true;
    // Spaces
    QVBoxLayout* spacesLayout_ = nullptr;
    QLabel* spacesMessage_ = nullptr;
    QWidget* spaceRows_ = nullptr;
    std::vector<std::filesystem::path> shownFolders_;
    bool foldersShown_ = false;
    QPushButton* openDriveRow_ = nullptr;
    // Transfers
    QVBoxLayout* transfersLayout_ = nullptr;
    // Strip
    QLabel* stripIcon_ = nullptr;
    QLabel* stripTitle_ = nullptr;
    QLabel* stripSecondLine_ = nullptr;
    QPushButton* summaryButton_ = nullptr;
    QToolButton* pauseButton_ = nullptr;
    QMenu* pauseMenu_ = nullptr;
};
