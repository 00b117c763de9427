#include "tools/orvale-server/SessionCommands.h"

#include "Common/AccountService.h"
#include "Extension/DomainConnection.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvAuth.h"
#include "platform/Container.h"
#include "platform/SharedDefaults.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

namespace sessioncommands {
namespace {

constexpr const char* runningEngineNote =
    "note: a drive engine that is already running read the keychain when it started; restart it to use "
    "this change.";

OrvAuth makeAuth(const std::optional<std::filesystem::path>& container) {
    auto options = OrvAuth::systemOptions();
    if (container) options.container = container;
    return OrvAuth(std::move(options));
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

std::string localTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::localtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts);
    return text;
}

// Text from the service or the keychain as one terminal line: control characters (an escape
// sequence could rewrite the screen) become "?".
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

}  // namespace

int signIn(const std::optional<std::filesystem::path>& container, const std::string& email) {
    std::string password = readPassword();
    if (password.empty()) {
        std::fprintf(stderr, "orvale-server: no password given\n");
        return 2;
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
        std::fprintf(stderr, "orvale-server: sign-in failed: %s\n", e.what());
        return 1;
    }
}

int showSession(const std::optional<std::filesystem::path>& container) {
    auto auth = makeAuth(container);
    const auto session = auth.session();
    if (!session) {
        std::printf("not signed in\n");
        return 1;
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
    } catch (const std::exception& e) {
        std::printf("service: %s\n", printable(e.what()).c_str());
    }
    return 0;
}

int signOut(const std::optional<std::filesystem::path>& container) {
    auto auth = makeAuth(container);
    const bool wasSignedIn = auth.session().has_value();
    auth.signOut();
    std::printf(wasSignedIn ? "signed out\n" : "not signed in\n");
    if (wasSignedIn) std::printf("%s\n", runningEngineNote);
    return 0;
}

int accountDrive(const std::optional<std::filesystem::path>& container, std::uint16_t port) {
    auto auth = makeAuth(container);
    const auto session = auth.session();
    if (!session || session->userId.empty()) {
        std::fprintf(stderr, "orvale-server: not signed in; run sign-in first\n");
        return 1;
    }
    try {
        nlohmann::json shown = nlohmann::json::array();
        for (const auto& space : auth.listSpaces())
            if (!space.archivedAt) shown.push_back({{"id", space.id}, {"name", space.name}});
        const std::filesystem::path folder = container ? *container : platform::Container::path();
        auto defaults = platform::SharedDefaults::inContainer(folder);
        // The account first: the engine decides by it that the new domain follows the service.
        defaults.set(OrvMounts::accountKey, session->userId);
        defaults.set(OrvMounts::spacesKey, shown);

        AccountService::CreateAccountParameter create;
        create.identifier = session->userId;
        create.displayName = "Orvale";
        auto created = DomainConnection::forAccounts("127.0.0.1", port, folder).call(create);
        std::printf("account drive %s with %zu space(s)\n", created.account.identifier.c_str(), shown.size());
        for (const auto& space : shown)
            std::printf("  %s  %s\n", space["id"].get<std::string>().c_str(), space["name"].get<std::string>().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvale-server: account-drive failed: %s\n", e.what());
        return 1;
    }
}

}  // namespace sessioncommands
