// The snapshot and rank-floor files: a restart restores tree, rank and history; stale, foreign
// and corrupt files start cold; the saved history is cut at its entry limit.
#include "tests/tree/LiveTestSupport.h"

#include "Common/Json.h"
#include "platform/AtomicFile.h"
#include "platform/Base64.h"
#include "platform/Log.h"

#include <condition_variable>
#include <fstream>
#include <future>
#include <set>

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

    // Holds each save on the thread writing it, before it is encoded, until released.
    class SaveHold {
    public:
        void wait() {
            std::unique_lock lock(mutex_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
        }
        bool awaitHolding() {
            std::unique_lock lock(mutex_);
            return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return holding_; });
        }
        void release() {
            std::lock_guard lock(mutex_);
            released_ = true;
            changed_.notify_all();
        }

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool holding_ = false;
        bool released_ = false;
    };
    std::shared_ptr<SaveHold> holdSaves() {
        auto hold = std::make_shared<SaveHold>();
        source->beforeSnapshotWrite = [hold] { hold->wait(); };
        return hold;
    }
    void writeJson(const std::filesystem::path& path, const json::Json& value) {
        platform::AtomicFile::write(path, value.dump());
    }
};

// The snapshot as a JSON tree built member by member, its canonical text the bytes a save must
// write: the file's format as restores of every earlier build read it.
std::string treeEncodedSnapshot(OrvSource& source, double savedAt) {
    using json::Json;
    std::lock_guard guard(source.lock);
    Json record = Json::object();
    record["format"] = OrvSource::snapshotFormat;
    record["savedAt"] = savedAt;
    record["rank"] = source.rank;
    Json entries = Json::array();
    for (const auto& [identifier, entry] : source.entries) {
        entries.push_back(identifier.rawValue);
        entries.push_back(json::encodeValue(entry));
    }
    Json spaces = Json::array();
    for (const auto& [identifier, space] : source.entrySpace) {
        spaces.push_back(identifier.rawValue);
        spaces.push_back(space.str());
    }
    Json refs = Json::array();
    for (const auto& [identifier, ref] : source.refs) {
        using Kind = OrvSource::OrvRef::Kind;
        Json object = {{"kind", ref.kind == Kind::attachment ? "a" : ref.kind == Kind::version ? "v" : "d"},
                       {"id", ref.id}, {"space", ref.space.str()}};
        if (ref.kind == Kind::attachment && ref.contentIdentity) object["contentIdentity"] = *ref.contentIdentity;
        refs.push_back(identifier.rawValue);
        refs.push_back(std::move(object));
    }
    Json media = Json::object();
    std::lock_guard mediaGuard(source.cacheLock);
    for (const auto& [id, info] : source.versionMedia) {
        if (!info) {
            media[id] = nullptr;
            continue;
        }
        Json object = {{"size", info->size}};
        if (info->fileName) object["fileName"] = *info->fileName;
        if (info->mediaType) object["mediaType"] = *info->mediaType;
        media[id] = std::move(object);
    }
    Json bodies = Json::array();
    for (const auto& [identifier, body] : source.docBodies) {
        bodies.push_back(identifier.rawValue);
        bodies.push_back(platform::base64Encoded(body));
    }
    Json containers = Json::array();
    for (const auto identifier : source.docContainers) containers.push_back(identifier.rawValue);
    Json history = Json::array();
    for (auto it = source.changes.rbegin(); it != source.changes.rend(); ++it) {
        Json updated = Json::array();
        for (const Entry& entry : it->second.updated)
            if (!it->second.restamped.contains(entry.identifier)) updated.push_back(json::encodeValue(entry));
        Json deleted = Json::array();
        for (const auto identifier : it->second.deleted) deleted.push_back(identifier.rawValue);
        history.push_back(it->first);
        history.push_back({{"updated", std::move(updated)}, {"deleted", std::move(deleted)}});
    }
    record["entries"] = std::move(entries);
    record["refs"] = std::move(refs);
    record["versionMedia"] = std::move(media);
    record["spaces"] = std::move(spaces);
    record["docBodies"] = std::move(bodies);
    record["docContainers"] = std::move(containers);
    record["changes"] = std::move(history);
    json::ObjectWriter former;
    source.formerVersions.encode(former);
    record["formerVersions"] = former.take();
    return json::canonical(record);
}

// Names and texts that JSON must escape or write as they are, dates with fractions, every kind of
// reference and media record, bodies with any bytes, history with restamps: the saved bytes are
// the canonical text of the tree, and a restart brings each part back as it was.
TEST_F(LiveSnapshot, theSavedTextIsCanonicalAndRestoresEveryPart) {
    const std::vector<std::string> names = {
        "quote \" and back\\slash", "tab\tline\nfeed\rreturn", std::string("nul \x00 and \x01\x1f", 13),
        "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\x81", "slash / solidus", "\xe2\x80\xa8 separators \xe2\x80\xa9",
        "</script>", "", std::string(255, 'n')};
    std::vector<Entry> list = {folderEntry(2)};
    for (std::size_t i = 0; i < names.size(); ++i) {
        Entry entry = fileEntry(10 + static_cast<std::int64_t>(i), i % 2 == 0 ? 1 : 2, 3);
        entry.name = names[i];
        entry.size = (std::int64_t{1} << 53) + static_cast<std::int64_t>(i);
        entry.metadata.creationDate = DomainService::Date{1e-7 * static_cast<double>(i + 1)};
        entry.metadata.contentModificationDate = DomainService::Date{-123456789.125};
        if (i == 3) {
            auto& info = entry.userInfo.edit();
            info.linkedFilesNotice = names[0];
            info.isDocument = true;
            auto& rare = entry.metadata.rare.edit();
            rare.tagData = DomainService::Data::fromString(std::string("\xff\x00tag", 5));
            rare.extendedAttributes = std::map<std::string, DomainService::Data>{{names[1], DomainService::Data::fromString("x")}};
        }
        list.push_back(entry);
    }
    Entry renamed = list[3];
    renamed.name = "before \"rename\"";
    Entry restamped = list[4];
    install(list, 42, {{41, {{renamed}, {ItemIdentifier(INT64_MIN), ItemIdentifier(99)}, {}}},
                        {42, {{list[4], list[5]}, {}, {restamped.identifier}}}});
    {
        std::lock_guard guard(source->lock);
        source->refs.insert_or_assign(ItemIdentifier(10), OrvSource::OrvRef::attachment("space\"1", "att\\1", "version:\u00e9"));
        source->refs.insert_or_assign(ItemIdentifier(11), OrvSource::OrvRef::attachment("space\"1", "att-2", std::nullopt));
        source->refs.insert_or_assign(ItemIdentifier(12), OrvSource::OrvRef::version("space\"1", names[2]));
        source->refs.insert_or_assign(ItemIdentifier(13), OrvSource::OrvRef::doc("", "doc\n1"));
        for (const auto& entry : list) source->entrySpace.insert_or_assign(entry.identifier, SharedString(names[entry.identifier.rawValue % names.size()]));
        source->docBodies.insert_or_assign(ItemIdentifier(13), std::string("\x00\xff\"body\"\n", 9));
        source->docBodies.insert_or_assign(ItemIdentifier(14), "");
        source->docContainers = {ItemIdentifier(2), ItemIdentifier(INT64_MAX)};
        source->formerVersions.remember(uuid(70), uuid(71), uuid(72));
        std::lock_guard media(source->cacheLock);
        source->versionMedia = {{names[0], std::nullopt},
                                {"\xc3\xa9", OrvSource::VersionMediaInfo{names[1], std::nullopt, 0}},
                                {"E", OrvSource::VersionMediaInfo{std::nullopt, "video/mp4", -1}},
                                {"e", OrvSource::VersionMediaInfo{"clip.mov", "video/quicktime", INT64_MAX}}};
    }
    wall->advance(std::chrono::microseconds(123'456'789));
    const double savedAt =
        std::chrono::duration<double>(wall->now().time_since_epoch()).count() - DomainService::Date::referenceDateSince1970;
    persist();
    const std::string expected = treeEncodedSnapshot(*source, savedAt);
    EXPECT_EQ(*platform::AtomicFile::read(snapshotPath()), expected);

    OrvSource::EntryMap entries;
    OrvSource::RefMap refs;
    OrvSource::SpaceMap spaces;
    OrvSource::BodyMap bodies;
    OrvSource::IdentifierSet containers;
    OrvFormerVersions former;
    std::map<std::string, std::optional<OrvSource::VersionMediaInfo>> media;
    {
        std::lock_guard guard(source->lock);
        entries = source->entries;
        refs = source->refs;
        spaces = source->entrySpace;
        bodies = source->docBodies;
        containers = source->docContainers;
        former = source->formerVersions;
        std::lock_guard mediaGuard(source->cacheLock);
        media = source->versionMedia;
    }
    restart();
    std::lock_guard guard(source->lock);
    EXPECT_EQ(source->entries, entries);
    EXPECT_EQ(source->refs, refs);
    EXPECT_EQ(source->entrySpace, spaces);
    EXPECT_EQ(source->docBodies, bodies);
    EXPECT_EQ(source->docContainers, containers);
    EXPECT_EQ(source->formerVersions, former);
    EXPECT_EQ(source->rank, 42);
    ASSERT_EQ(source->changes.size(), 2u);
    EXPECT_EQ(source->changes.at(41).updated, std::vector<Entry>{renamed});
    EXPECT_EQ(source->changes.at(41).deleted, (std::vector<ItemIdentifier>{ItemIdentifier(INT64_MIN), ItemIdentifier(99)}));
    EXPECT_EQ(source->changes.at(42).updated, std::vector<Entry>{list[5]});  // the restamp is not saved
    {
        std::lock_guard mediaGuard(source->cacheLock);
        EXPECT_EQ(source->versionMedia, media);
    }
    // Saved again, the restored tree writes the text of the same tree.
    source->persistSnapshot();
    EXPECT_EQ(*platform::AtomicFile::read(snapshotPath()), treeEncodedSnapshot(*source, savedAt));
}

// A save is encoded and written without the tree's lock: while one is held before its write,
// listings are answered, and the lock is free.
TEST_F(LiveSnapshot, listingsAreAnsweredWhileASaveIsWritten) {
    const auto hold = holdSaves();
    show(uuid(1), "Team", teamRows());
    source->applySpaces();  // the first commit saves at once, on the refresh queue
    ASSERT_TRUE(hold->awaitHolding());
    auto listing = std::async(std::launch::async, [&] {
        std::lock_guard guard(source->treeLock());
        return source->listFolder(ItemIdentifier(1), true, 0);
    });
    const bool answered = listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    hold->release();
    ASSERT_TRUE(answered);
    std::set<std::string> listed;
    for (const auto& entry : listing.get().entries) listed.insert(entry.name);
    EXPECT_TRUE(listed.contains("a.txt"));
    EXPECT_FALSE(std::filesystem::exists(snapshotPath()));  // held before its write
    drain();
    std::lock_guard guard(source->lock);
    EXPECT_EQ(savedJson()["rank"], source->rank);
}

// A stop while a save is written outside the lock waits for it: the save is the newest and lands
// whole before the stop returns, and a save taken before a newer one is written never replaces it.
TEST_F(LiveSnapshot, aStopWaitsForTheSaveInFlightAndNoOlderSaveReplacesANewer) {
    const auto hold = holdSaves();
    show(uuid(1), "Team", teamRows());
    source->applySpaces();
    ASSERT_TRUE(hold->awaitHolding());
    auto stopping = std::async(std::launch::async, [&] { source->stop(); });
    ASSERT_TRUE(eventually([&] { return source->isStopped(); }));
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    hold->release();
    stopping.get();
    std::int64_t rank = 0;
    {
        std::lock_guard guard(source->lock);
        rank = source->rank;
    }
    EXPECT_EQ(savedJson()["rank"], rank);

    // Saves written out of order: the older one is passed over.
    source = make();
    install({fileEntry(10)}, 500);
    std::shared_ptr<const OrvSource::SnapshotSave> older;
    {
        std::lock_guard guard(source->lock);
        older = source->takeSnapshotSave();
        source->rank = 501;
        source->persistSnapshot();
    }
    ASSERT_TRUE(older);
    source->writeSnapshot(*older);
    EXPECT_EQ(savedJson()["rank"], 501);
}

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
    EXPECT_FALSE(source->versionsComplete);  // until a build from the service's rows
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

// A restored tree is as old as its save: an item it does not hold may have been made since, so a
// lookup of one asks to try again instead of answering that there is no such item (the file
// manager would drop an item it knows). Once a build from the service's complete rows is in, an
// item the tree does not hold is not found; one that came since the save is found.
TEST_F(LiveSnapshot, aRestoredTreeAnswersTryAgainForAnItemItDoesNotHoldUntilTheServiceRowsAreIn) {
    show(uuid(1), "Team", teamRows());
    applySpaces();
    persist();
    ASSERT_TRUE(restart());
    auto lookup = [&](ItemIdentifier item) {
        return outcomeOf([&] {
            std::lock_guard guard(source->lock);
            source->fetchItem(item);
        });
    };
    ItemIdentifier saved, unknown(987'654'321);
    {
        std::lock_guard guard(source->lock);
        saved = named("a.txt")->identifier;
    }
    EXPECT_EQ(lookup(saved), "ok");
    EXPECT_EQ(lookup(unknown), "status 408");

    OrvSpaceRows later = teamRows();
    later.files.push_back(file(uuid(5), uuid(2), "c.txt"));
    show(uuid(1), "Team", later);
    applySpaces();
    ItemIdentifier since;
    {
        std::lock_guard guard(source->lock);
        ASSERT_TRUE(source->versionsComplete);
        ASSERT_TRUE(named("c.txt"));
        since = named("c.txt")->identifier;
    }
    EXPECT_EQ(lookup(since), "ok");
    EXPECT_EQ(lookup(unknown), "status 404");
}

// The floor is written before the snapshot; a kill between the two leaves the floor ahead. The
// intact snapshot is restored all the same, with the ranks handed out for the lost trees expired
// and the rank moved past the floor, so none of them is handed out again.
TEST_F(LiveSnapshot, aSnapshotBehindItsFloorIsRestoredWithTheRankPastTheFloor) {
    install({fileEntry(10)}, 1000);
    persist();
    writeJson(floorPath(), json::Json{{"rank", 1000}});
    restart();
    {
        std::lock_guard guard(source->lock);
        EXPECT_TRUE(source->isReady);
        EXPECT_EQ(source->rank, 1000);
    }

    install({fileEntry(10), fileEntry(11)}, 1000, {{999, {{fileEntry(11)}, {}, {}}}, {1000, {{fileEntry(10)}, {}, {}}}});
    persist();
    writeJson(floorPath(), json::Json{{"rank", 1002}});
    platform::LogCapture log;
    restart();
    EXPECT_TRUE(log.contains("saved snapshot orv-snapshot-" + uuid(900) +
                             ".json at rank 1000 is behind the rank floor 1002; restored at rank 1003, anchors above "
                             "1000 expire"));
    std::lock_guard guard(source->lock);
    EXPECT_TRUE(source->isReady);
    EXPECT_EQ(source->entries.size(), 2u);
    EXPECT_EQ(source->rank, 1003);
    EXPECT_EQ(source->rankFloor, 1002);
    struct Anchor {
        std::int64_t since;
        const char* expected;
        std::size_t updated;
    };
    for (const auto& anchor : {Anchor{998, "ok", 2}, Anchor{999, "ok", 1}, Anchor{1000, "ok", 0}, Anchor{1001, "status 409", 0},
                               Anchor{1002, "status 409", 0}, Anchor{1003, "ok", 0}, Anchor{1004, "status 409", 0}}) {
        SCOPED_TRACE(anchor.since);
        std::size_t updated = 0;
        EXPECT_EQ(outcomeOf([&] {
                      updated = source->listChanges(ItemIdentifier(1), true, anchor.since, tokenCheckNumber).updatedEntries.size();
                  }),
                  anchor.expected);
        EXPECT_EQ(updated, anchor.updated);
    }
    // The next change takes the rank after the moved one, and the floor follows it.
    auto next = source->entries;
    next.erase(ItemIdentifier(11));
    ASSERT_TRUE(source->commitSnapshot(next, {}, {}, {}, {}, false).committed);
    EXPECT_EQ(source->rank, 1004);
    source->persistSnapshot();
    EXPECT_EQ(json::decode<OrvTreeBuilder::RankFloor>(*platform::AtomicFile::read(floorPath())).rank, 1004);
    auto changes = source->listChanges(ItemIdentifier(1), true, 1000, tokenCheckNumber);
    EXPECT_EQ(changes.deletedIdentifiers, std::vector<ItemIdentifier>{ItemIdentifier(11)});
}

// While commits keep coming the snapshot is written at most once per pace, the floor at every
// commit; the write that waits for its pace comes when the pace is up, or at stop.
TEST_F(LiveSnapshot, commitsInQuickSuccessionWriteTheFloorEachTimeAndTheSnapshotOncePerPace) {
    const auto savedRank = [&] { return savedJson()["rank"].get<std::int64_t>(); };
    const auto floorRank = [&] {
        return json::decode<OrvTreeBuilder::RankFloor>(*platform::AtomicFile::read(floorPath())).rank;
    };
    const auto currentRank = [&] {
        std::lock_guard guard(source->lock);
        return source->rank;
    };
    auto feed = show(uuid(1), "Team", teamRows());
    applySpaces();
    const auto first = currentRank();
    EXPECT_EQ(savedRank(), first);  // the first commit is saved at once

    mono->advance(1s);
    feed->setRows(teamRows("b.txt"));
    refresh("feed");
    feed->setRows(teamRows("c.txt"));
    refresh("feed");
    EXPECT_EQ(currentRank(), first + 2);
    EXPECT_EQ(floorRank(), first + 2);
    EXPECT_EQ(savedRank(), first);

    mono->advance(3s);  // 4 s after the first write: not yet
    drain();
    EXPECT_EQ(savedRank(), first);
    mono->advance(1s);
    drain();
    EXPECT_EQ(savedRank(), first + 2);
    const auto writtenAt = savedJson()["savedAt"];

    // Nothing new: the pace passes without a write. A commit then is saved at once.
    mono->advance(10s);
    wall->advance(10s);
    drain();
    EXPECT_EQ(savedJson()["savedAt"], writtenAt);
    feed->setRows(teamRows("d.txt"));
    refresh("feed");
    EXPECT_EQ(savedRank(), first + 3);

    // A commit within the pace, then a stop: written by the stop.
    feed->setRows(teamRows("e.txt"));
    refresh("feed");
    EXPECT_EQ(savedRank(), first + 3);
    source->stop();
    EXPECT_EQ(savedRank(), first + 4);
    EXPECT_EQ(floorRank(), first + 4);
}

// A large snapshot paces its writes by its size: one written at the rate's bytes a second.
TEST_F(LiveSnapshot, aLargeSnapshotIsWrittenLessOften) {
    auto feed = show(uuid(1), "Team", teamRows());
    applySpaces();
    const auto first = savedJson()["rank"].get<std::int64_t>();
    {
        std::lock_guard guard(source->lock);
        source->snapshotWriteRate = static_cast<double>(std::filesystem::file_size(snapshotPath())) / 8;  // 8 s
    }
    feed->setRows(teamRows("b.txt"));
    refresh("feed");
    mono->advance(7s);
    drain();
    EXPECT_EQ(savedJson()["rank"], first);
    mono->advance(1s);
    drain();
    EXPECT_EQ(savedJson()["rank"], first + 1);
}

// A kill between a commit and its paced snapshot write leaves the older snapshot and the floor
// of the newer rank. The restart restores the older tree past the floor: the anchor of the lost
// rank expires, older anchors are answered, and the feed brings the tree up to date.
TEST_F(LiveSnapshot, aKillBeforeThePacedWriteRestoresTheOlderTreePastTheFloor) {
    auto feed = show(uuid(1), "Team", teamRows());
    applySpaces();
    std::int64_t first = 0;
    {
        std::lock_guard guard(source->lock);
        first = source->rank;
    }
    mono->advance(10s);
    feed->setRows(teamRows("b.txt"));
    refresh("feed");  // saved at once: the pace has passed
    feed->setRows(teamRows("c.txt"));
    refresh("feed");  // its snapshot waits for the pace
    // The files as a kill -9 now leaves them (each is replaced whole by a rename).
    const auto snapshotBytes = platform::AtomicFile::read(snapshotPath());
    const auto floorBytes = platform::AtomicFile::read(floorPath());
    ASSERT_TRUE(snapshotBytes && floorBytes);
    ASSERT_EQ(json::parse(*snapshotBytes)["rank"], first + 1);
    ASSERT_EQ(json::decode<OrvTreeBuilder::RankFloor>(*floorBytes).rank, first + 2);
    source->stop();
    platform::AtomicFile::write(snapshotPath(), *snapshotBytes);
    platform::AtomicFile::write(floorPath(), *floorBytes);

    source = make();
    source->restoreSnapshot();
    {
        std::lock_guard guard(source->lock);
        EXPECT_TRUE(source->isReady);
        EXPECT_EQ(source->rank, first + 3);
        EXPECT_NE(named("b.txt"), nullptr);
    }
    const auto namesSince = [&](std::int64_t since) {
        std::set<std::string> names;
        for (const auto& entry : source->listChanges(ItemIdentifier(1), true, since, tokenCheckNumber).updatedEntries)
            names.insert(entry.name);
        return names;
    };
    EXPECT_TRUE(namesSince(first).contains("b.txt"));
    EXPECT_TRUE(namesSince(first + 1).empty());
    EXPECT_EQ(outcomeOf([&] { namesSince(first + 2); }), "status 409");

    // The feed's resume brings the tree up to date, at the next rank.
    auto resumed = std::make_shared<FakeOrvFeed>(uuid(1), true);
    resumed->setRows(teamRows("c.txt"));
    replaceFeed(uuid(1), resumed);
    applySpaces();
    EXPECT_NE(named("c.txt"), nullptr);
    EXPECT_EQ(named("b.txt"), nullptr);
    EXPECT_TRUE(namesSince(first + 3).contains("c.txt"));
}

// The rank is a signed 64-bit number; a damaged or hostile floor can bring it to the end. No rank
// follows INT64_MAX, so reaching it expires every anchor, as a damaged floor does: a new token
// check number, no history, ranks from the clock again. No commit overwrites another's record.
TEST_F(LiveSnapshot, theLastRankExpiresEveryAnchorAndRanksStartAgain) {
    bool rotationFails = false;
    int rotations = 0;
    rotateTokenCheckNumber = [&]() -> std::int64_t {
        ++rotations;
        if (rotationFails) throw std::runtime_error("database locked");
        return 4242;
    };
    source->stop();
    source = make();
    install({fileEntry(10)}, INT64_MAX - 1);
    platform::LogCapture log;
    std::lock_guard guard(source->lock);
    auto commitWith = [&](std::vector<std::int64_t> ids) {
        OrvSource::EntryMap next;
        for (auto id : ids) next[ItemIdentifier(id)] = fileEntry(id);
        return source->commitSnapshot(next, {}, {}, {}, {}, false);
    };
    commitWith({10, 11});
    EXPECT_EQ(source->rank, INT64_MAX);
    ASSERT_EQ(source->changes.count(INT64_MAX), 1u);

    const auto restarted = commitWith({11});
    ASSERT_TRUE(restarted.committed);
    EXPECT_EQ(rotations, 1);
    EXPECT_EQ(source->tokenCheckNumber, 4242);
    EXPECT_EQ(source->rank, 1'767'225'600);
    EXPECT_TRUE(source->changes.empty());
    ASSERT_TRUE(restarted.post);
    EXPECT_TRUE(restarted.post->ranksRestarted);
    EXPECT_TRUE(log.contains("rank 9223372036854775807 is the last one: every file manager anchor expires"));
    EXPECT_EQ(outcomeOf([&] { source->listChanges(ItemIdentifier(1), true, INT64_MAX - 1, tokenCheckNumber); }),
              "status 409");
    EXPECT_EQ(outcomeOf([&] { source->listChanges(ItemIdentifier(1), true, INT64_MAX, 4242); }), "status 409");
    EXPECT_EQ(source->listFolder(ItemIdentifier(1), false, 0).tokenCheckNumber, 4242);
    source->persistSnapshot();  // the floor starts again below the old one
    EXPECT_EQ(json::decode<OrvTreeBuilder::RankFloor>(*platform::AtomicFile::read(floorPath())).rank, 1'767'225'600);

    commitWith({11, 12});
    EXPECT_EQ(source->rank, 1'767'225'601);
    EXPECT_EQ(source->listChanges(ItemIdentifier(1), true, 1'767'225'600, 4242).updatedEntries.size(), 1u);

    // Without a rotation the number still changes for this run, so no anchor is answered wrongly.
    rotationFails = true;
    source->rank = INT64_MAX;
    commitWith({12});
    EXPECT_EQ(rotations, 2);
    EXPECT_EQ(source->tokenCheckNumber, 4243);
    EXPECT_TRUE(log.contains("the tokenCheckNumber rotation failed, changed for this run only: database locked"));
}

// Saves cut short by a kill leave their temporary files beside the snapshot (as large as the
// snapshot); the next start removes them, and only them.
TEST_F(LiveSnapshot, aStartRemovesTheTemporaryFilesOfInterruptedSaves) {
    install({fileEntry(10)}, 500);
    persist();
    const std::string snapshot = "orv-snapshot-" + uuid(900) + ".json";
    const std::string floor = "orv-rank-floor-" + uuid(900) + ".json";
    const std::vector<std::string> leftovers = {"." + snapshot + ".tmp-a1B2c3", "." + snapshot + ".tmp-zzzzzz",
                                                "." + floor + ".tmp-Q9w8e7"};
    const std::vector<std::string> others = {"." + snapshot + ".tmp-abc", "." + snapshot + ".tmp-abcdefg",
                                             ".orv-snapshot-other.json.tmp-a1B2c3", snapshot + ".tmp-a1B2c3",
                                             "files.db"};
    for (const auto& name : leftovers) std::ofstream(folder_.path() / name) << "partial";
    for (const auto& name : others) std::ofstream(folder_.path() / name) << "not ours";
    std::filesystem::create_directory(folder_.path() / ("." + snapshot + ".tmp-folder"));
    platform::LogCapture log;
    restart();
    for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(folder_.path() / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(folder_.path() / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(folder_.path() / ("." + snapshot + ".tmp-folder")));
    EXPECT_TRUE(log.contains("removed 3 temporary files of interrupted saves"));
    std::lock_guard guard(source->lock);
    EXPECT_TRUE(source->isReady);
}

// After a restart the first tree is compared with what was saved: entries that are the same are
// no change, so Finder's anchors from before the restart list only what really changed. What a
// refresh must grant again (capabilities, delete warnings) is taken away at the restore.
TEST_F(LiveSnapshot, equalEntriesAreNoChangeAfterARestart) {
    auto feed = show(uuid(1), "Team", teamRows());
    applySpaces();
    feed->setRows(teamRows("b.txt"));
    refresh("feed");
    std::int64_t before = 0;
    std::size_t count = 0;
    {
        std::lock_guard guard(source->lock);
        before = source->rank;
        count = source->entries.size();
    }
    restart();
    auto again = std::make_shared<FakeOrvFeed>(uuid(1), true);
    again->setRows(teamRows("b.txt"));
    replaceFeed(uuid(1), again);
    applySpaces();
    std::lock_guard guard(source->lock);
    EXPECT_EQ(source->entries.size(), count);
    EXPECT_EQ(source->rank, before);  // nothing changed, so no new rank
    auto changes = source->listChanges(ItemIdentifier(1), true, before - 1, tokenCheckNumber);
    std::set<std::string> names;
    for (const auto& entry : changes.updatedEntries) names.insert(entry.name);
    EXPECT_EQ(names, (std::set<std::string>{"b.txt"}));

    // A saved entry that grants something is restored without it.
    Entry writable = fileEntry(10);
    writable = OrvSource::withFileCapabilities(writable, 6);
    Entry restored = OrvSource::restoredEntry(writable);
    EXPECT_EQ(restored.userInfo->fileCapabilities, 0);
    EXPECT_NE(restored.version.metadata, writable.version.metadata);
    const Entry plain = fileEntry(11);
    EXPECT_EQ(json::encodeValue(OrvSource::restoredEntry(plain)), json::encodeValue(plain));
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

// The entries and refs of one space share one text for its id; a restart keeps every entry in
// its own space and shares the text again.
TEST_F(LiveSnapshot, twoSpacesKeepTheirOwnIdsThroughARestart) {
    const std::string spaceA = uuid(901), spaceB = uuid(902);
    install({fileEntry(10), fileEntry(11), fileEntry(12)}, 500);
    {
        std::lock_guard guard(source->lock);
        const SharedString a(spaceA), b(spaceB);
        source->entrySpace = {{ItemIdentifier(10), a}, {ItemIdentifier(11), a}, {ItemIdentifier(12), b}};
        source->refs.insert_or_assign(ItemIdentifier(10), OrvSource::OrvRef::attachment(a, "id-a", "version:a"));
        source->refs.insert_or_assign(ItemIdentifier(12), OrvSource::OrvRef::attachment(b, "id-b", "version:b"));
    }
    persist();
    restart();
    std::lock_guard guard(source->lock);
    const auto& spaces = source->entrySpace;
    EXPECT_EQ(spaces.at(ItemIdentifier(10)), spaceA);
    EXPECT_EQ(spaces.at(ItemIdentifier(11)), spaceA);
    EXPECT_EQ(spaces.at(ItemIdentifier(12)), spaceB);
    EXPECT_EQ(source->refs.at(ItemIdentifier(10)), OrvSource::OrvRef::attachment(spaceA, "id-a", "version:a"));
    EXPECT_EQ(source->refs.at(ItemIdentifier(12)), OrvSource::OrvRef::attachment(spaceB, "id-b", "version:b"));
    EXPECT_TRUE(spaces.at(ItemIdentifier(10)).sharesWith(spaces.at(ItemIdentifier(11))));
    EXPECT_TRUE(spaces.at(ItemIdentifier(10)).sharesWith(source->refs.at(ItemIdentifier(10)).space));
    EXPECT_FALSE(spaces.at(ItemIdentifier(10)).sharesWith(spaces.at(ItemIdentifier(12))));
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
