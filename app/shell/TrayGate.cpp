/*
 * Runs a function at once when the session bus or its interface is unavailable or the tray watcher
 * is registered, and otherwise when the watcher registers. A second look after subscribing closes
 * the gap between the two.
 */
#include "app/shell/TrayGate.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>

#include <memory>

namespace {
constexpr auto watcherName = "org.kde.StatusNotifierWatcher";
}

void whenTrayCanShow(QObject* context, std::function<void()> show) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || bus.interface()->isServiceRegistered(watcherName)) {
        show();
        return;
    }
    auto* watcher = new QDBusServiceWatcher(watcherName, bus, QDBusServiceWatcher::WatchForRegistration, context);
    // Shared by the signal handler and the second look: whichever comes first swaps in null, so
    // the other finds nothing to run.
    auto once = std::make_shared<std::function<void()>>(std::move(show));
    QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, context, [watcher, once] {
        watcher->deleteLater();
        if (auto show = std::exchange(*once, nullptr)) show();
    });
    // It may have come between the look and the watch.
    if (bus.interface()->isServiceRegistered(watcherName)) {
        watcher->deleteLater();
        if (auto show = std::exchange(*once, nullptr)) show();
    }
}
