// The tray icon may be made only once a tray watcher owns org.kde.StatusNotifierWatcher on the
// session bus: Qt picks its kind of tray at the first tray call of the process and never again,
// so an icon made before the watcher appears would never reach it. whenTrayCanShow runs `show`
// on the GUI thread once the watcher is there (at once when it is already), or at once when the
// process has no session bus (the X11 tray is all there is then).
#pragma once

#include <functional>

class QObject;

// `show` runs at most once, while `context` lives.
void whenTrayCanShow(QObject* context, std::function<void()> show);
