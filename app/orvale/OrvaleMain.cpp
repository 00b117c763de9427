// orvale: the Orvale drive's desktop application. Runs the drive engine in its process, serves
// the local API on 127.0.0.1, shows the tray icon and the windows, and stays up without windows
// until it is quit (the tray's "Quit Orvale", SIGINT or SIGTERM).

#include "Common/Endpoints.h"
#include "app/drive/qt/OrvAccountDriveApp.h"
#include "app/menubar/OrvMenuBarApp.h"
#include "app/settings/OrvSettingsApplication.h"
#include "app/shell/BuildInfo.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/InstanceChannel.h"
#include "app/shell/Screenshots.h"
#include "platform/Container.h"
#include "platform/Log.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <QApplication>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <thread>

namespace {

constexpr std::string_view program = "orvale";

// SIGINT and SIGTERM are blocked in every thread (before any starts) and taken by one thread of
// their own, which asks the GUI thread to quit.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App options{"orvale: the Orvale drive's desktop application"};
    toolsupport::addVersionFlag(options, program);
    std::string container;
    std::optional<std::uint16_t> port;
    bool developerWindow = false;
    std::string url;
    options.add_option("--container", container,
                       "container folder (default: $ORVALE_CONTAINER, else $XDG_DATA_HOME/io.orvale.drive)");
    options.add_option("--port", port, "port of the local API (0: any free port; default 28817)")
        ->check(toolsupport::portRange(true));
    options.add_flag("--developer-window", developerWindow, "show the developer window with the domain table");
    options.add_option("url", url, "an orvaledrive: address to hand to the application (browser sign-in)");
    if (auto code = toolsupport::parse(options, argc, argv, program)) return *code;

    std::filesystem::path folder;
    try {
        folder = container.empty() ? platform::Container::resolve(platform::Container::processEnvironment())
                                   : std::filesystem::absolute(container);
    } catch (const std::exception& e) {
        toolsupport::printError(program, e.what());
        return toolsupport::exitFailure;
    }
    // Every part of the engine that asks for the container finds this one.
    ::setenv(platform::Container::variable, folder.c_str(), 1);

    // One instance per container: a second launch hands over what it was asked and ends.
    const std::string message = url.empty() ? "reopen" : url;
    if (!url.empty() && !InstanceChannel::parse(url)) {
        toolsupport::printError(program, "not an orvaledrive: address: " + toolsupport::printable(url));
        return toolsupport::exitUsage;
    }

    if (InstanceChannel::handOver(folder, message)) {
        std::printf("orvale: handed over to the running instance\n");
        std::fflush(stdout);
        return 0;
    }

    sigset_t stopSignals = blockStopSignals();
    platform::Log::setLevel(platform::LogLevel::info);
    QApplication application(argc, argv);
    QApplication::setApplicationName("Orvale");
    QApplication::setQuitOnLastWindowClosed(false);
    if (auto screenshots = screenshots::folderFromEnvironment()) screenshots::saveShownWindows(*screenshots);

    AppDelegate::Options delegateOptions;
    delegateOptions.container = folder;
    delegateOptions.port = port;
    auto delegate = std::make_unique<AppDelegate>(std::move(delegateOptions));
    if (auto served = delegate->port()) {
        std::printf("orvale: serving on 127.0.0.1:%u\n", static_cast<unsigned>(*served));
        std::fflush(stdout);
    }

    std::unique_ptr<InstanceChannel> channel;
    try {
        channel = std::make_unique<InstanceChannel>(folder, [&](const InstanceChannel::Request& request) {
            if (request.url) return delegate->openURL(*request.url);
            bool visible = false;
            for (auto* window : QApplication::topLevelWidgets()) visible = visible || window->isVisible();
            delegate->applicationShouldHandleReopen(visible);
        });
    } catch (const std::exception& e) {
        platform::Log::logger("app").error("❌ %s", e.what());
    }
    if (!url.empty()) delegate->openURL(url);

    std::thread([stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        platform::Log::logger("app").info("🌃 stopping on signal %d", received);
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }).detach();

    // The panel first (its drive status is what the notices follow): the status item, the welcome
    // window and the updater take launch steps 5, 6, 8 and 9.
    orvmenubar::plugInto(*delegate);
    // The account drive: launch mounts the signed-in account, and the engine's notices reach the desktop.
    auto accountDrive = OrvAccountDriveApp::install(*delegate);
    // The settings and report-a-problem windows, opened from the panel, the notices and the shell.
    OrvSettingsApplication::install({
        .notices = accountDrive->preferences(),
        .signalExcludedFromSyncResolved = [drive = &accountDrive->drive()] { drive->signalExcludedFromSyncResolved(); },
        .logFolder = folder,
        .version = std::string(buildinfo::version()),
        .build = std::string(buildinfo::build()),
    });

    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&] { delegate->applicationWillTerminate(); });
    // The developer window comes in front once the launch has shown what it shows (the welcome).
    delegate->applicationDidFinishLaunching([&delegate, developerWindow] {
        if (developerWindow) delegate->showDeveloperWindow();
    });
    application.exec();
    delegate->applicationWillTerminate();
    std::printf("orvale: stopped\n");
    std::fflush(stdout);
    platform::Log::disableFileLog();
    // As the headless engine ends: threads that their own work released may still be winding
    // down, so exit handlers are not run under them.
    std::_Exit(0);
}
