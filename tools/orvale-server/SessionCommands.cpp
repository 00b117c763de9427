#include "tools/orvale-server/SessionCommands.h"

#include "Common/AccountService.h"
#include "Common/OrvFacade.h"
#include "Extension/DomainConnection.h"
#include "Server/session/OrvAuth.h"
#include "app/drive/AccountDrive.h"
#include "platform/Container.h"
#include "platform/DomainManager.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/SharedDefaults.h"
#include "platform/WorkerPool.h"
#include "tools/support/CommandLine.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <iostream>
#include <string>
#include <string_view>

namespace sessioncommands {
namespace {

using toolsupport::printable;

constexpr std::string_view program = "orvale-server";

// A running engine looks at the keychain every few seconds while its sync sockets are open, and at
// its next read otherwise.
constexpr const char* runningEngineNote = "note: a drive engine that is already running follows within a few seconds.";

OrvAuth makeAuth(const std::optional<std::filesystem::path>& container) {
    auto options = OrvAuth::systemOptions();
    if (container) options.container = container;
    return OrvAuth(std::move(options));
}

std::optional<std::filesystem::path> containerOf(const std::optional<std::filesystem::path>& container) {
    return container ? container : orvconfig::processContainer();
}

int fail(const std::string& message) {
    std::fflush(stdout);
    toolsupport::printError(program, message);
    return toolsupport::exitFailure;
}

// A failure as the user can act on it: a configuration that cannot be used names the file and
// the key at fault; anything else is its own description.
std::string failureText(const std::exception& error, const std::optional<std::filesystem::path>& container) {
    const auto* auth = dynamic_cast<const OrvAuth::AuthError*>(&error);
    if (auth && auth->kind() == OrvAuth::AuthError::Kind::notConfigured) {
        if (auto problem = OrvDriveConfig::problem(containerOf(container)))
            return *problem + " (" + std::string(OrvDriveConfig::requirements) + ")";
    }
    return error.what();
}

// The session in the keychain, or why it cannot be had: a keychain that cannot be read, or an
// item that is no session, is an error the caller reports (never "not signed in").
struct Stored {
    std::optional<OrvAuth::Session> session;
    std::optional<OrvAuth::AuthError> error;

    bool unreadableItem() const { return error && error->kind() == OrvAuth::AuthError::Kind::decode; }
    std::string errorText() const {
        if (!error) return {};
        if (unreadableItem()) return "the session in the keychain cannot be read (" + error->description() + "); sign in again";
        return error->description();
    }
};

Stored storedSession(OrvAuth& auth) {
    try {
        return {auth.storedSession(), std::nullopt};
    } catch (const OrvAuth::AuthError& e) {
        return {std::nullopt, e};
    }
}

std::string readPassword() {
    std::string password;
    if (::isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "Password: ");
        std::fflush(stderr);
        termios saved{};
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::getline(std::cin, password);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    } else {
        std::getline(std::cin, password);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// The engine's account of `identifier`, when it has one.
std::optional<AccountService::Account> mountedAccount(const DomainConnection& engine, const std::string& identifier) {
    for (auto& account : engine.call(AccountService::ListAccountParameter{}).accounts)
        if (account.identifier == identifier) return std::move(account);
    return std::nullopt;
}

std::string localTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::localtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts);
    return text;
}

}  // namespace

int signIn(const std::optional<std::filesystem::path>& container, const std::string& email) {
    // Where to sign in first, so nobody types a password for nothing.
    if (auto problem = OrvDriveConfig::problem(containerOf(container)))
        return fail(*problem + " (" + std::string(OrvDriveConfig::requirements) + ")");
    std::string password = readPassword();
    if (password.empty()) {
        toolsupport::printError(program, "no password given");
        return toolsupport::exitUsage;
    }
    auto auth = makeAuth(container);
    try {
        const auto session = auth.signIn(email, password);
        OPENSSL_cleanse(password.data(), password.size());
        std::printf("signed in as %s\n", printable(session.email.value_or(session.userId)).c_str());
        std::printf("%s\n", runningEngineNote);
        return 0;
    } catch (const std::exception& e) {
        OPENSSL_cleanse(password.data(), password.size());
        return fail("sign-in failed: " + failureText(e, container));
    }
}

int showSession(const std::optional<std::filesystem::path>& container) {
    auto auth = makeAuth(container);
    const auto stored = storedSession(auth);
    if (stored.error) return fail(stored.errorText());
    const auto& session = stored.session;
    if (!session) {
        std::printf("not signed in\n");
        return toolsupport::exitFailure;
    }
    std::printf("user id: %s\n", printable(session->userId).c_str());
    std::printf("e-mail:  %s\n", printable(session->email.value_or("(none)")).c_str());
    std::printf("access token expires: %s\n", localTime(session->expiresAt).c_str());
    // One read as this user shows whether the service still takes the session (renewing it first
    // when it is about to run out, as the engine would).
    try {
        const auto spaces = auth.listSpaces();
        std::printf("spaces this session reads: %zu\n", spaces.size());
        for (const auto& space : spaces)
            std::printf("  %s  %s%s\n", printable(space.id).c_str(), printable(space.name).c_str(),
                        space.archivedAt ? " (archived)" : "");
        return 0;
    } catch (const std::exception& e) {
        return fail("reading the spaces with this session failed: " + failureText(e, container));
    }
}

int signOut(const std::optional<std::filesystem::path>& container) {
    auto auth = makeAuth(container);
    const auto before = storedSession(auth);
    // An item that is no session is removed like one; a keychain that cannot be read cannot be.
    if (before.error && !before.unreadableItem()) return fail(before.errorText());
    auth.signOut();
    // Whether the item is gone, read from the keychain itself.
    const auto after = storedSession(auth);
    if (after.error && !after.unreadableItem())
        return fail("could not remove the session from the keychain: " + after.errorText());
    if (after.session || after.error) return fail("could not remove the session from the keychain");
    const bool wasSignedIn = before.session || before.error;
    std::printf(wasSignedIn ? "signed out\n" : "not signed in\n");
    if (wasSignedIn) std::printf("%s\n", runningEngineNote);
    return 0;
}

namespace {

// The account drive's alerts, printed.
class PrintedAlerts final : public accountdrive::AccountDriveAlerts {
public:
    void showRemovalFailedAlert(std::function<void()>) override {
        std::printf("%s: %s\n", accountdrive::AccountDrive::removalFailedMessage,
                    accountdrive::AccountDrive::removalFailedInformation);
        std::fflush(stdout);
    }
    void showUnsyncedEditsAlert(std::vector<std::filesystem::path> folders) override {
        std::printf("Some changes hadn't synced yet: Orvale kept them in a folder so nothing is lost.\n");
        for (const auto& folder : folders) std::printf("  %s\n", printable(folder.string()).c_str());
        std::fflush(stdout);
    }
};

}  // namespace

int accountDrive(const std::optional<std::filesystem::path>& container, std::uint16_t port) {
    const std::filesystem::path folder = container ? *container : platform::Container::path();
    auto auth = std::make_shared<OrvAuth>([&] {
        auto options = OrvAuth::systemOptions();
        if (container) options.container = container;
        return options;
    }());
    // A keychain that cannot be read is no "not signed in".
    const auto stored = storedSession(*auth);
    if (stored.error) return fail(stored.errorText());
    std::shared_ptr<accountdrive::AccountConnection> accounts;
    // Run again on a mounted drive, the pass keeps it and takes up the spaces just read.
    bool mountedBefore = false;
    try {
        // The engine first: without one, nothing is recorded.
        auto probe = DomainConnection::forAccounts("127.0.0.1", port, folder);
        probe.setTimeout(std::chrono::seconds(60));
        probe.call(AccountService::InfoParameter{});
        if (stored.session && !stored.session->userId.empty())
            mountedBefore = mountedAccount(probe, stored.session->userId).has_value();
        accounts = std::make_shared<accountdrive::LocalAccountConnection>("127.0.0.1", port, folder);
    } catch (const CommonError& e) {
        return fail("account-drive failed: the engine answered " + e.errorDescription());
    } catch (const std::exception& e) {
        return fail("account-drive failed: " + failureText(e, container));
    }

    // The application's pass, on a queue of its own for the UI thread it would run on.
    platform::SerialQueue queue("account drive");
    accountdrive::QueueExecutor ui(queue);
    platform::WorkerPool workers(1);
    PrintedAlerts alerts;
    auto& center = platform::NotificationCenter::shared();
    accountdrive::AccountDrive::Ports ports;
    ports.ui = &ui;
    ports.workers = &workers;
    ports.container = folder;
    ports.defaults = std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(folder, &center));
    auto domains = std::make_shared<platform::DomainManager>(folder, &center);
    ports.domains = domains;
    ports.accounts = accounts;
    ports.session = accountdrive::sessionReader(*auth);
    ports.alerts = &alerts;
    ports.center = &center;
    // A tree builder that was live already follows the spaces just written.
    ports.spacesDidChange = [folder, port] {
        DomainConnection::forAccounts("127.0.0.1", port, folder).call(OrvFacade::SpacesChangedParameter{});
    };
    ports.removeDomainPreservingEdits = [domains](const platform::Domain& domain) -> std::optional<std::filesystem::path> {
        return domains->removeAndWait(domain, platform::DomainRemovalMode::preserveDirtyUserData);
    };
    auto drive = accountdrive::AccountDrive::make(std::move(ports));
    std::promise<accountdrive::AccountDrive::PassReport> ended;
    queue.async([&] { drive->reconcileAccountDrive(false, [&](const auto& report) { ended.set_value(report); }); });
    const auto report = ended.get_future().get();

    using Path = accountdrive::AccountDrive::PassReport::Path;
    switch (report.path) {
        case Path::noSession:
            if (report.domainReady) {
                std::printf("test space mounted\n");
                break;
            }
            if (!report.problem.empty()) return fail("account-drive failed: " + report.problem);
            if (auto problem = OrvDriveConfig::problem(containerOf(container)))
                return fail(*problem + " (" + std::string(OrvDriveConfig::requirements) + ")");
            return fail("not signed in; run sign-in first");
        case Path::session:
            if (!report.domainReady) return fail("account-drive failed: " + report.problem);
            std::printf("account drive %s %s %zu space(s)\n", printable(*report.user).c_str(),
                        mountedBefore ? "was mounted already; now with" : "with", report.shown.size());
            for (const auto& space : report.shown)
                std::printf("  %s  %s\n", printable(space.id).c_str(), printable(space.name).c_str());
            break;
        case Path::listingFailed:
        case Path::userChanged:
        case Path::unusableUser:
            return fail("account-drive failed: " + report.problem);
    }
    if (!report.failures.empty()) {
        std::string names;
        for (const auto& id : report.failures) names += (names.empty() ? "" : ", ") + printable(id);
        return fail("a previous drive may still be mounted (" + names + "); it is removed on a later run");
    }
    return 0;
}

}  // namespace sessioncommands
