// The panel in the application: its environment made from the AppDelegate (the GUI thread, the
// worker pool, the domain registry, the shared defaults, the browser sign-in, the security key),
// and its parts plugged into the delegate's launch and reopen seams: the updater (step 5), the
// status item (step 6, which replaces the shell's stand-in icon once a tray watcher is there), one
// refresh of the drive status (step 8) and the welcome window when it is needed (step 9).
#pragma once

#include "app/menubar/OrvMainThread.h"

#include <memory>

class AppDelegate;
class OrvPanelCommands;
class OrvStatusItem;
class OrvWelcomeWindow;
class UiExecutor;

namespace orvmenubar {

// The GUI thread's executor as the panel's main thread.
std::shared_ptr<OrvMainThread> mainThreadOver(std::shared_ptr<UiExecutor> executor);

// Sets the panel's environment and the delegate's seams; once, before the launch steps run.
void plugInto(AppDelegate& delegate);

// The parts plugInto made (null before).
OrvStatusItem* statusItem();
OrvWelcomeWindow* welcomeWindow();
OrvPanelCommands* commands();

}  // namespace orvmenubar
