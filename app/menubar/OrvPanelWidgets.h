// Small widgets the panel's windows share: a label that shortens its text to its width (keeping
// the whole text as its text), the popover's clickable row, and the texts Qt would read as
// markup or mnemonics made plain.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>

#include <string>
#include <string_view>
#include <functional>
#include <vector>

class QMenu;
class QProgressBar;
class QVBoxLayout;
struct OrvMenuItem;

namespace orvpanel {

// A user text as Qt shows it: UTF-8 decoded.
QString text(std::string_view utf8);
// A text for a menu entry or a button: "&" doubled, so that no letter turns into a mnemonic.
QString menuText(std::string_view utf8);
// A label showing `text` as typed (never as rich text).
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

// An indeterminate progress bar standing for a spinner, `width` × 8.
QProgressBar* spinner(const char* name, int width = 16);
// A widget named `name` holding a vertical layout of `spacing` without margins.
QVBoxLayout* namedColumn(QWidget*& widget, const char* name, int spacing);

// Fills `menu` with `items` (titles as typed); `chosen` runs with the item a user picks.
void fillMenu(QMenu& menu, const std::vector<OrvMenuItem>& items, const std::function<void(const OrvMenuItem&)>& chosen);

}  // namespace orvpanel

// A one-line label that draws its text shortened to fit (in the middle or at the end); text()
// stays the whole text.
class OrvElidedLabel : public QLabel {
    Q_OBJECT

public:
    OrvElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode mode_;
};

// The popover's row: a symbol, a one-line title shortened in the middle, highlighted while the
// pointer is over it and it is enabled; 28 pixels high.
class OrvMenuBarRow : public QPushButton {
    Q_OBJECT

public:
    OrvMenuBarRow(std::string_view symbol, const QString& title, bool enabled, QWidget* parent = nullptr);
    QString title() const { return title_; }

private:
    QString title_;
};
