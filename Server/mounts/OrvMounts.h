// What the drive shows, as the application and the engine share it through the shared-container
// defaults, and the registry of the live tree builders. Every getter reads the defaults afresh;
// nothing is cached here.
//
// The facade acts on the process's engine through its environment, set once before the engine
// starts (and per test in tests). Its operations may be called from any thread except a sync
// feed's own queue; they take the session's lock, the registry's and a builder's one at a time,
// never nested.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class OrvSource;
class OrvMultipartClient;
namespace platform {
class DomainManager;
class NotificationCenter;
class SharedDefaults;
class WallClock;
}  // namespace platform

class OrvMounts {
public:
    static constexpr std::string_view accountKey = "orv.accountUserId";
    static constexpr std::string_view spacesKey = "orv.spaces";
    // The space ids an older layout mounted as domains of their own; only the application reads it.
    static constexpr std::string_view legacyMountedSpacesKey = "orv.mountedSpaces";
    // The space ids the user switched off; read and written by the application only.
    static constexpr std::string_view disabledSpacesKey = "orv.disabledSpaces";
    static constexpr std::string_view showDocsKey = "orv.showDocs";
    static constexpr std::string_view keepDownloadedSpacesKey = "orv.keepDownloadedSpaces";
    static constexpr std::string_view folderChangesKey = "orv.folderChangesEnabled";
    static constexpr std::string_view fileUploadsKey = "orv.fileUploadsEnabled";
    static constexpr std::string_view fileOrganizationKey = "orv.fileOrganizationEnabled";
    static constexpr std::string_view fileDeletionKey = "orv.fileDeletionEnabled";
    static constexpr std::string_view fileSavesKey = "orv.fileSavesEnabled";

    using SpaceList = std::vector<std::pair<std::string, std::string>>;

    // ---- the environment ----

    // What the facade reaches of the process. Unset parts read as absent: no container, no
    // defaults (every value reads as missing and setters write nothing), nobody signed in.
    struct Environment {
        // The application-group container (journals, upload records, document saves).
        std::optional<std::filesystem::path> container;
        std::shared_ptr<platform::SharedDefaults> defaults;
        // The signed-in user's id as the session holds it; none: OrvAuth's shared session.
        std::function<std::optional<std::string>()> signedInUser;
        std::shared_ptr<platform::WallClock> wallClock;
        platform::NotificationCenter* notificationCenter = nullptr;
        // The registry of domains; finderURL answers none without it.
        std::shared_ptr<platform::DomainManager> domainManager;
        // Makes the client of the multipart routes for an upload's repair.
        std::function<std::shared_ptr<OrvMultipartClient>()> makeMultipartClient;
        // The service's website origin ("https://host"), for addresses shown to the user.
        std::optional<std::string> websiteOrigin;
    };
    // Replaces the process's environment. Call before the engine starts; tests set their own.
    static void setEnvironment(Environment environment);
    // A copy of the process's environment.
    static Environment environment();

    // ---- keys ----

    // "orv.disabledProjects." + the space id lower-cased.
    static std::string disabledProjectsKey(std::string_view space);
    // "orv.documentEditing." + the account's user id lower-cased + "." + the space id lower-cased.
    static std::string documentEditingKey(std::string_view account, std::string_view space);

    // ---- reads of given defaults ----

    // The shown spaces as (id, name), in stored order. A missing key, a value that is no array,
    // or an array with an element that is no object of strings reads as none; an object without
    // "id" or "name" is skipped.
    static SpaceList mountedSpaces(const platform::SharedDefaults& defaults);
    // The lower-cased ids under "orv.keepDownloadedSpaces"; none when it is no list of texts.
    static std::set<std::string> keptDownloadedSpaces(const platform::SharedDefaults& defaults);
    // Whether the space's files stay downloaded: its lower-cased id is listed under
    // "orv.keepDownloadedSpaces".
    static bool keepsDownloaded(const platform::SharedDefaults& defaults, std::string_view space);
    // The Bool under `key`; false when it is missing.
    static bool isOn(const platform::SharedDefaults& defaults, std::string_view key);
    // Document editing is on for the signed-in user (`signedInUser`, as the session holds it) in
    // the space: off while nobody is signed in, for a user or space id that is no UUID, or when the
    // key is missing. The switch belongs to the pair of user and space.
    static bool documentEditingEnabled(const platform::SharedDefaults& defaults,
                                       const std::optional<std::string>& signedInUser, std::string_view space);

    // ---- account identity (the environment's defaults and session) ----
    //
    // The one reading of who is signed in and of the stored account: the facade's reports read
    // them through these too, with the environment they were given.

    // The stored account user id, unchanged; none when missing, empty or no text.
    static std::optional<std::string> accountIdentifier();
    static std::optional<std::string> accountIdentifier(const Environment& environment);
    // Whether `identifier` is the stored account, ignoring case; false without one.
    static bool isAccountDomain(std::string_view identifier);
    // The signed-in user's id as the session holds it (`signedInUser`, else OrvAuth's shared
    // session); none while nobody is signed in or for an empty id. Never renews, never fails.
    static std::optional<std::string> signedInUserId();
    static std::optional<std::string> signedInUserId(const Environment& environment);
    // The account whose local recovery data is listed and repaired: the signed-in user, else the
    // stored account, lower-cased; none when neither exists.
    static std::optional<std::string> recoveryAccount();
    static std::optional<std::string> recoveryAccount(const Environment& environment);

    // ---- settings (the environment's defaults) ----
    //
    // Each setter writes, then makes every live builder re-apply its shown spaces before it
    // returns, also when the value was stored already: each builder rebuilds its tree with the new
    // value, and the setter returns once every rebuilt tree is installed (waiting at most
    // reapplyBound a builder), so the drive acts on the value from then on. A setter throws
    // std::system_error when the defaults cannot be written; then nothing changed and nothing was
    // re-applied.

    static SpaceList mountedSpaces();
    static bool showsDocs();
    static bool folderChangesEnabled();
    static bool fileUploadsEnabled();
    static bool fileOrganizationEnabled();
    static bool fileDeletionEnabled();
    static bool fileSavesEnabled();
    static void setShowsDocs(bool on);
    static void setFolderChangesEnabled(bool on);
    static void setFileUploadsEnabled(bool on);
    static void setFileOrganizationEnabled(bool on);
    static void setFileDeletionEnabled(bool on);
    static void setFileSavesEnabled(bool on);

    // For the signed-in user; off, and the setter writes nothing, while nobody is signed in or
    // for ids that are no UUIDs.
    static bool documentEditingEnabled(std::string_view space);
    static void setDocumentEditingEnabled(bool on, std::string_view space);
    // The same for `signedInUser` as the caller read it (once for a whole command): none, or an id
    // that is no UUID, writes nothing.
    static void setDocumentEditingEnabled(bool on, std::string_view space,
                                          const std::optional<std::string>& signedInUser);

    static std::set<std::string> keptDownloadedSpaces();
    static bool keepsDownloaded(std::string_view space);
    // Adds or removes the lower-cased id in one locked read-modify-write, so that writers of
    // different spaces all stand; the list is stored sorted.
    static void setKeepsDownloaded(bool keep, std::string_view space);

    // ---- the registry of live tree builders ----

    // Enters a newly made builder, weakly, under its lower-cased domain identifier, replacing an
    // earlier entry of that identifier.
    static void registerSource(const std::shared_ptr<OrvSource>& source);
    // The builders still alive, in identifier order.
    static std::vector<std::shared_ptr<OrvSource>> liveSources();

    // ---- space operations ----

    // Every live builder re-applies its shown spaces, on the caller's thread, as the setters do.
    static void spacesDidChange();
    // The (id, title) pairs of the space's projects from the first live builder that holds them
    // (the space id compared lower-cased); none when no live builder knows the space.
    static std::optional<SpaceList> projects(std::string_view space);
    // Asks every live feed of the space for a full snapshot; answers how many were asked.
    static int refresh(std::string_view space);
    // The item identifier (decimal text) of the space's top folder, the id taken as given.
    static std::string spaceFolderItemIdentifier(std::string_view space);
    // Where the account domain shows the attachment's file: none for an attachment id that is no
    // UUID (then nothing is asked), without the account's domain, when that domain is switched
    // off, or when no live builder can name every folder on the way.
    static std::optional<std::filesystem::path> finderURL(std::string_view attachment);
    // The names from the builder's root down to `item` (decimal item identifier); none when the
    // item or a folder on the way is unknown, or a name could leave its folder ("", ".", "..",
    // or one holding "/").
    static std::optional<std::vector<std::string>> itemPath(OrvSource& source, std::string_view item);
    // itemPath in the live builder of `domain` (ignoring case): the resolver the engine gives
    // its DomainManager.
    static std::optional<std::vector<std::string>> livePath(const std::string& domain, const std::string& item);

    OrvMounts() = delete;

    // How long a setter waits for one builder's rebuild before it returns without it.
    static constexpr std::chrono::seconds reapplyBound{10};

private:
    static void write(std::string_view key, bool on);
    static void reapply();
};
