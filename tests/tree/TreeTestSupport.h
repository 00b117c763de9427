// A tree builder over scripted feeds, manual clocks, fake neighbours and a temporary container,
// and small builders of service rows.
#pragma once

#include "Common/OrvItemIdentity.h"
#include "Server/tree/OrvSource.h"
#include "tests/platform/TestFolder.h"
#include "tests/support/FakeOrvFeed.h"
#include "tests/support/FakeSourceServices.h"

#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace treetest {

using DomainService::Entry;
using DomainService::EntryType;
using DomainService::ItemIdentifier;

// Gives tests a real OrvSource whose clocks, services and feeds are under their control, plus
// short makers for the rows it turns into a tree. addSpace hands rows to a feed inside the source
// and also records them in the fixture's `spaces` and `rows`; build() passes those maps and
// `trash` to buildTree, and childNames reads the result. Changing `rows` after addSpace therefore
// alters what build() sees but not what the feed was given.
inline ItemIdentifier idOf(const std::string& text) { return OrvItemIdentity::itemId(text); }

// UUID-shaped ids: space(1), item(2), ...
inline std::string uuid(int n) {
    // The text is 36 characters plus the terminator, so 40 is enough for any 32-bit n. The number
    // appears in hexadecimal at both ends: uuid(11) begins with 0000000b and ends in 00000000000b.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

// The space and the two projects the tests build in.
inline const std::string space = uuid(1);
inline const std::string p1 = uuid(11);
inline const std::string p2 = uuid(12);

inline OrvItem project(std::string id, std::string title, std::optional<double> createdAt = std::nullopt) {
    OrvItem item;
    // A project is its own root. The id is copied here before the next line moves it away; in the
    // other order the root would be taken from a moved-from string.
    item.rootProjectId = id;
    item.id = std::move(id);
    item.title = std::move(title);
    item.createdAt = createdAt;
    return item;
}

// The caller names the root separately from the parent. For an item two levels down they differ,
// and nothing here checks that they belong together.
inline OrvItem nested(std::string id, std::string title, std::string parentId, std::string rootProjectId,
                      std::optional<double> createdAt = std::nullopt) {
    OrvItem item;
    item.id = std::move(id);
    item.title = std::move(title);
    item.parentId = std::move(parentId);
    item.rootProjectId = std::move(rootProjectId);
    item.createdAt = createdAt;
    return item;
}

inline OrvFolder folder(std::string id, std::string itemId, std::string name,
                        std::optional<std::string> parentFolderId = std::nullopt) {
    OrvFolder row;
    row.id = std::move(id);
    row.itemId = std::move(itemId);
    row.name = std::move(name);
    row.parentFolderId = std::move(parentFolderId);
    return row;
}

inline OrvFile file(std::string id, std::string itemId, std::string name,
                    std::optional<std::string> folderId = std::nullopt, std::string source = "upload") {
    OrvFile row;
    row.id = std::move(id);
    row.itemId = std::move(itemId);
    row.name = std::move(name);
    row.folderId = std::move(folderId);
    row.source = std::move(source);
    // A fixed size; a test that depends on another one sets it on the returned row.
    row.size = 10;
    return row;
}

inline OrvDoc document(std::string id, std::string title, std::string scopeType,
                       std::optional<std::string> scopeId = std::nullopt) {
    OrvDoc row;
    row.id = std::move(id);
    row.title = std::move(title);
    row.scopeType = std::move(scopeType);
    row.scopeId = std::move(scopeId);
    return row;
}

inline OrvVersion version(std::string id, std::string projectId, std::string name,
                          std::optional<std::int64_t> number = std::nullopt) {
    OrvVersion row;
    row.id = std::move(id);
    row.projectId = std::move(projectId);
    row.name = std::move(name);
    row.number = number;
    // Media is present but holds only its default values; a test that needs more fills them in on
    // the returned row.
    row.media = OrvVersion::Media{};
    return row;
}

// A source with one shown space per added feed.
class SourceTest : public ::testing::Test {
protected:
    explicit SourceTest(bool flat = false)
        : wall(std::make_shared<platform::ManualWallClock>(
              std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600)))),
          mono(std::make_shared<platform::ManualClock>()),
          services(std::make_shared<FakeSourceServices>()),
          saveTimes(std::make_shared<OrvLocalSaveTimes>(std::nullopt, wall)),
          center(std::nullopt),
          defaults(std::make_shared<platform::SharedDefaults>(folder_ / "shared-defaults.json")) {
        OrvSource::Setup setup;
        // The upload tests sign their scripted service in as the same uuid(900) and expect it as a
        // plan's ownerDomain, so the two must change together.
        setup.domainIdentifier = uuid(900);
        setup.flat = flat;
        setup.rootId = ItemIdentifier(1);
        setup.trashId = ItemIdentifier(2);
        setup.services = services;
        setup.defaults = defaults;
        setup.saveTimes = saveTimes;
        setup.container = folder_.path();
        setup.wallClock = wall;
        setup.monotonicClock = mono;
        // A plain pointer: the source must not outlive the fixture's center.
        setup.notificationCenter = &center;
        source = OrvSource::make(std::move(setup));
    }

    // Adds a space with its feed; answers the feed.
    template <class Feed = FakeOrvFeed>
    std::shared_ptr<Feed> addSpace(const std::string& spaceId, const std::string& name, OrvSpaceRows spaceRows) {
        // Feed can be a subclass with extra scripting; it needs a constructor taking the space id,
        // and the caller gets it back under its own type.
        auto feed = std::make_shared<Feed>(spaceId);
        // The rows are set before the feed enters the source's map, so the source can't find it
        // there still empty.
        feed->setRows(spaceRows);
        {
            std::lock_guard guard(source->lock);
            source->feeds[spaceId] = feed;
        }
        // Adding the same id twice replaces the feed and the rows but leaves two entries in
        // `spaces`.
        spaces.emplace_back(spaceId, name);
        // Moved only here, as the feed needed the rows above.
        rows[spaceId] = std::move(spaceRows);
        return feed;
    }

    OrvSource::Built build(bool includeVersions = false) {
        // This uses the fixture's own `trash`, not source->trash, so a state stored by a scheduled
        // read does not show up in the built tree unless the test copies it over.
        return source->buildTree(spaces, rows, includeVersions, trash);
    }

    // Members are constructed in the order of declaration and destroyed in reverse. The folder
    // must come before `defaults`, which takes a path inside it, `wall` before `saveTimes`, and
    // `center` before `source`, which points to it.
    platform::testing::TestFolder folder_;
    std::shared_ptr<platform::ManualWallClock> wall;
    std::shared_ptr<platform::ManualClock> mono;
    std::shared_ptr<FakeSourceServices> services;
    std::shared_ptr<OrvLocalSaveTimes> saveTimes;
    platform::NotificationCenter center;
    std::shared_ptr<platform::SharedDefaults> defaults;
    // A test may reset this to watch the source being destroyed; settle() and build() can't be
    // used after that.
    std::shared_ptr<OrvSource> source;

    OrvSource::SpaceList spaces;
    OrvSource::RowsBySpace rows;
    OrvSource::TrashBySpace trash;
};

// Names of the children of `parent` in `entries`, sorted.
inline std::vector<std::string> childNames(const OrvSource::EntryMap& entries, ItemIdentifier parent) {
    std::vector<std::string> names;
    for (const auto& [identifier, entry] : entries)
        if (entry.parent == parent) names.push_back(entry.name);
    // Sorting makes the result independent of the map's order, so tests can compare it with a
    // fixed list. Equal names are all kept, and a parent without children gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace treetest
