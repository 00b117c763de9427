/*
 * Builds the menu bar popover, a fixed-size widget with a header, a sidebar, three stacked pages
 * and a status strip, and fills it from the drive status and the recent activity. The constructor
 * makes the lasting widgets once; the render functions then change their texts or rebuild the
 * parts whose rows vary. A change is drawn at once while the view is visible and otherwise marks
 * it stale, which the next show event turns into a single render. Clicks leave through the
 * commands object, the pause menu acts on the status directly, and page changes stay inside the
 * view.
 */
#include "app/menubar/OrvMenuBarView.h"

#include "app/menubar/OrvDriveStatus.h"
#include "app/menubar/OrvMenuBarEnvironment.h"
#include "app/menubar/OrvPanelCommands.h"
#include "app/menubar/OrvPanelWidgets.h"
#include "app/menubar/OrvRecentActivity.h"
#include "app/menubar/OrvStatusMenu.h"
#include "app/menubar/OrvSymbols.h"
#include "app/menubar/OrvUpdater.h"
#include "app/shell/Screenshots.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using Destination = OrvMenuBarRules::Destination;
using orvpanel::plainLabel;
using orvpanel::text;

// Scales relative to the font it is given, so 10 points at 0.85 become 8.5. The font must be sized
// in points, since pointSizeF gives -1 for one sized in pixels. Bold is set either way, so leaving
// the argument out also removes it.
QFont sized(QFont font, double scale, bool bold = false) {
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    return font;
}

QLabel* secondaryLabel(const QString& content, double scale, QWidget* parent = nullptr) {
    auto* label = plainLabel(content, parent);
    label->setFont(sized(label->font(), scale));
    label->setStyleSheet("color: #86868b;");
    return label;
}

// Empties `layout`, deleting its widgets.
void clear(QLayout* layout) {
    // A layout item does not own its widget, so the two are deleted separately. For a nested
    // layout the item is the layout itself: it is emptied first and then goes with the delete
    // below. Deletion is immediate, so no pointer to a cleared row may be kept across a redraw.
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) delete widget;
        if (auto* inner = item->layout()) clear(inner);
        delete item;
    }
}

QFrame* divider(Qt::Orientation orientation) {
    auto* line = new QFrame;
    line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    line->setStyleSheet("color: rgba(0, 0, 0, 30);");
    return line;
}

// Gives the rules' abstract tint its colour, which lets OrvMenuBarRules choose one without naming
// a QColor.
QColor tint(OrvMenuBarRules::Tint tint) {
    switch (tint) {
        case OrvMenuBarRules::Tint::orange: return orvsymbols::orange();
        case OrvMenuBarRules::Tint::accent: return orvsymbols::accent();
        case OrvMenuBarRules::Tint::secondary: return orvsymbols::secondary();
        case OrvMenuBarRules::Tint::green: break;
    }
    return orvsymbols::green();
}

// The area takes ownership of the content, which must already have its layout. Because the content
// is resized with the area and the horizontal bar is off, long texts have to wrap or be elided;
// they cannot be scrolled sideways.
QScrollArea* scrollPage(QWidget* content, const QString& name) {
    auto* area = new QScrollArea;
    area->setObjectName(name);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(content);
    return area;
}

}  // namespace

// Keeps references to the status, recent activity, updater and commands, so these must outlive the
// view. Nothing of the status is drawn here: texts, the badge and the rows arrive with render(),
// through willShow or a show event that finds the view stale.
OrvMenuBarView::OrvMenuBarView(OrvDriveStatus& status, OrvRecentActivity& recent, OrvUpdater& updater,
                               OrvPanelCommands& commands, std::function<void()> close, Destination selection,
                               QWidget* parent)
    : QWidget(parent),
      status_(status),
      recent_(recent),
      updater_(updater),
      commands_(commands),
      close_(std::move(close)),
      selection_(selection) {
    setObjectName("menuBarView");
    setFixedSize(width, height);
    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->setSpacing(0);
    whole->addWidget(makeHeader());
    whole->addWidget(divider(Qt::Horizontal));

    auto* middle = new QHBoxLayout;
    middle->setSpacing(0);
    middle->addWidget(makeSidebar());
    middle->addWidget(divider(Qt::Vertical));
    auto* column = new QVBoxLayout;
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);
    pageTitle_ = plainLabel({});
    pageTitle_->setObjectName("pageTitle");
    pageTitle_->setFont(sized(pageTitle_->font(), 1.0, true));
    pageTitle_->setContentsMargins(8, 0, 8, 0);
    column->addWidget(pageTitle_);
    pages_ = new QStackedWidget;
    pages_->setObjectName("pages");

    auto* activity = new QWidget;
    recentLayout_ = new QVBoxLayout(activity);
    recentLayout_->setContentsMargins(0, 0, 0, 0);
    recentLayout_->setSpacing(8);
    // The pages must be added in the order of the Destination values, because showPage uses the
    // value as the stack index: activity 0, spaces 1, transfers 2.
    pages_->addWidget(scrollPage(activity, "activityPage"));

    auto* spaces = new QWidget;
    spacesLayout_ = new QVBoxLayout(spaces);
    spacesLayout_->setContentsMargins(8, 8, 8, 8);
    spacesLayout_->setSpacing(2);
    spacesMessage_ = secondaryLabel({}, 0.95);
    spacesMessage_->setObjectName("spacesMessage");
    spacesMessage_->setWordWrap(true);
    spacesMessage_->setContentsMargins(8, 4, 8, 4);
    spacesLayout_->addWidget(spacesMessage_);
    // The folder rows get a container of their own, so renderSpaces can empty it without touching
    // the message above or the drive row below.
    spaceRows_ = new QWidget;
    auto* rows = new QVBoxLayout(spaceRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    spacesLayout_->addWidget(spaceRows_);
    openDriveRow_ = new OrvMenuBarRow("arrow.up.forward.app", "Open Orvale in the File Manager", false);
    openDriveRow_->setObjectName("openDriveRow");
    connect(openDriveRow_, &QPushButton::clicked, this, [this] { runAndClose([this] { commands_.openDrive(); }); });
    spacesLayout_->addWidget(openDriveRow_);
    spacesLayout_->addStretch(1);
    pages_->addWidget(scrollPage(spaces, "spacesPage"));

    auto* transfers = new QWidget;
    transfersLayout_ = new QVBoxLayout(transfers);
    transfersLayout_->setContentsMargins(8, 8, 8, 8);
    transfersLayout_->setSpacing(12);
    pages_->addWidget(scrollPage(transfers, "transfersPage"));

    // The stretch gives the pages all the height that the title leaves.
    column->addWidget(pages_, 1);
    middle->addLayout(column, 1);
    whole->addLayout(middle, 1);
    whole->addWidget(divider(Qt::Horizontal));
    whole->addWidget(makeStrip());

    // The recent rows' times move on by the minute while they are on screen.
    minuteTimer_ = new QTimer(this);
    minuteTimer_->setInterval(60'000);
    // The rows are rebuilt, not just repainted, because their subtitles and accessible names are
    // texts computed from the state's current time.
    connect(minuteTimer_, &QTimer::timeout, this, [this] { renderRecent(); });

    // Off screen nothing is drawn: the changes meanwhile are drawn at once when it shows.
    statusChanges_ = status_.changes().subscribe([this] {
        if (isVisible()) render();
        else stale_ = true;
    });
    // Only the recent section depends on this source, so the rest is left alone. The callback
    // captures this, so the subscription must end no later than the view does.
    recentChanges_ = recent_.changes().subscribe([this] {
        if (isVisible()) renderRecent();
        else stale_ = true;
    });
    // Comes last because showPage needs the title, the buttons and all three pages. The view is
    // not visible yet, so this neither refreshes the activity nor saves screenshots.
    select(selection_);
}

OrvMenuBarView::~OrvMenuBarView() = default;

QWidget* OrvMenuBarView::makeHeader() {
    auto* header = new QWidget;
    header->setObjectName("header");
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    auto* icon = new QLabel;
    icon->setPixmap(orvsymbols::appIcon(30));
    icon->setFixedSize(30, 30);
    row->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    auto* name = plainLabel("Orvlink");
    name->setObjectName("appName");
    name->setFont(sized(name->font(), 1.0, true));
    names->addWidget(name);
    // Eliding in the middle keeps both ends of a long address readable, the start of the name and
    // the end of the domain.
    accountLine_ = new OrvElidedLabel({}, Qt::ElideMiddle);
    accountLine_->setObjectName("accountLine");
    accountLine_->setFont(sized(accountLine_->font(), 0.85));
    accountLine_->setStyleSheet("color: #86868b;");
    names->addWidget(accountLine_);
    row->addLayout(names, 1);
    row->addSpacing(8);

    auto* website = new QToolButton;
    website->setObjectName("websiteButton");
    website->setAutoRaise(true);
    website->setIcon(orvsymbols::icon("globe", orvsymbols::secondary(), 18));
    // The host is read once, while the header is built; the tooltip is not updated later.
    website->setToolTip("Open " + text(websiteHostOf(commands_.website())));
    website->setAccessibleName(website->toolTip());
    connect(website, &QToolButton::clicked, this, [this] { runAndClose([this] { commands_.openWebsite(); }); });
    row->addWidget(website);

    auto* more = new QToolButton;
    more->setObjectName("moreButton");
    more->setAutoRaise(true);
    more->setIcon(orvsymbols::icon("ellipsis", orvsymbols::secondary(), 18));
    more->setToolTip("More options");
    more->setAccessibleName("More options");
    more->setPopupMode(QToolButton::InstantPopup);
    more->setStyleSheet("QToolButton::menu-indicator { image: none; }");
    moreMenu_ = new QMenu(more);
    moreMenu_->setObjectName("moreMenu");
    // Built at each opening: whether a check for updates can start is read then.
    connect(moreMenu_, &QMenu::aboutToShow, this, [this] {
        // Clearing deletes the actions of the previous opening, and their connections with them.
        // Without it each opening would add the entries a second time.
        moreMenu_->clear();
        connect(moreMenu_->addAction(QString::fromUtf8("Settings…")), &QAction::triggered, this,
                [this] { runAndClose([this] { commands_.showSettings(); }); });
        auto* updates = moreMenu_->addAction(QString::fromUtf8(OrvUpdater::menuTitle));
        updates->setEnabled(updater_.canCheckForUpdates());
        connect(updates, &QAction::triggered, this, [this] { runAndClose([this] { commands_.checkForUpdates(); }); });
        connect(moreMenu_->addAction(QString::fromUtf8("Report a Problem…")), &QAction::triggered, this,
                [this] { runAndClose([this] { commands_.showReportProblem(); }); });
        moreMenu_->addSeparator();
        // Unlike the other entries this one does not close the popover first.
        connect(moreMenu_->addAction("Quit Orvale"), &QAction::triggered, this, [this] { commands_.quit(); });
    });
    more->setMenu(moreMenu_);
    row->addWidget(more);
    return header;
}

QWidget* OrvMenuBarView::makeSidebar() {
    auto* sidebar = new QWidget;
    sidebar->setObjectName("sidebar");
    sidebar->setFixedWidth(52);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(8);
    // The buttons get no icon here, since its colour depends on the selection and showPage sets
    // it. Their accessible names depend on the pending count and come with render().
    for (const auto destination : OrvMenuBarRules::allDestinations) {
        const auto name = text(OrvMenuBarRules::rawValue(destination));
        auto* button = new QToolButton;
        button->setObjectName("pageButton-" + name);
        // A click toggles a checkable button by itself, so a second click on the current page
        // would uncheck it. The select call that follows sets the checked state of all buttons
        // again, which keeps exactly the current one checked.
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setFixedSize(36, 36);
        button->setIconSize(QSize(20, 20));
        button->setToolTip(name);
        button->setStyleSheet("QToolButton { border: none; border-radius: 8px; }"
                              "QToolButton:checked { background: rgba(10, 132, 255, 31); }");
        connect(button, &QToolButton::clicked, this, [this, destination] { select(destination); });
        pageButtons_[destination] = button;
        column->addWidget(button, 0, Qt::AlignHCenter);
        if (destination == Destination::transfers) {
            // The badge is a child placed by hand, outside any layout, so showing or hiding it
            // moves nothing. At x 27 with a width of 7 it ends at 34, 2 pixels inside the 36 pixel
            // button.
            attentionBadge_ = new QWidget(button);
            attentionBadge_->setObjectName("attentionBadge");
            attentionBadge_->setFixedSize(7, 7);
            attentionBadge_->move(27, 2);
            attentionBadge_->setStyleSheet("background: #ff9500; border-radius: 3px;");
        }
    }
    column->addStretch(1);
    auto* settings = new QToolButton;
    settings->setObjectName("sidebarSettingsButton");
    settings->setAutoRaise(true);
    settings->setFixedSize(36, 36);
    settings->setIconSize(QSize(20, 20));
    // Settings is not a page: the button is not in pageButtons_, so showPage never recolours it
    // and it keeps this icon.
    settings->setIcon(orvsymbols::icon("gearshape", palette().color(QPalette::WindowText), 20));
    settings->setToolTip("Settings");
    settings->setAccessibleName("Settings");
    connect(settings, &QToolButton::clicked, this, [this] { runAndClose([this] { commands_.showSettings(); }); });
    column->addWidget(settings, 0, Qt::AlignHCenter);
    return sidebar;
}

QWidget* OrvMenuBarView::makeStrip() {
    auto* strip = new QWidget;
    strip->setObjectName("statusStrip");
    strip->setFixedHeight(52);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(10);
    summaryButton_ = new QPushButton;
    summaryButton_->setObjectName("summaryButton");
    summaryButton_->setFlat(true);
    // The button has no text of its own; the labels in its layout are its face. A push button's
    // size hint goes by its own text and icon, so the height is fixed to give the two lines room.
    summaryButton_->setFixedHeight(44);
    summaryButton_->setStyleSheet("QPushButton { border: none; text-align: left; }");
    summaryButton_->setToolTip("Show transfer details and actions");
    auto* face = new QHBoxLayout(summaryButton_);
    face->setContentsMargins(0, 0, 0, 0);
    face->setSpacing(10);
    stripIcon_ = new QLabel;
    stripIcon_->setObjectName("stripIcon");
    stripIcon_->setFixedWidth(20);
    face->addWidget(stripIcon_);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    stripTitle_ = new OrvElidedLabel({}, Qt::ElideRight);
    stripTitle_->setObjectName("stripTitle");
    stripTitle_->setFont(sized(stripTitle_->font(), 0.95, true));
    lines->addWidget(stripTitle_);
    stripSecondLine_ = new OrvElidedLabel({}, Qt::ElideRight);
    stripSecondLine_->setObjectName("stripSecondLine");
    stripSecondLine_->setFont(sized(stripSecondLine_->font(), 0.85));
    stripSecondLine_->setStyleSheet("color: #86868b;");
    lines->addWidget(stripSecondLine_);
    face->addLayout(lines, 1);
    // Stays in the popover and turns to the Transfers page, unlike the buttons that run a command.
    connect(summaryButton_, &QPushButton::clicked, this, [this] { select(Destination::transfers); });
    row->addWidget(summaryButton_, 1);

    pauseButton_ = new QToolButton;
    pauseButton_->setObjectName("pauseButton");
    pauseButton_->setAutoRaise(true);
    pauseButton_->setPopupMode(QToolButton::InstantPopup);
    pauseButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    pauseButton_->setToolTip(OrvMenuBarRules::pauseTooltip);
    pauseMenu_ = new QMenu(pauseButton_);
    pauseMenu_->setObjectName("pauseMenu");
    // Filled again at each opening, besides the fill in renderStrip, so the pause text is read
    // from the status at that moment.
    connect(pauseMenu_, &QMenu::aboutToShow, this, [this] { renderPauseMenu(); });
    pauseButton_->setMenu(pauseMenu_);
    row->addWidget(pauseButton_);
    return strip;
}

// Only switches what is displayed: selection, title, button states and stack index. It starts no
// refresh and saves no screenshots, so it can be used before the view is shown and while pages are
// being saved.
void OrvMenuBarView::showPage(Destination destination) {
    selection_ = destination;
    pageTitle_->setText(text(OrvMenuBarRules::rawValue(destination)));
    for (auto& [d, button] : pageButtons_) {
        button->setChecked(d == destination);
        // Every icon is made again at each switch, because the accent colour has to leave the old
        // page's button as well as reach the new one.
        button->setIcon(orvsymbols::icon(OrvMenuBarRules::sidebarSymbol(d),
                                         d == destination ? orvsymbols::accent() : orvsymbols::secondary(), 20));
    }
    pages_->setCurrentIndex(static_cast<int>(destination));
}

// The switch for a page the user picks. What goes beyond showPage happens only while the view is
// visible; for a hidden view, willShow asks for the refresh instead.
void OrvMenuBarView::select(Destination destination) {
    showPage(destination);
    // The activity section came on screen.
    if (destination == Destination::activity && isVisible()) recent_.refreshIfNeeded();
    if (isVisible()) screenshots::saveVisibleWindows();
}

// To be called before the view is shown. The refresh comes first, so the drawing includes whatever
// it has already changed, and render() clears the stale mark, which spares the show event a second
// drawing.
void OrvMenuBarView::willShow() {
    recent_.refreshIfNeeded();
    render();
}

// Closes first, so that a window opened by the command does not appear beside an open popover. The
// commands reach commands_ through this, so close_ must leave the view alive. An empty close_ is
// allowed, and then only the command runs.
void OrvMenuBarView::runAndClose(const std::function<void()>& command) {
    if (close_) close_();
    command();
}

void OrvMenuBarView::showEvent(QShowEvent* event) {
    // Catches up with changes that came while the view was hidden, however many there were, in one
    // drawing. After a willShow with no change since, there is nothing to do.
    if (stale_) render();
    minuteTimer_->start();
    QWidget::showEvent(event);
}

void OrvMenuBarView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    minuteTimer_->stop();
    // The recent rows' times are drawn again at the next showing.
    stale_ = true;
}

void OrvMenuBarView::render() {
    // Cleared before drawing, not after, so that a change reported during the drawing can mark the
    // view stale again without the mark being lost.
    stale_ = false;
    const auto state = status_.state();
    accountLine_->setText(text(OrvMenuBarRules::accountLine(state)));
    accountLine_->update();
    // All the names are set, not only that of Transfers, since this is the only place where the
    // page buttons get one.
    for (auto& [d, button] : pageButtons_) button->setAccessibleName(text(OrvMenuBarRules::accessibilityLabel(d, state.pendingCount)));
    attentionBadge_->setVisible(OrvMenuBarRules::attentionBadge(Destination::transfers, state.pendingCount));
    renderSpaces();
    renderTransfers();
    renderRecent();
    renderStrip();
}

void OrvMenuBarView::renderSpaces() {
    const auto message = OrvMenuBarRules::spacesMessage(status_.state());
    spacesMessage_->setVisible(message.has_value());
    spacesMessage_->setText(text(message.value_or("")));
    // Message and rows exclude each other: rows are listed exactly when the rules have no message.
    const bool listed = !message;
    const auto& folders = status_.spaceFolders();
    // The rows are rebuilt only when the folders or their being listed change, so an unrelated
    // status change leaves them in place with their hover and focus. Both parts are needed: if the
    // root goes away while the folder list stays equal, only the flag differs, and the rows still
    // have to go.
    if (listed != foldersShown_ || folders != shownFolders_) {
        foldersShown_ = listed;
        shownFolders_ = folders;
        clear(spaceRows_->layout());
        if (listed) {
            for (const auto& folder : folders) {
                auto* row = new OrvMenuBarRow("folder", text(folder.filename().string()), true);
                row->setObjectName("spaceRow");
                // The path is copied into the handler, so a click does not depend on the status's
                // list, which may have changed since the row was made.
                connect(row, &QPushButton::clicked, this,
                        [this, folder] { runAndClose([this, folder] { commands_.openSpace(folder); }); });
                spaceRows_->layout()->addWidget(row);
            }
        }
    }
    spaceRows_->setVisible(listed);
    // Without a root there is nothing to open, so the row stays visible but disabled, with the
    // plain arrow cursor.
    const bool root = status_.rootURL().has_value();
    openDriveRow_->setEnabled(root);
    openDriveRow_->setCursor(root ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (auto* title = openDriveRow_->findChild<QLabel*>("rowTitle")) title->setEnabled(root);
}

void OrvMenuBarView::renderTransfers() {
    const auto state = status_.state();
    // This page is rebuilt at every render, since its lines and buttons come and go with the
    // state. Clearing also removes the stretch at the end, which is why each run adds a new one.
    clear(transfersLayout_);
    const auto headline = state.headline();
    auto* first = new QWidget;
    first->setObjectName("transfersHeadline");
    auto* firstRow = new QHBoxLayout(first);
    firstRow->setContentsMargins(0, 0, 0, 0);
    firstRow->setSpacing(6);
    auto* symbol = new QLabel;
    symbol->setPixmap(orvsymbols::pixmap(OrvDriveState::symbolName(headline), tint(OrvMenuBarRules::iconTint(headline)), 16));
    firstRow->addWidget(symbol);
    auto* title = plainLabel(text(state.title(headline)));
    title->setObjectName("transfersTitle");
    title->setFont(sized(title->font(), 0.95, true));
    title->setWordWrap(true);
    firstRow->addWidget(title, 1);
    transfersLayout_->addWidget(first);
    // Adds one wrapped grey line at the end of the page, so the order of the calls below is the
    // order on screen. It captures by reference and must not outlive this call.
    auto line = [&](const std::string& content, const char* name, double scale) {
        auto* label = secondaryLabel(text(content), scale);
        label->setObjectName(name);
        label->setWordWrap(true);
        transfersLayout_->addWidget(label);
    };
    // Detail and progress are separate optional texts: a transfer may show both, one or neither.
    // Progress is worked out against the state's own time, the same snapshot that the other lines
    // use.
    if (state.transfer) {
        if (auto detail = state.transfer->menuDetail()) line(*detail, "transfersDetail", 0.95);
        if (auto progress = state.transfer->progressDetail(state.now)) line(*progress, "transfersProgress", 0.85);
    }
    if (auto downloading = OrvMenuBarRules::downloadingLine(state.downloads)) line(*downloading, "downloadingLine", 0.95);
    if (state.uploadsPausedUntil) line(OrvMenuBarRules::pauseNote, "pauseNote", 0.85);
    const auto buttons = OrvMenuBarRules::actionRow(state);
    // An empty row would still take up its margin and the layout's spacing, so none is made
    // without buttons.
    if (!buttons.empty()) {
        auto* actions = new QWidget;
        actions->setObjectName("actionRow");
        auto* row = new QHBoxLayout(actions);
        row->setContentsMargins(0, 4, 0, 0);
        row->setSpacing(8);
        for (const auto& item : buttons) {
            auto* button = new QPushButton(orvpanel::menuText(item.title));
            using Action = OrvMenuItem::Action;
            switch (item.action) {
                case Action::showWelcome:
                    button->setObjectName("signInButton");
                    connect(button, &QPushButton::clicked, this, [this] { runAndClose([this] { commands_.showWelcome(); }); });
                    break;
                case Action::turnOn:
                    button->setObjectName("turnOnButton");
                    connect(button, &QPushButton::clicked, this, [this] { runAndClose([this] { commands_.turnOn(); }); });
                    break;
                // The default stands for Review Changes, the only other action that actionRow
                // hands out. A new action there needs its own case, or its button would open the
                // changes tab.
                default:
                    button->setObjectName("reviewChangesButton");
                    connect(button, &QPushButton::clicked, this, [this] {
                        runAndClose([this] { commands_.showSettings(OrvSettingsTab::finderChanges); });
                    });
                    break;
            }
            row->addWidget(button);
        }
        row->addStretch(1);
        transfersLayout_->addWidget(actions);
    }
    transfersLayout_->addStretch(1);
}

// Rebuilds the Activity page in one of two forms: the rows, with a message above them if there is
// one, or a single line saying why there are none. Besides changes of the recent activity,
// render() and the minute timer call it.
void OrvMenuBarView::renderRecent() {
    clear(recentLayout_);
    const auto state = status_.state();
    if (recent_.rowsShown()) {
        if (const auto& message = recent_.message()) {
            auto* label = secondaryLabel(text(*message), 0.85);
            label->setObjectName("recentMessage");
            label->setWordWrap(true);
            label->setContentsMargins(8, 0, 8, 0);
            recentLayout_->addWidget(label);
        }
        auto* list = new QWidget;
        list->setObjectName("recentRows");
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        for (const auto& row : recent_.rows()) {
            // A deleted file cannot be revealed: its row stays readable but is disabled, has no
            // hover colour and gets no click handler.
            const bool deleted = row.activity.action == OrvRecentFileActivity::Action::deleted;
            auto* button = new QPushButton;
            button->setObjectName("recentRow");
            button->setFlat(true);
            button->setEnabled(!deleted);
            button->setStyleSheet("QPushButton { border: none; border-radius: 6px; text-align: left; }"
                                  "QPushButton:hover:enabled { background: rgba(0, 0, 0, 20); }");
            button->setToolTip(text(OrvRecentRow::helpText(row)));
            button->setAccessibleName(text(OrvRecentRow::accessibilityLabel(row, state.now)));
            button->setFixedHeight(44);
            auto* face = new QHBoxLayout(button);
            face->setContentsMargins(8, 4, 8, 4);
            face->setSpacing(8);
            auto* icon = new QLabel;
            icon->setFixedWidth(18);
            icon->setPixmap(orvsymbols::pixmap(OrvRecentRow::fileSymbol(row.activity.fileName), orvsymbols::secondary(), 16));
            face->addWidget(icon);
            auto* lines = new QVBoxLayout;
            lines->setSpacing(1);
            auto* name = new OrvElidedLabel(text(row.activity.fileName), Qt::ElideMiddle);
            name->setObjectName("recentFileName");
            lines->addWidget(name);
            auto* subtitle = new OrvElidedLabel(text(OrvRecentRow::subtitle(row, state.now)), Qt::ElideRight);
            subtitle->setObjectName("recentSubtitle");
            subtitle->setFont(sized(subtitle->font(), 0.85));
            subtitle->setStyleSheet("color: #86868b;");
            lines->addWidget(subtitle);
            face->addLayout(lines, 1);
            // The attachment id is copied, so the handler does not depend on the row it came from.
            // Closing is passed to reveal as a callback instead of going through runAndClose, so
            // the popover stays open until reveal calls it.
            if (!deleted)
                connect(button, &QPushButton::clicked, this, [this, attachment = row.activity.attachmentId] {
                    commands_.reveal(attachment, [this] {
                        if (close_) close_();
                    });
                });
            rows->addWidget(button);
        }
        recentLayout_->addWidget(list);
    } else {
        auto* empty = new QWidget;
        empty->setObjectName("recentEmpty");
        auto* row = new QHBoxLayout(empty);
        row->setContentsMargins(8, 8, 8, 8);
        row->setSpacing(6);
        std::string line;
        // The first reason that applies wins, from the most basic on. Someone signed out is asked
        // to sign in even while a read is running, and the activity's own message appears only
        // once sign-in, domain and reading are ruled out.
        if (!state.email) {
            line = "Sign in to see recent file activity.";
        } else if (state.domainEnabled != true) {
            line = "Turn on Orvale to see recent file activity.";
        } else if (recent_.reading()) {
            row->addWidget(orvpanel::spinner("recentSpinner"));
            line = "Loading activity…";
        } else {
            line = recent_.message().value_or("No recent file activity.");
        }
        auto* label = secondaryLabel(text(line), 0.95);
        label->setObjectName("recentEmptyText");
        label->setWordWrap(true);
        row->addWidget(label, 1);
        recentLayout_->addWidget(empty);
    }
    // Takes up the spare height, so a short list stays at the top instead of spreading over the
    // page.
    recentLayout_->addStretch(1);
}

void OrvMenuBarView::renderStrip() {
    const auto state = status_.state();
    const auto headline = state.headline();
    const auto title = text(state.title(headline));
    stripIcon_->setPixmap(orvsymbols::pixmap(OrvDriveState::symbolName(headline), tint(OrvMenuBarRules::iconTint(headline)), 18));
    stripTitle_->setText(title);
    stripTitle_->update();
    const auto second = OrvMenuBarRules::stripSecondLine(state);
    stripSecondLine_->setText(text(second.value_or("")));
    // Hidden, not just emptied, because a hidden label takes no space in the layout and the title
    // can then use the full height.
    stripSecondLine_->setVisible(second.has_value());
    // The button's own text is empty, so without this assistive tools would have no name for it.
    summaryButton_->setAccessibleName(title);
    summaryButton_->setAccessibleDescription("Show transfer details and actions");

    const bool shown = OrvMenuBarRules::pauseControlShown(state);
    pauseButton_->setVisible(shown);
    // While the control is hidden its face and menu keep their old contents; the next render that
    // shows it sets them all again.
    if (shown) {
        pauseButton_->setText(text(OrvMenuBarRules::pauseFaceTitle(state)));
        pauseButton_->setIcon(orvsymbols::icon(OrvMenuBarRules::pauseFaceSymbol(state), orvsymbols::secondary(), 16));
        pauseButton_->setAccessibleName(text(OrvMenuBarRules::pauseAccessibilityLabel(state)));
        renderPauseMenu();
    }
}

void OrvMenuBarView::renderPauseMenu() {
    orvpanel::fillMenu(*pauseMenu_, OrvMenuBarRules::pauseMenu(status_.state()), [this](const OrvMenuItem& item) {
        // The action is tested before the tag, because a resume entry's tag was never set to a
        // length's position and must not be read as one. Choosing the third length brings tag 2,
        // which is turned back into that length; a tag that yields no length does nothing.
        if (item.action == OrvMenuItem::Action::resumeUploads) return status_.resumeUploads();
        if (auto length = OrvStatusMenu::pauseForMenuTag(item.tag)) status_.pauseUploads(*length);
    });
}

// Saves one picture per page of the whole window that holds the view. With the prefix "menu" the
// names are menu-Activity, menu-Spaces and menu-Transfers.
void OrvMenuBarView::savePages(const std::filesystem::path& folder, const std::string& prefix) {
    const auto kept = selection_;
    for (const auto destination : OrvMenuBarRules::allDestinations) {
        // Uses showPage and not select, which on a visible view would save windows again from
        // within this loop and could start a refresh.
        showPage(destination);
        screenshots::save(*window(), folder, prefix + "-" + std::string(OrvMenuBarRules::rawValue(destination)));
    }
    // Returns to the page that was selected before, as showPage overwrote selection_ at each step.
    showPage(kept);
}
