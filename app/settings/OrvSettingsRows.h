// The pieces every settings page is made of: a row label (symbol, title, wrapping detail), a switch
// row, a section with its header and footer, the sign-in placeholder, and the icon of a symbol.
// Every text of the service, a file or the user is shown as plain text, never as markup.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QLayout;
class QVBoxLayout;

namespace orvsettings {

// The icon-theme icon that stands for a symbol name of the pages ("gearshape", "folder", ...).
QIcon symbolIcon(std::string_view symbol);
// The icon-theme name of a symbol; the generic one when the table has none.
const char* iconName(std::string_view symbol);

QString text(const std::string& utf8);
// A label of plain text, wrapping when asked.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr, bool wraps = true);
// A caption: smaller, in the secondary colour, red when it tells an error.
QLabel* caption(const QString& text, QWidget* parent = nullptr, bool isError = false);
QColor secondaryColor();
QColor errorColor();

// OrvRowLabel: the symbol, the title and (when given) the detail under it.
class RowLabel : public QWidget {
    Q_OBJECT
public:
    RowLabel(std::string_view symbol, const QString& title, std::optional<QString> detail = std::nullopt,
             bool detailIsError = false, QWidget* parent = nullptr);
    QLabel* title() const { return title_; }
    QLabel* detail() const { return detail_; }
    void setDetail(const QString& text, bool isError = false);

private:
    QLabel* title_;
    QLabel* detail_;
};

// OrvSwitchRow: a switch whose label is a row label; flipping it calls `set`. It keeps no state:
// what it shows next comes from the model `set` changes.
class SwitchRow : public QWidget {
    Q_OBJECT
public:
    SwitchRow(std::string_view symbol, const QString& title, const QString& detail, bool isOn,
              std::function<void(bool)> set, QWidget* parent = nullptr);
    QCheckBox* toggle() const { return toggle_; }
    RowLabel* label() const { return label_; }

private:
    QCheckBox* toggle_;
    RowLabel* label_;
};

// A grouped section: a plain header, its rows in a frame, a caption footer.
class Section : public QWidget {
    Q_OBJECT
public:
    explicit Section(const QString& header = {}, QWidget* parent = nullptr);
    QVBoxLayout* rows() const { return rows_; }
    void addRow(QWidget* row);
    // A row of `label` on the left and `control` on the right.
    QWidget* addLabelled(QWidget* label, QWidget* control);
    void setFooter(const QString& text, bool isError = false);
    QLabel* footer() const { return footer_; }

private:
    QVBoxLayout* rows_;
    QLabel* footer_;
};

// OrvSignInFirst: a message and "Sign In…", centred.
class SignInFirst : public QWidget {
    Q_OBJECT
public:
    SignInFirst(const QString& message, std::function<void()> signIn, QWidget* parent = nullptr);
};

// Removes and deletes every item and widget of `layout`.
void clear(QLayout* layout);

}  // namespace orvsettings
