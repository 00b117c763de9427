/*
 * Drives a domain manager against real folders and checks both what its calls return and what they
 * leave on disk. Apart from the timeout test at the end, the tests make a temporary container and
 * point one or more managers at it; the registry, placement records, domain roots and preserved
 * files live below it and are the state those managers share. Placement tests follow a fixed
 * order: add the domain, write a file, record its size and modification time, then change
 * something and list, evict or remove. Failures come as exceptions from the blocking calls and as
 * an optional error from the completion forms.
 */
#include "platform/DomainManager.h"

#include "platform/AtomicFile.h"
#include "platform/NotificationCenter.h"
#include "tests/platform/TestFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <vector>

namespace platform {
namespace {

using testing::TestFolder;

// The default name suits tests that look at the identifier alone. No root folder is given here:
// the manager derives it, so "a1" ends up at domains/a1 in the container.
Domain domain(std::string identifier, std::string name = "Work") { return Domain{std::move(identifier), std::move(name), true, {}}; }

TEST(DomainManager, AddListRemoveKeepsOneRecordPerIdentifier) {
    TestFolder container;
    DomainManager manager(container.path());
    manager.addAndWait(domain("a1", "First"));
    manager.addAndWait(domain("b2", "Second"));

    auto list = manager.domains();
    // An assertion that stops the test, since the lines below index the list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].identifier, "a1");
    EXPECT_EQ(list[0].displayName, "First");
    EXPECT_EQ(list[0].rootFolder, container.path() / "domains" / "a1");
    EXPECT_TRUE(std::filesystem::is_directory(list[0].rootFolder));
    // The root is open to its owner alone, and the registry file can be read and written by its
    // owner alone.
    EXPECT_EQ(testing::modeOf(list[0].rootFolder), 0700u);
    EXPECT_EQ(testing::modeOf(manager.registryFile()), 0600u);

    try {
        // The display name differs from the stored one, so the clash comes from the identifier.
        manager.addAndWait(domain("a1", "Again"));
        FAIL() << "a taken identifier was added twice";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), DomainError::Code::fileWriteFileExists);
    }

    // The helper's default name "Work" is not the stored "First"; removal still finds the domain,
    // because it matches by identifier.
    manager.removeAndWait(domain("a1"), DomainRemovalMode::removeAll);
    ASSERT_EQ(manager.domains().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(container.path() / "domains" / "a1"));
}

// A domain with a placed file left as placed, a placed file changed since, and a file the user
// made there, removed in each mode.
TEST(DomainManager, RemovalKeepsWhatItsModeSays) {
    // The kept paths are relative to the preserved folder and must be listed in sorted order, as
    // they are compared with a sorted list.
    struct Case {
        DomainRemovalMode mode;
        std::vector<std::string> kept;
    };
    // The middle mode keeps made.txt, which has no record, and sub/changed.txt, which no longer
    // matches its record. The last mode also keeps placed.txt, which still matches. The symbolic
    // link made below is in no list, so no mode may carry it over.
    const std::vector<Case> cases{
        {DomainRemovalMode::removeAll, {}},
        {DomainRemovalMode::preserveDirtyUserData, {"made.txt", "sub/changed.txt"}},
        {DomainRemovalMode::preserveDownloadedUserData, {"made.txt", "placed.txt", "sub/changed.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        TestFolder container;
        DomainManager manager(container.path());
        manager.addAndWait(domain("d"));
        const auto root = container.path() / "domains" / "d";
        // Writes a file and records it with the size and time it has on disk at that moment; a
        // later write then makes the two differ. The time is in nanoseconds: 5 s and 7 ns become
        // 5000000007. The assertion inside leaves this lambda, not the whole test.
        auto place = [&](const std::string& relative, const std::string& bytes) {
            std::filesystem::create_directories((root / relative).parent_path());
            AtomicFile::write(root / relative, bytes);
            struct stat st {};
            ASSERT_EQ(::stat((root / relative).c_str(), &st), 0);
            manager.recordPlaced("d", MaterializedItem{"7", relative, false, st.st_size,
                                                       std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
        };
        place("placed.txt", "as placed");
        place("sub/changed.txt", "as placed");
        // Comes after the record was made: the file grows from 9 to 18 bytes, so it differs from
        // its record by size even if the clock did not move between the writes.
        AtomicFile::write(root / "sub" / "changed.txt", "edited by the user");
        // Has no placement record, which is what marks it as the user's own.
        AtomicFile::write(root / "made.txt", "new");
        // If removal carried this link over, the walk below would find it as a non-folder entry
        // named "link" and the comparison would fail.
        std::filesystem::create_symlink("/etc/passwd", root / "link");

        const auto kept = manager.removeAndWait(domain("d"), c.mode);
        EXPECT_FALSE(std::filesystem::exists(root));
        // The placement records go with the domain, also in the modes that keep files.
        EXPECT_TRUE(manager.materializedItems("d").empty());
        // With nothing to keep there is no path to look into, and not even an empty "preserved"
        // folder is made. The checks after this block dereference the result, so this case has to
        // leave here.
        if (c.kept.empty()) {
            EXPECT_FALSE(kept);
            EXPECT_FALSE(std::filesystem::exists(container.path() / "preserved"));
            continue;
        }
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->parent_path(), container.path() / "preserved");
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this is a prefix test: the folder is named after the domain, a dash and a suffix.
        EXPECT_EQ(kept->filename().string().rfind("d-", 0), 0u);
        std::vector<std::string> found;
        // Folders are skipped, so "sub" shows up through the file inside it.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(*kept))
            if (!entry.is_directory()) found.push_back(std::filesystem::relative(entry.path(), *kept).string());
        // Directory iteration has no defined order.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.kept);
    }
}

TEST(DomainManager, RemovalOfUnchangedPlacementsReportsNoFolder) {
    TestFolder container;
    DomainManager manager(container.path());
    manager.addAndWait(domain("d"));
    // The domain's folder is empty here, so a preserving mode has nothing to keep and returns no
    // path.
    EXPECT_FALSE(manager.removeAndWait(domain("d"), DomainRemovalMode::preserveDirtyUserData));
}

TEST(DomainManager, PlacementRecordsRefusePathsLeavingTheRootAndPage) {
    TestFolder container;
    DomainManager manager(container.path());
    manager.addAndWait(domain("d"));
    const auto root = container.path() / "domains" / "d";
    // Makes "out/x" a trap: it is relative and has no dots, yet it resolves to x in the container,
    // outside the root. Checking the text of a path would not notice that; the folders on disk
    // have to be looked at.
    std::filesystem::create_symlink(container.path(), root / "out");
    // One path for each way to be wrong: empty, climbing at once, absolute, climbing midway
    // ("a/../../x" reduces to "../x"), a second spelling of "a", and a way out through the link.
    for (const std::string bad : {"", "../x", "/etc/passwd", "a/../../x", "./a", "out/x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(manager.recordPlaced("d", MaterializedItem{"1", bad}), DomainError);
    }
    EXPECT_THROW(manager.recordPlaced("d", MaterializedItem{"1", "ok", false, 0, 0, {".."}}), DomainError);
    EXPECT_THROW(manager.recordPlaced("nobody", MaterializedItem{"1", "ok"}), DomainError);

    // Gives items "0" to "4" the files f0 to f4, so an index in the listing can be read straight
    // off the file name.
    for (int i = 0; i < 5; ++i) {
        AtomicFile::write(root / ("f" + std::to_string(i)), "x");
        struct stat st {};
        ASSERT_EQ(::stat((root / ("f" + std::to_string(i))).c_str(), &st), 0);
        manager.recordPlaced("d", MaterializedItem{std::to_string(i), "f" + std::to_string(i), false, st.st_size,
                                                   std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    // The record says 1 byte and the file now has 7, so a listing has to report it as pending.
    AtomicFile::write(root / "f3", "changed");
    // The first number is the offset and the second the page size: skipping f0 and f1 leaves f2
    // and f3 for this page.
    const auto page = manager.materializedItems("d", 2, 2);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].relativePath, "f2");
    EXPECT_FALSE(page[0].pending);
    EXPECT_EQ(page[1].relativePath, "f3");
    // Pending is worked out against the file as it is when listed; nothing was recorded for f3
    // after its change.
    EXPECT_TRUE(page[1].pending);
    // Without a page size the listing runs to the end: five records less the four skipped leave
    // one.
    EXPECT_EQ(manager.materializedItems("d", 4).size(), 1u);
}

// Places `relative` with `bytes` under domain "d" as item `item`, recorded as placed.
void placeFile(DomainManager& manager, const std::filesystem::path& root, const std::string& item,
               const std::string& relative, const std::string& bytes) {
    std::filesystem::create_directories((root / relative).parent_path());
    AtomicFile::write(root / relative, bytes);
    struct stat st {};
    // A failed assertion returns from this helper only; the calling test goes on, with the failure
    // noted.
    ASSERT_EQ(::stat((root / relative).c_str(), &st), 0);
    manager.recordPlaced("d", MaterializedItem{item, relative, false, st.st_size,
                                               std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
}

// The records a listing remembers follow every write: a placement or an eviction by this manager,
// a placement by another (another process's), and bytes written over the file in place.
TEST(DomainManager, ListingsFollowEveryWriteOfThePlacementRecords) {
    TestFolder container;
    // Two managers on one container have no memory in common, so what one learns of the other's
    // writes must come from the files.
    DomainManager manager(container.path()), other(container.path());
    manager.addAndWait(domain("d"));
    const auto root = container.path() / "domains" / "d";
    placeFile(manager, root, "1", "a.txt", "a");
    // This first listing is what gives the manager something to remember; the later ones show that
    // it does not outlive a write.
    ASSERT_EQ(manager.materializedItems("d").size(), 1u);
    EXPECT_EQ(manager.materializedItems("d", 0, 1).size(), 1u);  // read again, unchanged

    placeFile(manager, root, "2", "b.txt", "b");
    EXPECT_EQ(manager.materializedItems("d").size(), 2u);
    // Here the listing manager did not make the change itself, so it can't rely on dropping its
    // remembered records at its own writes.
    placeFile(other, root, "3", "c.txt", "c");
    EXPECT_EQ(manager.materializedItems("d").size(), 3u);
    manager.evictAndWait("d", "1");
    auto left = manager.materializedItems("d");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].itemIdentifier, "2");

    // Rewritten in place, not replaced: read again all the same.
    const auto records = container.path() / "materialized" / "d.json";
    const auto text = AtomicFile::read(records).value();
    // Pads the empty list with blanks to the old length, so 200 bytes would become "[]" and 198
    // blanks, still valid JSON. Truncating keeps the same file as well, so neither the size nor
    // the inode number gives the change away. The stream is a temporary and is closed at the end
    // of this statement, before the listing reads.
    std::ofstream(records, std::ios::trunc) << "[]" << std::string(text.size() - 2, ' ');
    EXPECT_TRUE(manager.materializedItems("d").empty());
}

// Turns the outcome into a value that can be compared: no value means the file was evicted. An
// exception of another type is not caught and fails the test.
std::optional<DomainError::Code> evictionRefusal(DomainManager& manager, const std::string& item) {
    try {
        manager.evictAndWait("d", item);
        return std::nullopt;
    } catch (const DomainError& e) {
        return e.code();
    }
}

// Eviction frees a file as placed, and keeps a changed one, an open one and anything not placed
// as a file; the records stay whole and readable after each.
TEST(DomainManager, EvictionFreesOnlyUnchangedFilesNobodyHoldsOpen) {
    TestFolder container;
    DomainManager manager(container.path());
    manager.addAndWait(domain("d"));
    const auto root = container.path() / "domains" / "d";
    placeFile(manager, root, "1", "space/a.txt", "as placed");
    placeFile(manager, root, "2", "space/b.txt", "as placed");
    placeFile(manager, root, "3", "space/c.txt", "as placed");
    placeFile(manager, root, "4", "space/gone.txt", "as placed");
    // A folder is recorded without size or time; the flag sets it apart from the files.
    manager.recordPlaced("d", MaterializedItem{"5", "space", true});
    // Recorded at 9 bytes, now 12.
    AtomicFile::write(root / "space" / "b.txt", "edited since");
    std::filesystem::remove(root / "space" / "gone.txt");

    // The listing keeps the order of recording, so index 0 is item "1" and index 4 is item "5".
    // The checks below count on that.
    const auto items = manager.materializedItems("d");
    ASSERT_EQ(items.size(), 5u);
    EXPECT_FALSE(items[0].pending);
    ASSERT_TRUE(items[0].allocatedBytes);
    EXPECT_GT(*items[0].allocatedBytes, 0);
    EXPECT_TRUE(items[1].pending);
    // A missing file is pending too, as it does not match its record.
    EXPECT_TRUE(items[3].pending);
    EXPECT_FALSE(items[3].allocatedBytes);  // gone
    EXPECT_FALSE(items[4].allocatedBytes);  // a folder

    {
        // A read-only descriptor in this same process is enough to make the file busy. The block
        // closes it again, so the second attempt on item "3" further down can succeed.
        const int held = ::open((root / "space" / "c.txt").c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        EXPECT_EQ(evictionRefusal(manager, "3"), DomainError::Code::busy);
        ::close(held);
    }
    EXPECT_TRUE(std::filesystem::exists(root / "space" / "c.txt"));
    EXPECT_EQ(evictionRefusal(manager, "2"), DomainError::Code::unsyncedEdits);
    EXPECT_EQ(evictionRefusal(manager, "5"), DomainError::Code::noSuchItem);   // a folder
    EXPECT_EQ(evictionRefusal(manager, "99"), DomainError::Code::noSuchItem);  // never placed
    EXPECT_EQ(evictionRefusal(manager, std::string()), DomainError::Code::noSuchItem);

    EXPECT_EQ(evictionRefusal(manager, "1"), std::nullopt);
    EXPECT_EQ(evictionRefusal(manager, "3"), std::nullopt);  // closed now
    EXPECT_EQ(evictionRefusal(manager, "4"), std::nullopt);  // gone already: its record goes
    EXPECT_FALSE(std::filesystem::exists(root / "space" / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(root / "space" / "b.txt"));
    // Items "1", "3" and "4" lost their records with the eviction. The edited file and the folder
    // were refused and must still be listed.
    std::vector<std::string> left;
    for (const auto& item : manager.materializedItems("d")) left.push_back(item.itemIdentifier);
    EXPECT_EQ(left, (std::vector<std::string>{"2", "5"}));
    EXPECT_EQ(evictionRefusal(manager, "1"), DomainError::Code::noSuchItem);  // once only
}

TEST(DomainManager, EvictionFollowsNoLinkAndRefusesOtherDomains) {
    TestFolder container;
    DomainManager manager(container.path());
    manager.addAndWait(domain("d"));
    const auto root = container.path() / "domains" / "d";
    placeFile(manager, root, "1", "a.txt", "as placed");
    AtomicFile::write(container.path() / "outside.txt", "not ours");
    // Swaps the placed file for a link of the same name, so the record stays while its path now
    // leads out of the root.
    std::filesystem::remove(root / "a.txt");
    std::filesystem::create_symlink(container.path() / "outside.txt", root / "a.txt");
    // Any refusal will do, so the code is left open; what matters is that the link's target
    // survives.
    EXPECT_TRUE(evictionRefusal(manager, "1").has_value());
    EXPECT_TRUE(std::filesystem::exists(container.path() / "outside.txt"));
    // The identifier is used to build paths, so one that climbs is refused like one that was not
    // added.
    EXPECT_THROW(manager.evictAndWait("../d", "1"), DomainError);
    EXPECT_THROW(manager.evictAndWait("other", "1"), DomainError);
}

TEST(DomainManager, StatesSignalsAndUpdates) {
    TestFolder container;
    NotificationCenter center(std::nullopt);
    std::vector<std::string> signals;
    // A notification without an object would be stored as an empty string and so break the
    // comparison at the end.
    auto token = center.addObserver(DomainManager::domainSignal, std::nullopt,
                                    [&](const Notification& n) { signals.push_back(n.object.value_or("")); });
    DomainManager manager(container.path(), &center);
    manager.addAndWait(domain("d", "First"));
    EXPECT_THROW(manager.addAndWait(domain("d", "Again")), DomainError);

    // Runs a completion-style call and hands back its error, none meaning success. The result is
    // read as soon as the call returns, so this works for calls that complete before returning;
    // the completion refers to a local and must not run later.
    auto wait = [](auto start) {
        std::optional<DomainError> result;
        start([&](std::optional<DomainError> error) { result = std::move(error); });
        return result;
    };
    auto renamed = domain("d", "Renamed");
    renamed.hidden = true;
    // Takes the identifier that the plain add has just refused, and overwrites the name and the
    // hidden flag.
    EXPECT_FALSE(wait([&](auto done) { manager.addOrUpdate(renamed, done); }));
    EXPECT_FALSE(wait([&](auto done) { manager.disconnect("d", "Disconnected in UI", done); }));
    auto listed = manager.domains();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].displayName, "Renamed");
    EXPECT_TRUE(listed[0].hidden);
    EXPECT_TRUE(listed[0].disconnected);
    // An update leaves the root where it was.
    EXPECT_EQ(listed[0].rootFolder, container.path() / "domains" / "d");
    EXPECT_FALSE(wait([&](auto done) { manager.reconnect("d", done); }));
    EXPECT_FALSE(manager.domains()[0].disconnected);

    EXPECT_FALSE(wait([&](auto done) { manager.signalEnumerator("d", DomainManager::workingSet, done); }));
    EXPECT_FALSE(wait([&](auto done) { manager.signalErrorResolved("d", -1000, done); }));
    EXPECT_FALSE(wait([&](auto done) { manager.reimportItemsBelow("d", DomainManager::rootContainer, done); }));
    // An unknown domain is reported through the completion and not thrown.
    const auto unknown = wait([&](auto done) { manager.signalEnumerator("ghost", DomainManager::workingSet, done); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code(), DomainError::Code::noSuchDomain);
    // The object is the domain, the kind of signal and its argument, joined by colons. The update,
    // the disconnect and the reconnect are not in the list, and neither is the failed signal for
    // "ghost".
    EXPECT_EQ(signals, (std::vector<std::string>{"d:enumerator:workingSet", "d:errorResolved:-1000", "d:reimport:root"}));
}

TEST(DomainManager, OlderRegistriesReadWithoutTheNewFlagsAndWrongTypesAreDamage) {
    TestFolder container;
    DomainManager manager(container.path());
    // This entry has neither "hidden" nor "disconnected"; a missing flag reads as false.
    AtomicFile::write(manager.registryFile(),
                      R"([{"identifier":"old","displayName":"Old","enabled":true,"rootFolder":"/x"}])");
    auto listed = manager.domains();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].hidden);
    EXPECT_FALSE(listed[0].disconnected);
    // Same entry, but "hidden" is a string. One field of the wrong type makes the whole list read
    // as empty, where a missing one does not.
    AtomicFile::write(manager.registryFile(),
                      R"([{"identifier":"old","displayName":"Old","enabled":true,"rootFolder":"/x","hidden":"yes"}])");
    EXPECT_TRUE(manager.domains().empty());
}

TEST(DomainManager, RefusesIdentifiersThatAreNotOneName) {
    TestFolder container;
    DomainManager manager(container.path());
    // The identifier becomes a folder name under domains, so it must be a single path component:
    // ".." would make the container itself the root and "a/b" would nest one.
    for (std::string bad : {"", ".", "..", "a/b", "../x"}) {
        try {
            manager.addAndWait(domain(bad));
            FAIL() << "accepted identifier '" << bad << "'";
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), DomainError::Code::invalidIdentifier) << bad;
        }
    }
    // The check comes before any write, so a refused identifier does not even create the registry.
    EXPECT_FALSE(std::filesystem::exists(manager.registryFile()));
}

TEST(DomainManager, RemovingAnUnknownDomainIsAnError) {
    TestFolder container;
    DomainManager manager(container.path());
    try {
        manager.removeAndWait(domain("ghost"), DomainRemovalMode::removeAll);
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), DomainError::Code::noSuchDomain);
    }
}

TEST(DomainManager, CorruptRegistryIsKeptAsideAndReadAsEmpty) {
    TestFolder container;
    DomainManager manager(container.path());
    AtomicFile::write(manager.registryFile(), "{not json");
    EXPECT_TRUE(manager.domains().empty());
    bool keptAside = false;
    // The name is matched by its beginning because a time stamp follows.
    for (const auto& entry : std::filesystem::directory_iterator(container.path()))
        keptAside |= entry.path().filename().string().starts_with("domains.json.corrupt-");
    EXPECT_TRUE(keptAside);
    // With the damaged file out of the way, adding starts over from an empty list.
    manager.addAndWait(domain("fresh"));
    EXPECT_EQ(manager.domains().size(), 1u);
}

// Switching a domain off and on, as the user does in the system's settings: each change is posted,
// setting the state it has posts nothing, and an unknown domain is an error.
TEST(DomainManager, SetEnabledSwitchesADomainAndPostsTheChange) {
    TestFolder container;
    NotificationCenter center(std::nullopt);
    int posts = 0;
    auto token = center.addObserver("io.orvale.drive.domainsDidChange", std::nullopt, [&](const Notification&) { ++posts; });
    DomainManager manager(container.path(), &center);
    manager.addAndWait(domain("a1"));
    manager.addAndWait(domain("b2"));
    // Drops whatever the two adds posted, so the counts below belong to the switches alone.
    posts = 0;

    manager.setEnabled("a1", false);
    EXPECT_FALSE(manager.domains()[0].enabled);
    EXPECT_TRUE(manager.domains()[1].enabled);
    EXPECT_EQ(posts, 1);
    // The domain is off already, so the count stays at 1; switching it on again then brings it to
    // 2.
    manager.setEnabled("a1", false);
    EXPECT_EQ(posts, 1);
    manager.setEnabled("a1", true);
    EXPECT_TRUE(manager.domains()[0].enabled);
    EXPECT_EQ(posts, 2);
    try {
        manager.setEnabled("ghost", true);
        FAIL() << "an unknown domain was switched";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), DomainError::Code::noSuchDomain);
    }
}

// Readers share the registry lock, so several may find the same damaged file: it is kept aside once
// and every one of them reads an empty list.
TEST(DomainManager, ConcurrentReadersOfACorruptRegistryAllReadEmpty) {
    TestFolder container;
    DomainManager manager(container.path());
    AtomicFile::write(manager.registryFile(), "{not json");
    constexpr int readers = 8;
    // Holds the threads until all eight are running, so their reads are likely to overlap. It is
    // declared before the futures: destroying those waits for the threads, which still use the
    // latch.
    std::latch start(readers);
    std::vector<std::future<bool>> results;
    for (int i = 0; i < readers; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            DomainManager mine(container.path());  // as another process would
            return mine.domains().empty();
        }));
    }
    // Each get waits for its thread, so the folder is counted after the last reader is done.
    for (auto& result : results) EXPECT_TRUE(result.get());
    int keptAside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(container.path()))
        keptAside += entry.path().filename().string().starts_with("domains.json.corrupt-") ? 1 : 0;
    // One copy and not eight: a reader that comes after the move has to cope with the file being
    // gone.
    EXPECT_EQ(keptAside, 1);
}

// A manager whose platform side never answers: the blocking form gives up instead of hanging.
class SilentDomainManager : public DomainManager {
public:
    // The blocking add goes through this virtual method. Storing the completion without calling it
    // leaves the wait to run into its limit.
    void add(const Domain&, Completion completion) override { kept = std::move(completion); }
    Completion kept;
};

// The completion is called once more after the blocking add has thrown, so what it writes to must
// not live in that call's stack frame; it has to own or share its state.
TEST(DomainManager, BlockingAddTimesOutWhenNoAnswerComes) {
    SilentDomainManager manager;
    try {
        manager.addAndWait(domain("x"), std::chrono::milliseconds(1));
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), DomainError::Code::timedOut);
    }
    // A late answer after the wait ended is harmless.
    manager.kept(std::nullopt);
}

}  // namespace
}  // namespace platform
