/*
 * Keeps the settings window and the environment it is built from in one function-local static,
 * made at first use. setEnvironment has to run before show, which otherwise logs an error and
 * returns. The first showing creates the window; later ones reuse it and can switch its tab.
 */
#include "app/settings/OrvSettingsWindowController.h"

#include "app/menubar/OrvAccountModel.h"
#include "app/settings/OrvSettingsEnvironment.h"
#include "app/settings/OrvSettingsWindow.h"

#include "platform/Log.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include <memory>

namespace {

struct SettingsWindow {
    std::unique_ptr<OrvSettingsEnvironment> environment;
    std::unique_ptr<OrvSettingsWindow> window;
};

SettingsWindow& settingsWindow() {
    static SettingsWindow instance;
    return instance;
}

}  // namespace

void OrvSettingsWindowController::setEnvironment(OrvSettingsEnvironment environment) {
    settingsWindow().environment = std::make_unique<OrvSettingsEnvironment>(std::move(environment));
}

OrvSettingsWindow* OrvSettingsWindowController::window() { return settingsWindow().window.get(); }

void OrvSettingsWindowController::reset() {
    // The window goes before the environment it was built from.
    settingsWindow().window.reset();
    settingsWindow().environment.reset();
}

void OrvSettingsWindowController::show(std::optional<OrvSettingsTab> tab) {
    auto& s = settingsWindow();
    if (!s.environment || !s.environment->account || !s.environment->storage) {
        // In the log, -1 stands for a showing that named no tab.
        platform::Log::logger("settings").error("settings asked for (tab %d) before the application set them up",
                                                tab ? static_cast<int>(*tab) : -1);
        return;
    }
    if (!s.window) {
        s.window = std::make_unique<OrvSettingsWindow>(*s.environment);
        // Centred only when created, so a later showing leaves the window where the user moved it.
        if (const auto* screen = QGuiApplication::primaryScreen())
            s.window->move(screen->availableGeometry().center() - s.window->rect().center());
    }
    if (tab) s.window->setTab(*tab);
    s.window->show();
    s.window->raise();
    s.window->activateWindow();
    s.environment->account->reloadRepairLists();
}
