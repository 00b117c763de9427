/*
 * Lays out the settings window and keeps its sidebar and page stack on the same tab. A tab's enum
 * value, its sidebar row and its page index are the same number, and the code converts between
 * them by casting. Both user clicks and calls from code go through setTab, which records the tab,
 * switches the page and corrects the sidebar if needed. When the window becomes active, the spaces
 * page is told so it can refresh.
 */
#include "app/settings/OrvSettingsWindow.h"

#include "app/settings/OrvSettingsPages.h"
#include "app/settings/OrvSettingsWindowController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// The order must match the enum's, because setTab and page cast a tab to an index while the
// sidebar is filled from this array: spaces is value 2, row 2 and page 2. A new tab needs its
// place here, in the enum and among the pages added in the constructor.
constexpr OrvSettingsTab tabs[] = {OrvSettingsTab::general, OrvSettingsTab::account, OrvSettingsTab::spaces,
                                   OrvSettingsTab::finderChanges, OrvSettingsTab::notifications};

// A page: its title over its content.
QWidget* titled(OrvSettingsTab tab, QWidget* content) {
    // Has no parent yet; adding it to the stack gives it one.
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = orvsettings::plainLabel(QString::fromUtf8(OrvSettingsWindow::title(tab)), page, false);
    auto font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.4);
    title->setFont(font);
    title->setContentsMargins(24, 36, 24, 2);
    column->addWidget(title);
    // The stretch gives the content all the height the title leaves.
    column->addWidget(content, 1);
    return page;
}

}  // namespace

// The switch has no default, so compilers can warn when a new tab lacks a case. The empty string
// covers values outside the enum.
const char* OrvSettingsWindow::title(OrvSettingsTab tab) {
    switch (tab) {
        case OrvSettingsTab::general: return "General";
        case OrvSettingsTab::account: return "Account";
        case OrvSettingsTab::spaces: return "Spaces";
        case OrvSettingsTab::finderChanges: return "Drive Changes";
        case OrvSettingsTab::notifications: return "Notifications";
    }
    return "";
}

// These names are keys of the table behind symbolIcon; one that is absent there shows the generic
// icon.
const char* OrvSettingsWindow::symbol(OrvSettingsTab tab) {
    switch (tab) {
        case OrvSettingsTab::general: return "gearshape";
        case OrvSettingsTab::account: return "person.crop.circle";
        case OrvSettingsTab::spaces: return "folder";
        case OrvSettingsTab::finderChanges: return "square.and.pencil";
        case OrvSettingsTab::notifications: return "bell";
    }
    return "";
}

// The environment is held by reference here and in the pages, so it must outlive the window.
OrvSettingsWindow::OrvSettingsWindow(const OrvSettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent, Qt::Window), environment_(environment) {
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("Orvlink Settings"));
    // These are the class's own constants, 720 by 540, which hide QWidget's width() and height().
    setFixedSize(width, height);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* side = new QWidget(this);
    side->setFixedWidth(200);
    side->setBackgroundRole(QPalette::AlternateBase);
    // Without this the background role set above would not be painted.
    side->setAutoFillBackground(true);
    auto* sideColumn = new QVBoxLayout(side);
    sideColumn->setContentsMargins(0, 40, 0, 0);
    sideColumn->setSpacing(0);
    sidebar_ = new QListWidget(side);
    sidebar_->setObjectName(QStringLiteral("sidebar"));
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    for (auto tab : tabs)
        sidebar_->addItem(new QListWidgetItem(orvsettings::symbolIcon(symbol(tab)), QString::fromUtf8(title(tab))));
    sideColumn->addWidget(sidebar_, 1);
    auto* version = orvsettings::caption(orvsettings::text(environment_.versionLine), side);
    version->setObjectName(QStringLiteral("versionLine"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    version->setContentsMargins(18, 0, 18, 14);
    sideColumn->addWidget(version);
    row->addWidget(side);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    row->addWidget(divider);

    pages_ = new QStackedWidget(this);
    // Captures nothing and goes through the controller, so the spaces page needs no pointer to
    // this window.
    auto signIn = [] { OrvSettingsWindowController::show(OrvSettingsTab::account); };
    // These two pages are kept as members because they are reached later, by changeEvent or
    // through the accessors. They get a parent when `titled` puts them in a layout.
    spaces_ = new orvsettings::OrvSpacesSettings(environment_, signIn);
    finderChanges_ = new orvsettings::OrvFinderChangesSettings(environment_);
    // Pages are added in enum order, as the stack is indexed by the tab's value.
    pages_->addWidget(titled(OrvSettingsTab::general, new orvsettings::OrvGeneralSettings(environment_)));
    pages_->addWidget(titled(OrvSettingsTab::account, new orvsettings::OrvAccountSettings(environment_)));
    pages_->addWidget(titled(OrvSettingsTab::spaces, spaces_));
    pages_->addWidget(titled(OrvSettingsTab::finderChanges, finderChanges_));
    pages_->addWidget(titled(OrvSettingsTab::notifications, new orvsettings::OrvNotificationsSettings(environment_)));
    row->addWidget(pages_, 1);

    // The selection never empties: a click that would clear it, or a change to no row, puts the
    // current tab back.
    connect(sidebar_, &QListWidget::itemSelectionChanged, this, [this] {
        const auto selected = sidebar_->selectedItems();
        if (selected.isEmpty()) return setTab(tab_);
        setTab(tabs[sidebar_->row(selected.front())]);
    });
    // Nothing is selected yet, so this also highlights the first row.
    setTab(OrvSettingsTab::general);
}

// Returns the wrapper with the title, not the settings page inside it; spaces() and
// finderChanges() give the inner ones.
QWidget* OrvSettingsWindow::page(OrvSettingsTab tab) const { return pages_->widget(static_cast<int>(tab)); }

void OrvSettingsWindow::setTab(OrvSettingsTab tab) {
    tab_ = tab;
    const int index = static_cast<int>(tab);
    pages_->setCurrentIndex(index);
    // Both tests are needed: a Ctrl-click can deselect a row that stays the current one. After an
    // ordinary click the sidebar already agrees and is left alone.
    if (sidebar_->currentRow() != index || sidebar_->selectedItems().isEmpty()) {
        // Changing the row would emit itemSelectionChanged and call setTab again from within
        // itself.
        const QSignalBlocker block(sidebar_);
        sidebar_->setCurrentRow(index);
        // Setting the current row to the one it already is changes nothing, so a cleared selection
        // has to be restored explicitly.
        sidebar_->item(index)->setSelected(true);
    }
}

void OrvSettingsWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The window became the active one again (the user came back from the file manager): the
    // downloaded amount is measured again.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) spaces_->windowActivated();
}
