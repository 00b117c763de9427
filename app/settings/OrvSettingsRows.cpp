/*
 * Builds the small widgets that settings pages are put together from, and turns symbol names into
 * theme icons. Labels are made through plainLabel, and smaller or coloured text through caption on
 * top of it, so strings with markup in them appear literally. Row labels, switch rows and sections
 * combine these, and report clicks through the function they were given. Widgets made without a
 * parent belong to the caller until a layout adopts them. A page that redraws itself can empty its
 * layout with clear and fill the same layout again.
 */
#include "app/settings/OrvSettingsRows.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvsettings {

namespace {

// Both members point at string literals, which live as long as the program, so entries can be
// handed out without copying.
struct Symbol {
    std::string_view symbol;
    const char* icon;
};
// The pages' symbols and the freedesktop icon names that stand for them.
constexpr Symbol symbols[] = {
    {"gearshape", "preferences-system"},
    {"person.crop.circle", "avatar-default"},
    {"folder", "folder"},
    {"square.and.pencil", "document-edit"},
    {"bell", "preferences-system-notifications"},
    {"bell.badge", "preferences-system-notifications"},
    {"power", "system-shutdown"},
    {"doc.text", "text-x-generic"},
    {"arrow.down.circle", "go-down"},
    {"exclamationmark.bubble", "dialog-warning"},
    {"speedometer", "network-transmit"},
    {"safari", "web-browser"},
    {"eye", "view-visible"},
    {"internaldrive", "drive-harddisk"},
    {"doc.badge.gearshape", "document-properties"},
    {"arrow.clockwise", "view-refresh"},
    {"arrow.up.circle", "go-up"},
    {"person.2", "system-users"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"arrow.uturn.backward.circle", "edit-undo"},
    {"ellipsis.circle", "view-more"},
    {"person.crop.circle.badge.exclamationmark", "dialog-information"},
    {"arrow.up.doc", "document-send"},
    {"folder.badge.plus", "folder-new"},
    {"arrow.left.arrow.right", "transform-move"},
    {"square.and.arrow.down", "document-save"},
    {"trash", "user-trash"},
    {"nosign", "action-unavailable"},
    {"minus.circle", "list-remove"},
    {"info.circle", "dialog-information"},
};

}  // namespace

// Compares whole names and takes the first match: "bell.badge" does not stop at "bell". An unknown
// or empty name gives the generic icon's name, so the result is never null and can go straight
// into a QString.
const char* iconName(std::string_view symbol) {
    for (const auto& entry : symbols)
        if (entry.symbol == symbol) return entry.icon;
    return "image-missing";
}

QIcon symbolIcon(std::string_view symbol) { return QIcon::fromTheme(QString::fromLatin1(iconName(symbol))); }

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

// Read from the application's palette on each call, so a label made after a theme change gets the
// new colour. The error red below is fixed.
QColor secondaryColor() { return QApplication::palette().color(QPalette::PlaceholderText); }
QColor errorColor() { return QColor(0xc0, 0x1c, 0x28); }

QLabel* plainLabel(const QString& text, QWidget* parent, bool wraps) {
    auto* label = new QLabel(parent);
    // The format has to be fixed because a QLabel otherwise guesses, and would render text that
    // looks like HTML as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(wraps);
    return label;
}

QLabel* caption(const QString& text, QWidget* parent, bool isError) {
    auto* label = plainLabel(text, parent);
    auto font = label->font();
    // Scales from the label's own font, so captions follow the desktop's text size: 10 pt becomes
    // 8.5 pt.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    auto palette = label->palette();
    palette.setColor(QPalette::WindowText, isError ? errorColor() : secondaryColor());
    label->setPalette(palette);
    return label;
}

RowLabel::RowLabel(std::string_view symbol, const QString& title, std::optional<QString> detail, bool detailIsError,
                   QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon(symbol).pixmap(16, 16));
    // The fixed width keeps titles aligned from row to row, even when the theme has no such icon
    // and the pixmap is empty.
    icon->setFixedWidth(20);
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    title_ = plainLabel(title, this, false);
    column->addWidget(title_);
    // The detail label is made even when there is no detail, so setDetail can fill it later
    // without a null check. While hidden it takes no room in the column.
    detail_ = caption(detail.value_or(QString()), this, detailIsError);
    // Tests whether a detail was given, not whether it has text: an empty string still leaves the
    // label visible.
    detail_->setVisible(detail.has_value());
    column->addWidget(detail_);
    row->addLayout(column, 1);
}

// Sets the colour on every call, so a normal detail after an error loses the red. It also shows
// the label, which matters for a row built without a detail.
void RowLabel::setDetail(const QString& text, bool isError) {
    detail_->setText(text);
    auto palette = detail_->palette();
    palette.setColor(QPalette::WindowText, isError ? errorColor() : secondaryColor());
    detail_->setPalette(palette);
    detail_->setVisible(true);
}

SwitchRow::SwitchRow(std::string_view symbol, const QString& title, const QString& detail, bool isOn,
                     std::function<void(bool)> set, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    label_ = new RowLabel(symbol, title, detail, false, this);
    row->addWidget(label_, 1);
    toggle_ = new QCheckBox(this);
    toggle_->setAccessibleName(title);
    toggle_->setChecked(isOn);
    row->addWidget(toggle_, 0, Qt::AlignTop);
    // Listens to clicked rather than toggled: clicked comes from the user, while setChecked in
    // code does not emit it. A model update that moves the switch therefore can't call `set`
    // again. `set` must hold a function, as calling an empty std::function throws.
    connect(toggle_, &QCheckBox::clicked, this, [set = std::move(set)](bool on) { set(on); });
}

Section::Section(const QString& header, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // Without a header no title label is made, so the frame starts at the top of the section.
    if (!header.isEmpty()) {
        auto* title = plainLabel(header, this);
        auto font = title->font();
        font.setBold(true);
        title->setFont(font);
        column->addWidget(title);
    }
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    rows_ = new QVBoxLayout(frame);
    rows_->setSpacing(10);
    column->addWidget(frame);
    // The footer exists from the start but stays hidden until setFooter gives it text.
    footer_ = caption({}, this);
    footer_->hide();
    column->addWidget(footer_);
}

// The layout sits on the frame, so adding a row makes the frame its parent and owner.
void Section::addRow(QWidget* row) { rows_->addWidget(row); }

// `control` may be null, which leaves the label alone across the full width. The new row takes
// ownership of both widgets and is itself owned by the frame once added; the returned pointer is
// for later access, not for deleting.
QWidget* Section::addLabelled(QWidget* label, QWidget* control) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label, 1);
    if (control) layout->addWidget(control, 0, Qt::AlignVCenter);
    addRow(row);
    return row;
}

// An empty text hides the footer, unlike RowLabel::setDetail, which always shows its label.
void Section::setFooter(const QString& text, bool isError) {
    footer_->setText(text);
    auto palette = footer_->palette();
    palette.setColor(QPalette::WindowText, isError ? errorColor() : secondaryColor());
    footer_->setPalette(palette);
    footer_->setVisible(!text.isEmpty());
}

SignInFirst::SignInFirst(const QString& message, std::function<void()> signIn, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(10);
    // This stretch and the equal one at the end share the spare height, which centres the message
    // and button vertically.
    column->addStretch(1);
    auto* label = plainLabel(message, this);
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    auto* button = new QPushButton(QStringLiteral("Sign In\u2026"), this);
    button->setObjectName(QStringLiteral("signInFirst"));
    connect(button, &QPushButton::clicked, this, [signIn = std::move(signIn)] { signIn(); });
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

// Empties the layout but leaves the layout itself in place for reuse. takeAt hands over each item
// and returns null once none are left, which ends the loop.
void clear(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        // Out of the page at once (a search of the page finds only what is shown), deleted once
        // the event loop is back, as a click on it may still be running.
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // A nested layout is its own item, so its widgets are cleared first and the delete below
        // then frees the layout. For a widget, that delete frees only the layout's wrapper; for a
        // spacer, it is all there is to do.
        if (auto* inner = item->layout()) clear(inner);
        delete item;
    }
}

}  // namespace orvsettings
