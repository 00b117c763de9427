#pragma once

// The registry of file-provider domains: which domains exist, their display names, whether they are
// enabled and where their root folder is. It is one JSON record file ("domains.json") in the
// app-group container, read and replaced under its file lock, so the engine, the application and
// tools see the same list.
//
// Adding and removing a domain complete through a callback, as the platform call does; `addAndWait`
// and `removeAndWait` block with a time-out so a caller's queue is never held forever.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
        noSuchItem,           // evicting an item that is not placed, or not as a file
        unsyncedEdits,        // evicting a file changed since it was placed
        busy,                 // evicting a file that is open elsewhere
    };
    // The platform's numbers of the eviction refusals: -2007 for unsynced edits, EBUSY.
    static constexpr int unsyncedEditsCode = -2007;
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
    // Kept out of the file manager's sidebar.
    bool hidden = false;
    // Kept, but not talking to the engine until reconnected.
    bool disconnected = false;
};

// What a removal keeps of the domain's files, in "<container>/preserved/<identifier>-<time>".
enum class DomainRemovalMode {
    removeAll = 0,                  // nothing
    preserveDirtyUserData = 1,      // files changed since they were placed, and files never placed
    preserveDownloadedUserData = 2  // every file
};

// One file or folder placed under a domain's root (what the file manager's extension would
// materialize): the item, its path below the root, and the size and modification time it was
// placed with; `foldersMade` lists the folders the placement made, outermost first.
struct MaterializedItem {
    std::string itemIdentifier;
    std::string relativePath;
    bool isFolder = false;
    std::int64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::vector<std::string> foldersMade;
    // Set by materializedItems(): the file on disk differs from what was placed, or is gone.
    bool pending = false;
    // Set by materializedItems(): the path still stays inside the root (no link on the way).
    bool located = false;
    // Set by materializedItems(): the bytes the placed file takes on disk; none when it is gone,
    // is no regular file, or is not located.
    std::optional<std::int64_t> allocatedBytes;
};

class DomainManager {
public:
    using Completion = std::function<void(std::optional<DomainError>)>;
    // The folder where the removal kept files; none when it kept nothing.
    using RemovalCompletion = std::function<void(std::optional<DomainError>, std::optional<std::filesystem::path>)>;
    static constexpr std::chrono::seconds defaultWait{30};
    // Posted (distributed) for every signal to a domain, with "<identifier>:<what>" as object:
    // "enumerator:<container item>", "errorResolved:<code>", "reimport:<item>".
    static constexpr const char* domainSignal = "io.orvale.drive.domainSignal";
    static constexpr const char* didChange = "io.orvale.drive.domainsDidChange";
    // The container item of the working set, as signalEnumerator names it.
    static constexpr const char* workingSet = "workingSet";
    static constexpr const char* rootContainer = "root";

    // `container`: the app-group container; the registry lives in it, domain roots under
    // "<container>/domains/<identifier>". `center` (optional) receives the change notification
    // didChange and the signals.
    explicit DomainManager(std::filesystem::path container, NotificationCenter* center = nullptr);
    virtual ~DomainManager() = default;

    // Whether `identifier` can name a domain: one plain path component (not empty, not "." or
    // "..", no "/" or NUL).
    static bool isUsableIdentifier(const std::string& identifier);

    // Registers a domain; fails with fileWriteFileExists when the identifier is taken.
    virtual void add(const Domain& domain, Completion completion);
    // Registers a domain, or updates the display name, enabled and hidden states of the one with
    // that identifier (its root folder and connection stay).
    virtual void addOrUpdate(const Domain& domain, Completion completion);
    // Forgets a domain and deletes its folder, keeping files as `mode` says.
    virtual void remove(const Domain& domain, DomainRemovalMode mode, RemovalCompletion completion);
    virtual std::vector<Domain> domains() const;
    // Whether a domain with `identifier` is registered (false when the registry cannot be read).
    virtual bool hasDomain(const std::string& identifier) const;

    // Connection of a registered domain (noSuchDomain otherwise).
    virtual void reconnect(const std::string& identifier, Completion completion);
    virtual void disconnect(const std::string& identifier, const std::string& reason, Completion completion);
    // Signals to a registered domain (noSuchDomain otherwise), posted as domainSignal.
    virtual void signalEnumerator(const std::string& identifier, const std::string& containerItem, Completion completion);
    virtual void signalErrorResolved(const std::string& identifier, int code, Completion completion);
    virtual void reimportItemsBelow(const std::string& identifier, const std::string& item, Completion completion);
    // Switches a domain on or off, as the user does in the system's settings; posts the change
    // notification when the state changed. Throws DomainError (noSuchDomain, ioFailure).
    virtual void setEnabled(const std::string& identifier, bool enabled);

    // Blocking forms; throw DomainError (timedOut when no answer comes within `wait`).
    void addAndWait(const Domain& domain, std::chrono::milliseconds wait = defaultWait);
    std::optional<std::filesystem::path> removeAndWait(const Domain& domain, DomainRemovalMode mode,
                                                       std::chrono::milliseconds wait = defaultWait);

    const std::filesystem::path& registryFile() const { return registry_; }

    // Records a placement under a registered domain's root. Refuses (invalidIdentifier) a path
    // that could leave the root: empty, absolute, "." or ".." components, or a component that is
    // a symbolic link on disk.
    void recordPlaced(const std::string& identifier, MaterializedItem item);
    // The records of a domain, in placement order, `limit` from `offset`, each marked pending when
    // its file changed since it was placed.
    std::vector<MaterializedItem> materializedItems(const std::string& identifier, std::size_t offset = 0,
                                                    std::size_t limit = SIZE_MAX) const;
    // Whether `relativePath` stays inside a root (see recordPlaced); `root` is checked for links.
    static bool isContainedPath(const std::filesystem::path& root, const std::string& relativePath);
    // Evicts a placed file, as the platform frees a downloaded item: the file goes, then its
    // record. Refuses noSuchItem for an item placed as no file or not at all, unsyncedEdits for a
    // file changed since it was placed, busy while any process holds the file open (no write
    // lease can be taken); a record whose file is gone already is dropped as evicted.
    virtual void evict(const std::string& identifier, const std::string& item, Completion completion);
    // The same, blocking; throws DomainError.
    void evictAndWait(const std::string& identifier, const std::string& item);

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
    // Changes the registered domain `identifier` under the registry's lock.
    void change(const std::string& identifier, const std::function<void(Domain&)>& edit, Completion completion);
    void signal(const std::string& identifier, const std::string& what, Completion completion);
    std::filesystem::path recordsFile(const std::string& identifier) const;

    std::filesystem::path container_;
    std::filesystem::path registry_;
    NotificationCenter* center_ = nullptr;
    mutable std::mutex resolverLock_;  // guards resolver_
    PathResolver resolver_;
    // Each domain's placement records as last read, with the identity of the file they came from
    // (every write puts a new file in place): a listing read page by page, or again while nothing
    // was placed or evicted, parses the file once.
    struct RecordsRead;
    mutable std::mutex recordsReadLock_;  // guards recordsRead_
    mutable std::map<std::string, std::shared_ptr<const RecordsRead>> recordsRead_;
};

}  // namespace platform
