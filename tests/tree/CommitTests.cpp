// The commit of a build: ranks, the change history, the mass-delete guard and the install.
#include "tests/tree/TreeTestSupport.h"

#include "platform/Log.h"

#include <functional>
#include <thread>

using namespace treetest;
using DomainService::Date;

namespace {

// The result depends only on the arguments, so a test can commit an unchanged tree by calling
// files() twice. The parent defaults to 1, where the child index lists the top-level entries.
Entry plainFile(std::int64_t raw, std::int64_t parent = 1) {
    Entry entry;
    entry.identifier = ItemIdentifier(raw);
    entry.parent = ItemIdentifier(parent);
    entry.name = "file " + std::to_string(raw);
    entry.type = EntryType::file;
    return entry;
}

// commit() and rank() take the source's lock themselves. A test that touches members of the source
// directly holds the lock in a block of its own and closes it before calling either helper, which
// would otherwise lock twice on one thread.
class CommitTest : public SourceTest {
protected:
    // A tree of `count` files (identifiers 100...).
    static OrvSource::EntryMap files(int count, int first = 100) {
        // Identifiers run up from `first`, so a smaller count drops the highest ones: files(10)
        // followed by files(3) deletes 103 to 109, seven entries. Raising `first` drops from the
        // other end: files(9, 101) lacks 100.
        OrvSource::EntryMap map;
        for (int i = 0; i < count; ++i) map[ItemIdentifier(first + i)] = plainFile(first + i);
        return map;
    }

    OrvSource::CommitResult commit(OrvSource::EntryMap map, OrvSource::RefMap refs = {}, bool documentsShown = true,
                                   OrvSource::IdentifierSet containers = {}) {
        std::lock_guard guard(source->lock);
        return source->commitSnapshot(std::move(map), std::move(refs), {}, {}, std::move(containers), documentsShown);
    }

    std::int64_t rank() {
        std::lock_guard guard(source->lock);
        return source->rank;
    }
};

TEST_F(CommitTest, firstCommitJumpsToTheClockOrAboveTheFloor) {
    {
        std::lock_guard guard(source->lock);
        // A floor of 5 lies far below the clock's value expected further down, so the clock
        // decides the first rank. The next test puts the floor above the clock, and then the floor
        // plus one decides.
        source->rankFloor = 5;
    }
    const auto first = commit(files(3));
    EXPECT_TRUE(first.committed);
    EXPECT_FALSE(first.post);
    EXPECT_EQ(rank(), 1'767'225'600);
    std::lock_guard guard(source->lock);
    EXPECT_TRUE(source->changes.empty());
    EXPECT_EQ(source->entries.size(), 3u);
    EXPECT_EQ(source->childIndex.at(ItemIdentifier(1)).size(), 3u);
}

TEST_F(CommitTest, rankFloorAheadOfTheClock) {
    {
        std::lock_guard guard(source->lock);
        source->rankFloor = 4'000'000'000;
    }
    commit(files(1));
    EXPECT_EQ(rank(), 4'000'000'001);
}

TEST_F(CommitTest, changesGetTheNextRankAndAPost) {
    commit(files(3));
    const auto base = rank();
    auto changed = files(3);
    changed.at(ItemIdentifier(100)).name = "renamed";
    changed.erase(ItemIdentifier(101));
    changed[ItemIdentifier(200)] = plainFile(200);
    const auto result = commit(changed);
    ASSERT_TRUE(result.post);
    EXPECT_EQ(result.post->rank, base + 1);
    EXPECT_EQ(result.post->object, "1");
    std::lock_guard guard(source->lock);
    const auto& record = source->changes.at(base + 1);
    EXPECT_EQ(record.updated.size(), 2u);
    EXPECT_EQ(record.deleted, (std::vector<ItemIdentifier>{ItemIdentifier(101)}));
    EXPECT_TRUE(record.restamped.empty());  // a rename is no restamp
}

TEST_F(CommitTest, unchangedBuildKeepsTheRankButInstalls) {
    commit(files(2));
    const auto base = rank();
    // References have no say in whether a build changed anything. The entries are equal, so rank
    // and history stand still, but the new reference map must still be installed.
    OrvSource::RefMap refs{{ItemIdentifier(100), OrvSource::OrvRef::doc("s", "d")}};
    const auto result = commit(files(2), refs);
    EXPECT_TRUE(result.committed);
    EXPECT_FALSE(result.post);
    EXPECT_EQ(rank(), base);
    std::lock_guard guard(source->lock);
    EXPECT_TRUE(source->changes.empty());
    EXPECT_EQ(source->refs.size(), 1u);
}

TEST_F(CommitTest, restampsAreRecorded) {
    commit(files(1));
    auto shaped = files(1);
    // The entry differs from the installed one just by what withFileCapabilities sets, and the
    // record names it in `restamped`; a rename leaves that set empty. The history is ordered by
    // rank, so rbegin() is the latest commit.
    shaped.at(ItemIdentifier(100)) = OrvSource::withFileCapabilities(shaped.at(ItemIdentifier(100)), 30);
    commit(shaped);
    std::lock_guard guard(source->lock);
    EXPECT_EQ(source->changes.rbegin()->second.restamped, (std::set<ItemIdentifier>{ItemIdentifier(100)}));
}

TEST_F(CommitTest, massDeleteGuard) {
    struct Case {
        int live;
        int deleted;
        bool committed;
    };
    // The cases mark the edges of the guard. Six of twelve is exactly half and passes; six of
    // eleven is more than half and is withheld; five of five empties the tree yet passes, because
    // so few deletions do not trip the guard.
    const Case cases[] = {{12, 6, true}, {11, 6, false}, {5, 5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.deleted) + " of " + std::to_string(c.live));
        {
            // Each case needs a fresh start. Without it the third case's files(5) would meet the
            // eleven entries left by the second as six deletions, 105 to 110, which is the very
            // set still pending from there.
            std::lock_guard guard(source->lock);
            source->entries.clear();
            source->rank = 0;
            source->pendingMassDelete.reset();
        }
        commit(files(c.live));
        platform::LogCapture log;
        const auto result = commit(files(c.live - c.deleted));
        EXPECT_EQ(result.committed, c.committed);
        std::lock_guard guard(source->lock);
        EXPECT_EQ(source->entries.size(), static_cast<std::size_t>(c.committed ? c.live - c.deleted : c.live));
        EXPECT_EQ(source->pendingMassDelete.has_value(), !c.committed);
        if (!c.committed) {
            EXPECT_TRUE(log.contains(platform::LogLevel::error,
                                     "snapshot would delete 6 of 11 live entries; withheld until the next refresh agrees"));
        }
    }
}

TEST_F(CommitTest, secondOpinionCommitsTheSameDeletions) {
    // files(3) would delete 103 to 109 and files(2) would delete 102 as well, so the second build
    // does not confirm the first. The third build matches the second exactly. Withheld builds take
    // no rank, so the rank moves by one in all.
    commit(files(10));
    const auto base = rank();
    EXPECT_FALSE(commit(files(3)).committed);       // 7 of 10: withheld
    EXPECT_FALSE(commit(files(2)).committed);       // another set: withheld again, replaces the set
    {
        std::lock_guard guard(source->lock);
        EXPECT_EQ(source->pendingMassDelete->size(), 8u);
    }
    EXPECT_TRUE(commit(files(2)).committed);        // the same set agrees
    EXPECT_EQ(rank(), base + 1);
    std::lock_guard guard(source->lock);
    EXPECT_FALSE(source->pendingMassDelete);
}

TEST_F(CommitTest, smallBuildClearsThePendingSet) {
    commit(files(10));
    EXPECT_FALSE(commit(files(3)).committed);
    // files(9) deletes just 109 and passes the guard by itself. Its commit also forgets the seven
    // pending deletions, so a later build that drops them again counts as a first opinion.
    EXPECT_TRUE(commit(files(9)).committed);
    std::lock_guard guard(source->lock);
    EXPECT_FALSE(source->pendingMassDelete);
}

TEST_F(CommitTest, documentsRemovedWhileHiddenPass) {
    auto tree = files(10);
    OrvSource::RefMap refs;
    // Nine of the ten entries are documents by their references; 100 has none and is passed as a
    // container instead. With documents hidden, a build that removes all ten is committed; with
    // documents shown, the same ten deletions are withheld.
    OrvSource::IdentifierSet containers{ItemIdentifier(100)};
    for (int i = 101; i < 110; ++i) refs[ItemIdentifier(i)] = OrvSource::OrvRef::doc("s", std::to_string(i));
    commit(tree, refs, true, containers);
    // Hidden documents: the guard looks away.
    EXPECT_TRUE(commit({}, {}, false).committed);
    // Shown documents are guarded like anything else.
    commit(tree, refs, true, containers);
    EXPECT_FALSE(commit({}, {}, true).committed);
}

TEST_F(CommitTest, recentlyDeletedEntriesAreNotGuarded) {
    auto tree = files(2);
    OrvSource::SpaceMap spaceOf;
    for (int i = 0; i < 8; ++i) {
        // Two live files, eight trashed ones and the folder make eleven entries. The final build
        // drops nine of them, well past half, and is committed because entries in Recently Deleted
        // are left out of the guard's count.
        Entry trashed = plainFile(300 + i);
        trashed.userInfo.edit().inRecentlyDeleted = true;
        tree[trashed.identifier] = trashed;
    }
    const ItemIdentifier folder = OrvSource::recentlyDeletedIdentifier("s");
    Entry recentlyDeleted = plainFile(0);
    recentlyDeleted.identifier = folder;
    tree[folder] = recentlyDeleted;
    spaceOf[folder] = "s";
    {
        std::lock_guard guard(source->lock);
        source->commitSnapshot(tree, {}, spaceOf, {}, {}, true);
        EXPECT_TRUE(source->liesInRecentlyDeleted(folder));
        EXPECT_TRUE(source->liesInRecentlyDeleted(ItemIdentifier(300)));
        EXPECT_FALSE(source->liesInRecentlyDeleted(ItemIdentifier(100)));
    }
    EXPECT_TRUE(commit(files(2)).committed);
}

// The child index follows each commit: added, moved, renamed and removed entries, folders moved
// or removed with their children, and a commit the mass-delete guard withholds, leave it as a
// fresh index of the installed tree would be; an index that does not cover the installed tree is
// made anew.
TEST_F(CommitTest, theChildIndexFollowsEveryCommit) {
    // Taken by value, so sorting leaves the source's own lists alone. The order of children within
    // a folder is no part of the comparison.
    const auto sorted = [](OrvSource::ChildIndex index) {
        for (auto& [parent, children] : index) std::sort(children.begin(), children.end());
        return index;
    };
    const auto folder = [](std::int64_t raw, std::int64_t parent) {
        Entry entry = plainFile(raw, parent);
        entry.type = EntryType::folder;
        return entry;
    };
    auto tree = files(10);
    for (const Entry& entry : {folder(50, 1), folder(51, 1), folder(52, 50)}) tree[entry.identifier] = entry;
    using Step = std::function<void(OrvSource::EntryMap&)>;
    const std::vector<std::pair<const char*, Step>> steps{
        {"added in a folder", [](auto& t) { t[ItemIdentifier(120)] = plainFile(120, 50); }},
        {"moved in", [](auto& t) { t[ItemIdentifier(101)].parent = ItemIdentifier(50); }},
        {"renamed in place", [](auto& t) { t[ItemIdentifier(102)].name = "renamed"; }},
        {"moved and renamed",
         [](auto& t) {
             t[ItemIdentifier(104)].parent = ItemIdentifier(52);
             t[ItemIdentifier(104)].name = "moved";
         }},
        {"a folder moved with its children", [](auto& t) { t[ItemIdentifier(50)].parent = ItemIdentifier(51); }},
        {"two swap folders",
         [](auto& t) {
             t[ItemIdentifier(101)].parent = ItemIdentifier(52);
             t[ItemIdentifier(104)].parent = ItemIdentifier(50);
         }},
        {"removed",
         [](auto& t) {
             t.erase(ItemIdentifier(120));
             t.erase(ItemIdentifier(103));
         }},
        {"moved back out", [](auto& t) { t[ItemIdentifier(101)].parent = ItemIdentifier(1); }},
        {"a folder removed with its children",
         [](auto& t) {
             t.erase(ItemIdentifier(52));
             t.erase(ItemIdentifier(104));
         }},
        {"the last child leaves", [](auto& t) { t[ItemIdentifier(50)].parent = ItemIdentifier(1); }},
        {"withheld by the guard", [](auto& t) { for (int i = 100; i < 110; ++i) t.erase(ItemIdentifier(i)); }},
        {"added again", [](auto& t) { t[ItemIdentifier(120)] = plainFile(120, 51); }},
    };
    commit(tree);
    for (const auto& [name, step] : steps) {
        // Each step edits the tree the step before left. Erasing 100 to 109 takes the eight still
        // there out of ten entries and is withheld; the last step sends the same eight deletions
        // along with the new entry 120, and as a second opinion it is committed.
        step(tree);
        commit(tree);
        std::lock_guard guard(source->lock);
        EXPECT_EQ(sorted(source->childIndex), sorted(OrvSource::makeChildIndex(source->entries))) << name;
    }
    {
        std::lock_guard guard(source->lock);
        EXPECT_FALSE(source->childIndex.contains(ItemIdentifier(52))) << "a removed folder keeps no list";
        // The next tree holds an equal 130, so the commit sees just 131 as new. An index patched
        // with that difference alone would lack 130 under folder 51, so the commit has to notice
        // the gap and index the whole tree.
        source->entries[ItemIdentifier(130)] = plainFile(130, 51);  // put in without the index
    }
    tree[ItemIdentifier(130)] = plainFile(130, 51);  // unchanged to the commit
    tree[ItemIdentifier(131)] = plainFile(131, 51);
    commit(tree);
    std::lock_guard guard(source->lock);
    EXPECT_EQ(sorted(source->childIndex), sorted(OrvSource::makeChildIndex(source->entries))) << "made anew";
}

// The maps a commit replaces, or the build it withholds, go back to the caller to be freed once
// the lock is released.
TEST_F(CommitTest, theReplacedTreeGoesBackToTheCaller) {
    EXPECT_TRUE(commit(files(10)).replaced.entries.empty());
    // This build lacks just 100 and passes the guard, so the ten old entries come back. files(1)
    // holds just 100 and would delete the nine installed entries, 101 to 109; it is withheld, and
    // its own single entry comes back.
    const auto second = commit(files(9, 101));
    EXPECT_TRUE(second.committed);
    EXPECT_EQ(second.replaced.entries.size(), 10u);
    EXPECT_TRUE(second.replaced.entries.contains(ItemIdentifier(100)));
    const auto withheld = commit(files(1));
    EXPECT_FALSE(withheld.committed);
    EXPECT_EQ(withheld.replaced.entries.size(), 1u) << "the withheld build";
    std::lock_guard guard(source->lock);
    EXPECT_EQ(source->entries.size(), 9u);
}

TEST_F(CommitTest, historyKeepsFiveHundredRanks) {
    commit(files(1));
    {
        std::lock_guard guard(source->lock);
        // The history is filled by hand up to its limit and the rank set to match, so the next
        // change gets 501. That makes 501 records; the lowest rank is dropped and 2 to 501 remain.
        for (std::int64_t r = 1; r <= 500; ++r) source->changes[r] = {};
        source->rank = 500;
    }
    auto changed = files(1);
    changed.at(ItemIdentifier(100)).name = "new";
    commit(changed);
    std::lock_guard guard(source->lock);
    EXPECT_EQ(source->changes.size(), 500u);
    EXPECT_EQ(source->changes.begin()->first, 2);
    EXPECT_EQ(source->changes.rbegin()->first, 501);
}

TEST_F(CommitTest, formerVersionsAndSignedAddresses) {
    const std::string attachment = uuid(40);
    const std::string v1 = "AAAAAAAA-0000-4000-8000-000000000001", v2 = "bbbbbbbb-0000-4000-8000-000000000002";
    OrvSource::RefMap before{
        {ItemIdentifier(100), OrvSource::OrvRef::attachment("s", attachment, "version:" + v1)},
        {ItemIdentifier(101), OrvSource::OrvRef::attachment("s", uuid(41), "legacy:1.0:2")},
    };
    commit(files(2), before);
    {
        std::lock_guard guard(source->lock);
        // The first address belongs to the version the next commit replaces and must be dropped.
        // The second is keyed by the version 101 refers to afterwards and must stay. Both are
        // settled although the entries do not change between the commits.
        source->signedURLs["a:s:" + attachment + ":version:" + v1] = {"old", 0, std::nullopt};
        source->signedURLs["a:s:" + uuid(41) + ":version:" + v2] = {"kept", 0, std::nullopt};
    }
    OrvSource::RefMap after{
        {ItemIdentifier(100), OrvSource::OrvRef::attachment("s", attachment, "version:" + v2)},
        {ItemIdentifier(101), OrvSource::OrvRef::attachment("s", uuid(41), "version:" + v2)},
    };
    commit(files(2), after);
    std::lock_guard guard(source->lock);
    // Versions run from older to newer and are kept in lower case, whatever the case of the
    // reference. For 101 the earlier reference was a `legacy:` one, which adds nothing to the
    // list, so v2 stands alone.
    EXPECT_EQ(source->formerVersions.versions(attachment),
              (std::vector<std::string>{"aaaaaaaa-0000-4000-8000-000000000001", v2}));
    EXPECT_EQ(source->formerVersions.versions(uuid(41)), (std::vector<std::string>{v2}));
    EXPECT_EQ(source->signedURLs.size(), 1u);
    EXPECT_EQ(source->signedURLs.begin()->second.url, "kept");
}

TEST_F(CommitTest, postsGoOutInRankOrderAfterTheLock) {
    std::vector<std::string> seen;
    auto token = center.addObserver(OrvSource::itemsChangedNotification, std::nullopt,
                                    [&](const platform::Notification& n) { seen.push_back(n.object.value_or("")); });
    // An observer may take the source's lock: the post is sent without it.
    auto locking = center.addObserver(OrvSource::itemsChangedNotification, std::nullopt, [&](const platform::Notification&) {
        // The lock is taken on another thread and waited for. If the sender still held it, join()
        // would not return and the test would hang.
        std::thread other([&] { std::lock_guard guard(source->lock); });
        other.join();
    });
    source->sendItemsChanged({7, "1"});
    source->sendItemsChanged({6, "1"});  // older than one already sent
    source->sendItemsChanged({8, "1"});
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "1"}));
}

}  // namespace
