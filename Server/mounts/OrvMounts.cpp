/*
 * Gives the process one place to read and change what the drive shows: settings are read from
 * shared defaults on each call, and live tree builders are found through a weak registry. Two
 * function-local singletons hold the state, the current environment and the registry, each behind
 * its own mutex that is released before builders are worked on. A setter stores its value, then
 * has the live builders rebuild their trees and waits a bounded time for them. Path lookup goes
 * the other way, from an item number up through a builder's entries to the root.
 */
#include "Server/mounts/OrvMounts.h"

#include "Common/OrvItemIdentity.h"
#include "Server/journal/OrvUUID.h"
#include "Server/session/OrvAuth.h"
#include "Server/tree/OrvSource.h"

#include "platform/AsciiText.h"
#include "platform/DomainManager.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

namespace {

// Weak pointers keep the registry from extending a builder's life; expired entries stay in the map
// until liveSources() next walks it. The keys are lower-cased domain identifiers, so two spellings
// of one identifier share an entry.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<OrvSource>> sources;  // guarded by mutex
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// The environment is replaced as a whole and never edited in place, so a reader can go on using
// the snapshot it took after the mutex is released. The pointer starts at an empty Environment and
// is only ever swapped for a new object, which is why callers dereference it without a null check.
struct EnvironmentSlot {
    std::mutex mutex;
    std::shared_ptr<const OrvMounts::Environment> current = std::make_shared<OrvMounts::Environment>();
};

EnvironmentSlot& environmentSlot() {
    static EnvironmentSlot slot;
    return slot;
}

std::shared_ptr<const OrvMounts::Environment> currentEnvironment() {
    auto& slot = environmentSlot();
    std::lock_guard guard(slot.mutex);
    return slot.current;
}

// Hands out its own reference, so the defaults outlive a replacement of the environment during the
// call. Null when the environment has none; each caller has to test for that.
std::shared_ptr<platform::SharedDefaults> currentDefaults() { return currentEnvironment()->defaults; }

// A name that stays inside its folder when joined to a path.
bool isPlainName(std::string_view name) {
    // A NUL would end the path early in a C interface, so "a\0b" is refused just as "a/b" is.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

// ---- the environment ----------------------------------------------------------------------

void OrvMounts::setEnvironment(Environment environment) {
    auto next = std::make_shared<const Environment>(std::move(environment));
    auto& slot = environmentSlot();
    // Declared before the guard, so it is destroyed after it: the old environment's destructors,
    // and those of whatever it alone owned, run with the mutex free and may call back into this
    // class.
    std::shared_ptr<const Environment> previous;  // released outside the lock
    std::lock_guard guard(slot.mutex);
    previous = std::exchange(slot.current, std::move(next));
}

OrvMounts::Environment OrvMounts::environment() { return *currentEnvironment(); }

// ---- keys and reads of given defaults -------------------------------------------------------

std::string OrvMounts::disabledProjectsKey(std::string_view space) {
    return "orv.disabledProjects." + asciiLowercased(space);
}

std::string OrvMounts::documentEditingKey(std::string_view account, std::string_view space) {
    return "orv.documentEditing." + asciiLowercased(account) + "." + asciiLowercased(space);
}

OrvMounts::SpaceList OrvMounts::mountedSpaces(const platform::SharedDefaults& defaults) {
    SpaceList spaces;
    const auto value = defaults.jsonValue(spacesKey);
    // Validation runs over the whole array before anything is collected.
    // [{"id":"a","name":"A"},{"id":5}] gives an empty list because 5 is no string, while
    // [{"id":"a","name":"A"},{"id":"b"}] gives the one pair (a, A). The get<std::string>() calls
    // further down rely on this pass.
    if (!value || !value->is_array()) return spaces;
    for (const auto& element : *value) {
        if (!element.is_object()) return {};
        for (const auto& [key, field] : element.items())
            if (!field.is_string()) return {};
    }
    for (const auto& element : *value) {
        auto id = element.find("id");
        auto name = element.find("name");
        if (id == element.end() || name == element.end()) continue;
        spaces.emplace_back(id->get<std::string>(), name->get<std::string>());
    }
    return spaces;
}

std::set<std::string> OrvMounts::keptDownloadedSpaces(const platform::SharedDefaults& defaults) {
    std::set<std::string> kept;
    // Ids that differ only in case fall together here: a stored "A1" and "a1" yield the single
    // entry "a1". Lookups must lower-case their side too, as keepsDownloaded does.
    if (const auto listed = defaults.stringListValue(keepDownloadedSpacesKey))
        for (const auto& id : *listed) kept.insert(asciiLowercased(id));
    return kept;
}

bool OrvMounts::keepsDownloaded(const platform::SharedDefaults& defaults, std::string_view space) {
    return keptDownloadedSpaces(defaults).contains(asciiLowercased(space));
}

bool OrvMounts::isOn(const platform::SharedDefaults& defaults, std::string_view key) {
    return defaults.boolValue(key).value_or(false);
}

bool OrvMounts::documentEditingEnabled(const platform::SharedDefaults& defaults,
                                       const std::optional<std::string>& signedInUser, std::string_view space) {
    // Both ids are checked before a key is built, so text that is no UUID never becomes part of a
    // defaults key. The key itself is made from the given text lower-cased, not from the parsed
    // value.
    if (!signedInUser || !OrvUUID::parse(*signedInUser) || !OrvUUID::parse(space)) return false;
    return isOn(defaults, documentEditingKey(*signedInUser, space));
}

// ---- account identity -----------------------------------------------------------------------

std::optional<std::string> OrvMounts::accountIdentifier(const Environment& environment) {
    auto stored = environment.defaults ? environment.defaults->stringValue(accountKey) : std::nullopt;
    if (!stored || stored->empty()) return std::nullopt;
    return stored;
}

std::optional<std::string> OrvMounts::accountIdentifier() { return accountIdentifier(*currentEnvironment()); }

bool OrvMounts::isAccountDomain(std::string_view identifier) {
    const auto account = accountIdentifier();
    return account && platform::equalsIgnoringAsciiCase(*account, identifier);
}

std::optional<std::string> OrvMounts::signedInUserId(const Environment& environment) {
    std::optional<std::string> user;
    // When the environment supplies this function, its answer is final: none from it means nobody
    // is signed in, and OrvAuth's session is not consulted as a fallback.
    if (environment.signedInUser) {
        user = environment.signedInUser();
    } else if (const auto session = OrvAuth::shared().session()) {
        user = session->userId;
    }
    if (!user || user->empty()) return std::nullopt;
    return user;
}

std::optional<std::string> OrvMounts::signedInUserId() { return signedInUserId(*currentEnvironment()); }

std::optional<std::string> OrvMounts::recoveryAccount(const Environment& environment) {
    // The session wins over the stored account, so after a change of user the recovery data
    // follows whoever is signed in now. The stored id serves only while there is no session user.
    auto account = signedInUserId(environment);
    if (!account) account = accountIdentifier(environment);
    if (!account) return std::nullopt;
    return asciiLowercased(*account);
}

std::optional<std::string> OrvMounts::recoveryAccount() { return recoveryAccount(*currentEnvironment()); }

// ---- settings -------------------------------------------------------------------------------

OrvMounts::SpaceList OrvMounts::mountedSpaces() {
    const auto defaults = currentDefaults();
    return defaults ? mountedSpaces(*defaults) : SpaceList{};
}

namespace {
// Without defaults every switch reads as off, the same answer as for a missing key.
bool switchOn(std::string_view key) {
    const auto defaults = currentDefaults();
    return defaults && OrvMounts::isOn(*defaults, key);
}
}  // namespace

bool OrvMounts::showsDocs() { return switchOn(showDocsKey); }
bool OrvMounts::folderChangesEnabled() { return switchOn(folderChangesKey); }
bool OrvMounts::fileUploadsEnabled() { return switchOn(fileUploadsKey); }
bool OrvMounts::fileOrganizationEnabled() { return switchOn(fileOrganizationKey); }
bool OrvMounts::fileDeletionEnabled() { return switchOn(fileDeletionKey); }
bool OrvMounts::fileSavesEnabled() { return switchOn(fileSavesKey); }

void OrvMounts::setShowsDocs(bool on) { write(showDocsKey, on); }
void OrvMounts::setFolderChangesEnabled(bool on) { write(folderChangesKey, on); }
void OrvMounts::setFileUploadsEnabled(bool on) { write(fileUploadsKey, on); }
void OrvMounts::setFileOrganizationEnabled(bool on) { write(fileOrganizationKey, on); }
void OrvMounts::setFileDeletionEnabled(bool on) { write(fileDeletionKey, on); }
void OrvMounts::setFileSavesEnabled(bool on) { write(fileSavesKey, on); }

// If set() throws, the exception leaves before reapply(), so no builder is rebuilt for a value
// that was not stored. Without defaults nothing is written, but the rebuild still runs.
void OrvMounts::write(std::string_view key, bool on) {
    if (const auto defaults = currentDefaults()) defaults->set(key, on);
    reapply();
}

void OrvMounts::reapply() {
    // The listing is taken after the write; no registry lock is held while the builders work.
    const auto sources = liveSources();
    // All builders are started before any is waited for. Waiting inside this loop would make the
    // rebuilds run one after another. The later wait is bounded per builder, so with three stuck
    // builders a setter can take up to 30 seconds; a timeout is logged and does not undo the
    // stored value.
    for (const auto& source : sources) source->applySpaces();
    // The builders rebuild side by side on their own queues; a request after the setter meets
    // trees made with the value just written.
    for (const auto& source : sources)
        if (!source->awaitQueuedRefreshes(reapplyBound))
            platform::Log::logger("orv-source")
                .error("settings: the tree of %{public}s is not rebuilt yet; the change shows once it is",
                       source->domainIdentifier.substr(0, 8));
}

bool OrvMounts::documentEditingEnabled(std::string_view space) {
    // One snapshot supplies both the defaults and the user, so the pair cannot mix two
    // environments if another thread replaces it meanwhile.
    const auto environment = currentEnvironment();
    return environment->defaults &&
           documentEditingEnabled(*environment->defaults, signedInUserId(*environment), space);
}

void OrvMounts::setDocumentEditingEnabled(bool on, std::string_view space) {
    setDocumentEditingEnabled(on, space, signedInUserId());
}

void OrvMounts::setDocumentEditingEnabled(bool on, std::string_view space,
                                          const std::optional<std::string>& signedInUser) {
    // Returns before reapply() as well: unlike the plain switches, a refused call causes no
    // rebuild.
    if (!signedInUser || !OrvUUID::parse(*signedInUser) || !OrvUUID::parse(space)) return;
    if (const auto defaults = currentDefaults()) defaults->set(documentEditingKey(*signedInUser, space), on);
    reapply();
}

std::set<std::string> OrvMounts::keptDownloadedSpaces() {
    const auto defaults = currentDefaults();
    return defaults ? keptDownloadedSpaces(*defaults) : std::set<std::string>{};
}

bool OrvMounts::keepsDownloaded(std::string_view space) { return keptDownloadedSpaces().contains(asciiLowercased(space)); }

void OrvMounts::setKeepsDownloaded(bool keep, std::string_view space) {
    if (const auto defaults = currentDefaults()) {
        const std::string id = asciiLowercased(space);
        // The change is computed from the list found inside modify(), not from
        // keptDownloadedSpaces() read beforehand. With "a" stored, two writers adding "b" and "c"
        // end with a, b and c; working from an earlier read, the second would drop the first one's
        // id.
        defaults->modify([&](nlohmann::json& object) {
            // The list as stored now, under the lock: another writer's space stays.
            std::set<std::string> kept;
            // A missing value, or one that is not purely a list of strings, counts as empty and is
            // replaced by a proper list below. That matches how the reader treats it. Old
            // mixed-case ids are rewritten in lower case on the way.
            auto stored = object.find(std::string(keepDownloadedSpacesKey));
            if (stored != object.end() && stored->is_array() &&
                std::all_of(stored->begin(), stored->end(), [](const auto& v) { return v.is_string(); }))
                for (const auto& v : *stored) kept.insert(asciiLowercased(v.template get<std::string>()));
            // Adding an id already present or erasing an absent one leaves the set as it was, so
            // repeated calls are harmless.
            if (keep)
                kept.insert(id);
            else
                kept.erase(id);
            // A set iterates in ascending byte order: the list is stored sorted.
            object[std::string(keepDownloadedSpacesKey)] = std::vector<std::string>(kept.begin(), kept.end());
        });
    }
    reapply();
}

// ---- the registry ---------------------------------------------------------------------------

void OrvMounts::registerSource(const std::shared_ptr<OrvSource>& source) {
    auto& live = registry();
    std::lock_guard guard(live.mutex);
    // A plain insert would keep an earlier entry of the same identifier, even an expired one, and
    // the new builder would never be found.
    live.sources.insert_or_assign(asciiLowercased(source->domainIdentifier), source);
}

// Turns the weak entries into strong references, so the caller can work on the builders after the
// mutex is released without them disappearing. Dead entries are dropped in the same pass, and the
// map's order gives the identifier order.
std::vector<std::shared_ptr<OrvSource>> OrvMounts::liveSources() {
    auto& live = registry();
    std::lock_guard guard(live.mutex);
    std::vector<std::shared_ptr<OrvSource>> sources;
    for (auto it = live.sources.begin(); it != live.sources.end();) {
        if (auto source = it->second.lock()) {
            sources.push_back(std::move(source));
            ++it;
        } else {
            // erase() returns the next position; advancing the erased iterator instead would be
            // undefined.
            it = live.sources.erase(it);
        }
    }
    return sources;
}

// ---- space operations -----------------------------------------------------------------------

void OrvMounts::spacesDidChange() { reapply(); }

std::optional<OrvMounts::SpaceList> OrvMounts::projects(std::string_view space) {
    const std::string key = asciiLowercased(space);
    for (const auto& source : liveSources()) {
        // The builder's lock covers both the lookup and the copy of the titles into the result,
        // since a rebuild may change the map once it is released.
        std::lock_guard guard(source->lock);
        auto found = source->projectTitles.find(key);
        if (found != source->projectTitles.end()) return found->second;
    }
    return std::nullopt;
}

int OrvMounts::refresh(std::string_view space) {
    const std::string key = asciiLowercased(space);
    int asked = 0;
    for (const auto& source : liveSources()) {
        // The strong reference taken under the lock keeps the feed alive for the request made
        // after it, even if the builder drops the feed in between.
        std::shared_ptr<OrvFeed> feed;
        {
            std::lock_guard guard(source->lock);
            auto found = source->feeds.find(key);
            if (found != source->feeds.end()) feed = found->second;
        }
        // Outside the builder's lock; the feed does its work on its own queue.
        if (feed) {
            feed->requestSnapshot();
            ++asked;
        }
    }
    return asked;
}

std::string OrvMounts::spaceFolderItemIdentifier(std::string_view space) {
    return OrvItemIdentity::itemId(space).description();
}

std::optional<std::filesystem::path> OrvMounts::finderURL(std::string_view attachment) {
    if (!OrvUUID::parse(attachment)) return std::nullopt;
    // No lock of this class is held from here on, which matters because the path query can come
    // back through livePath and take the registry's and a builder's locks.
    const auto manager = currentEnvironment()->domainManager;
    if (!manager) return std::nullopt;
    std::vector<platform::Domain> domains;
    try {
        domains = manager->domains();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The account's domain is recognised by its identifier being the stored account id in any
    // case; without a stored account no domain matches and the answer is none.
    auto domain = std::find_if(domains.begin(), domains.end(),
                               [](const platform::Domain& d) { return isAccountDomain(d.identifier); });
    // Only the first domain of the account counts; a switched-off one answers none.
    if (domain == domains.end() || !domain->enabled) return std::nullopt;
    try {
        return manager->userVisiblePath(*domain, OrvItemIdentity::itemId(attachment).description());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> OrvMounts::itemPath(OrvSource& source, std::string_view item) {
    std::int64_t raw = 0;
    const auto* end = item.data() + item.size();
    // The whole text must be consumed as a number: "12x" stops at the x and is refused, as is an
    // empty text.
    if (item.empty() || std::from_chars(item.data(), end, raw).ptr != end) return std::nullopt;
    std::vector<std::string> names;
    // Held for the entire climb, so the names and parents all come from one state of the tree.
    std::lock_guard guard(source.lock);
    DomainService::ItemIdentifier at(raw);
    // A parent chain longer than the tree has entries is a cycle.
    for (std::size_t steps = 0; at != source.rootId; ++steps) {
        // A chain without repeats visits each entry at most once, so with 3 entries it needs no
        // more than 3 steps, and a fourth step past that count gives up. Asking for the root
        // itself skips the loop and yields an empty list, which differs from none.
        auto entry = source.entries.find(at);
        if (entry == source.entries.end() || steps > source.entries.size()) return std::nullopt;
        // One unusable name voids the whole path; leaving it out would give a path to a different
        // place.
        if (!isPlainName(entry->second.name)) return std::nullopt;
        names.push_back(entry->second.name);
        at = entry->second.parent;
    }
    // Names were gathered from the item upwards: "b.txt", "Docs" becomes "Docs", "b.txt".
    std::reverse(names.begin(), names.end());
    return names;
}

// The first builder with a matching identifier decides: if it does not know the item the answer is
// none, and no other builder is tried.
std::optional<std::vector<std::string>> OrvMounts::livePath(const std::string& domain, const std::string& item) {
    for (const auto& source : liveSources())
        if (platform::equalsIgnoringAsciiCase(source->domainIdentifier, domain)) return itemPath(*source, item);
    return std::nullopt;
}
