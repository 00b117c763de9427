// The snapshot and rank-floor files: a restart restores tree, rank and history; stale, foreign
// and corrupt files start cold; the saved history is cut at its entry limit.
#include "tests/tree/LiveTestSupport.h"

#include "Common/Json.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"

using namespace livetest;
using namespace std::chrono_literals;

namespace {

class LiveSnapshot : public LiveSourceTest {
protected:
    std::filesystem::path snapshotPath() const { return folder_.path() / ("orv-snapshot-" + uuid(900) + ".json"); }
    std::filesystem::path floorPath() const { return folder_.path() / ("orv-rank-floor-" + uuid(900) + ".json"); }

    void persist() {
        std::lock_guard guard(source->lock);
        source->persistSnapshot();
    }

    // A second builder of the same domain, as after a restart; answers restoreSnapshot's age.
    std::optional<double> restart() {
        source->stop();
        source = make();
        return source->restoreSnapshot();
    }

    json::Json savedJson() { return json::parse(*platform::AtomicFile::read(snapshotPath())); }
    void writeJson(const std::filesystem::path& path, const json::Json& value) {
        platform::AtomicFile::write(path, value.dump());
    }
};

TEST_F(LiveSnapshot, aRestartRestoresTreeRankAndHistory) {
    auto feed = show(uuid(1), "Team", teamRows());
    applySpaces();
    std::int64_t firstRank = 0;
    {
        std::lock_guard guard(source->lock);
        firstRank = source->rank;
    }
    EXPECT_EQ(firstRank, 1'767'225'600);  // a cold start seeds from the clock
    feed->setRows(teamRows("b.txt"));
    refresh("feed");
    // What a restart must bring back: every entry where it was, with its reference and space.
    std::map<std::int64_t, std::tuple<std::string, std::int64_t, EntryType>> before;
    std::size_t refCount = 0;
    {
        std::lock_guard guard(source->lock);
        ASSERT_EQ(source->rank, firstRank + 1);
        for (const auto& [identifier, entry] : source->entries)
            before[identifier.rawValue] = {entry.name, entry.parent.rawValue, entry.type};
        refCount = source->refs.size();
        source->docBodies[named("b.txt")->identifier] = std::string("\x00\x01 body", 7);
        source->persistSnapshot();
    }
    EXPECT_EQ(json::decode<OrvTreeBuilder::RankFloor>(*platform::AtomicFile::read(floorPath())).rank, firstRank + 1);

    wall->advance(42s);
    const auto age = restart();
    ASSERT_TRUE(age);
    EXPECT_NEAR(*age, 42, 0.01);
    std::lock_guard guard(source->lock);
    EXPECT_TRUE(source->isReady);
    EXPECT_TRUE(source->versionsComplete);
    std::map<std::int64_t, std::tuple<std::string, std::int64_t, EntryType>> after;
    for (const auto& [identifier, entry] : source->entries)
        after[identifier.rawValue] = {entry.name, entry.parent.rawValue, entry.type};
    EXPECT_EQ(after, before);
    EXPECT_EQ(source->rank, firstRank + 1);
    EXPECT_EQ(source->refs.size(), refCount);
    EXPECT_EQ(source->rankFloor, firstRank + 1);
    ASSERT_EQ(source->docBodies.size(), 1u);
    EXPECT_EQ(source->docBodies.begin()->second, std::string("\x00\x01 body", 7));
    // Finder's anchor of the first rank is answered from the restored history, not expired.
    auto changes = source->listChanges(ItemIdentifier(1), true, firstRank, tokenCheckNumber);
    bool renamed = false;
    for (const auto& entry : changes.updatedEntries) renamed = renamed || entry.name == "b.txt";
    EXPECT_TRUE(renamed);
}

TEST_F(LiveSnapshot, theRankFloorDecidesWhetherASnapshotIsStale) {
    struct Case {
        std::int64_t snapshotRank;
        bool restored;
    };
    for (const auto& c : {Case{1000, true}, Case{999, false}}) {
        SCOPED_TRACE(c.snapshotRank);
        install({fileEntry(10)}, c.snapshotRank);
        persist();
        writeJson(floorPath(), json::Json{{"rank", 1000}});
        platform::LogCapture log;
        restart();
        std::lock_guard guard(source->lock);
        EXPECT_EQ(source->isReady, c.restored);
        EXPECT_EQ(source->rankFloor, 1000);
        EXPECT_EQ(log.contains("at rank 999 is behind the rank floor 1000; discarded, starting cold"), !c.restored);
    }
}

TEST_F(LiveSnapshot, formatsAndBrokenFiles) {
    install({fileEntry(10)}, 500);
    persist();
    const json::Json saved = savedJson();
    struct Case {
        const char* name;
        std::function<std::string(json::Json)> file;
        bool restored;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"format 2", [](json::Json j) { j["format"] = 2; return j.dump(); }, false, "is format 2, this build reads 1"},
        {"no format", [](json::Json j) { j.erase("format"); return j.dump(); }, true, "restored snapshot rank 500"},
        {"truncated", [](json::Json j) { auto text = j.dump(); return text.substr(0, text.size() / 2); }, false,
         "discarded, starting cold"},
        {"an odd alternating array", [](json::Json j) { j["entries"].push_back(5); return j.dump(); }, false,
         "discarded, starting cold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::AtomicFile::write(snapshotPath(), c.file(saved));
        platform::LogCapture log;
        restart();
        std::lock_guard guard(source->lock);
        EXPECT_EQ(source->isReady, c.restored);
        EXPECT_TRUE(log.contains(c.logged));
    }
}

TEST_F(LiveSnapshot, withoutSpacesEveryEntryFallsBackToTheDomain) {
    install({fileEntry(10), fileEntry(11)}, 500);
    {
        std::lock_guard guard(source->lock);
        source->refs.insert_or_assign(ItemIdentifier(10), OrvSource::OrvRef::attachment("Space-X", "id", "version:v"));
    }
    persist();
    auto saved = savedJson();
    saved.erase("spaces");
    saved["refs"][1].erase("space");
    writeJson(snapshotPath(), saved);
    restart();
    std::lock_guard guard(source->lock);
    EXPECT_EQ(source->entrySpace.at(ItemIdentifier(10)), uuid(900));
    EXPECT_EQ(source->entrySpace.at(ItemIdentifier(11)), uuid(900));
    EXPECT_EQ(source->refs.at(ItemIdentifier(10)), OrvSource::OrvRef::attachment(uuid(900), "id", "version:v"));
}

TEST_F(LiveSnapshot, aHistoryGapEndsTheRestoredHistory) {
    std::map<std::int64_t, OrvSource::RankChanges> history;
    for (std::int64_t r = 90; r <= 100; ++r)
        if (r != 95) history[r] = {{fileEntry(r)}, {}, {}};
    install({fileEntry(10)}, 100, history);
    persist();
    restart();
    std::lock_guard guard(source->lock);
    std::vector<std::int64_t> ranks;
    for (const auto& [r, change] : source->changes) ranks.push_back(r);
    EXPECT_EQ(ranks, (std::vector<std::int64_t>{96, 97, 98, 99, 100}));
    EXPECT_EQ(outcomeOf([&] { source->listChanges(ItemIdentifier(1), true, 94, tokenCheckNumber); }), "status 409");
    EXPECT_EQ(outcomeOf([&] { source->listChanges(ItemIdentifier(1), true, 95, tokenCheckNumber); }), "ok");
}

TEST_F(LiveSnapshot, theSavedHistoryIsCutAtItsEntryLimitAndTheCutLoggedOnce) {
    std::map<std::int64_t, OrvSource::RankChanges> history;
    for (std::int64_t r = 1; r <= 10; ++r) {
        OrvSource::RankChanges change;
        for (int i = 0; i < 600; ++i) change.updated.push_back(fileEntry(r * 1000 + i));
        history[r] = std::move(change);
    }
    // A rank whose updates are all restamps counts only its deletions.
    history[11] = {{fileEntry(99)}, {ItemIdentifier(98)}, {ItemIdentifier(99)}};
    install({fileEntry(10)}, 11, history);
    platform::LogCapture log;
    persist();
    persist();
    EXPECT_EQ(log.count("anchor history persisted 9 of 11 ranks: rank 2 and older exceed 5000 entries"), 1u);

    const auto saved = savedJson();
    const auto& changes = saved["changes"];
    ASSERT_EQ(changes.size(), 18u);  // rank 11 (one deletion) and eight ranks of 600: 4801 entries
    EXPECT_EQ(changes[0], 11);
    EXPECT_TRUE(changes[1]["updated"].empty());
    EXPECT_EQ(changes[1]["deleted"], json::Json::array({98}));
    EXPECT_EQ(changes[16], 3);
}

TEST_F(LiveSnapshot, fileShapes) {
    install({fileEntry(10)}, 500);
    {
        std::lock_guard guard(source->lock);
        source->docBodies[ItemIdentifier(10)] = "hi";
        source->docContainers = {ItemIdentifier(10)};
        source->versionMedia["v1"] = OrvSource::VersionMediaInfo{"a.png", "image/png", 12};
        source->versionMedia["v2"] = std::nullopt;
    }
    persist();
    const auto saved = savedJson();
    EXPECT_EQ(saved["format"], 1);
    EXPECT_NEAR(saved["savedAt"].get<double>(), 1'767'225'600 - 978'307'200, 0.001);  // seconds since 2001
    EXPECT_EQ(saved["entries"][0], 10);
    EXPECT_EQ(saved["docBodies"], json::Json::array({10, "aGk="}));
    EXPECT_EQ(saved["docContainers"], json::Json::array({10}));
    EXPECT_EQ(saved["versionMedia"]["v1"]["size"], 12);
    EXPECT_TRUE(saved["versionMedia"]["v2"].is_null());
    EXPECT_EQ(saved["formerVersions"]["clock"], 0);
}

}  // namespace
