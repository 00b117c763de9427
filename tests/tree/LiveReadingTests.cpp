// The live builder's reading side: the readiness gate, read access, listings, item fetches,
// change listings from the rank history, and content delivery through the feeds.
#include "tests/tree/LiveTestSupport.h"

#include "Server/contract/OrvText.h"
#include "platform/Log.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace livetest;
using namespace std::chrono_literals;

namespace {

// ---- readiness and read access ------------------------------------------------------------

class LiveReadiness : public LiveSourceTest {
protected:
    // Parks one request on a thread of its own and returns once the gate counts it, so that what
    // the test does next cannot run ahead of the wait. It expects no other parked request. The
    // future comes from std::async and joins its thread when destroyed, so the test has to release
    // the waiter.
    std::future<std::string> waiter() {
        auto result = std::async(std::launch::async, [this] { return outcomeOf([this] { source->waitUntilReady(); }); });
        EXPECT_TRUE(eventually([this] { return source->ready.waiting() == 1; }));
        return result;
    }
};

TEST_F(LiveReadiness, aWaiterIsReleasedByAFirstTreeTenSecondsLater) {
    auto feed = show(uuid(1), "Team", teamRows());
    // Replaces the rows just given, so that applySpaces finds the feed but cannot build a first
    // tree from it.
    feed->failRows(OrvFeedError::notReady());
    applySpaces();  // the feed has nothing yet
    auto outcome = waiter();

    // Ten seconds on the test's clock stay well below the 120 second limit, so the release has to
    // come from the new rows.
    mono->advance(10s);
    feed->setRows(teamRows());
    refresh("feed");
    EXPECT_EQ(outcome.get(), "ok");
    // The gate stays open: later requests pass at once, the semaphore passed on to them.
    EXPECT_EQ(outcomeOf([&] { source->waitUntilReady(); }), "ok");
    EXPECT_EQ(outcomeOf([&] { source->waitUntilReady(); }), "ok");
}

// No feed is shown here, so nothing but the clock can end the wait. The two steps put the limit
// after 119 s and no later than 120 s.
TEST_F(LiveReadiness, noFirstTreeWithin120SecondsIsARetryableRefusal) {
    platform::LogCapture log;
    auto outcome = waiter();
    mono->advance(119s);
    // A zero timeout only polls the future, so the test does not block while the request is still
    // parked.
    EXPECT_NE(outcome.wait_for(0s), std::future_status::ready);
    mono->advance(1s);
    EXPECT_EQ(outcome.get(), "status 408");
    EXPECT_TRUE(log.contains("retryable refusal: not ready: no first snapshot within 120 s"));
}

// Stopping (the engine's shutdown, or the domain replaced) releases every request parked for a
// first tree at once, as a retryable refusal, and later ones do not wait at all.
TEST_F(LiveReadiness, stopReleasesParkedWaitersAtOnce) {
    platform::LogCapture log;
    std::vector<std::future<std::string>> outcomes;
    // The requests are started directly because waiter() expects exactly one parked request.
    for (int i = 0; i < 3; ++i)
        outcomes.push_back(std::async(std::launch::async, [this] { return outcomeOf([this] { source->waitUntilReady(); }); }));
    // stop() must find all three parked; a request that arrived afterwards would only test the
    // path for late callers.
    ASSERT_TRUE(eventually([this] { return source->ready.waiting() == 3; }));
    source->stop();
    for (auto& outcome : outcomes) {  // no clock advance needed
        // The 60 s are real time and just an upper bound. The test's clock stands still, so stop()
        // alone can have released the request.
        ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(outcome.get(), "status 408");
    }
    // A request that comes after the stop gets the same answer and, as the next check shows, is
    // not left counted as waiting.
    EXPECT_EQ(outcomeOf([&] { source->waitUntilReady(); }), "status 408");
    EXPECT_EQ(source->ready.waiting(), 0);
    EXPECT_TRUE(log.contains("retryable refusal: not ready: the tree builder stopped"));
}

TEST_F(LiveReadiness, theServiceRefusingTheSessionWakesWaitersWith401AndKeepsNoTree) {
    platform::LogCapture log;
    auto feed = show(uuid(1), "Team", teamRows());
    feed->failRows(OrvFeedError::notReady());
    applySpaces();
    auto outcome = waiter();

    // The sign-out and the failing rows are both in place before the refresh, so the rebuild meets
    // the refusal while the request is still parked.
    feed->setSignedOut(true);
    feed->failRows(OrvFeedError::notAuthenticated());
    refresh("feed");
    EXPECT_EQ(outcome.get(), "status 401");
    EXPECT_TRUE(log.contains("not authenticated — the mount answers notAuthenticated until sign-in"));
    // isReady and rank belong to the state under the source's lock. A rank of 0 shows that the
    // refusal published no tree.
    std::lock_guard guard(source->lock);
    EXPECT_FALSE(source->isReady);
    EXPECT_EQ(source->rank, 0);
}

// Each case seeds one signed address and then asks for readiness. A refusal for lack of access
// must also empty the cache, or addresses signed for the former reader would stay usable.
TEST_F(LiveReadiness, readingWithoutAccessAnswers401AndDropsSignedAddresses) {
    auto feed = show(uuid(1), "Team", teamRows());
    applySpaces();
    struct Case {
        const char* name;
        bool access;
        bool signedOut;
        const char* expected;
    };
    for (const Case& c : {Case{"allowed", true, false, "ok"}, Case{"another user", false, false, "status 401"},
                          Case{"feed signed out", true, true, "status 401"}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(source->lock);
            // The expiry lies far beyond the test's clock, so an empty cache afterwards cannot be
            // explained by the address having run out.
            source->signedURLs["a:key"] = OrvSignedURL{"https://storage/x", 1e10, std::nullopt};
        }
        // Both switches are set in every case, so nothing carries over from the case before.
        readAccess = c.access;
        feed->setSignedOut(c.signedOut);
        EXPECT_EQ(outcomeOf([&] { source->waitUntilReady(); }), c.expected);
        std::lock_guard guard(source->lock);
        EXPECT_EQ(source->signedURLs.empty(), std::string(c.expected) != "ok");
    }
}

// ---- listings -------------------------------------------------------------------------------

class LiveListings : public LiveSourceTest {
protected:
    // Each history record holds updated entries, deleted identifiers and a third part left empty
    // here. The records cover ranks 101 to 105, the last being the tree's own. Entries 40, 50, 60
    // and 61 exist only in the records, so change listings that name them must come from the
    // history and not from the tree.
    LiveListings() {
        // Root 1 holds folders 20 and 30 and file 10; folder 20 holds 21 and 22.
        std::map<std::int64_t, OrvSource::RankChanges> history;
        history[102] = {{fileEntry(40, 20), fileEntry(60, 30)}, {ItemIdentifier(50)}, {}};
        history[103] = {{fileEntry(61, 30)}, {}, {}};
        history[104] = {{fileEntry(50, 20)}, {ItemIdentifier(40)}, {}};
        history[101] = {{fileEntry(21, 20)}, {}, {}};
        history[105] = {{fileEntry(22, 20)}, {}, {}};
        // The entries go in unsorted, which lets the listing tests see that answers come out in
        // ascending order.
        install({folderEntry(30), fileEntry(10), folderEntry(20), fileEntry(22, 20), fileEntry(21, 20)}, 105,
                std::move(history));
    }

    // The listing and fetching methods are called with the source's lock already held. The result
    // is returned by value and so outlives the lock, and the guard also frees it when the call
    // throws.
    template <class F>
    auto locked(F&& f) {
        std::lock_guard guard(source->lock);
        return f();
    }

    // Keeps the order of the list, so comparing its result checks the order as well as the
    // content.
    static std::vector<std::int64_t> ids(const std::vector<Entry>& list) {
        std::vector<std::int64_t> raw;
        for (const auto& entry : list) raw.push_back(entry.identifier.rawValue);
        return raw;
    }
};

TEST_F(LiveListings, foldersAnswerFromTheTree) {
    // Without recursion only the direct children are returned; 21 and 22 sit in folder 20 and are
    // left out.
    auto root = locked([&] { return source->listFolder(ItemIdentifier(1), false, 0); });
    EXPECT_EQ(ids(root.entries), (std::vector<std::int64_t>{10, 20, 30}));
    EXPECT_TRUE(root.complete);
    EXPECT_EQ(root.rank, 105);
    EXPECT_EQ(root.tokenCheckNumber, tokenCheckNumber);

    auto everything = locked([&] { return source->listFolder(ItemIdentifier(1), true, 0); });
    EXPECT_EQ(ids(everything.entries), (std::vector<std::int64_t>{10, 20, 21, 22, 30}));

    // Folder 2 was not installed as an entry, yet it answers an empty listing at the current rank,
    // where the unknown 99 below is a 404.
    auto trashFolder = locked([&] { return source->listFolder(ItemIdentifier(2), true, 0); });
    EXPECT_TRUE(trashFolder.entries.empty());
    EXPECT_EQ(trashFolder.rank, 105);

    auto sub = locked([&] { return source->listFolder(ItemIdentifier(20), true, 0); });
    EXPECT_EQ(ids(sub.entries), (std::vector<std::int64_t>{21, 22}));  // recursive only at the root

    EXPECT_EQ(outcomeOf([&] { locked([&] { return source->listFolder(ItemIdentifier(99), false, 0); }); }),
              "status 404");
}

// No root entry was installed, so fetchItem makes one up: its child count of 3 stands for 10, 20
// and 30.
TEST_F(LiveListings, itemsAndTheSynthesizedRoot) {
    auto root = locked([&] { return source->fetchItem(ItemIdentifier(1)); });
    EXPECT_EQ(root.entry.name, "Orvale Test");
    EXPECT_EQ(root.entry.type, EntryType::root);
    EXPECT_EQ(root.entry.childCount, 3);
    EXPECT_EQ(root.domainIdentifier, uuid(900));
    EXPECT_EQ(locked([&] { return source->fetchItem(ItemIdentifier(21)); }).entry.name, "file 21");
    EXPECT_EQ(outcomeOf([&] { locked([&] { return source->fetchItem(ItemIdentifier(99)); }); }), "status 404");
    {
        std::lock_guard guard(source->lock);
        source->versionsComplete = false;  // the item may be a version not listed yet
    }
    // The same unknown identifier now gets a retryable answer, because a 404 would claim that the
    // item does not exist while versions are still being listed.
    EXPECT_EQ(outcomeOf([&] { locked([&] { return source->fetchItem(ItemIdentifier(99)); }); }), "status 408");
}

// The listing merges the records after the anchor up to the current rank, and the latest record
// for an identifier decides whether it counts as updated or deleted.
TEST_F(LiveListings, changesSinceAnAnchor) {
    struct Case {
        const char* name;
        std::int64_t parent;
        bool recursive;
        std::int64_t since;
        std::int64_t token;
        const char* outcome;
        std::vector<std::int64_t> updated;
        std::vector<std::int64_t> deleted;
    };
    // Since 100 needs records 101 to 105, which are all there; since 99 would also need 100, so
    // the anchor has expired. Since 101 skips file 21, recorded at 101 itself. Deletions are
    // stored as bare identifiers without a parent, so 40 is reported for folder 30 as well. A
    // different token check number refuses even an anchor at the current rank.
    const std::vector<Case> cases = {
        {"current rank: nothing", 1, true, 105, tokenCheckNumber, "ok", {}, {}},
        {"an anchor from the future", 1, true, 106, tokenCheckNumber, "status 409", {}, {}},
        {"one below the oldest record", 1, true, 100, tokenCheckNumber, "ok", {21, 22, 50, 60, 61}, {40}},
        {"older than the history", 1, true, 99, tokenCheckNumber, "status 409", {}, {}},
        {"another token check number", 1, true, 105, tokenCheckNumber + 1, "status 409", {}, {}},
        // 40 updated at 102, deleted at 104; 50 deleted at 102, re-created at 104.
        {"updated then deleted, deleted then re-created", 1, true, 101, tokenCheckNumber, "ok", {22, 50, 60, 61}, {40}},
        {"parent filter on updates only", 20, false, 101, tokenCheckNumber, "ok", {22, 50}, {40}},
        {"another folder", 30, false, 102, tokenCheckNumber, "ok", {61}, {40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DomainService::ListChangesReturn answer;
        ASSERT_EQ(outcomeOf([&] {
                      answer = locked([&] {
                          return source->listChanges(ItemIdentifier(c.parent), c.recursive, c.since, c.token);
                      });
                  }),
                  c.outcome);
        // A refusal throws before the answer is assigned, so there is nothing further to compare.
        if (std::string(c.outcome) != "ok") continue;
        // Both lists are sorted first, so the order in which changes are reported is not part of
        // this check.
        auto updated = ids(answer.updatedEntries);
        std::sort(updated.begin(), updated.end());
        std::vector<std::int64_t> deleted;
        for (const auto identifier : answer.deletedIdentifiers) deleted.push_back(identifier.rawValue);
        std::sort(deleted.begin(), deleted.end());
        EXPECT_EQ(updated, c.updated);
        EXPECT_EQ(deleted, c.deleted);
        EXPECT_EQ(answer.rank, 105);
        // The whole range is answered in one go, so the caller is never told to ask for a next
        // page.
        EXPECT_FALSE(answer.more);
    }
}

// With no records even an anchor one rank behind, 199 against 200, cannot be answered. Only the
// current rank still works, since it needs no history.
TEST_F(LiveListings, anEmptyHistoryExpiresEveryOlderAnchor) {
    install({fileEntry(10)}, 200);
    EXPECT_EQ(outcomeOf([&] { locked([&] { return source->listChanges(ItemIdentifier(1), true, 199, tokenCheckNumber); }); }),
              "status 409");
    EXPECT_EQ(outcomeOf([&] { locked([&] { return source->listChanges(ItemIdentifier(1), true, 200, tokenCheckNumber); }); }),
              "ok");
}

// ---- content delivery -----------------------------------------------------------------------

// A feed whose signer runs a hook first (the tree changing while an address is signed).
class HookedFeed : public FakeOrvFeed {
public:
    using FakeOrvFeed::FakeOrvFeed;
    // Runs on the thread that asks for the address, before the address is returned; left empty, it
    // is skipped.
    std::function<void()> whileSigning;
    // Lets a test change the tree between the request's first look at the entry and the arrival of
    // the address. An override hides other functions of the same name, which is why the base's are
    // brought back below.
    OrvSignedURL downloadURL(const std::string& fileId, const std::optional<std::string>& expected) override {
        if (whileSigning) whileSigning();
        return FakeOrvFeed::downloadURL(fileId, expected);
    }
    using FakeOrvFeed::downloadURL;
};

class LiveContents : public LiveSourceTest {
protected:
    // The time the expiry dates are counted from. It has to equal the start of the test's wall
    // clock, or an address at now + 300 would not be logged as valid for 300 s.
    static constexpr double now = 1'767'225'600;
    std::shared_ptr<HookedFeed> feed;
    ItemIdentifier fileId;
    ItemIdentifier docId = ItemIdentifier(500);

    // Builds a real tree from the feed for the file, then adds a document by hand. Fatal
    // assertions cannot be used in a constructor, hence a plain expectation followed by a check of
    // the pointer.
    LiveContents() {
        feed = show<HookedFeed>(uuid(1), "Team", teamRows());
        applySpaces();
        const Entry* entry = named("a.txt");
        EXPECT_NE(entry, nullptr);
        if (entry) fileId = entry->identifier;
        // A document entry beside it.
        std::lock_guard guard(source->lock);
        Entry doc = fileEntry(500, 1, 9);
        doc.name = "Notes.md";
        source->entries[docId] = doc;
        // Entry, reference and child index describe the same item and are changed under one lock,
        // so no reader finds the document in one of them and not in the others.
        source->refs.insert_or_assign(docId, OrvSource::OrvRef::doc(uuid(1), uuid(77)));
        source->childIndex = OrvSource::makeChildIndex(source->entries);
    }

    // Returns a copy taken under the lock, so a test can compare it later while the tree moves on.
    Entry current(ItemIdentifier identifier) {
        std::lock_guard guard(source->lock);
        return source->entries.at(identifier);
    }

    // Asks for the version the entry has at this moment, which lets the request pass the version
    // check unless a test alters it.
    DomainService::FetchItemContentStorageTypeParameter storageRequest(ItemIdentifier identifier) {
        return {identifier, current(identifier).version, std::nullopt};
    }

    // Reads the whole download log anew on each call. If the file does not exist yet the result is
    // an empty text, so before and after comparisons work from the start.
    std::string ledger() {
        std::ifstream in(folder_.path() / "orvale-spike-downloads.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// The document's reference decides the answer: no address is signed and nothing is written to the
// log.
TEST_F(LiveContents, aDocumentIsInlineWithoutAskingTheService) {
    auto answer = source->contentStorageType(storageRequest(docId));
    EXPECT_TRUE(answer.isInline());
    EXPECT_TRUE(feed->downloadRequests().empty());
    EXPECT_EQ(ledger().find("Notes.md"), std::string::npos);
}

TEST_F(LiveContents, aFileIsASignedAddressCachedWhileItLasts) {
    // The address runs for 300 s and names uuid(40), the version that the row has, so it may be
    // handed out and cached.
    feed->setDownloadURL(uuid(4), uuid(40), OrvSignedURL{"https://storage/a", now + 300, uuid(40)});
    platform::LogCapture log;
    auto answer = source->contentStorageType(storageRequest(fileId));
    ASSERT_NE(answer.remoteURLValue(), nullptr);
    EXPECT_EQ(answer.remoteURLValue()->url, "https://storage/a");
    EXPECT_TRUE(log.contains("a.txt: url issued for full, valid 300 s"));
    EXPECT_NE(ledger().find("a.txt\turl-issued\tfull\tttl=300s"), std::string::npos);

    // At 300 - 260 = 40 s left the address is reused, at 30 s it is signed again. The cut
    // therefore lies at 30 s or more and below 40 s, leaving the receiver some time to use the
    // address.
    wall->advance(260s);  // 40 s left: still served from the cache
    source->contentStorageType(storageRequest(fileId));
    EXPECT_EQ(feed->downloadRequests().size(), 1u);
    wall->advance(10s);  // 30 s left: signed again
    source->contentStorageType(storageRequest(fileId));
    EXPECT_EQ(feed->downloadRequests().size(), 2u);
}

TEST_F(LiveContents, aVersionChangedWhileSigningAnswers409WithTheNewEntry) {
    feed->setDownloadURL(uuid(4), uuid(40), OrvSignedURL{"https://storage/a", now + 300, uuid(40)});
    // The hook raises the content version after the request has passed its first check, so only a
    // second look after signing can notice the change.
    feed->whileSigning = [&] {
        std::lock_guard guard(source->lock);
        source->entries.at(fileId).version.content += 1;
    };
    try {
        source->contentStorageType(storageRequest(fileId));
        FAIL() << "answered";
    } catch (const CommonError& error) {
        EXPECT_EQ(error.httpStatus(), 409);
        // The refusal carries the entry as it is now, so the caller learns the new version without
        // another request.
        ASSERT_NE(error.entry(), nullptr);
        EXPECT_EQ(error.entry()->version, current(fileId).version);
    }
    // A requested version that is not the entry's is refused before signing.
    auto request = storageRequest(fileId);
    request.version.content -= 1;
    EXPECT_EQ(outcomeOf([&] { source->contentStorageType(request); }), "status 409");
    // Still the single signing from the first half: the outdated request never reached the feed.
    EXPECT_EQ(feed->downloadRequests().size(), 1u);
}

TEST_F(LiveContents, aSignerServingAnotherVersionAsksForASnapshot) {
    // The row expects uuid(40) but the signer names uuid(41), as when the tree lags behind the
    // service. The address is neither returned nor cached, and a snapshot is requested so that a
    // retry can meet the new version.
    feed->setDownloadURL(uuid(4), uuid(40), OrvSignedURL{"https://storage/a", now + 300, uuid(41)});
    platform::LogCapture log;
    EXPECT_EQ(outcomeOf([&] { source->contentStorageType(storageRequest(fileId)); }), "status 408");
    EXPECT_EQ(feed->snapshotRequests(), 1);
    EXPECT_TRUE(log.contains("attachment version changed or signer lacks version identity"));
    std::lock_guard guard(source->lock);
    EXPECT_TRUE(source->signedURLs.empty());
}

// Only a missing sign-in becomes a 401. The other failures may pass by themselves and answer 408,
// even an undecodable reply.
TEST_F(LiveContents, feedFailuresMapToRetriesOrSignIn) {
    struct Case {
        OrvFeedError error;
        const char* expected;
    };
    for (const auto& c : {Case{OrvFeedError::rateLimited("slow down"), "status 408"},
                          Case{OrvFeedError::unavailable("down"), "status 408"},
                          Case{OrvFeedError::decode("garbled"), "status 408"},
                          Case{OrvFeedError::notReady(), "status 408"},
                          Case{OrvFeedError::notAuthenticated(), "status 401"}}) {
        SCOPED_TRACE(c.error.description());
        // The error takes the place of the address. A failed signing leaves nothing in the cache,
        // so each case reaches the feed again.
        feed->setDownloadURL(uuid(4), uuid(40), c.error);
        EXPECT_EQ(outcomeOf([&] { source->contentStorageType(storageRequest(fileId)); }), c.expected);
    }
}

TEST_F(LiveContents, downloadsGoThroughTheFeedWithTheRequestedRange) {
    feed->setDownloadURL(uuid(4), uuid(40), OrvSignedURL{"https://storage/a", now + 300, uuid(40)});
    feed->setFetch("https://storage/a", std::string("0123456789"));
    DomainService::DownloadItemParameter request;
    request.identifier = fileId;
    // The offset is negative and the length is the largest possible, so adding to a positive
    // offset would overflow.
    request.range = DomainService::ByteRange{-5, INT64_MAX};
    auto [answer, bytes] = source->downloadContents(request);
    EXPECT_EQ(bytes, "0123456789");
    EXPECT_EQ(answer.entry.identifier, fileId);
    ASSERT_EQ(feed->fetchRequests().size(), 1u);
    // A negative offset counts as 0 and the length is cut so that the end does not overflow.
    EXPECT_EQ(feed->fetchRequests()[0].range, (DomainService::ByteRange{0, INT64_MAX}));
    // The log keeps the range as it was requested, -5 included, and the count of bytes actually
    // delivered, here 10.
    EXPECT_NE(ledger().find("a.txt\t-5+" + std::to_string(INT64_MAX) + "\t10\t"), std::string::npos);

    // The second flag answers the entry without bytes, and no ledger line.
    const auto before = ledger();
    request.resourceFork = true;
    auto [flagged, none] = source->downloadContents(request);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(ledger(), before);
    // The count is unchanged, so the flagged request was answered without fetching the file a
    // second time.
    EXPECT_EQ(feed->fetchRequests().size(), 1u);
}

// A file's bytes wait in a spool file without a name in the container's download folder, and
// its reply stops serving them once the feed's user is signed out or the source stops.
TEST_F(LiveContents, aDownloadIsServedFromASpoolFileOnlyWhileItsAccountHolds) {
    feed->setDownloadURL(uuid(4), uuid(40), OrvSignedURL{"https://storage/a", now + 300, uuid(40)});
    feed->setFetch("https://storage/a", std::string("0123456789"));
    DomainService::DownloadItemParameter request;
    request.identifier = fileId;
    auto [answer, data] = source->downloadContents(request);
    // The bytes come back as an open file rather than in memory, and comparing the data with a
    // string reads them from there.
    ASSERT_TRUE(data.file);
    EXPECT_EQ(data, "0123456789");
    const auto downloads = OrvTreeBuilder::downloadFolder(folder_.path());
    ASSERT_TRUE(std::filesystem::is_directory(downloads));
    // The folder is empty while the data is still held: the spool file has no name, so nothing is
    // left behind to clean up when the reply ends.
    EXPECT_TRUE(std::filesystem::is_empty(downloads));

    // The reply carries a check that is asked anew each time. It turns true with the sign-out,
    // false again after sign-in, and true for good reason once the source has stopped.
    ASSERT_TRUE(data.withdrawn);
    EXPECT_FALSE(data.withdrawn());
    feed->setSignedOut(true);
    EXPECT_TRUE(data.withdrawn());
    feed->setSignedOut(false);
    EXPECT_FALSE(data.withdrawn());
    source->stop();
    EXPECT_TRUE(data.withdrawn());
}

// Bytes that are not the file the row describes (too few, too many, another SHA-256) are
// refused as retryable, logged without the address, and nothing of them is kept.
TEST_F(LiveContents, aDownloadThatIsNotTheFileItsRowDescribesIsRefused) {
    // The query part gives the log check below something to look for: no record may contain it.
    const std::string address = "https://storage/a?sig=secret";
    const std::string whole = "0123456789";  // the row says 10 bytes
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    struct Case {
        const char* name;
        std::optional<DomainService::ByteRange> range;
        std::string served;
        std::optional<std::string> hash;  // of the row's version
        const char* refusal;              // none: served
    };
    // "abcdefghij" has the right 10 bytes, so only the hash can refuse it. A text that is no
    // SHA-256 is not compared, and neither is a range, since the hash covers the whole file. The
    // range 8+5 ends at byte 10 and may yield 2 bytes, while 2+3 from a file of 4 yields 2 where 3
    // are due.
    const std::vector<Case> cases = {
        {"whole", std::nullopt, whole, std::nullopt, nullptr},
        {"too long", std::nullopt, "01234567890123", std::nullopt, "14 bytes where its row says 10"},
        {"too short", std::nullopt, "0123", std::nullopt, "4 bytes where its row says 10"},
        {"the row's hash", std::nullopt, whole, OrvText::sha256Hex(whole), nullptr},
        {"the row's hash in capitals", std::nullopt, whole, upper(OrvText::sha256Hex(whole)), nullptr},
        {"another hash", std::nullopt, "abcdefghij", OrvText::sha256Hex(whole), "its SHA-256 differs from its row's"},
        {"a hash that is no SHA-256", std::nullopt, "abcdefghij", std::string("etag-1"), nullptr},
        {"a range", DomainService::ByteRange{2, 3}, whole, OrvText::sha256Hex("x"), nullptr},
        {"a range past the end", DomainService::ByteRange{8, 5}, whole, std::nullopt, nullptr},
        {"a short range", DomainService::ByteRange{2, 3}, "0123", std::nullopt, "2 bytes where its row says 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed->setDownloadURL(uuid(4), uuid(40), OrvSignedURL{address, now + 300, uuid(40)});
        feed->setFetch(address, c.served);
        feed->setContentHash(uuid(4), uuid(40), c.hash.value_or(""));
        // Created for each case, so a message from an earlier refusal cannot satisfy this one's
        // check.
        platform::LogCapture log;
        DomainService::DownloadItemParameter request;
        request.identifier = fileId;
        request.range = c.range;
        const auto before = ledger();
        if (!c.refusal) {
            EXPECT_EQ(outcomeOf([&] { source->downloadContents(request); }), "ok");
            continue;
        }
        // The refusal is retryable, and it also drops the signed address, so the next attempt asks
        // for a fresh one.
        EXPECT_EQ(outcomeOf([&] { source->downloadContents(request); }), "status 408");
        EXPECT_TRUE(log.contains(platform::LogLevel::error, "download refused for a.txt: " + std::string(c.refusal)));
        for (const auto& record : log.records()) EXPECT_EQ(record.message.find("sig=secret"), std::string::npos);
        // Refused bytes are not logged as a download.
        EXPECT_EQ(ledger(), before);
        std::lock_guard guard(source->lock);
        EXPECT_TRUE(source->signedURLs.empty());
    }
}

// The request names the current version and would otherwise be valid. The answer is a 400 with a
// text for the user, not a 408, because retrying cannot help until the item is put back.
TEST_F(LiveContents, recentlyDeletedItemsAreRefusedFirst) {
    {
        std::lock_guard guard(source->lock);
        source->entries.at(fileId).userInfo.edit().inRecentlyDeleted = true;
    }
    try {
        source->contentStorageType(storageRequest(fileId));
        FAIL() << "answered";
    } catch (const CommonError& error) {
        EXPECT_EQ(error.httpStatus(), 400);
        ASSERT_NE(error.message(), nullptr);
        EXPECT_EQ(*error.message(), "This item is in Recently Deleted. Put it back to open it.");
    }
}

// A report writes a log line and may empty the cache. Only the outcome with http 403 counts as a
// sign that the address no longer works; a timeout says nothing about it and keeps the address.
TEST_F(LiveContents, fetchReportsDropExpiredAddresses) {
    feed->setDownloadURL(uuid(4), uuid(40), OrvSignedURL{"https://storage/a", now + 300, uuid(40)});
    source->contentStorageType(storageRequest(fileId));
    auto cached = [&] {
        std::lock_guard guard(source->lock);
        return source->signedURLs.size();
    };
    struct Case {
        const char* outcome;
        bool dropped;
    };
    for (const auto& c : {Case{"ok", false}, Case{"hit", false}, Case{"timed out", false}, Case{"http 403 forbidden", true}}) {
        SCOPED_TRACE(c.outcome);
        // Signs again if an earlier case dropped the address, so the cases do not depend on their
        // order.
        if (cached() == 0) source->contentStorageType(storageRequest(fileId));
        source->reportRemoteFetch({fileId, DomainService::ByteRange{0, 10}, 10, 3, c.outcome, std::nullopt});
        EXPECT_EQ(cached() == 0, c.dropped);
    }
    const auto text = ledger();
    // The outcome picks the last columns: ok becomes remote, hit becomes readahead-hit, and other
    // outcomes become remote-failed followed by their text.
    EXPECT_NE(text.find("a.txt\t0+10\t10\t3\tremote\n"), std::string::npos);
    EXPECT_NE(text.find("a.txt\t0+10\t10\t3\treadahead-hit\n"), std::string::npos);
    EXPECT_NE(text.find("a.txt\t0+10\t10\t3\tremote-failed\thttp 403 forbidden\n"), std::string::npos);
    // An identifier without an entry is logged by its number and a missing range as full. The
    // extra detail does not appear: the line ends right after the outcome.
    source->reportRemoteFetch({ItemIdentifier(12345), std::nullopt, 0, 0, "expired", std::string("detail")});
    EXPECT_NE(ledger().find("item 12345\tfull\t0\t0\tremote-failed\texpired\n"), std::string::npos);
}

class FlatContents : public LiveSourceTest {
protected:
    // The source built by the base is stopped before it is replaced. The reference is added after
    // install, which supplies only the entry, so that 500 is known as a document.
    FlatContents() {
        source->stop();
        source = make(true);
        Entry doc = fileEntry(500, 1, 9);
        doc.name = "Notes.md";
        install({doc}, 10);
        std::lock_guard guard(source->lock);
        source->refs.insert_or_assign(ItemIdentifier(500), OrvSource::OrvRef::doc(uuid(1), uuid(77)));
    }
};

TEST_F(FlatContents, testSpaceDocumentsAreServedFromTheTreeInRange) {
    platform::LogCapture log;
    DomainService::DownloadItemParameter request;
    request.identifier = ItemIdentifier(500);
    // The entry exists but its body does not, so the answer is a retryable refusal rather than an
    // empty file.
    EXPECT_EQ(outcomeOf([&] { source->downloadContents(request); }), "status 408");
    EXPECT_TRUE(log.contains("doc body missing for Notes.md — answering server unreachable"));

    {
        std::lock_guard guard(source->lock);
        // Fifty bytes with an A at offset 10, so the first byte returned tells where the reading
        // began.
        source->docBodies[ItemIdentifier(500)] = std::string(50, 'x').replace(10, 1, "A");
    }
    struct Case {
        std::optional<DomainService::ByteRange> range;
        std::size_t size;
        char first;
    };
    // 10+100 is cut to the 40 bytes that remain. A length of 0 gives the whole body from its
    // start, ignoring the offset, and an offset of 70 past the end gives no bytes instead of an
    // error.
    for (const auto& c : {Case{DomainService::ByteRange{10, 100}, 40, 'A'}, Case{DomainService::ByteRange{10, 0}, 50, 'x'},
                          Case{std::nullopt, 50, 'x'}, Case{DomainService::ByteRange{70, 5}, 0, 0}}) {
        request.range = c.range;
        auto [answer, bytes] = source->downloadContents(request);
        EXPECT_EQ(bytes.size(), c.size);
        // The empty answer has no first byte to look at.
        if (c.size) {
            EXPECT_EQ(bytes.contents()[0], c.first);
        }
    }
}

}  // namespace
