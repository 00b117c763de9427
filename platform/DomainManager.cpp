/*
 * Keeps the list of domains in one JSON registry and, for each domain with placed items, a records
 * file of what was placed, both below the container. A change to either file takes an exclusive
 * file lock, reads the file afresh, edits the list and writes it back whole; registry changes are
 * announced to other processes once the lock is released. Methods with a completion call it on the
 * calling thread before they return, and the waiting variants turn its error into an exception.
 * Recorded sizes and modification times let remove() and evict() tell untouched placed files from
 * edited ones.
 */
#include "platform/DomainManager.h"

#include "platform/AtomicFile.h"
#include "platform/FileLock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

constexpr const char* registryName = "domains.json";
constexpr const char* changedNotification = DomainManager::didChange;

Logger& domainsLog() { return Log::logger("domains"); }


// The keys must stay those that fromJson() looks for; a renamed one would make existing registries
// unreadable.
nlohmann::json toJson(const Domain& d) {
    return {{"identifier", d.identifier},     {"displayName", d.displayName},   {"enabled", d.enabled},
            {"rootFolder", d.rootFolder.string()}, {"hidden", d.hidden}, {"disconnected", d.disconnected}};
}

// Checks types by hand so that a bad entry gives nullopt, not an exception. The identifier is not
// tested as a folder name here; the methods that build paths from one do that.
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
    // Registries written before these flags existed read them as false; a flag of another type
    // makes the entry unreadable like any other damage.
    auto flag = [&](const char* key) -> std::optional<bool> {
        auto it = j.find(key);
        if (it == j.end()) return false;
        if (!it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    auto hidden = flag("hidden");
    auto disconnected = flag("disconnected");
    if (!hidden || !disconnected) return std::nullopt;
    return Domain{*identifier, *displayName, enabled->get<bool>(), *root, *hidden, *disconnected};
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
    // Text that is not JSON gives a discarded value, for which is_array() is false, so it takes
    // the same way out as a file holding, say, a single object.
    auto parsed = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    bool valid = parsed.is_array();
    if (valid) {
        for (const auto& item : parsed) {
            auto domain = fromJson(item);
            // One bad entry condemns the whole file. If only that entry were skipped, the next
            // writeRegistry() would drop it for good; this way it survives in the file kept aside.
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

// The caller must hold the exclusive lock since before it read the list. Otherwise a change
// written in between by another process would be overwritten.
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
    // "." and ".." contain no slash but would name "domains" itself and the container, and
    // remove() deletes the folder an identifier names.
    if (identifier.empty() || identifier == "." || identifier == "..") return false;
    // A NUL byte would end the path early in system calls, so that the folder reached is not the
    // one named.
    for (char c : identifier)
        if (c == '/' || c == '\0') return false;
    return true;
}

// No file is touched here. registry_ is built from container_, so container_ has to be declared
// first in the class. `center` may be null, and then changes are made without being announced;
// otherwise it must outlive this object.
DomainManager::DomainManager(std::filesystem::path container, NotificationCenter* center)
    : container_(std::move(container)), registry_(container_ / registryName), center_(center) {}

namespace {

// Runs `work`, turning its failures into the completion's error.
std::optional<DomainError> attemptRegistry(const std::function<void()>& work) {
    // A lock taken inside `work` is released by the time this returns, also on failure. The
    // callers run the completion only afterwards, so a completion may call the manager again, as
    // the one in addOrUpdate() does.
    try {
        work();
    } catch (const DomainError& e) {
        return e;
    } catch (const std::system_error& e) {
        // This also takes in std::filesystem::filesystem_error, from the calls in remove() that
        // are made without an error code.
        return DomainError(DomainError::Code::ioFailure, e.what());
    } catch (const nlohmann::json::exception& e) {
        // Writing can end here: dump() throws for text that is not valid UTF-8, such as a display
        // name with stray bytes.
        return DomainError(DomainError::Code::ioFailure, e.what());
    }
    return std::nullopt;
}

// The iterator points into `list`, so it is good for one edit or erase and not after the list has
// grown.
std::vector<Domain>::iterator findDomain(std::vector<Domain>& list, const std::string& identifier) {
    return std::find_if(list.begin(), list.end(), [&](const Domain& d) { return d.identifier == identifier; });
}

// A time for folder names: "20261218T030405Z".
std::string compactTime() {
    // The result counts whole seconds, so two calls can give the same text; remove() adds a number
    // for that case.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Widened before multiplying, so that the product is computed in 64 bits: 12 s and 5 ns give
// 12000000005.
std::int64_t modifiedNanoseconds(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// pending, located and allocatedBytes are left out because they describe the disk at the moment of
// asking; materializedItems() works them out for each listing.
nlohmann::json recordJson(const MaterializedItem& item) {
    return {{"item", item.itemIdentifier}, {"path", item.relativePath},  {"folder", item.isFolder},
            {"size", item.size},           {"mtime", item.modifiedNanoseconds}, {"foldersMade", item.foldersMade}};
}

// at() and get() throw for a missing key or a type that does not convert, and either drops this
// one record. The registry is stricter: there, one bad entry sets the whole file aside.
std::optional<MaterializedItem> recordFrom(const nlohmann::json& j) {
    try {
        MaterializedItem item;
        item.itemIdentifier = j.at("item").get<std::string>();
        item.relativePath = j.at("path").get<std::string>();
        item.isFolder = j.at("folder").get<bool>();
        item.size = j.at("size").get<std::int64_t>();
        item.modifiedNanoseconds = j.at("mtime").get<std::int64_t>();
        item.foldersMade = j.at("foldersMade").get<std::vector<std::string>>();
        return item;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Call with the records lock held. A lost record errs towards keeping data: without one, remove()
// treats a file as the user's own and evict() refuses to delete it.
std::vector<MaterializedItem> readRecords(const std::filesystem::path& file) {
    auto bytes = AtomicFile::read(file);
    std::vector<MaterializedItem> out;
    if (!bytes) return out;
    auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
    if (!parsed.is_array()) {
        domainsLog().error("❌ placement records %s unreadable, read as none", file.string());
        return out;
    }
    for (const auto& j : parsed)
        if (auto item = recordFrom(j)) out.push_back(std::move(*item));
    return out;
}

// Whether the placed file or folder at `path` still is what was placed.
bool unchangedSincePlaced(const std::filesystem::path& path, const MaterializedItem& item) {
    // lstat() does not follow links, so a link put in the place of a file counts as changed, as
    // does anything that is gone. A folder is judged by its kind alone, a file by size and
    // modification time without reading its bytes.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (item.isFolder) return S_ISDIR(st.st_mode);
    return S_ISREG(st.st_mode) && st.st_size == item.size && modifiedNanoseconds(st) == item.modifiedNanoseconds;
}

}  // namespace

// The duplicate check, the folder and the registry write share one exclusive lock, so of two
// callers adding the same identifier, one gets fileWriteFileExists.
void DomainManager::add(const Domain& domain, Completion completion) {
    auto failure = attemptRegistry([&] {
        if (!isUsableIdentifier(domain.identifier))
            throw DomainError(DomainError::Code::invalidIdentifier, "a domain identifier must be one plain name");
        auto lock = FileLock::acquire(registry_, FileLock::Mode::exclusive);
        auto list = readRegistry(registry_);
        if (findDomain(list, domain.identifier) != list.end())
            throw DomainError(DomainError::Code::fileWriteFileExists,
                              "a domain with the identifier " + domain.identifier + " exists already");
        Domain stored = domain;
        // The caller's rootFolder is ignored: the identifier "work" gives domains/work in the
        // container.
        stored.rootFolder = container_ / "domains" / domain.identifier;
        std::error_code ec;
        // A folder that exists already is no error, so one left by an add() that failed later is
        // used again.
        std::filesystem::create_directories(stored.rootFolder, ec);
        // Each call resets `ec` when it succeeds, so a step runs only if the one before it did;
        // otherwise the first error would be lost.
        if (!ec)
            std::filesystem::permissions(container_ / "domains", std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        if (!ec)
            std::filesystem::permissions(stored.rootFolder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        if (ec) throw DomainError(DomainError::Code::ioFailure, "cannot make the domain folder: " + ec.message());
        list.push_back(std::move(stored));
        // Written last, so a domain that other processes find in the registry has its folder
        // already.
        writeRegistry(registry_, list);
    });
    // Announced with the lock released, so a listener that reads the registry at once does not
    // have to wait for this call.
    if (!failure && center_) center_->postDistributed(changedNotification);
    completion(std::move(failure));
}

// Looks first and then calls add() or change(). The shared lock of the look ends with its block,
// because both of them need the exclusive one. Another process may act in between, so the look is
// only a first guess.
void DomainManager::addOrUpdate(const Domain& domain, Completion completion) {
    bool exists = false;
    {
        auto failure = attemptRegistry([&] {
            auto lock = FileLock::acquire(registry_, FileLock::Mode::shared);
            auto list = readRegistry(registry_);
            exists = findDomain(list, domain.identifier) != list.end();
        });
        if (failure) return completion(std::move(failure));
    }
    if (!exists) {
        // `completion` is copied into the lambda because it may be used twice over: directly, or
        // handed to a second addOrUpdate() that then finds the domain and updates it.
        add(domain, [this, domain, completion](std::optional<DomainError> error) {
            // Added meanwhile by another caller: update it instead.
            if (error && error->code() == DomainError::Code::fileWriteFileExists) return addOrUpdate(domain, completion);
            completion(std::move(error));
        });
        return;
    }
    // A domain removed since the look completes with noSuchDomain. The edit may capture by
    // reference because change() runs it before returning.
    change(domain.identifier,
           [&](Domain& stored) {
               // rootFolder and disconnected keep their stored values: the root follows from the
               // identifier, and disconnect() and reconnect() set the other.
               stored.displayName = domain.displayName;
               stored.enabled = domain.enabled;
               stored.hidden = domain.hidden;
           },
           std::move(completion));
}

// `edit` runs with the exclusive lock held, so it must not call methods that take the registry
// lock. The file is written and the change announced even if `edit` leaves the values as they
// were; setEnabled() avoids that with a comparison.
void DomainManager::change(const std::string& identifier, const std::function<void(Domain&)>& edit, Completion completion) {
    auto failure = attemptRegistry([&] {
        auto lock = FileLock::acquire(registry_, FileLock::Mode::exclusive);
        auto list = readRegistry(registry_);
        auto it = findDomain(list, identifier);
        if (it == list.end()) throw DomainError(DomainError::Code::noSuchDomain, "no domain with the identifier " + identifier);
        edit(*it);
        writeRegistry(registry_, list);
    });
    if (!failure && center_) center_->postDistributed(changedNotification);
    completion(std::move(failure));
}

// The registry lock is held to the end of the file work, so an add() with the same identifier
// cannot start using the folder while it is being emptied.
void DomainManager::remove(const Domain& domain, DomainRemovalMode mode, RemovalCompletion completion) {
    std::optional<std::filesystem::path> preserved;
    auto failure = attemptRegistry([&] {
        auto lock = FileLock::acquire(registry_, FileLock::Mode::exclusive);
        auto list = readRegistry(registry_);
        auto it = findDomain(list, domain.identifier);
        if (it == list.end())
            throw DomainError(DomainError::Code::noSuchDomain, "no domain with the identifier " + domain.identifier);
        list.erase(it);
        writeRegistry(registry_, list);
        // Only a folder we made under "domains/" is ever touched, never a path read from the file.
        if (!isUsableIdentifier(domain.identifier)) return;
        const auto root = container_ / "domains" / domain.identifier;
        // removeAll keeps nothing, preserveDirtyUserData keeps regular files without a matching
        // record, and any other mode keeps all regular files.
        if (mode != DomainRemovalMode::removeAll) {
            std::vector<MaterializedItem> records;
            // recordPlaced() makes this folder at the first placement. Before that there are no
            // records to read, and every file found counts as the user's.
            if (std::error_code absent; std::filesystem::exists(recordsFile(domain.identifier).parent_path(), absent)) {
                auto recordsLock = FileLock::acquire(recordsFile(domain.identifier), FileLock::Mode::shared);
                records = readRecords(recordsFile(domain.identifier));
            }
            // The map points into `records`, which must not change while the map is in use.
            std::map<std::string, const MaterializedItem*> placed;
            for (const auto& r : records) placed[r.relativePath] = &r;
            // A folder of its own, never one an earlier removal kept files in.
            auto target = container_ / "preserved" / (domain.identifier + "-" + compactTime());
            // A second removal of "work" within the same second gets a name such as
            // work-20261218T030405Z-2.
            for (int n = 2; std::filesystem::exists(target); ++n)
                target = container_ / "preserved" / (domain.identifier + "-" + compactTime() + "-" + std::to_string(n));
            std::error_code ec;
            // Regular files only, links never followed: what is kept is the user's bytes.
            std::vector<std::string> keep;
            // The names are collected before anything is moved, since renaming during the walk
            // would change the folders being read.
            for (auto entry = std::filesystem::recursive_directory_iterator(root, ec);
                 !ec && entry != std::filesystem::recursive_directory_iterator(); entry.increment(ec)) {
                // is_regular_file() follows links, so the link test has to come first.
                if (entry->is_symlink(ec) || !entry->is_regular_file(ec)) continue;
                const auto relative = std::filesystem::relative(entry->path(), root, ec).string();
                if (ec) break;
                if (mode == DomainRemovalMode::preserveDirtyUserData) {
                    auto record = placed.find(relative);
                    // A file that still matches its record is left for remove_all() below; one
                    // without a record was not placed by us and is kept.
                    if (record != placed.end() && unchangedSincePlaced(entry->path(), *record->second)) continue;
                }
                keep.push_back(relative);
            }
            if (ec) throw DomainError(DomainError::Code::ioFailure, "cannot keep the domain's files: " + ec.message());
            for (const auto& relative : keep) {
                const auto kept = target / relative;
                // Folders between are recreated, so docs/a.txt is kept as docs/a.txt below the
                // target. An exception here or in the rename skips remove_all(), and files not yet
                // moved stay where they are.
                std::filesystem::create_directories(kept.parent_path());
                std::filesystem::permissions(container_ / "preserved", std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace);
                std::filesystem::rename(root / relative, kept);
                // Set only once a file has been moved, so the caller gets no path when there was
                // nothing to keep.
                preserved = target;
            }
        }
        std::error_code ec;
        // A failure here is logged and not reported, as the domain is already out of the registry.
        std::filesystem::remove_all(root, ec);
        if (ec) domainsLog().error("❌ could not remove the folder of domain %s: %s", domain.identifier, ec.message());
        // Left in place, the records would be taken for those of a later domain with the same
        // identifier.
        std::filesystem::remove(recordsFile(domain.identifier), ec);
    });
    if (!failure && center_) center_->postDistributed(changedNotification);
    if (failure) preserved.reset();
    completion(std::move(failure), std::move(preserved));
}

// Reports by exception, not through a completion. A DomainError passes the handler below
// unchanged, while lock and file errors become ioFailure.
void DomainManager::setEnabled(const std::string& identifier, bool enabled) {
    bool changed = false;
    try {
        auto lock = FileLock::acquire(registry_, FileLock::Mode::exclusive);
        auto list = readRegistry(registry_);
        auto it = std::find_if(list.begin(), list.end(), [&](const Domain& d) { return d.identifier == identifier; });
        if (it == list.end()) throw DomainError(DomainError::Code::noSuchDomain, "no domain with the identifier " + identifier);
        // A switch to the present state writes nothing and announces nothing, so listeners are not
        // woken for no change.
        if (it->enabled != enabled) {
            it->enabled = enabled;
            writeRegistry(registry_, list);
            changed = true;
        }
    } catch (const std::system_error& e) {
        throw DomainError(DomainError::Code::ioFailure, e.what());
    }
    if (!changed) return;
    domainsLog().info("domain %s switched %s", identifier, enabled ? "on" : "off");
    if (center_) center_->postDistributed(changedNotification);
}

// Readers in several processes can hold the shared lock together. Failures reach the caller as
// exceptions, and a damaged registry reads as an empty list.
std::vector<Domain> DomainManager::domains() const {
    auto lock = FileLock::acquire(registry_, FileLock::Mode::shared);
    return readRegistry(registry_);
}

// A registry that cannot be read or locked gives false, not an exception.
bool DomainManager::hasDomain(const std::string& identifier) const {
    try {
        const auto list = domains();
        return std::any_of(list.begin(), list.end(), [&](const Domain& d) { return d.identifier == identifier; });
    } catch (const std::exception&) {
        return false;
    }
}

void DomainManager::reconnect(const std::string& identifier, Completion completion) {
    change(identifier, [](Domain& d) { d.disconnected = false; }, std::move(completion));
}

// The reason goes to the log only; the registry stores just the flag.
void DomainManager::disconnect(const std::string& identifier, const std::string& reason, Completion completion) {
    domainsLog().info("disconnecting domain %s: %s", identifier, reason);
    change(identifier, [](Domain& d) { d.disconnected = true; }, std::move(completion));
}

// Changes no file: the message is the identifier, a colon and what is asked, so "work" and
// "enumerator:root" give "work:enumerator:root". Completing without an error does not mean that a
// receiver has acted on it.
void DomainManager::signal(const std::string& identifier, const std::string& what, Completion completion) {
    std::optional<DomainError> failure;
    if (!hasDomain(identifier))
        failure = DomainError(DomainError::Code::noSuchDomain, "no domain with the identifier " + identifier);
    if (!failure && center_) center_->postDistributed(domainSignal, identifier + ":" + what);
    completion(std::move(failure));
}

void DomainManager::signalEnumerator(const std::string& identifier, const std::string& containerItem, Completion completion) {
    signal(identifier, "enumerator:" + containerItem, std::move(completion));
}

// The code is sent in decimal, as in "work:errorResolved:7".
void DomainManager::signalErrorResolved(const std::string& identifier, int code, Completion completion) {
    signal(identifier, "errorResolved:" + std::to_string(code), std::move(completion));
}

void DomainManager::reimportItemsBelow(const std::string& identifier, const std::string& item, Completion completion) {
    signal(identifier, "reimport:" + item, std::move(completion));
}

// Does no check of its own, so callers test isUsableIdentifier() before they use the path. The
// file lies outside the domain's folder, where the walk in remove() does not meet it.
std::filesystem::path DomainManager::recordsFile(const std::string& identifier) const {
    return container_ / "materialized" / (identifier + ".json");
}

// Checks the text and then the disk, one component at a time: for docs/a.txt both docs and
// docs/a.txt must not be links. A component that does not exist passes, so a path can be checked
// before anything is there. The root itself is not examined.
bool DomainManager::isContainedPath(const std::filesystem::path& root, const std::string& relativePath) {
    if (relativePath.empty() || relativePath.find('\0') != std::string::npos) return false;
    const std::filesystem::path relative(relativePath);
    if (relative.is_absolute()) return false;
    std::filesystem::path at = root;
    for (const auto& part : relative) {
        const auto name = part.string();
        // A trailing slash shows up as an empty last component and is refused here.
        if (name.empty() || name == "." || name == "..") return false;
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    }
    return true;
}

// Failures are thrown, since there is no completion. All checks come before the first write, so a
// refused item leaves the records as they were.
void DomainManager::recordPlaced(const std::string& identifier, MaterializedItem item) {
    if (!isUsableIdentifier(identifier))
        throw DomainError(DomainError::Code::invalidIdentifier, "a domain identifier must be one plain name");
    const auto root = container_ / "domains" / identifier;
    if (!isContainedPath(root, item.relativePath))
        throw DomainError(DomainError::Code::invalidIdentifier, "a placed path must stay below the domain's root");
    for (const auto& folder : item.foldersMade)
        if (!isContainedPath(root, folder))
            throw DomainError(DomainError::Code::invalidIdentifier, "a placed path must stay below the domain's root");
    {
        // domains() releases the registry lock before the records lock is taken below. remove()
        // holds the first while taking the second, so asking for them here in the opposite order
        // could deadlock.
        auto list = domains();
        if (findDomain(list, identifier) == list.end())
            throw DomainError(DomainError::Code::noSuchDomain, "no domain with the identifier " + identifier);
    }
    const auto file = recordsFile(identifier);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) throw DomainError(DomainError::Code::ioFailure, "cannot make the placement records: " + ec.message());
    auto lock = FileLock::acquire(file, FileLock::Mode::exclusive);
    auto records = readRecords(file);
    item.pending = false;
    // There is one record per path: placing a.txt with 10 bytes and later with 12 leaves a single
    // record of 12, now at the end of the list.
    std::erase_if(records, [&](const MaterializedItem& r) { return r.relativePath == item.relativePath; });
    records.push_back(std::move(item));
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : records) list.push_back(recordJson(r));
    AtomicFile::write(file, list.dump());
}

// One parsed records file, kept per domain so that listing page after page does not parse it each
// time. It is not changed once built, and a listing shares ownership, so its records stay alive
// when a newer read takes their place.
struct DomainManager::RecordsRead {
    // What tells one records file from another: a write replaces the file, so a new inode.
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        // An inode number can be used again after its file is gone, so size and times are compared
        // as well.
        off_t size = 0;
        std::int64_t modified = 0;
        // The time of the last status change, which programs cannot set freely as they can the
        // modification time.
        std::int64_t changed = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };
    Identity identity;
    std::vector<MaterializedItem> records;
};

// Only the parsed records are reused; the state of each item on the page is read from the disk in
// every call. An unusable identifier or a domain without records gives an empty page, not an
// error.
std::vector<MaterializedItem> DomainManager::materializedItems(const std::string& identifier, std::size_t offset,
                                                               std::size_t limit) const {
    if (!isUsableIdentifier(identifier)) return {};
    const auto file = recordsFile(identifier);
    std::shared_ptr<const RecordsRead> read;
    {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) return {};
        auto lock = FileLock::acquire(file, FileLock::Mode::shared);
        // Under the lock no writer replaces the file between its identity and its bytes.
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return {};
        const RecordsRead::Identity identity{st.st_dev, st.st_ino, st.st_size, modifiedNanoseconds(st),
                                             std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
        {
            // This mutex guards the map alone and is not held while parsing. Two threads may parse
            // the same file at once, and the later result simply replaces the equal earlier one.
            std::lock_guard guard(recordsReadLock_);
            if (auto known = recordsRead_.find(identifier); known != recordsRead_.end() && known->second->identity == identity)
                read = known->second;
        }
        if (!read) {
            read = std::make_shared<const RecordsRead>(RecordsRead{identity, readRecords(file)});
            std::lock_guard guard(recordsReadLock_);
            recordsRead_[identifier] = read;
        }
    }
    // The file lock is released by now, so placing and evicting are not held up while the disk is
    // examined.
    const auto& records = read->records;
    std::vector<MaterializedItem> page;
    const auto root = container_ / "domains" / identifier;
    // The folders on the way are shared by many records: each is checked for a link once.
    std::unordered_set<std::string> checkedFolders;
    // Applies the rules of isContainedPath() with fewer system calls. For a/b/c.txt it examines a
    // and a/b, and a following a/b/d.txt costs none. The last component is not tested for a link
    // here; the lstat() in the loop below sees one and leaves the item pending.
    auto contained = [&](const std::string& relative) {
        if (relative.empty() || relative.find('\0') != std::string::npos || relative.front() == '/') return false;
        std::size_t from = 0;
        while (true) {
            const auto slash = relative.find('/', from);
            const auto name = std::string_view(relative).substr(from, slash == std::string::npos ? std::string::npos : slash - from);
            if (name.empty() || name == "." || name == "..") return false;
            if (slash == std::string::npos) return true;
            const auto folder = relative.substr(0, slash);
            if (!checkedFolders.count(folder)) {
                struct stat st {};
                if (::lstat((root / folder).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
                // Only folders that passed are remembered, so a link is met again, and refused
                // again, for each record below it.
                checkedFolders.insert(folder);
            }
            from = slash + 1;
        }
    };
    // An offset past the end gives an empty page; with 5 records, offset 3 and limit 10 give the
    // last 2.
    for (std::size_t i = offset; i < records.size() && page.size() < limit; ++i) {
        // A copy, because the records are shared with other listings.
        auto item = records[i];
        // Pending until the disk shows otherwise, which covers items that are missing, of the
        // wrong kind or not located.
        item.pending = true;
        item.located = contained(item.relativePath);
        struct stat st {};
        if (item.located && ::lstat((root / item.relativePath).c_str(), &st) == 0) {
            if (item.isFolder) {
                item.pending = !S_ISDIR(st.st_mode);
            } else if (S_ISREG(st.st_mode)) {
                item.pending = st.st_size != item.size || modifiedNanoseconds(st) != item.modifiedNanoseconds;
                // st_blocks counts units of 512 bytes whatever the block size of the file system:
                // 8 blocks are 4096 bytes. A sparse file can take less than its size.
                item.allocatedBytes = static_cast<std::int64_t>(st.st_blocks) * 512;
            }
        }
        page.push_back(std::move(item));
    }
    return page;
}

// Deletes the local copy of a placed file and its record, provided nobody has it open and it is
// unchanged. The records lock is held throughout, so the file's record cannot be replaced between
// the check and the deletion.
void DomainManager::evict(const std::string& identifier, const std::string& item, Completion completion) {
    auto failure = attemptRegistry([&] {
        if (!isUsableIdentifier(identifier))
            throw DomainError(DomainError::Code::invalidIdentifier, "a domain identifier must be one plain name");
        const auto file = recordsFile(identifier);
        // One error serves for a missing records file, an unknown item and a folder, as only files
        // can be evicted.
        auto notPlaced = [&] { return DomainError(DomainError::Code::noSuchItem, "item " + item + " is not placed as a file"); };
        if (std::error_code absent; !std::filesystem::exists(file, absent)) throw notPlaced();
        auto lock = FileLock::acquire(file, FileLock::Mode::exclusive);
        auto records = readRecords(file);
        auto record = std::find_if(records.begin(), records.end(),
                                   [&](const MaterializedItem& r) { return r.itemIdentifier == item && !r.isFolder; });
        if (record == records.end()) throw notPlaced();
        const auto root = container_ / "domains" / identifier;
        // Checked again although recordPlaced() did so, because a folder on the way may have been
        // replaced by a link since.
        if (!isContainedPath(root, record->relativePath))
            throw DomainError(DomainError::Code::invalidIdentifier, "a placed path must stay below the domain's root");
        const auto path = root / record->relativePath;
        // Erasing makes `record` invalid, so this runs at most once and as the last step. Folders
        // listed in foldersMade stay on disk.
        auto forget = [&] {
            records.erase(record);
            nlohmann::json list = nlohmann::json::array();
            for (const auto& r : records) list.push_back(recordJson(r));
            AtomicFile::write(file, list.dump());
        };

        // O_NOFOLLOW refuses a link as the last component, O_NONBLOCK keeps a FIFO found there
        // from blocking the call, and O_CLOEXEC keeps the descriptor out of programs started
        // meanwhile.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) return forget();  // gone already: nothing to free
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the placed file");
        // Gives back the lease and closes the descriptor on every way out, including the
        // exceptions below. `leased` is set only after the lease is granted, so none is given back
        // that was never held.
        struct Descriptor {
            int fd;
            bool leased = false;
            ~Descriptor() {
                if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
                ::close(fd);
            }
        } open{fd};
        // A write lease is granted only while no other descriptor of the file is open anywhere:
        // held, the file cannot be opened behind our back until it is gone.
        if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
            // These say that the file is in use. Other errors, as from a file system without
            // leases, leave the question open, so the file is not deleted.
            if (errno == EAGAIN || errno == EBUSY)
                throw DomainError(DomainError::Code::busy, "item " + item + " is open in another program");
            throw std::system_error(errno, std::generic_category(), "cannot tell whether the placed file is open");
        }
        open.leased = true;
        struct stat st {}, now {};
        // Measured only once the lease is held; values taken earlier could be out of date by a
        // write that ended just before.
        if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read the placed file");
        if (!S_ISREG(st.st_mode) || st.st_size != record->size || modifiedNanoseconds(st) != record->modifiedNanoseconds)
            throw DomainError(DomainError::Code::unsyncedEdits, "item " + item + " changed since it was placed");
        // The name must still be the file we hold.
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            throw DomainError(DomainError::Code::unsyncedEdits, "item " + item + " changed since it was placed");
        // Deleted before it is forgotten: if writing the records then fails, the next evict()
        // finds no file and only drops the record. In the other order, a failed unlink would leave
        // a file without a record.
        if (::unlink(path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "cannot remove the placed file");
        forget();
    });
    completion(std::move(failure));
}

void DomainManager::evictAndWait(const std::string& identifier, const std::string& item) {
    std::optional<DomainError> failure;
    // evict() calls the completion before it returns, so capturing a local by reference is sound
    // and there is nothing to wait for.
    evict(identifier, item, [&](std::optional<DomainError> error) { failure = std::move(error); });
    if (failure) throw *failure;
}

namespace {

// Waits for a completion that may arrive on another thread, or never.
template <class... Results>
std::tuple<std::optional<DomainError>, Results...> waitFor(
    const std::type_identity_t<std::function<void(std::function<void(std::optional<DomainError>, Results...)>)>>& start,
    std::chrono::milliseconds wait) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::tuple<std::optional<DomainError>, Results...>> answer;
    };
    // Shared with the completion, which may come after a timeout has ended this call and must
    // still find a mutex and a place for its answer.
    auto state = std::make_shared<State>();
    // Called without the mutex held: a completion that runs at once on this thread locks it and
    // would otherwise deadlock.
    start([state](std::optional<DomainError> error, Results... results) {
        std::lock_guard lock(state->mutex);
        state->answer.emplace(std::move(error), std::move(results)...);
        state->done.notify_all();
    });
    std::unique_lock lock(state->mutex);
    // The condition is tested before waiting, so an answer given during `start` returns at once,
    // and a spurious wakeup does not pass for an answer.
    if (!state->done.wait_for(lock, wait, [&] { return state->answer.has_value(); }))
        throw DomainError(DomainError::Code::timedOut, "the domain registry did not answer in time");
    if (std::get<0>(*state->answer)) throw *std::get<0>(*state->answer);
    return std::move(*state->answer);
}

}  // namespace

void DomainManager::addAndWait(const Domain& domain, std::chrono::milliseconds wait) {
    // The empty list means no results besides the error. waitFor() keeps `start` out of template
    // deduction, which lets a lambda convert to the std::function it expects.
    waitFor<>([&](Completion done) { add(domain, std::move(done)); }, wait);
}

std::optional<std::filesystem::path> DomainManager::removeAndWait(const Domain& domain, DomainRemovalMode mode,
                                                                  std::chrono::milliseconds wait) {
    auto answer = waitFor<std::optional<std::filesystem::path>>(
        [&](RemovalCompletion done) { remove(domain, mode, std::move(done)); }, wait);
    // The error at index 0 has been thrown already if there was one. This is the folder with the
    // kept files, or nullopt when none were kept.
    return std::get<1>(answer);
}

void DomainManager::setPathResolver(PathResolver resolver) {
    // The resolver may be replaced while another thread is in userVisiblePath(), which takes its
    // copy under the same lock.
    std::lock_guard guard(resolverLock_);
    resolver_ = std::move(resolver);
}

std::optional<std::filesystem::path> DomainManager::userVisiblePath(const Domain& domain, const std::string& item) const {
    PathResolver resolver;
    {
        std::lock_guard guard(resolverLock_);
        // Copied so that it runs without the lock; it may then take long or call setPathResolver()
        // itself.
        resolver = resolver_;
    }
    if (!resolver) return std::nullopt;
    auto names = resolver(domain.identifier, item);
    if (!names) return std::nullopt;
    // Starts from the root in the caller's Domain, without consulting the registry or the disk.
    // Names Docs and a.txt give root/Docs/a.txt, and an empty list gives the root itself.
    std::filesystem::path path = domain.rootFolder;
    for (const auto& name : *names) {
        // Each name is one plain component, as a domain identifier is.
        if (!isUsableIdentifier(name)) return std::nullopt;
        path /= name;
    }
    return path;
}

}  // namespace platform
