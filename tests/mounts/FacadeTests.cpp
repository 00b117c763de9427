// The facade as the application and orvale-server reach it: its setters and what they make the
// live builders do, the space operations, the file manager's path of a file, and domain removal.
// Real shared defaults, a real domain registry and real tree builders in a temporary container.
#include "Server/mounts/OrvDomainRemoval.h"
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/tree/OrvSource.h"

#include "Common/OrvItemIdentity.h"
#include "platform/AtomicFile.h"
#include "platform/DomainManager.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"
#include "tests/support/FakeOrvFeed.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// The upper-case letters matter. The document-editing key and the recovery account are expected in
// lower case, so code that skipped the lower-casing would fail against this id.
const std::string user = "AAAAAAAA-1111-4A2B-9C3D-000000000001";
const std::string space = "6F1C2B8E-0D4A-4C53-9A77-1F2E3D4C5B6A";
const std::string attachment = "0b6e8f1a-2c3d-4e5f-8a9b-0c1d2e3f4a5b";

// Gives each test its own container folder, defaults and domain registry. The facade is reached
// through static functions, so its environment is shared by the whole process: SetUp installs one
// and TearDown replaces it with an empty one.
class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        OrvMounts::Environment environment;
        environment.container = folder_.path();
        environment.defaults = defaults_;
        // Asked at the time of each call, so signIn takes effect at once without installing a new
        // environment. The lock is needed because some tests call setters from other threads.
        environment.signedInUser = [this] {
            std::lock_guard guard(mutex_);
            return signedIn_;
        };
        environment.domainManager = manager_;
        OrvMounts::setEnvironment(std::move(environment));
        // The registry turns an item into a path by asking the facade, which looks in the live
        // builders. That is how entries put into a builder by hand end up in finderURL's result.
        manager_->setPathResolver(&OrvMounts::livePath);
    }
    // The installed environment holds a lambda that captures this fixture, so it has to go before
    // the fixture is destroyed.
    void TearDown() override { OrvMounts::setEnvironment({}); }

    void signIn(std::optional<std::string> id) {
        std::lock_guard guard(mutex_);
        signedIn_ = std::move(id);
    }
    // The whole text of the defaults file, or "" when it cannot be read. Comparing it before and
    // after a call shows that the call wrote nothing under any key.
    std::string file() const { return platform::AtomicFile::read(defaults_->file()).value_or(""); }

    // A live builder of `domain` that counts how often it re-applies its spaces.
    std::shared_ptr<OrvSource> liveSource(const std::string& domain = user) {
        OrvSource::Setup setup;
        setup.domainIdentifier = domain;
        setup.rootId = DomainService::ItemIdentifier(1);
        setup.trashId = DomainService::ItemIdentifier(2);
        setup.notificationCenter = &center_;
        // A re-apply asks the provider for the spaces, so counting the calls counts the
        // re-applies. The list is empty, so the tree gains no space from it.
        setup.spacesProvider = [this] {
            ++reapplied_;
            return OrvMounts::SpaceList{};
        };
        auto source = OrvSource::make(std::move(setup));
        // The registry holds builders weakly, so the caller must keep the returned pointer for as
        // long as the builder should count as live.
        OrvMounts::registerSource(source);
        return source;
    }

    // The order of the members is needed: the defaults and the registry are initialised from this
    // folder's path, and the defaults also take the address of center_, so both must be built
    // first and destroyed last.
    testsupport::TestFolder folder_;
    platform::NotificationCenter center_{std::nullopt};
    std::shared_ptr<platform::SharedDefaults> defaults_ =
        std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(folder_.path(), &center_));
    std::shared_ptr<platform::DomainManager> manager_ = std::make_shared<platform::DomainManager>(folder_.path());
    // Atomic because a builder re-applies its spaces through its refresh queue, while the test
    // reads the count from its own thread.
    std::atomic<int> reapplied_{0};
    std::mutex mutex_;
    std::optional<std::string> signedIn_ = user;  // guarded by mutex_
};

// Each setter is called with true, true, false, false. The second call of each pair stores the
// value already there and must still re-apply, so the 8 cases cause 32 re-applies in all.
TEST_F(Facade, EverySetterWritesItsKeyAndMakesEachLiveBuilderReapplyAlsoForTheStoredValue) {
    auto source = liveSource();
    struct Case {
        const char* key;
        std::function<void(bool)> set;
        std::function<bool()> get;
    };
    // Each row pairs the literal key with the setter and getter. The last two take a space id as
    // well, so lambdas bind it; the last key also depends on the signed-in user, with both ids in
    // lower case.
    const Case cases[] = {
        {"orv.showDocs", &OrvMounts::setShowsDocs, &OrvMounts::showsDocs},
        {"orv.folderChangesEnabled", &OrvMounts::setFolderChangesEnabled, &OrvMounts::folderChangesEnabled},
        {"orv.fileUploadsEnabled", &OrvMounts::setFileUploadsEnabled, &OrvMounts::fileUploadsEnabled},
        {"orv.fileOrganizationEnabled", &OrvMounts::setFileOrganizationEnabled, &OrvMounts::fileOrganizationEnabled},
        {"orv.fileDeletionEnabled", &OrvMounts::setFileDeletionEnabled, &OrvMounts::fileDeletionEnabled},
        {"orv.fileSavesEnabled", &OrvMounts::setFileSavesEnabled, &OrvMounts::fileSavesEnabled},
        {"orv.keepDownloadedSpaces", [](bool on) { OrvMounts::setKeepsDownloaded(on, space); },
         [] { return OrvMounts::keepsDownloaded(space); }},
        {"orv.documentEditing.aaaaaaaa-1111-4a2b-9c3d-000000000001.6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a",
         [](bool on) { OrvMounts::setDocumentEditingEnabled(on, space); },
         [] { return OrvMounts::documentEditingEnabled(space); }},
    };
    for (const auto& c : cases) {
        for (const bool on : {true, true, false, false}) {
            // Read just before the call and compared right after it, without waiting. The exact
            // step of one holds only if the setter returns after the re-apply has run.
            const int before = reapplied_;
            c.set(on);
            EXPECT_EQ(c.get(), on) << c.key;
            // Holds after switching off too: a switch is stored as false instead of being removed,
            // and the list of kept spaces stays under its key when its last space leaves.
            EXPECT_TRUE(defaults_->contains(c.key)) << c.key;
            EXPECT_EQ(reapplied_, before + 1) << c.key << " set to " << on << " re-applied the builder once";
        }
    }
    // Without a live builder a setter only writes.
    source.reset();
    const int before = reapplied_;
    OrvMounts::setShowsDocs(true);
    EXPECT_TRUE(OrvMounts::showsDocs());
    // The builder was released above, so the registry lists none and there is nothing to re-apply,
    // yet the new value can be read back.
    EXPECT_EQ(reapplied_, before);
}

// A builder that shows `space`, whose feed holds one document of the space, and shows documents
// as the facade's switch says.
class LiveTree : public Facade {
protected:
    // The base runs first because the builder's switch reads the facade's environment. The feed
    // gets its rows before the builder is made, so the first rebuild already finds the document.
    void SetUp() override {
        Facade::SetUp();
        OrvSpaceRows rows;
        rows.complete = true;
        OrvDoc doc;
        doc.id = documentId;
        doc.title = "Plan";
        doc.scopeType = "space";
        rows.docs.push_back(doc);
        feed_->setRows(rows);
        OrvSource::Setup setup;
        setup.domainIdentifier = user;
        setup.rootId = DomainService::ItemIdentifier(1);
        setup.trashId = DomainService::ItemIdentifier(2);
        setup.notificationCenter = &center_;
        // Time passes for this builder only when a test advances the clock, so a test decides when
        // the bound on a setter's wait has been reached.
        setup.monotonicClock = clock_;
        setup.spacesProvider = [] { return OrvMounts::SpaceList{{space, "Studio"}}; };
        // Ignores the space id and hands out the one shared feed, so rows set on feed_ are what
        // the builder reads.
        setup.makeFeed = [this](const std::string&) { return feed_; };
        source_ = OrvSource::make(std::move(setup));
        // Stores the function and not its present value, so a rebuild asks the facade again and
        // sees what a setter has just written.
        source_->showsDocuments = &OrvMounts::showsDocs;
        OrvMounts::registerSource(source_);
    }
    void TearDown() override {
        // The order matters: the builder is stopped, then its queue is drained, and only then does
        // the base clear the environment. A refresh still running would otherwise call showsDocs
        // after its defaults were gone.
        source_->stop();
        source_->refreshQueue.sync([] {});  // no refresh outlives the notification centre it posts to
        Facade::TearDown();
    }
    // Looks into the builder's entries under its lock and starts no refresh, so it reports exactly
    // what the last finished rebuild left there.
    bool showsDocument() {
        std::lock_guard guard(source_->lock);
        return source_->entries.contains(OrvItemIdentity::itemId(documentId));
    }

    const std::string documentId = "d0c00000-0000-4000-8000-000000000001";
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    std::shared_ptr<FakeOrvFeed> feed_ = std::make_shared<FakeOrvFeed>(space);
    std::shared_ptr<OrvSource> source_;
};

TEST_F(LiveTree, ASetterReturnsOnceTheLiveTreeIsRebuiltWithItsValue) {
    // Documents start switched off because nothing is stored, so each of the three values is a
    // real change and the tree must differ after each call.
    for (const bool on : {true, false, true}) {
        OrvMounts::setShowsDocs(on);
        EXPECT_EQ(showsDocument(), on) << "right after showing documents was switched " << (on ? "on" : "off");
    }
    OrvMounts::setShowsDocs(false);
    // A re-read of the spaces that no switch caused must keep the stored value: the document stays
    // hidden.
    OrvMounts::spacesDidChange();
    EXPECT_FALSE(showsDocument());
}

// A setter writes first and then waits for the rebuild, but not without limit. The test blocks the
// queue the rebuild needs, lets the bound pass, and then checks that the rebuild was only delayed
// and not lost.
TEST_F(LiveTree, ASetterWaitsForABusyBuilderOnlyUpToItsBound) {
    OrvMounts::setShowsDocs(false);
    // The builder's queue is busy with other work until the test lets it go.
    std::promise<void> release;
    // A shared future can be copied into the queued lambda, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    // The queue runs one piece of work at a time, so a rebuild asked for after this one cannot
    // start until the promise is fulfilled.
    source_->refreshQueue.async([released] { released.wait(); });

    // Runs on a thread of its own, because the setter blocks while this thread has to advance the
    // clock.
    auto setter = std::async(std::launch::async, [] { OrvMounts::setShowsDocs(true); });
    // The bound passes on the builder's clock; the setter then returns without the rebuild.
    bool returned = false;
    // The clock is advanced in every round because the setter's thread may not have begun to wait
    // at the first advance, which would then not count towards its bound. With 600 rounds of 100
    // ms the loop gives up after about a minute of real time.
    for (int round = 0; round < 600 && !returned; ++round) {
        clock_->advance(OrvMounts::reapplyBound);
        returned = setter.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    }
    // These checks must stay EXPECT. An ASSERT would leave the test before release.set_value(),
    // and the destructor of the std::async future would then wait for a setter that may still be
    // stuck behind the blocked queue.
    EXPECT_TRUE(returned) << "the setter waited past its bound";
    EXPECT_TRUE(OrvMounts::showsDocs()) << "the value is written all the same";
    EXPECT_FALSE(showsDocument()) << "the busy builder has not rebuilt yet";
    // The queue is freed first, then the setter's thread is joined. The empty block below runs
    // behind the rebuild that was already queued, so once sync returns the tree is up to date.
    release.set_value();
    setter.get();
    source_->refreshQueue.sync([] {});
    EXPECT_TRUE(showsDocument()) << "the rebuild follows once the queue is free";
}

TEST_F(Facade, KeptSpacesAreStoredLowerCasedAndSortedAndWritersOfTwoSpacesBothStand) {
    // The ids arrive unsorted and in mixed case. The stored list must come out as a-space,
    // b-space, c-space, so its text does not depend on the order or spelling of the calls.
    OrvMounts::setKeepsDownloaded(true, "C-SPACE");
    OrvMounts::setKeepsDownloaded(true, "a-Space");
    OrvMounts::setKeepsDownloaded(true, "b-space");
    OrvMounts::setKeepsDownloaded(false, "not-kept");  // writes the same list again
    EXPECT_EQ(defaults_->stringListValue(OrvMounts::keepDownloadedSpacesKey),
              (std::vector<std::string>{"a-space", "b-space", "c-space"}));
    EXPECT_TRUE(OrvMounts::keepsDownloaded("A-SPACE"));
    // Removal ignores case as well: "B-SPACE" takes out the stored "b-space" and leaves the other
    // two.
    OrvMounts::setKeepsDownloaded(false, "B-SPACE");
    EXPECT_EQ(OrvMounts::keptDownloadedSpaces(), (std::set<std::string>{"a-space", "c-space"}));

    // A list another writer spoiled is started afresh.
    defaults_->set(OrvMounts::keepDownloadedSpacesKey, nlohmann::json::array({7, "x"}));
    // The number 7 makes the whole list unreadable, so "x" is dropped with it and the new list
    // holds "y" alone.
    OrvMounts::setKeepsDownloaded(true, "y");
    EXPECT_EQ(defaults_->stringListValue(OrvMounts::keepDownloadedSpacesKey), (std::vector<std::string>{"y"}));

    // Two writers at once, each of its own spaces, as two processes on one container would: the
    // file lock makes each read-modify-write whole, so no space is lost.
    defaults_->remove(OrvMounts::keepDownloadedSpacesKey);
    // With the prefix 'P' this keeps P0 to P19, stored as p0 to p19. The two writers share no id,
    // so an id missing at the end can only come from one writer overwriting the other's list.
    auto writer = [](char prefix) {
        for (int i = 0; i < 20; ++i) OrvMounts::setKeepsDownloaded(true, std::string(1, prefix) + std::to_string(i));
    };
    std::thread first(writer, 'P'), second(writer, 'q');
    first.join();
    second.join();
    const auto kept = OrvMounts::keptDownloadedSpaces();
    // 20 ids from each writer make 40. A lost update would show as a smaller number.
    EXPECT_EQ(kept.size(), 40u);
    EXPECT_TRUE(kept.contains("p19") && kept.contains("q0"));
    const auto stored = defaults_->stringListValue(OrvMounts::keepDownloadedSpacesKey).value_or(std::vector<std::string>{});
    // The order is that of text and not of numbers, so p10 comes before p2.
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
}

TEST_F(Facade, DocumentEditingIsOffAndUnwritableWhileSignedOutOrForIdsThatAreNoUUIDs) {
    const std::string key = OrvMounts::documentEditingKey(user, space);
    // The switch is stored as on before the cases run. The signed-out case therefore reads false
    // because there is no user, and not because the value is missing.
    defaults_->set(key, true);
    auto source = liveSource();
    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::string space;
    };
    const Case cases[] = {
        {"signed out", std::nullopt, space},
        {"a user id that is no UUID", "me", space},
        {"a space id that is no UUID", user, "notes"},
    };
    for (const auto& c : cases) {
        signIn(c.user);
        // Both are taken afresh for each case, after the sign-in has changed and before the facade
        // is called, so a difference can only come from the calls below.
        const auto before = file();
        const int applied = reapplied_;
        EXPECT_FALSE(OrvMounts::documentEditingEnabled(c.space)) << c.name;
        // Both values are tried, since a refused setter must neither store false nor true, and
        // must not make the live builder re-apply either.
        OrvMounts::setDocumentEditingEnabled(false, c.space);
        OrvMounts::setDocumentEditingEnabled(true, c.space);
        EXPECT_EQ(file(), before) << c.name << ": something was written";
        EXPECT_EQ(reapplied_, applied) << c.name;
    }
    // The stored switch is still there for the user when they sign in again.
    signIn(user);
    EXPECT_TRUE(OrvMounts::documentEditingEnabled(space));
    // The key contains the user's id, so another valid user has a switch of their own, which is
    // off because it was never written.
    signIn("bbbbbbbb-1111-4a2b-9c3d-000000000002");
    EXPECT_FALSE(OrvMounts::documentEditingEnabled(space));
}

TEST_F(Facade, TheAccountIsComparedIgnoringCaseAndTheRecoveryAccountPrefersTheSession) {
    signIn(std::nullopt);
    // With nothing stored, the empty id must not match the missing account; otherwise a domain
    // without an identifier would pass as the account's.
    EXPECT_FALSE(OrvMounts::isAccountDomain(""));
    EXPECT_EQ(OrvMounts::accountIdentifier(), std::nullopt);
    EXPECT_EQ(OrvMounts::recoveryAccount(), std::nullopt);

    defaults_->set(OrvMounts::accountKey, "ABC-Stored");
    // The stored spelling comes back unchanged here, while recoveryAccount below returns it in
    // lower case. Callers that compare the two have to ignore case.
    EXPECT_EQ(OrvMounts::accountIdentifier(), "ABC-Stored");
    EXPECT_TRUE(OrvMounts::isAccountDomain("abc-stored"));
    // The whole id is compared: one missing letter at the end is enough for no match.
    EXPECT_FALSE(OrvMounts::isAccountDomain("abc-store"));
    EXPECT_EQ(OrvMounts::recoveryAccount(), "abc-stored");
    // ABC-Stored is still stored at this point, so the lower-cased user id below shows that the
    // session wins over the stored account.
    signIn(user);
    EXPECT_EQ(OrvMounts::signedInUserId(), user);
    EXPECT_EQ(OrvMounts::recoveryAccount(), "aaaaaaaa-1111-4a2b-9c3d-000000000001");

    // A stored account that is no text is no account.
    defaults_->set(OrvMounts::accountKey, 42);
    // The number is not turned into the text "42".
    EXPECT_FALSE(OrvMounts::isAccountDomain("42"));
}

// The reports read who is signed in and the stored account through the same readers as the
// settings: an empty id is nobody to both, and the recovery account is the same to both.
TEST_F(Facade, TheReportsReadTheAccountAsTheSettingsDo) {
    struct Case {
        const char* name;
        std::optional<std::string> signedIn;
        std::optional<std::string> stored;
        std::optional<std::string> recovery;
    };
    // The first row has both sources and the session wins. In the next two the session gives
    // nobody, by absence or by an empty id, so the stored account is used. The last two leave
    // nothing to fall back on.
    const Case cases[] = {
        {"signed in", user, "CCCCCCCC-1111-4A2B-9C3D-000000000003", "aaaaaaaa-1111-4a2b-9c3d-000000000001"},
        {"signed out", std::nullopt, "CCCCCCCC-1111-4A2B-9C3D-000000000003", "cccccccc-1111-4a2b-9c3d-000000000003"},
        {"an empty signed-in id", "", "CCCCCCCC-1111-4A2B-9C3D-000000000003", "cccccccc-1111-4a2b-9c3d-000000000003"},
        {"an empty stored account", std::nullopt, "", std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        signIn(c.signedIn);
        // The defaults live on from case to case, so a case without a stored account has to remove
        // the key or it would read the value of the row before it.
        if (c.stored)
            defaults_->set(OrvMounts::accountKey, *c.stored);
        else
            defaults_->remove(OrvMounts::accountKey);
        // Taken only after the session and the stored account of the case are in place, so the
        // scope and the facade are asked about the same state.
        const auto scope = OrvFacadeScope::current();
        EXPECT_EQ(OrvMounts::recoveryAccount(), c.recovery) << c.name;
        EXPECT_EQ(scope.recoveryAccount(), c.recovery) << c.name;
        EXPECT_EQ(scope.signedInUserId(), OrvMounts::signedInUserId()) << c.name;
        // An id that is present but empty must count as nobody, so the expectation asks for both
        // presence and content.
        EXPECT_EQ(OrvMounts::signedInUserId().has_value(), c.signedIn && !c.signedIn->empty()) << c.name;
        EXPECT_EQ(OrvMounts::isAccountDomain(""), false) << c.name;
    }
}

TEST_F(Facade, ProjectsAndRefreshFindTheSpaceInTheLiveBuildersIgnoringCase) {
    EXPECT_EQ(OrvMounts::projects(space), std::nullopt) << "no builder is registered";
    // Zero stands for a space no live builder has a feed for. It is a normal answer and not an
    // error.
    EXPECT_EQ(OrvMounts::refresh(space), 0);

    auto empty = liveSource("domain-a");
    auto full = liveSource("domain-b");
    auto feed = std::make_shared<FakeOrvFeed>(space);
    {
        std::lock_guard guard(full->lock);
        // The builder's maps use the lower-cased id, while the test asks with the upper-case one.
        // The lookup must lower-case it first. The maps are shared with the builder's own work,
        // hence the lock.
        full->projectTitles["6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a"] = {{"p1", "Alpha"}, {"p2", "Beta"}};
        full->feeds["6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a"] = feed;
    }
    // The builder of domain-a is asked too and knows nothing of this space, so the search must go
    // on to the second builder.
    EXPECT_EQ(OrvMounts::projects(space), (OrvMounts::SpaceList{{"p1", "Alpha"}, {"p2", "Beta"}}));
    EXPECT_EQ(OrvMounts::projects("7f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a"), std::nullopt);
    {
        // An empty list is an answer too.
        std::lock_guard guard(empty->lock);
        empty->projectTitles["7f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a"] = {};
    }
    // A known space without projects gives an empty list, and an unknown space gives no value.
    // Callers can tell the two apart.
    EXPECT_EQ(OrvMounts::projects("7F1C2B8E-0D4A-4C53-9A77-1F2E3D4C5B6A"), OrvMounts::SpaceList{});

    EXPECT_EQ(OrvMounts::refresh(space), 1);
    EXPECT_EQ(feed->snapshotRequests(), 1);
    // This space has a list of titles but no feed in either builder, so nothing is refreshed and
    // the other space's feed sees no further request.
    EXPECT_EQ(OrvMounts::refresh("7f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a"), 0);
    EXPECT_EQ(feed->snapshotRequests(), 1);
    {
        std::lock_guard guard(full->lock);
        full->feeds.clear();
    }
}

TEST_F(Facade, TheSpaceFolderIsTheItemIdentityOfTheIdAsGiven) {
    EXPECT_EQ(OrvMounts::spaceFolderItemIdentifier(space), OrvItemIdentity::itemId(space).description());
    EXPECT_EQ(OrvMounts::spaceFolderItemIdentifier(space), OrvMounts::spaceFolderItemIdentifier(space));
    // Case counts here, unlike in the other lookups by space id: the lower-cased id gives a
    // different folder. The id has to be passed in the spelling the tree was built with.
    EXPECT_NE(OrvMounts::spaceFolderItemIdentifier(space), OrvMounts::spaceFolderItemIdentifier(platform::asciiLowercased(space)));
}

// A real registry that counts how often it is listed.
class CountingDomainManager : public platform::DomainManager {
public:
    using platform::DomainManager::DomainManager;
    // Counts the call and then lists as the base does, so behaviour is unchanged. The counter is
    // mutable because the method is const.
    std::vector<platform::Domain> domains() const override {
        ++listings;
        return platform::DomainManager::domains();
    }
    mutable std::atomic<int> listings{0};
};

// Sets up a tree of root 1, folder 10 and one file, together with the stored account. The domains
// are left to each test, because which of them exist and are switched on is what the tests vary.
class FinderPath : public Facade {
protected:
    void SetUp() override {
        Facade::SetUp();
        // Starts from the environment the base installed and replaces only the registry, so the
        // defaults and the sign-in reader stay in use.
        auto environment = OrvMounts::environment();
        environment.domainManager = counting_;
        OrvMounts::setEnvironment(environment);
        // The base gave its resolver to the other registry, so this one needs its own, or it could
        // not turn an item into a path.
        counting_->setPathResolver(&OrvMounts::livePath);
        // Stored in lower case while the domain is added under the upper-case id, so finding the
        // domain depends on a comparison that ignores case.
        defaults_->set(OrvMounts::accountKey, platform::asciiLowercased(user));
        source_ = liveSource();
        // root 1 > "Specs" (10) > the attachment's file
        put(10, 1, "Specs");
        // The file's identifier is computed from the attachment id, which is how finderURL gets
        // from an id to an entry. From there the path follows the parents: a.txt, then Specs (10),
        // then root 1.
        put(OrvItemIdentity::itemId(attachment).rawValue, 10, "a.txt");
    }
    // Adds an entry or replaces the one with the same id, which lets a test rename or move a
    // folder by putting it again. It writes straight into the tree under the lock and starts no
    // refresh.
    void put(std::int64_t id, std::int64_t parent, const std::string& name) {
        DomainService::Entry entry;
        entry.identifier = DomainService::ItemIdentifier(id);
        entry.parent = DomainService::ItemIdentifier(parent);
        entry.name = name;
        std::lock_guard guard(source_->lock);
        source_->entries[entry.identifier] = entry;
    }
    void addDomain(const std::string& id, bool enabled) {
        counting_->addAndWait(platform::Domain{id, "Orvale", enabled, {}});
    }

    std::shared_ptr<CountingDomainManager> counting_ = std::make_shared<CountingDomainManager>(folder_.path());
    std::shared_ptr<OrvSource> source_;
};

TEST_F(FinderPath, AFileOfTheAccountsDomainIsFoundUnderItsRootFolder) {
    // A domain of another account is present and switched on, so taking the first usable domain
    // instead of the account's would give the wrong folder.
    addDomain("other", true);
    addDomain(user, true);
    // The root adds no name of its own: the path is the domain's folder followed by the names
    // below the root.
    EXPECT_EQ(OrvMounts::finderURL(attachment), folder_.path() / "domains" / user / "Specs" / "a.txt");
    EXPECT_EQ(OrvMounts::finderURL(platform::asciiLowercased(attachment)), OrvMounts::finderURL(attachment));
    // An attachment the tree does not hold has no path.
    EXPECT_EQ(OrvMounts::finderURL("1b6e8f1a-2c3d-4e5f-8a9b-0c1d2e3f4a5b"), std::nullopt);
}

TEST_F(FinderPath, AnIdThatIsNoUUIDAsksNothing) {
    addDomain(user, true);
    // Reset after the domain was added, so that only listings made by the lookups below are
    // counted.
    counting_->listings = 0;
    // The fourth id is a UUID with its last digit missing, and "10" is the identifier of a folder
    // that exists in the tree. Neither may be taken for an attachment.
    for (const char* id : {"", "a.txt", "../secrets", "0b6e8f1a-2c3d-4e5f-8a9b-0c1d2e3f4a5", "10"})
        EXPECT_EQ(OrvMounts::finderURL(id), std::nullopt) << id;
    // Zero listings shows that the form of the id is checked before the registry is asked at all.
    EXPECT_EQ(counting_->listings, 0);
}

TEST_F(FinderPath, ASwitchedOffAccountDomainOrNoAccountDomainHasNoPath) {
    addDomain("other", true);
    EXPECT_EQ(OrvMounts::finderURL(attachment), std::nullopt) << "no domain of the account";
    // The domain now exists and its tree holds the file, so being switched off is the only reason
    // left for having no path.
    addDomain(user, false);
    EXPECT_EQ(OrvMounts::finderURL(attachment), std::nullopt) << "the account's domain is switched off";
    defaults_->remove(OrvMounts::accountKey);
    EXPECT_EQ(OrvMounts::finderURL(attachment), std::nullopt) << "no stored account";
}

TEST_F(FinderPath, ANameThatCouldLeaveItsFolderGivesNoPath) {
    addDomain(user, true);
    // Joined to a path, ".." would climb out of the folder, "/etc" would replace the path, and
    // "a/b" would add a level. The file's own name stays a.txt, so it is the parent's name that
    // must stop the lookup.
    for (const char* name : {"", ".", "..", "a/b", "/etc"}) {
        put(10, 1, name);
        EXPECT_EQ(OrvMounts::finderURL(attachment), std::nullopt) << "folder named '" << name << "'";
    }
    // A cycle of parents ends too.
    put(10, 11, "Specs");
    // Folders 10 and 11 are now each other's parent, so the way up from the file runs 10, 11, 10
    // and never meets root 1. The lookup must give up instead of going round forever.
    put(11, 10, "Loop");
    EXPECT_EQ(OrvMounts::finderURL(attachment), std::nullopt);
}

// ---- domain removal ---------------------------------------------------------------------------

struct FakeDomain {
    std::string id;
};

// A scripted registry for the removal logic: the listings, their errors and the removal's error
// are fixed beforehand, and the calls made are recorded for the test to compare.
struct Registry {
    // Listings of identifiers, one per call (the last stays); an error per call, "" for none.
    Registry(std::vector<std::vector<std::string>> ids, std::vector<std::string> errors = {},
             std::optional<std::string> removal = std::nullopt)
        : listingErrors(std::move(errors)), removalError(std::move(removal)) {
        for (const auto& listing : ids) {
            auto& domains = listings.emplace_back();
            for (const auto& id : listing) domains.push_back({id});
        }
    }

    std::vector<std::vector<FakeDomain>> listings;
    std::vector<std::string> listingErrors;         // one per call while present: that call throws
    std::optional<std::string> removalError;
    std::vector<std::string> removed;
    int listed = 0;

    std::vector<FakeDomain> list() {
        // The index is taken before the count goes up, and the count goes up before a possible
        // throw, so a failed listing is counted as well.
        const std::size_t call = static_cast<std::size_t>(listed++);
        if (call < listingErrors.size() && !listingErrors[call].empty()) throw std::runtime_error(listingErrors[call]);
        // Calls past the end repeat the last listing, so a registry given one listing shows a
        // domain that stays. At least one listing is needed: with none, at() throws.
        return listings.at(std::min(call, listings.size() - 1));
    }
    OrvDomainRemoval::Outcome remove(const std::string& id) {
        // The removal logic is a template that knows a domain only through these functions: one
        // lists, one gives the identifier, and one removes and returns where kept files went.
        return OrvDomainRemoval::remove<FakeDomain>(
            id, [this] { return list(); }, [](const FakeDomain& d) { return d.id; },
            [this](const FakeDomain& d) -> std::optional<std::filesystem::path> {
                // Recorded before the possible throw, so the list shows attempts and not
                // successes.
                removed.push_back(d.id);
                if (removalError) throw std::runtime_error(*removalError);
                return std::filesystem::path("/kept") / d.id;
            });
    }
};

TEST(DomainRemoval, OutcomesFollowWhatTheListingsShow) {
    using Kind = OrvDomainRemoval::Outcome::Kind;
    struct Case {
        const char* name;
        Registry registry;
        Kind kind;
        std::string reason;
        std::vector<std::string> removed;
        int listings;
    };
    // A removal that succeeds needs one listing. Only one that throws is followed by a second,
    // which decides the outcome: with {"dom-1"} and then {"other"} the domain is gone despite the
    // error "busy", while a repeated {"dom-1"} keeps it mounted with that error as the reason.
    Case cases[] = {
        {"another letter case finds the domain", Registry({{"A", "Dom-1", "dom-1"}}), Kind::removed, "", {"Dom-1"}, 1},
        {"an empty listing", Registry({std::vector<std::string>{}}), Kind::notMounted, "", {}, 1},
        {"the first listing fails", Registry({{"dom-1"}}, {"no registry"}), Kind::stillMounted,
         "listing domains failed: no registry", {}, 1},
        {"a removal that throws, then the domain is gone", Registry({{"dom-1"}, {"other"}}, {}, "busy"),
         Kind::notMounted, "", {"dom-1"}, 2},
        {"a removal that throws, and the domain is still listed", Registry({{"dom-1"}}, {}, "busy"),
         Kind::stillMounted, "removing failed: busy", {"dom-1"}, 2},
        {"two throws", Registry({{"dom-1"}}, {"", "gone away"}, "busy"), Kind::stillMounted,
         "removing failed: busy; listing again failed: gone away", {"dom-1"}, 2},
    };
    // Not const, because running the removal changes the registry's own record.
    for (auto& c : cases) {
        const auto outcome = c.registry.remove("DOM-1");
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(outcome.reason, c.reason) << c.name;
        // A domain that was never listed counts as gone just like a removed one. Only stillMounted
        // leaves it open, including when the first listing failed.
        EXPECT_EQ(outcome.confirmedGone(), c.kind != Kind::stillMounted) << c.name;
        EXPECT_EQ(c.registry.removed, c.removed) << c.name;
        EXPECT_EQ(c.registry.listed, c.listings) << c.name;
        if (c.kind == Kind::removed) {
            // The path is built from the domain the registry listed, so "Dom-1" and not the
            // requested "DOM-1" shows that the first match was passed on in its own spelling.
            EXPECT_EQ(outcome.preserved, std::filesystem::path("/kept/Dom-1")) << c.name;
        }
    }
    EXPECT_TRUE(OrvDomainRemoval::isConfirmedGone("a", std::vector<std::string>{}));
    // No listing at all is different from an empty one: if the registry could not be read, nothing
    // is confirmed.
    EXPECT_FALSE(OrvDomainRemoval::isConfirmedGone("a", std::nullopt));
    EXPECT_FALSE(OrvDomainRemoval::isConfirmedGone("a", std::vector<std::string>{"b", "A"}));
}

TEST(DomainRemoval, ThePendingListKeepsOneSpellingPerDomainAndGoesWhenEmpty) {
    testsupport::TestFolder folder;
    auto defaults = platform::SharedDefaults::inContainer(folder.path());
    EXPECT_TRUE(OrvDomainRemoval::pending(defaults).empty());
    OrvDomainRemoval::markPending("Dom-A", defaults);
    OrvDomainRemoval::markPending("dom-b", defaults);
    OrvDomainRemoval::markPending("DOM-A", defaults);  // present in another case: nothing written
    EXPECT_EQ(OrvDomainRemoval::pending(defaults), (std::vector<std::string>{"Dom-A", "dom-b"}));
    // Read past the helper and under the literal key, so the stored form is fixed as well: a list
    // of texts in the order of marking, each in its first spelling.
    EXPECT_EQ(defaults.stringListValue("orv.pendingDomainRemovals"), (std::vector<std::string>{"Dom-A", "dom-b"}));

    // Clearing a domain that was never marked leaves the others as they are.
    OrvDomainRemoval::clearPending("absent", defaults);
    EXPECT_EQ(OrvDomainRemoval::pending(defaults), (std::vector<std::string>{"Dom-A", "dom-b"}));
    OrvDomainRemoval::clearPending("dom-a", defaults);
    EXPECT_EQ(OrvDomainRemoval::pending(defaults), (std::vector<std::string>{"dom-b"}));
    OrvDomainRemoval::clearPending("DOM-B", defaults);  // the last one: the key goes
    EXPECT_FALSE(defaults.contains("orv.pendingDomainRemovals"));
    EXPECT_TRUE(OrvDomainRemoval::pending(defaults).empty());

    // A list that is no list of texts reads as none, and a mark starts it afresh.
    defaults.set("orv.pendingDomainRemovals", nlohmann::json::array({1, "x"}));
    EXPECT_TRUE(OrvDomainRemoval::pending(defaults).empty());
    OrvDomainRemoval::markPending("y", defaults);
    // Neither the number nor "x" comes back: the unreadable list was replaced and not added to.
    EXPECT_EQ(OrvDomainRemoval::pending(defaults), (std::vector<std::string>{"y"}));
}

TEST(DomainRemoval, DueSplitsThePendingRemovalsByWhatIsInUse) {
    // "b" is in use, so the pending "B" is dropped although the case differs. It keeps its pending
    // spelling, and the other two stay in order.
    const auto due = OrvDomainRemoval::due({"a", "B", "c"}, {"b"});
    EXPECT_EQ(due.attempt, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(due.dropped, (std::vector<std::string>{"B"}));
    // Nothing is in use here, so both spellings of the same domain are passed on. Duplicates are
    // not merged at this step; markPending keeps them out of the list earlier.
    const auto duplicates = OrvDomainRemoval::due({"a", "A", "x"}, {});
    EXPECT_EQ(duplicates.attempt, (std::vector<std::string>{"a", "A", "x"}));
    EXPECT_TRUE(duplicates.dropped.empty());
}

}  // namespace
