/*
 * Keeps one window and one borrowed model in a function-local static that the static methods
 * share. setModel() has to come before show(), which builds the window on its first call and
 * reuses it afterwards.
 */
#include "app/settings/OrvReportProblemWindowController.h"

#include "app/settings/OrvReportProblemModel.h"
#include "app/settings/OrvReportProblemWindow.h"

#include "platform/Log.h"

#include <QGuiApplication>
#include <QScreen>

#include <memory>

namespace {

struct ReportWindow {
    OrvReportProblemModel* model = nullptr;
    std::unique_ptr<OrvReportProblemWindow> window;
};

ReportWindow& reportWindow() {
    static ReportWindow instance;
    return instance;
}

}  // namespace

void OrvReportProblemWindowController::setModel(OrvReportProblemModel* model) { reportWindow().model = model; }

QWidget* OrvReportProblemWindowController::window() { return reportWindow().window.get(); }

void OrvReportProblemWindowController::reset() {
    // The window holds a reference to the model, so it is destroyed before the pointer is dropped;
    // the model itself is not deleted here.
    reportWindow().window.reset();
    reportWindow().model = nullptr;
}

void OrvReportProblemWindowController::show() {
    auto& s = reportWindow();
    if (!s.model) {
        platform::Log::logger("settings").error("problem report asked for before the application set it up");
        return;
    }
    if (!s.window) {
        s.window = std::make_unique<OrvReportProblemWindow>(*s.model);
        // move() takes the top-left corner: an 800x600 window on a 1920x1080 area at 0,0 goes to
        // 560,240.
        if (const auto* screen = QGuiApplication::primaryScreen())
            s.window->move(screen->availableGeometry().center() - s.window->rect().center());
    }
    if (s.model->sent()) s.model->reset();
    s.window->show();
    s.window->raise();
    s.window->activateWindow();
    s.model->readDiagnostics();
}
