// Where the application's parts plug into the AppDelegate's launch: each part sets its seams
// before applicationDidFinishLaunching runs (see app/orvale/OrvaleMain.cpp). A seam left empty
// does nothing (an asynchronous one answers at once), so the launch runs whole with any set of
// parts present.
//
// Every seam is called on the GUI thread; an asynchronous one calls its `done` there, once.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

struct AppSeams {
    using Done = std::function<void()>;
    using Step = std::function<void(Done done)>;

    // Launch step 4: follow windows opening and closing to choose the application's presence.
    std::function<void()> observeWindowsForActivationPolicy;
    // Launch step 5: the update wrapper, with the folders that hold local state.
    std::function<void(const std::vector<std::filesystem::path>& localStateRoots)> startUpdater;
    // Launch step 6: the status item. When empty the shell shows its stand-in tray icon.
    std::function<void()> installStatusItem;
    // Launch step 7: bring the File Provider side in step with the signed-in account; also the
    // removal alert's "Try Again" (userInitiated). Never fails to its caller.
    std::function<void(bool userInitiated, Done done)> reconcileAccountDrive;
    // Launch step 8 and reopen: one refresh of the drive status, without the folder list.
    Step refreshDriveStatus;
    // Launch step 9 and reopen: whether the welcome window is needed, and showing it.
    std::function<bool()> welcomeNeeded;
    std::function<void()> showWelcome;
    // `showSettings:`: the settings window in front, no tab chosen.
    std::function<void()> showSettings;
};
