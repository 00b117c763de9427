#include "platform/DomainManager.h"

#include "platform/AtomicFile.h"
#include "platform/FileLock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

constexpr const char* registryName = "domains.json";
constexpr const char* changedNotification = "io.orvale.drive.domainsDidChange";

Logger& domainsLog() { return Log::logger("domains"); }


nlohmann::json toJson(const Domain& d) {
    return {{"identifier", d.identifier},
            {"displayName", d.displayName},
            {"enabled", d.enabled},
            {"rootFolder", d.rootFolder.string()}};
}

std::optional<Domain> fromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto identifier = text("identifier");
    auto displayName = text("displayName");
    auto root = text("rootFolder");
    auto enabled = j.find("enabled");
    if (!identifier || !displayName || !root || enabled == j.end() || !enabled->is_boolean()) return std::nullopt;
    return Domain{*identifier, *displayName, enabled->get<bool>(), *root};
}

// Reads the registry. A file that is not a list of domains is kept aside and read as empty, so a
// damaged registry never blocks the engine and is never silently deleted.
std::vector<Domain> readRegistry(const std::filesystem::path& file) {
    std::optional<std::string> bytes;
    try {
        bytes = AtomicFile::read(file);
    } catch (const std::system_error& e) {
        throw DomainError(DomainError::Code::ioFailure, std::string("cannot read the domain registry: ") + e.what());
    }
    if (!bytes) return {};
    std::vector<Domain> out;
    auto parsed = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    bool valid = parsed.is_array();
    if (valid) {
        for (const auto& item : parsed) {
            auto domain = fromJson(item);
            if (!domain) {
                valid = false;
                break;
            }
            out.push_back(std::move(*domain));
        }
    }
    if (!valid) {
        // Readers share the lock: another one that read the same damaged file may have kept it
        // aside already (writers are shut out, so the file can only be gone that way).
        try {
            auto aside = AtomicFile::moveAside(file);
            domainsLog().error("❌ domain registry was unreadable, kept aside as %s", aside.string());
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::no_such_file_or_directory) throw;
        }
        return {};
    }
    return out;
}

void writeRegistry(const std::filesystem::path& file, const std::vector<Domain>& domains) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : domains) list.push_back(toJson(d));
    try {
        AtomicFile::write(file, list.dump(2));
    } catch (const std::system_error& e) {
        throw DomainError(DomainError::Code::ioFailure, std::string("cannot write the domain registry: ") + e.what());
    }
}

}  // namespace

// An identifier names a folder under "domains/": it must stay one plain path component.
bool DomainManager::isUsableIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier == "." || identifier == "..") return false;
    for (char c : identifier)
        if (c == '/' || c == '\0') return false;
    return true;
}

DomainManager::DomainManager(std::filesystem::path container, NotificationCenter* center)
    : container_(std::move(container)), registry_(container_ / registryName), center_(center) {}

void DomainManager::add(const Domain& domain, Completion completion) {
    std::optional<DomainError> failure;
    try {
        if (!isUsableIdentifier(domain.identifier))
            throw DomainError(DomainError::Code::invalidIdentifier, "a domain identifier must be one plain name");
        auto lock = FileLock::acquire(registry_, FileLock::Mode::exclusive);
        auto list = readRegistry(registry_);
        for (const auto& d : list)
            if (d.identifier == domain.identifier)
                throw DomainError(DomainError::Code::fileWriteFileExists,
                                  "a domain with the identifier " + domain.identifier + " exists already");
        Domain stored = domain;
        stored.rootFolder = container_ / "domains" / domain.identifier;
        std::error_code ec;
        std::filesystem::create_directories(stored.rootFolder, ec);
        if (!ec)
            std::filesystem::permissions(container_ / "domains", std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        if (!ec)
            std::filesystem::permissions(stored.rootFolder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        if (ec) throw DomainError(DomainError::Code::ioFailure, "cannot make the domain folder: " + ec.message());
        list.push_back(std::move(stored));
        writeRegistry(registry_, list);
    } catch (const DomainError& e) {
        failure = e;
    } catch (const std::system_error& e) {
        failure = DomainError(DomainError::Code::ioFailure, e.what());
    }
    if (!failure && center_) center_->postDistributed(changedNotification);
    completion(std::move(failure));
}

void DomainManager::remove(const Domain& domain, DomainRemovalMode mode, Completion completion) {
    std::optional<DomainError> failure;
    try {
        auto lock = FileLock::acquire(registry_, FileLock::Mode::exclusive);
        auto list = readRegistry(registry_);
        auto it = std::find_if(list.begin(), list.end(), [&](const Domain& d) { return d.identifier == domain.identifier; });
        if (it == list.end())
            throw DomainError(DomainError::Code::noSuchDomain, "no domain with the identifier " + domain.identifier);
        list.erase(it);
        writeRegistry(registry_, list);
        // Only a folder we made under "domains/" is ever deleted, never a path read from the file.
        if (mode == DomainRemovalMode::removeAll && isUsableIdentifier(domain.identifier)) {
            std::error_code ec;
            std::filesystem::remove_all(container_ / "domains" / domain.identifier, ec);
            if (ec) domainsLog().error("❌ could not remove the folder of domain %s: %s", domain.identifier, ec.message());
        }
    } catch (const DomainError& e) {
        failure = e;
    } catch (const std::system_error& e) {
        failure = DomainError(DomainError::Code::ioFailure, e.what());
    }
    if (!failure && center_) center_->postDistributed(changedNotification);
    completion(std::move(failure));
}

std::vector<Domain> DomainManager::domains() const {
    auto lock = FileLock::acquire(registry_, FileLock::Mode::shared);
    return readRegistry(registry_);
}

namespace {

// Waits for a completion that may arrive on another thread, or never.
void waitFor(const std::function<void(DomainManager::Completion)>& start, std::chrono::milliseconds wait) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        std::optional<DomainError> error;
    };
    auto state = std::make_shared<State>();
    start([state](std::optional<DomainError> error) {
        std::lock_guard lock(state->mutex);
        state->answered = true;
        state->error = std::move(error);
        state->done.notify_all();
    });
    std::unique_lock lock(state->mutex);
    if (!state->done.wait_for(lock, wait, [&] { return state->answered; }))
        throw DomainError(DomainError::Code::timedOut, "the domain registry did not answer in time");
    if (state->error) throw *state->error;
}

}  // namespace

void DomainManager::addAndWait(const Domain& domain, std::chrono::milliseconds wait) {
    waitFor([&](Completion done) { add(domain, std::move(done)); }, wait);
}

void DomainManager::removeAndWait(const Domain& domain, DomainRemovalMode mode, std::chrono::milliseconds wait) {
    waitFor([&](Completion done) { remove(domain, mode, std::move(done)); }, wait);
}

void DomainManager::setPathResolver(PathResolver resolver) {
    std::lock_guard guard(resolverLock_);
    resolver_ = std::move(resolver);
}

std::optional<std::filesystem::path> DomainManager::userVisiblePath(const Domain& domain, const std::string& item) const {
    PathResolver resolver;
    {
        std::lock_guard guard(resolverLock_);
        resolver = resolver_;
    }
    if (!resolver) return std::nullopt;
    auto names = resolver(domain.identifier, item);
    if (!names) return std::nullopt;
    std::filesystem::path path = domain.rootFolder;
    for (const auto& name : *names) {
        // Each name is one plain component, as a domain identifier is.
        if (!isUsableIdentifier(name)) return std::nullopt;
        path /= name;
    }
    return path;
}

}  // namespace platform
