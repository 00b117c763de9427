/*
 * Writes a picture of a window together with a tab-separated list of its widgets, so that a shown
 * interface can be checked by eye and by text. saveShownWindows installs an application-wide event
 * filter that saves each non-menu window after it is shown; saveVisibleWindows saves the ones
 * already open through the same watcher and so needs saveShownWindows to have run first. Both
 * paths share one running number, which keeps the files in the order they were saved.
 */
#include "app/shell/Screenshots.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace screenshots {
namespace {

// Keeps a text within one field of one line: a tab becomes a backslash and a t. The backslash is
// doubled too, so a typed \t stays distinct from a real tab. Going byte by byte is fine for UTF-8,
// whose multi-byte characters contain none of these three.
std::string escaped(const QString& text) {
    std::string out;
    for (char c : text.toStdString()) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// The first matching type wins, so a label or button that is itself a window gives its own text,
// not its title. An empty line edit gives its placeholder, as that is what the picture shows.
QString textOf(const QWidget& widget) {
    if (auto* b = qobject_cast<const QAbstractButton*>(&widget)) return b->text();
    if (auto* l = qobject_cast<const QLabel*>(&widget)) return l->text();
    if (auto* e = qobject_cast<const QLineEdit*>(&widget)) return e->text().isEmpty() ? e->placeholderText() : e->text();
    if (auto* c = qobject_cast<const QComboBox*>(&widget)) return c->currentText();
    if (auto* g = qobject_cast<const QGroupBox*>(&widget)) return g->title();
    if (widget.isWindow()) return widget.windowTitle();
    return {};
}

class ShowWatcher;
// Set and cleared by the watcher's constructor and destructor; null means no watcher is installed.
ShowWatcher* watcher = nullptr;

// A child of the application object, which frees it at the end.
class ShowWatcher final : public QObject {
public:
    explicit ShowWatcher(std::filesystem::path folder) : QObject(qApp), folder_(std::move(folder)) { watcher = this; }
    ~ShowWatcher() override { watcher = nullptr; }

    void saveNow(QWidget& window) {
        char number[16];
        // Pads to three digits, as in 001 and 002. The number also keeps two saves of the same
        // window from overwriting each other.
        std::snprintf(number, sizeof number, "%03d", ++count_);
        const auto name = window.objectName().isEmpty() ? QString(window.metaObject()->className()) : window.objectName();
        save(window, folder_, std::string(number) + "-" + name.toStdString());
    }

protected:
    // Installed on the application, it sees the events of all objects in the GUI thread, so it
    // filters by type first and returns false to let each event go on to its receiver.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show && object->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(object);
            if (widget->isWindow() && !qobject_cast<QMenu*>(widget)) {
                // Once laid out and painted: after the events the show queued.
                QPointer<QWidget> shown(widget);
                // A window closed or hidden again before the timer fires is skipped.
                QTimer::singleShot(0, this, [this, shown] {
                    if (shown && shown->isVisible()) saveNow(*shown);
                });
            }
        }
        return false;
    }

private:
    std::filesystem::path folder_;
    int count_ = 0;
};

}  // namespace

std::filesystem::path save(QWidget& window, const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    const auto png = folder / (name + ".png");
    window.grab().save(QString::fromStdString(png.string()), "PNG");
    std::ofstream dump(folder / (name + ".widgets.tsv"));
    auto line = [&](const QWidget& w) {
        // Positions are relative to the saved window, so they match the pixels of the picture at a
        // device pixel ratio of 1.
        const QRect r(w.mapTo(&window, QPoint(0, 0)), w.size());
        dump << escaped(w.objectName()) << '\t' << w.metaObject()->className() << '\t' << escaped(textOf(w)) << '\t'
             << r.x() << ' ' << r.y() << ' ' << r.width() << ' ' << r.height() << '\n';
    };
    line(window);
    for (auto* child : window.findChildren<QWidget*>()) {
        // Hidden children are left out, as they are not in the picture. A child that is a window
        // of its own is not part of this one either.
        if (!child->isVisibleTo(&window) || child->isWindow()) continue;
        line(*child);
        auto* table = qobject_cast<QAbstractItemView*>(child);
        auto* model = table ? table->model() : nullptr;
        if (!model) continue;
        for (int row = 0; row < model->rowCount(); ++row)
            for (int column = 0; column < model->columnCount(); ++column) {
                const auto index = model->index(row, column);
                // Cells are not widgets, so they are read from the model. visualRect is relative
                // to the viewport, which headers can offset from the view, hence the mapping
                // through the viewport. A line starts like "itemTable[0,1]", then "cell", the text
                // and the rectangle.
                const QRect r(table->viewport()->mapTo(&window, table->visualRect(index).topLeft()),
                              table->visualRect(index).size());
                dump << escaped(child->objectName()) << '[' << row << ',' << column << "]\tcell\t"
                     << escaped(model->data(index).toString()) << '\t' << r.x() << ' ' << r.y() << ' ' << r.width()
                     << ' ' << r.height() << '\n';
            }
    }
    return png;
}

std::optional<std::filesystem::path> folderFromEnvironment() {
#ifdef ORVALE_TEST_HOOKS
    // An empty variable counts as unset. Without the test hooks compiled in, the environment is
    // not read and the result is nullopt.
    if (const char* dir = std::getenv("ORVALE_SCREENSHOT_DIR"); dir && *dir) return std::filesystem::path(dir);
#endif
    return std::nullopt;
}

void saveShownWindows(const std::filesystem::path& folder) {
    qApp->installEventFilter(new ShowWatcher(folder));
}

// Saves at once, without the timer's delay, so it suits windows that are already laid out.
void saveVisibleWindows() {
    if (!watcher) return;
    for (auto* window : QApplication::topLevelWidgets())
        if (window->isVisible() && !qobject_cast<QMenu*>(window)) watcher->saveNow(*window);
}

}  // namespace screenshots
