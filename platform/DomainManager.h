#pragma once

// The registry of file-provider domains: which domains exist, their display names, whether they are
// enabled and where their root folder is. It is one JSON record file ("domains.json") in the
// app-group container, read and replaced under its file lock, so the engine, the application and
// tools see the same list.
//
// Adding and removing a domain complete through a callback, as the platform call does; `addAndWait`
// and `removeAndWait` block with a time-out so a caller's queue is never held forever.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

class NotificationCenter;

class DomainError : public std::runtime_error {
public:
    enum class Code {
        fileWriteFileExists,  // a domain with that identifier exists already
        noSuchDomain,         // removing a domain that is not registered
        timedOut,             // the registry did not answer in time
        invalidIdentifier,    // empty, or a character that cannot name a folder
        ioFailure,            // the registry file could not be read or written
    };
    DomainError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
    Code code() const noexcept { return code_; }

private:
    Code code_;
};

struct Domain {
    std::string identifier;
    std::string displayName;
    bool enabled = true;
    // The folder that stands for the domain's root on this machine.
    std::filesystem::path rootFolder;
};

enum class DomainRemovalMode {
    removeAll,             // forget the domain and its local files
    preserveDirtyUserData  // keep edits that did not reach the engine yet
};

class DomainManager {
public:
    using Completion = std::function<void(std::optional<DomainError>)>;
    static constexpr std::chrono::seconds defaultWait{30};

    // `container`: the app-group container; the registry lives in it, domain roots under
    // "<container>/domains/<identifier>". `center` (optional) receives the change notification
    // "io.orvale.drive.domainsDidChange".
    explicit DomainManager(std::filesystem::path container, NotificationCenter* center = nullptr);
    virtual ~DomainManager() = default;

    // Whether `identifier` can name a domain: one plain path component (not empty, not "." or
    // "..", no "/" or NUL).
    static bool isUsableIdentifier(const std::string& identifier);

    // Registers a domain; fails with fileWriteFileExists when the identifier is taken.
    virtual void add(const Domain& domain, Completion completion);
    // Forgets a domain. With preserveDirtyUserData its root folder is kept on disk.
    virtual void remove(const Domain& domain, DomainRemovalMode mode, Completion completion);
    virtual std::vector<Domain> domains() const;

    // Blocking forms; throw DomainError (timedOut when no answer comes within `wait`).
    void addAndWait(const Domain& domain, std::chrono::milliseconds wait = defaultWait);
    void removeAndWait(const Domain& domain, DomainRemovalMode mode, std::chrono::milliseconds wait = defaultWait);

    const std::filesystem::path& registryFile() const { return registry_; }

    // The names from a domain's root folder down to one of its items (named by its decimal item
    // identifier); none when the item is not known.
    using PathResolver =
        std::function<std::optional<std::vector<std::string>>(const std::string& domain, const std::string& item)>;
    // The engine tells how its domains' items are found; replaces an earlier resolver.
    void setPathResolver(PathResolver resolver);
    // Where the user sees `item` of `domain`: the domain's root folder joined with the resolver's
    // names. None without a resolver, for an item it does not know, or when a name could leave
    // its folder ("", ".", "..", or one holding "/").
    std::optional<std::filesystem::path> userVisiblePath(const Domain& domain, const std::string& item) const;

protected:
    DomainManager() = default;  // for fakes that keep their own list

private:
    std::filesystem::path container_;
    std::filesystem::path registry_;
    NotificationCenter* center_ = nullptr;
    mutable std::mutex resolverLock_;  // guards resolver_
    PathResolver resolver_;
};

}  // namespace platform
