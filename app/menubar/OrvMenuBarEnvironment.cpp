/*
 * Holds the process's one environment behind a mutex and derives the web texts from its origin.
 * The lock covers storing and looking up, not the use of the reference current() returns, so a
 * later set() would change the object under its readers.
 */
#include "app/menubar/OrvMenuBarEnvironment.h"

#include "platform/AsciiText.h"

#include <mutex>
#include <stdexcept>

namespace {

std::mutex environmentLock;
std::optional<OrvMenuBarEnvironment>& stored() {
    static std::optional<OrvMenuBarEnvironment> environment;  // guarded by environmentLock
    return environment;
}

}  // namespace

void OrvMenuBarEnvironment::set(OrvMenuBarEnvironment environment) {
    std::lock_guard guard(environmentLock);
    stored() = std::move(environment);
}

const OrvMenuBarEnvironment& OrvMenuBarEnvironment::current() {
    std::lock_guard guard(environmentLock);
    if (!stored()) throw std::logic_error("the panel's environment is used before the application set it");
    return *stored();
}

std::string OrvMenuBarEnvironment::website() const {
    if (!websiteOrigin) return {};
    // A missing function and a missing origin both end as "", which helpPage() passes on instead
    // of a bare "/help".
    return websiteOrigin().value_or("");
}

std::string OrvMenuBarEnvironment::websiteHost() const { return websiteHostOf(website()); }

std::string websiteHostOf(const std::string& origin) {
    const auto start = origin.find("://");
    if (start == std::string::npos) return origin;
    auto host = origin.substr(start + 3);
    return host.substr(0, host.find_first_of("/:"));
}

std::string OrvMenuBarEnvironment::helpPage() const {
    const auto origin = website();
    return origin.empty() ? std::string() : origin + "/help";
}

std::optional<std::string> lowercasedIdentifier(const std::optional<std::string>& identifier) {
    if (!identifier) return std::nullopt;
    return platform::asciiLowercased(*identifier);
}
