/*
 * Builds the panel's shared widgets so that names and service texts appear literally. Strings pass
 * through text, or through menuText where Qt would take "&" as a mnemonic, and labels are set to
 * plain text before they get their content. fillMenu turns the model's items into actions, calling
 * itself for submenus. The row combines a flat button with an icon and an eliding label, which
 * shortens only what it paints.
 */
#include "app/menubar/OrvPanelWidgets.h"

#include "app/menubar/OrvMenuItem.h"
#include "app/menubar/OrvSymbols.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QStyle>
#include <QStyleOption>

namespace orvpanel {

// The length is passed along because a string_view need not end in a null byte.
QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// "R&D" becomes "R&&D", which Qt draws as "R&D"; a single "&" would vanish and underline the D.
QString menuText(std::string_view utf8) { return text(utf8).replace('&', "&&"); }

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set before the text: Qt's default format guesses, and would render a name such as "<b>x</b>"
    // as bold.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QProgressBar* spinner(const char* name, int width) {
    auto* bar = new QProgressBar;
    bar->setObjectName(name);
    // An equal minimum and maximum of 0 puts the bar in Qt's busy state, with no percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(width, 8);
    return bar;
}

// Hands back two things: the new widget through the reference, replacing what the pointer held,
// and its layout as the result. The widget has no parent until the caller places it.
QVBoxLayout* namedColumn(QWidget*& widget, const char* name, int spacing) {
    widget = new QWidget;
    widget->setObjectName(name);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Replaces the menu's content, so it can be called again with a new list. A submenu gets the same
// `chosen`, so picks at each depth arrive at one handler.
void fillMenu(QMenu& menu, const std::vector<OrvMenuItem>& items, const std::function<void(const OrvMenuItem&)>& chosen) {
    menu.clear();
    menu.setToolTipsVisible(true);
    for (const auto& item : items) {
        if (item.kind == OrvMenuItem::Kind::separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = nullptr;
        // An item with a submenu only opens it: its own action is not connected, but the enabled
        // state, icon and font below still apply to its entry.
        if (!item.submenu.empty()) {
            auto* sub = menu.addMenu(menuText(item.title));
            fillMenu(*sub, item.submenu, chosen);
            action = sub->menuAction();
        } else {
            action = menu.addAction(menuText(item.title));
            // Copies the item and the handler, since the list may be gone by the time the user
            // picks. With the menu as context, the connection ends when the menu does.
            if (item.action != OrvMenuItem::Action::none)
                QObject::connect(action, &QAction::triggered, &menu, [chosen, item] { chosen(item); });
        }
        action->setEnabled(item.enabled);
        if (!item.symbol.empty()) action->setIcon(orvsymbols::icon(item.symbol, orvsymbols::secondary()));
        if (!item.tooltip.empty()) action->setToolTip(text(item.tooltip));
        if (item.bold) {
            auto font = action->font();
            font.setBold(true);
            action->setFont(font);
        }
        if (item.keyEquivalent == ",") action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
        if (item.keyEquivalent == "q") action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    }
}

}  // namespace orvpanel

OrvElidedLabel::OrvElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setText(text);
    // Ignored lets the layout give the label less width than its text wants, so a long name cannot
    // widen the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// Without the zero width, the base label's minimum would keep the layout from shrinking it far
// enough to elide.
QSize OrvElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void OrvElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    // Elided anew at each paint from the current width, so a resize needs no bookkeeping and
    // text() keeps the full string.
    const auto shown = fontMetrics().elidedText(text(), mode_, contentsRect().width());
    style()->drawItemText(&painter, contentsRect(), int(alignment()), option.palette, isEnabled(), shown, foregroundRole());
}

OrvMenuBarRow::OrvMenuBarRow(std::string_view symbol, const QString& title, bool enabled, QWidget* parent)
    : QPushButton(parent), title_(title) {
    setFlat(true);
    setFixedHeight(28);
    setEnabled(enabled);
    // The title is drawn by a child label and the button's own text stays empty, so assistive
    // tools need the name set here.
    setAccessibleName(title);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setStyleSheet("QPushButton { border: none; border-radius: 6px; text-align: left; }"
                  "QPushButton:hover:enabled { background: rgba(0, 0, 0, 20); }");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setFixedWidth(18);
    icon->setPixmap(orvsymbols::pixmap(symbol, orvsymbols::secondary(), 16));
    layout->addWidget(icon);
    auto* label = new OrvElidedLabel(title, Qt::ElideMiddle, this);
    label->setObjectName("rowTitle");
    label->setEnabled(enabled);
    // The stretch gives the title what the fixed parts leave: in a row 200 wide, 200 - 16 margins
    // - 18 icon - 8 spacing = 158.
    layout->addWidget(label, 1);
}
