// What the panel's models reach of the application: its main thread, its worker pool, its clock,
// its notification center, the domain registry and the container. The application sets it once at
// launch, before the first model is made; the models' shared instances are made from it.
#pragma once

#include "app/menubar/OrvMainThread.h"

#include "platform/Clock.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class DomainManager;
class NotificationCenter;
class Passkeys;
class SharedDefaults;
class WebAuthenticationSession;
}  // namespace platform

class OrvUploadSettings;

struct OrvMenuBarEnvironment {
    std::shared_ptr<OrvMainThread> mainThread;
    platform::WorkerPool* workers = nullptr;
    std::shared_ptr<platform::WallClock> wallClock;
    platform::NotificationCenter* notificationCenter = nullptr;
    std::shared_ptr<platform::DomainManager> domainManager;
    std::shared_ptr<platform::SharedDefaults> defaults;
    std::shared_ptr<OrvUploadSettings> uploadSettings;
    // The container (the engine's files, "orvale-drive.json").
    std::filesystem::path container;
    // The service's website ("https://host") and its help page; they come from the configuration.
    std::function<std::optional<std::string>()> websiteOrigin;
    // The browser sign-in and the passkey authenticator of the account model.
    std::shared_ptr<platform::WebAuthenticationSession> webAuthentication;
    std::shared_ptr<platform::Passkeys> passkeys;

    // Sets the process's environment; once, before the first shared model is made.
    static void set(OrvMenuBarEnvironment environment);
    // The process's environment; throws std::logic_error before set().
    static const OrvMenuBarEnvironment& current();

    // "https://host" of the website, "" when none is configured; its host name; the help page.
    std::string website() const;
    std::string websiteHost() const;
    std::string helpPage() const;
};

// The host name of a website origin ("https://host:port/..." → "host").
std::string websiteHostOf(const std::string& origin);

// An account or domain identifier as the panel compares them: lower case (ASCII), none for none.
std::optional<std::string> lowercasedIdentifier(const std::optional<std::string>& identifier);
