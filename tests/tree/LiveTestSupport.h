// A live tree builder (its own refresh, permission checks and trash reads) over scripted feeds,
// manual clocks and a temporary container: the shown spaces, the feeds made for them and the
// read-access switch are the test's.
#pragma once

#include "tests/support/Eventually.h"
#include "tests/tree/TreeTestSupport.h"

#include "platform/Sleeper.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace livetest {

using namespace treetest;

// "ok" or "status " + the local API status the call's error answers with.
inline std::string outcomeOf(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const CommonError& error) {
        return "status " + std::to_string(error.httpStatus());
    }
}

using testsupport::eventually;

// A plain file entry under `parent`.
inline Entry fileEntry(std::int64_t raw, std::int64_t parent = 1, std::int64_t content = 1) {
    Entry entry;
    entry.identifier = ItemIdentifier(raw);
    entry.parent = ItemIdentifier(parent);
    entry.name = "file " + std::to_string(raw);
    entry.type = EntryType::file;
    entry.version = {content, 1};
    entry.size = 50;
    return entry;
}

inline Entry folderEntry(std::int64_t raw, std::int64_t parent = 1) {
    Entry entry = fileEntry(raw, parent);
    entry.name = "folder " + std::to_string(raw);
    entry.type = EntryType::folder;
    entry.size = 0;
    return entry;
}

class LiveSourceTest : public ::testing::Test {
protected:
    static constexpr std::int64_t tokenCheckNumber = 7;

    LiveSourceTest()
        : wall(std::make_shared<platform::ManualWallClock>(
              std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600)))),
          mono(std::make_shared<platform::ManualClock>()),
          saveTimes(std::make_shared<OrvLocalSaveTimes>(std::nullopt, wall)),
          center(std::nullopt),
          defaults(std::make_shared<platform::SharedDefaults>(folder_ / "shared-defaults.json")) {
        source = make();
    }

    ~LiveSourceTest() override {
        if (source) source->stop();
    }

    // `services`: the builder's neighbours; none: its own live ones.
    std::shared_ptr<OrvSource> make(bool flat = false, std::shared_ptr<OrvSourceServices> services = nullptr) {
        OrvSource::Setup setup;
        setup.services = std::move(services);
        setup.domainIdentifier = uuid(900);
        setup.flat = flat;
        setup.rootId = ItemIdentifier(1);
        setup.trashId = ItemIdentifier(2);
        setup.defaults = defaults;
        setup.saveTimes = saveTimes;
        setup.container = folder_.path();
        setup.wallClock = wall;
        setup.monotonicClock = mono;
        setup.sleeper = sleeper;
        setup.notificationCenter = &center;
        setup.displayName = "Orvale Test";
        setup.tokenCheckNumber = tokenCheckNumber;
        setup.spacesProvider = [this] {
            std::lock_guard guard(mutex_);
            return shown_;
        };
        setup.makeFeed = [this](const std::string& spaceId) -> std::shared_ptr<OrvFeed> {
            std::lock_guard guard(mutex_);
            feedRequests_.push_back(spaceId);
            auto next = nextFeeds_.find(spaceId);
            if (next == nextFeeds_.end()) return nullptr;
            auto feed = next->second;
            return feed;
        };
        setup.readAccessAllowed = [this] { return readAccess.load(); };
        setup.rotateTokenCheckNumber = rotateTokenCheckNumber;
        setup.thumbnailSettings = thumbnailSettings;
        setup.thumbnailFetch = thumbnailFetch;
        setup.writableProjectsQuery = [this](const std::vector<std::string>& ids, const std::function<bool()>&) {
            std::lock_guard guard(mutex_);
            permissionReads_.push_back(ids);
            return writable_;
        };
        return OrvSource::make(std::move(setup));
    }

    // Shows a space whose feed (made on demand) answers `rows`; answers the feed.
    template <class Feed = FakeOrvFeed>
    std::shared_ptr<Feed> show(const std::string& spaceId, const std::string& name, const OrvSpaceRows& rows,
                               bool pushes = true) {
        auto feed = std::make_shared<Feed>(spaceId, pushes);
        feed->setRows(rows);
        std::lock_guard guard(mutex_);
        shown_.emplace_back(spaceId, name);
        nextFeeds_[spaceId] = feed;
        return feed;
    }

    void hide(const std::string& spaceId) {
        std::lock_guard guard(mutex_);
        std::erase_if(shown_, [&](const auto& space) { return space.first == spaceId; });
    }

    // The feed makeFeed answers next for the space.
    void replaceFeed(const std::string& spaceId, std::shared_ptr<OrvFeed> feed) {
        std::lock_guard guard(mutex_);
        nextFeeds_[spaceId] = std::move(feed);
    }

    // applySpaces and the refresh it queues.
    void applySpaces() {
        source->applySpaces();
        drain();
    }

    void refresh(const std::string& reason = "test", bool includeVersions = true, bool keepVersions = false) {
        source->refreshQueue.sync([&] { source->refresh(reason, includeVersions, keepVersions); });
    }

    void drain() { source->refreshQueue.sync([] {}); }

    // Installs a tree directly: entries, child index, rank and history; ready, versions complete.
    void install(const std::vector<Entry>& list, std::int64_t rank, std::map<std::int64_t, OrvSource::RankChanges> history = {}) {
        std::lock_guard guard(source->lock);
        source->entries.clear();
        for (const auto& entry : list) source->entries[entry.identifier] = entry;
        source->childIndex = OrvSource::makeChildIndex(source->entries);
        source->rank = rank;
        source->changes = std::move(history);
        source->isReady = true;
        source->versionsComplete = true;
    }

    const Entry* named(const std::string& name) {
        std::lock_guard guard(source->lock);
        for (const auto& [identifier, entry] : source->entries)
            if (entry.name == name) return &entry;
        return nullptr;
    }

    std::vector<std::vector<std::string>> permissionReads() {
        std::lock_guard guard(mutex_);
        return permissionReads_;
    }

    std::vector<std::string> feedRequests() {
        std::lock_guard guard(mutex_);
        return feedRequests_;
    }

    platform::testing::TestFolder folder_;
    std::shared_ptr<platform::ManualWallClock> wall;
    std::shared_ptr<platform::ManualClock> mono;
    // The pauses of the builders made from now on; none: real ones.
    std::shared_ptr<platform::Sleeper> sleeper;
    std::shared_ptr<OrvLocalSaveTimes> saveTimes;
    platform::NotificationCenter center;
    std::shared_ptr<platform::SharedDefaults> defaults;
    std::atomic<bool> readAccess{true};
    // The account's token check number rotation the builders made from now on are given.
    std::function<std::int64_t()> rotateTokenCheckNumber;
    // The thumbnail cache's settings, and a step that replaces its route read and poster
    // download, for the builders made from now on.
    OrvThumbnailCache::Settings thumbnailSettings;
    OrvThumbnailCache::Fetch thumbnailFetch;
    std::shared_ptr<OrvSource> source;

    std::mutex mutex_;  // guards the members below
    OrvSource::SpaceList shown_;
    std::map<std::string, std::shared_ptr<OrvFeed>> nextFeeds_;
    std::vector<std::string> feedRequests_;
    std::vector<std::vector<std::string>> permissionReads_;
    std::set<std::string> writable_;
};

// One space with one project holding one uploaded file and one folder.
inline OrvSpaceRows teamRows(const std::string& fileName = "a.txt", const std::string& versionId = uuid(40)) {
    OrvSpaceRows rows;
    rows.items = {project(uuid(2), "Alpha")};
    rows.folders = {folder(uuid(3), uuid(2), "Specs")};
    OrvFile row = file(uuid(4), uuid(2), fileName);
    row.currentVersionId = versionId;
    rows.files = {row};
    rows.complete = true;
    return rows;
}

}  // namespace livetest
