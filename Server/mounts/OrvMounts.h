// What the drive shows, as the application and the engine share it through the shared-container
// defaults, and the registry of the live tree builders. Every getter reads the defaults afresh;
// nothing is cached here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class OrvSource;
namespace platform {
class SharedDefaults;
}

class OrvMounts {
public:
    static constexpr std::string_view accountKey = "orv.accountUserId";
    static constexpr std::string_view spacesKey = "orv.spaces";
    static constexpr std::string_view showDocsKey = "orv.showDocs";
    static constexpr std::string_view keepDownloadedSpacesKey = "orv.keepDownloadedSpaces";
    static constexpr std::string_view folderChangesKey = "orv.folderChangesEnabled";
    static constexpr std::string_view fileUploadsKey = "orv.fileUploadsEnabled";
    static constexpr std::string_view fileOrganizationKey = "orv.fileOrganizationEnabled";
    static constexpr std::string_view fileDeletionKey = "orv.fileDeletionEnabled";
    static constexpr std::string_view fileSavesKey = "orv.fileSavesEnabled";

    // "orv.disabledProjects." + the space id lower-cased.
    static std::string disabledProjectsKey(std::string_view space);

    // The shown spaces as (id, name), in stored order. A missing key, a value that is no array,
    // or an array with an element that is no object of strings reads as none; an object without
    // "id" or "name" is skipped.
    static std::vector<std::pair<std::string, std::string>> mountedSpaces(const platform::SharedDefaults& defaults);
    // Whether the space's files stay downloaded: its lower-cased id is listed under
    // "orv.keepDownloadedSpaces".
    static bool keepsDownloaded(const platform::SharedDefaults& defaults, std::string_view space);
    // The Bool under `key`; false when it is missing.
    static bool isOn(const platform::SharedDefaults& defaults, std::string_view key);

    // "orv.documentEditing." + the account's user id lower-cased + "." + the space id lower-cased.
    static std::string documentEditingKey(std::string_view account, std::string_view space);
    // Document editing is on for the signed-in user (`signedInUser`, as the session holds it) in
    // the space: off while nobody is signed in, for a user or space id that is no UUID, or when the
    // key is missing. The switch belongs to the pair of user and space.
    static bool documentEditingEnabled(const platform::SharedDefaults& defaults,
                                       const std::optional<std::string>& signedInUser, std::string_view space);

    // Enters a newly made builder, weakly, under its lower-cased domain identifier, replacing an
    // earlier entry of that identifier.
    static void registerSource(const std::shared_ptr<OrvSource>& source);
    // The builders still alive, in identifier order.
    static std::vector<std::shared_ptr<OrvSource>> liveSources();

    OrvMounts() = delete;
};
