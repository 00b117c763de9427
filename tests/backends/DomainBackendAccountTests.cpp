/*
 * Checks how a domain backend behaves with a tree builder behind it: when one is chosen, how
 * callers are authorized, and which calls are forwarded, refused or do nothing. The choice is made
 * while the backend is constructed, so the tests put accounts, defaults and configuration files in
 * place first and call makeBackend afterwards. A fake builder records the calls it gets, and tests
 * compare the part of that record that one route added. The forwarding tests work on one backend
 * and its fake builder, which the fixture builds afresh for each test.
 */
#include "BackendTestSupport.h"
#include "Server/backends/AccountDomainBackend.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/journal/OrvWriteError.h"

#include "Common/DefaultsKeys.h"

#include <algorithm>
#include <cctype>

namespace backendtest {
namespace {

using namespace DomainService;
using Case = CommonError::Case;

// The identifier is pasted into the JSON text without escaping, so it must not hold quotes or
// backslashes. The decision table passes it in mixed letter case to check that the comparison with
// the account ignores case.
const std::string spikeFile(const std::string& spaceId) {
    return R"({"origin":"https://app.example.test","apiKey":"key-never-logged","spaceId":")" + spaceId +
           R"(","spaceName":"Spike"})";
}

class AccountDomainTest : public BackendTest {
protected:
    // Gives access to the builders made while a backend is constructed. Tests read last() right
    // after makeBackend, because a later backend may bring a newer builder.
    FactoryGuard factory;
};

// ---- authorization -------------------------------------------------------------------------

TEST_F(AccountDomainTest, AuthorizationTable) {
    // A secret is 12 random hexadecimal digits; a copy in other letter case needs a letter in it.
    auto hasLetter = [](const std::string& text) {
        // The parameter is an unsigned char because std::isalpha has undefined behaviour for
        // negative values other than EOF.
        return std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
    };
    // A secret made of decimal digits alone has a chance of (10/16)^12, about 0.36 percent, and
    // would make the lowered copy equal to the original. The loop adds the account again until a
    // letter turns up, and its bound of 100 keeps a broken generator from hanging the test.
    AccountService::Account plainRow = addAccount("plain-1", "Plain");
    for (int attempt = 0; attempt < 100 && !hasLetter(plainRow.secret); ++attempt)
        plainRow = addAccount("plain-1", "Plain");
    const auto accountRow = addAccount("acct-1", "Acct");
    // The configuration names the account in capitals while the account itself is "acct-1". The
    // backend must still get its tree builder, which the assertion below requires before the table
    // is worth running.
    makeAccountDomain("ACCT-1");
    auto plain = makeBackend("plain-1");
    auto accountDomain = makeBackend("acct-1");
    ASSERT_TRUE(accountDomain->hasTreeBuilder());
    ASSERT_FALSE(plain->hasTreeBuilder());

    struct Row {
        std::shared_ptr<DomainBackend> backend;
        bool ignoreAuthentication;
        std::optional<std::string> header;
        bool approved;
    };
    // Reads the secret from the backend's own account, so the table compares against what that
    // backend holds and not against a row saved earlier.
    auto secretOf = [](const std::shared_ptr<DomainBackend>& b) { return b->account().secret; };
    std::string lowered = secretOf(plain);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Guards the lowered row of the table: were the two texts equal, that row would send the
    // correct secret and still expect a refusal.
    ASSERT_NE(lowered, secretOf(plain));
#ifdef ORVALE_TEST_HOOKS
    const bool honoursIgnoreAuthentication = true;
#else
    const bool honoursIgnoreAuthentication = false;  // the setting has no effect outside test builds
#endif
    // The header must match the backend's own secret exactly: a missing one, another letter case,
    // a trailing space and another account's secret are all refused. The last row shows that
    // ignoreAuthentication opens nothing for an account domain, even in a build where a plain
    // domain honours it.
    const std::vector<Row> rows = {
        {plain, false, secretOf(plain), true},
        {plain, false, std::nullopt, false},
        {plain, false, lowered, false},
        {plain, false, secretOf(plain) + " ", false},
        {plain, false, secretOf(accountDomain), false},
        {plain, true, std::nullopt, honoursIgnoreAuthentication},
        {accountDomain, false, secretOf(accountDomain), true},
        {accountDomain, true, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.backend->displayName() + " ignore=" + std::to_string(row.ignoreAuthentication) + " header=" +
                     row.header.value_or("(none)"));
        // Both backends were built before the loop, so the setting has to be read at the time of
        // the check for these rows to differ.
        defaults->set(DefaultsKeys::ignoreAuthentication, row.ignoreAuthentication);
        api::HeaderMap headers;
        if (row.header) headers["x-authorization"] = *row.header;
        // Emptied for each row, otherwise the message of an earlier refusal would satisfy or spoil
        // the log check of this one.
        logs.clear();
        const auto error = errorOf([&] { row.backend->checkForDomainApproval(headers, "/ListFolder"); });
        EXPECT_EQ(error, row.approved ? std::nullopt : std::optional(Case::authenticationRequired));
        // The message must appear exactly when the call is refused, so an approved call that logs
        // it fails as well. Display name and path are joined with nothing between them, since the
        // path brings its own slash.
        EXPECT_EQ(logs.contains(platform::LogLevel::error,
                                "✋ " + row.backend->displayName() + "/ListFolder: missing authorization"),
                  !row.approved);
    }
    (void)accountRow;
}

// ---- the decision --------------------------------------------------------------------------

TEST_F(AccountDomainTest, TreeBuilderDecisionTable) {
    // A row without a kind expects a backend with no tree builder.
    struct Row {
        std::string name;
        std::optional<std::string> accountUserId;
        bool driveConfig;
        std::optional<std::string> spikeSpace;
        std::optional<OrvTreeBuilderKind> kind;
    };
    // An account domain needs both a matching signed-in user and the drive configuration. In the
    // second row the user matches but the configuration is absent, and the matching test space
    // does not step in: there is no builder at all. The third row shows the same for another
    // user's sign-in. The test space counts only when no account user is set.
    const std::vector<Row> rows = {
        {"account domain, other letter case", "abc", true, std::nullopt, OrvTreeBuilderKind::accountDomain},
        {"account domain without configuration", "abc", false, "ABC", std::nullopt},
        {"another account signed in", "someone", true, "ABC", std::nullopt},
        {"test space", std::nullopt, false, "aBc", OrvTreeBuilderKind::testSpace},
        {"nothing configured", std::nullopt, true, std::nullopt, std::nullopt},
        {"unreadable test space", std::nullopt, false, "broken", std::nullopt},
    };
    addAccount("ABC", "");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The defaults and the container outlive a row, so each row sets or clears the user and
        // deletes both files before writing its own. A leftover file would change the decision of
        // the next row.
        if (row.accountUserId)
            defaults->set("orv.accountUserId", *row.accountUserId);
        else
            defaults->remove("orv.accountUserId");
        std::filesystem::remove(container() / "orvale-drive.json");
        std::filesystem::remove(container() / "orvale-spike.json");
        if (row.driveConfig) writeDriveConfig();
        // The "broken" file carries the right spaceId but lacks the other fields that spikeFile
        // writes. It shows that a matching identifier is not enough when the configuration is
        // incomplete.
        if (row.spikeSpace)
            writeFile(container() / "orvale-spike.json",
                      *row.spikeSpace == "broken" ? std::string(R"({"spaceId":"ABC"})") : spikeFile(*row.spikeSpace));

        // builders() keeps growing over the rows, so a row without a builder is proved by an
        // unchanged count and not by an empty list.
        const auto before = factory.builders().size();
        logs.clear();
        auto backend = makeBackend("ABC");
        EXPECT_EQ(backend->hasTreeBuilder(), row.kind.has_value());
        if (!row.kind) {
            EXPECT_EQ(factory.builders().size(), before);
            EXPECT_FALSE(logs.contains("🥝 Orv-backed domain"));
            continue;
        }
        const auto& assembly = factory.last()->assembly;
        EXPECT_EQ(assembly.kind, *row.kind);
        EXPECT_EQ(assembly.domainIdentifier, "ABC");
        EXPECT_EQ(assembly.displayName, "Orvale");
        EXPECT_EQ(assembly.rootItemIdentifier, backend->rootItemIdentifier());
        EXPECT_EQ(assembly.trashItemIdentifier, backend->trashItemIdentifier());
        // The file name uses the lower-case form of the identifier although the domain is "ABC",
        // so the same account finds the same file however its identifier is written.
        EXPECT_EQ(assembly.saveTimesFile, container() / "orv-save-times-abc.json");
        EXPECT_EQ(assembly.tokenCheckNumber, backend->account().tokenCheckNumber);
        // Together with the next line this checks that just the configuration belonging to the
        // chosen kind is handed over: the drive one for an account domain, the spike one for a
        // test space.
        EXPECT_EQ(assembly.driveConfig.has_value(), *row.kind == OrvTreeBuilderKind::accountDomain);
        EXPECT_EQ(assembly.spikeConfig.has_value(), *row.kind == OrvTreeBuilderKind::testSpace);
        // Refreshing has to be the last thing asked of the builder during construction, after
        // whatever setup came before it.
        EXPECT_EQ(factory.last()->calls().back(), "startRefreshing 240");
        EXPECT_TRUE(logs.contains(platform::LogLevel::info, "🥝 Orv-backed domain  (ABC)"));
    }
    EXPECT_FALSE(logs.contains("key-never-logged"));
}

TEST_F(AccountDomainTest, WithoutAFactoryTheDomainStaysPlain) {
    // Replaces the factory with an empty one before the backend is made. The account domain is
    // otherwise fully configured, so the missing factory is the sole reason for staying plain.
    OrvTreeBuilderFactory::set({});
    addAccount("acct-1", "Acct");
    makeAccountDomain("acct-1");
    // Saved for the last check: the token check number may be renewed only for a domain that
    // really gets a builder. A renewal here would make tokens from earlier answers expire for
    // nothing.
    const auto before = db->account("acct-1").tokenCheckNumber;
    auto backend = makeBackend("acct-1");
    EXPECT_FALSE(backend->hasTreeBuilder());
    EXPECT_TRUE(logs.contains(platform::LogLevel::info, "stays a plain domain"));
    EXPECT_EQ(db->account("acct-1").tokenCheckNumber, before);
}

// Goes through three launches of one account: no floor file, a readable one and an unreadable one.
// The number is kept only in the second case. The file name has the identifier in lower case
// although the account is "Acct-1".
TEST_F(AccountDomainTest, TokenCheckSeedingFollowsTheRankFloorFile) {
    addAccount("Acct-1", "Acct");
    makeAccountDomain("acct-1");
    const auto original = db->account("Acct-1").tokenCheckNumber;

    auto first = makeBackend("Acct-1");  // first launch: no floor
    EXPECT_NE(first->account().tokenCheckNumber, original);
    // The new number must be stored as well as held by the backend, or the next launch would start
    // from the old one.
    EXPECT_EQ(db->account("Acct-1").tokenCheckNumber, first->account().tokenCheckNumber);
    // A first launch is no fault.
    EXPECT_TRUE(logs.contains(platform::LogLevel::info, "🥝 no rank floor for Acct-1 yet: new tokenCheckNumber"));
    // The info line also contains "rank floor", so this check names the error level to tell the
    // two apart.
    EXPECT_FALSE(logs.contains(platform::LogLevel::error, "rank floor"));

    writeFile(container() / "orv-rank-floor-acct-1.json", R"({"rank": 41})");
    const auto seeded = db->account("Acct-1").tokenCheckNumber;
    auto second = makeBackend("Acct-1");
    EXPECT_EQ(second->account().tokenCheckNumber, seeded);
    // The builder must be given the number that the backend settled on, so that both sides issue
    // and check tokens with the same value.
    EXPECT_EQ(factory.last()->assembly.tokenCheckNumber, seeded);

    // The rank is a string here, not a number. The file exists but cannot be used, so the number
    // is renewed as on a first launch, this time logged as an error.
    writeFile(container() / "orv-rank-floor-acct-1.json", R"({"rank": "x"})");
    auto third = makeBackend("Acct-1");
    EXPECT_NE(third->account().tokenCheckNumber, seeded);
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "🥝 no readable rank floor for Acct-1: new tokenCheckNumber"));
}

// ---- forwarding ----------------------------------------------------------------------------

class ForwardingTest : public AccountDomainTest {
protected:
    // The order matters: the account and configuration must exist before makeBackend decides, and
    // last() must be read before another backend is made.
    ForwardingTest() {
        addAccount("acct-1", "Acct");
        makeAccountDomain("acct-1");
        backend = makeBackend("acct-1");
        builder = factory.last();
    }
    std::shared_ptr<DomainBackend> backend;
    // The fake that stands behind backend. Tests set its failures and answers here and read back
    // its recorded calls.
    std::shared_ptr<FakeTreeBuilder> builder;
};

TEST_F(ForwardingTest, EveryForwardedRouteReachesTheTreeBuilder) {
    const ItemIdentifier item(5);
    OrvUploadRequest upload;
    upload.identity = "u1";
    upload.parent = item;
    upload.name = "n";
    upload.contentType = "text/plain";
    const std::string uploadBody = json::encode(upload);

    struct Row {
        std::string route;
        std::function<void()> call;
        std::vector<std::string> expected;
    };
    // Each expected list is the complete sequence for its route. Four reads wait for readiness
    // first, while the other routes go straight to the builder. LatestRank makes no call besides
    // the wait, yet must answer 77.
    const std::vector<Row> rows = {
        {"ListFolder", [&] { backend->listFolder({item, false, 0}); }, {"waitUntilReady", "listFolder"}},
        {"Create", [&] { backend->create({std::nullopt, item, "f", EntryType::folder, {}, {}, {}}, {}); }, {"createFolder"}},
        {"UploadBridge", [&] { backend->uploadBridge({}, uploadBody); }, {"uploadControl"}},
        {"DocumentSave", [&] { backend->documentSave({}, "md"); }, {"saveDocument"}},
        {"DocumentCreate", [&] { backend->documentCreate({}, "md"); }, {"createDocument"}},
        {"FetchItemContentStorageType", [&] { backend->fetchItemContentStorageType({item, {}, {}}); }, {"contentStorageType"}},
        {"ReportRemoteFetch", [&] { backend->reportRemoteFetch({}); }, {"reportRemoteFetch"}},
        {"FetchItem", [&] { backend->fetchItem({item}); }, {"waitUntilReady", "fetchItem"}},
        {"LatestRank", [&] { EXPECT_EQ(backend->latestRank({}).rank, 77); }, {"waitUntilReady"}},
        {"DeleteItem", [&] { backend->deleteItem({item, {}, true}); }, {"deleteItem"}},
        {"DownloadItem", [&] { EXPECT_EQ(backend->downloadItem({item, {}, false, {}}).second, "document body"); }, {"downloadContents"}},
        {"ModifyMetadata", [&] { backend->modifyMetadata({item, {}, std::nullopt, std::nullopt, {}}); }, {"modifyItem"}},
        {"FetchThumbnail", [&] { EXPECT_EQ(backend->fetchThumbnail({item, {}}).second, ""); }, {"fetchThumbnail"}},
        {"ListChanges", [&] { backend->listChanges({item, true, 0, 0}); }, {"waitUntilReady", "listChanges"}},
        {"PutBack", [&] { backend->putBack({{item}}); }, {"putBack"}},
        {"OpenOnWeb", [&] { backend->openOnWeb({item}); }, {"webPageURL"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.route);
        // calls() holds the whole history, starting with the calls made at construction. The count
        // taken here is cut off the front afterwards, which leaves just what this route added.
        const auto before = builder->calls().size();
        row.call();
        auto calls = builder->calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(calls, row.expected);
    }
    // The wait must run without the lock and the listing with it. Waiting under the lock would
    // shut out other work that needs it for as long as the tree is not ready.
    EXPECT_TRUE(builder->lockHeldInListFolder);
    EXPECT_TRUE(builder->lockFreeInWaitUntilReady);
    EXPECT_EQ(builder->lastControlFolder, container() / "upload-control");
    EXPECT_EQ(builder->lastOrigin, std::optional<std::string>("https://app.example.test"));
    // Compares the whole list, so the table's single OpenOnWeb call must have opened one page and
    // no other.
    EXPECT_EQ(browser->opened, std::vector<std::string>{builder->webPage});
    EXPECT_EQ(browser->waits.front(), std::chrono::milliseconds(5000));
}

TEST_F(ForwardingTest, DocumentRoutesAnswerTheWriteSidesFailuresWithTheirCaseAndText) {
    struct Row {
        const char* name;
        std::function<void()> failure;
        std::optional<CommonError::DomainErrorInfo> expected;  // none: the failure passes as it is
    };
    // Write and feed errors must arrive as domain errors with a fixed domain, code and text. The
    // second row throws with one identifier and builds its expected text with "x", so the answer
    // must not depend on the identifier. The last row is already a CommonError and keeps its case.
    const std::vector<Row> rows = {
        {"journal refusal", [] { throw OrvWriteError::notSent("This document request was already cleared"); },
         CommonError::DomainErrorInfo{"io.orvale.drive.OrvWriteError", 0, "This document request was already cleared"}},
        {"unknown outcome", [] { throw OrvWriteError::outcomeUnknown("5f0c7d1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5"); },
         CommonError::DomainErrorInfo{"io.orvale.drive.OrvWriteError", 3,
                                      OrvWriteError::outcomeUnknown("x").description()}},
        {"feed not ready", [] { throw OrvFeedError::notReady(); },
         CommonError::DomainErrorInfo{"io.orvale.drive.OrvFeedError", 3, OrvFeedError::notReady().text()}},
        {"a refusal of the tree", [] { throw CommonError::refused("Choose a visible Docs folder in this space."); },
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        builder->documentFailure = row.failure;
        // documentFailure stays set between the two calls, so saving and creating are both tested
        // against the same failure.
        for (const auto& call : std::vector<std::function<void()>>{[&] { backend->documentSave({}, "md"); },
                                                                   [&] { backend->documentCreate({}, "md"); }}) {
            try {
                call();
                // Reached only if the call returned normally. A failure that was not turned into a
                // CommonError is not caught below and fails the test by itself.
                ADD_FAILURE() << "no failure";
            } catch (const CommonError& error) {
                if (row.expected) {
                    // An ASSERT, because the next line dereferences the pointer.
                    ASSERT_NE(error.domainErrorInfo(), nullptr);
                    EXPECT_EQ(*error.domainErrorInfo(), *row.expected);
                } else {
                    EXPECT_EQ(error.errorCase(), CommonError::Case::refused);
                }
            }
        }
    }
}

TEST_F(ForwardingTest, RefusedAndNoOpOperations) {
    const ItemIdentifier item(5);
    // These must throw notImplemented before the builder hears of them. The last entry differs
    // from the forwarded Create route in type and body: a folder is passed on, a file with bytes
    // is refused.
    const std::vector<std::pair<std::string, std::function<void()>>> refused = {
        {"ModifyContents", [&] { backend->modifyContents({item, {}, ContentStorageType::inline_(), false}, "x"); }},
        {"UpdateThumbnail", [&] { backend->updateThumbnail({item, {}}, "x"); }},
        {"Mark", [&] { backend->mark({{item}, true, std::nullopt, std::nullopt}); }},
        {"TrashItem", [&] { backend->trashItem({item, {}}); }},
        {"ConflictVersions", [&] { backend->conflictVersions({item}); }},
        {"ResolveConflictVersions", [&] { backend->resolveConflictVersions({item, {}, {}}); }},
        {"CreateConflict", [&] { backend->createConflict({item, "x"}); }},
        {"Create with bytes", [&] { backend->create({std::nullopt, item, "f", EntryType::file, {}, {}, {}}, "1"); }},
    };
    // Compared at the very end, so it covers the refused calls and the silent ones together.
    const auto before = builder->calls().size();
    for (const auto& [route, call] : refused) {
        SCOPED_TRACE(route);
        EXPECT_EQ(errorOf(call), Case::notImplemented);
    }
    // The silent calls use the real root entry, so they cannot do nothing merely because the item
    // is unknown.
    const Entry root = db->entry(backend->rootItemIdentifier());
    const auto rankBefore = db->currentRank();
    backend->pingLock({root.identifier, "me", 1});
    backend->removeLock({root.identifier, 1});
    backend->forceLock({root.identifier});
    backend->pushRegistration({Data::fromString("t"), "no-suffix"});
    backend->simulateError({root.identifier, SimulatedError::AccessType::read, SimulatedError{"d", 1, std::nullopt}});
    EXPECT_TRUE(backend->listLocks({}).locks.empty());
    EXPECT_TRUE(backend->simulateErrorList({}).errors.empty());
    EXPECT_TRUE(db->allLocks().empty());
    EXPECT_TRUE(db->simulatedErrors().empty());
    // An unchanged rank shows that no item was touched. In a plain domain removeLock gives the
    // named item a new rank even when it removes no lock.
    EXPECT_EQ(db->currentRank(), rankBefore);
    EXPECT_EQ(builder->calls().size(), before);
}

// A readiness failure must reach the caller with its own case, and nothing may be read after it.
// Otherwise an unready tree could be listed as if it were complete.
TEST_F(ForwardingTest, WaitingReadsPassReadinessErrorsOnWithoutReading) {
    builder->notReady = CommonError::timedOut();
    EXPECT_EQ(errorOf([&] { backend->listFolder({ItemIdentifier(1), false, 0}); }), Case::timedOut);
    builder->notReady = CommonError::authenticationRequired();
    EXPECT_EQ(errorOf([&] { backend->latestRank({}); }), Case::authenticationRequired);
    const auto calls = builder->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "listFolder"), 0);
}

TEST_F(ForwardingTest, UploadBridgeBodyLimitAndDecoding) {
    OrvUploadRequest upload;
    upload.identity = "u1";
    upload.parent = ItemIdentifier(5);
    upload.name = "n";
    upload.contentType = "text/plain";
    std::string body = json::encode(upload);
    // JSON allows trailing blanks, so the padded body still decodes and is exactly as long as the
    // limit permits. One more blank then fails because of its length alone.
    body.resize(AccountDomainBackend::uploadBridgeBodyLimit, ' ');
    EXPECT_EQ(backend->uploadBridge({}, body).kind, OrvUploadResponse::Kind::completed);
    body.push_back(' ');
    EXPECT_EQ(errorOf([&] { backend->uploadBridge({}, body); }), Case::invalidParameters);
    EXPECT_THROW(backend->uploadBridge({}, ""), std::exception);
    const auto calls = builder->calls();
    // One recorded call, from the body at the limit: neither the oversized nor the empty body got
    // as far as the builder.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "uploadControl"), 1);
}

TEST_F(ForwardingTest, OpenOnWebOutcomes) {
    struct Row {
        std::string page;
        platform::BrowserOpener::Outcome outcome;
        bool refused;
        bool handedToBrowser;
    };
    // No answer from the browser counts as success, and only a refusal becomes an error. For the
    // last two rows the browser would have said "opened", so their refusal must come from the
    // address scheme, before the browser is asked.
    const std::vector<Row> rows = {
        {"https://app.example.test/p", platform::BrowserOpener::Outcome::opened, false, true},
        {"https://app.example.test/p", platform::BrowserOpener::Outcome::noAnswer, false, true},
        {"https://app.example.test/p", platform::BrowserOpener::Outcome::refused, true, true},
        {"file:///etc/passwd", platform::BrowserOpener::Outcome::opened, true, false},
        {"javascript:alert(1)", platform::BrowserOpener::Outcome::opened, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.page);
        builder->webPage = row.page;
        browser->outcome = row.outcome;
        browser->opened.clear();
        try {
            backend->openOnWeb({ItemIdentifier(5)});
            // Reached only when openOnWeb returned, so a row that should have been refused fails
            // here. The catch block holds the opposite check.
            EXPECT_FALSE(row.refused);
        } catch (const CommonError& error) {
            EXPECT_TRUE(row.refused);
            EXPECT_EQ(error.errorCase(), Case::refused);
            EXPECT_EQ(*error.message(), "Orvale couldn't open your web browser.");
        }
        // A refused opening still counts as handed over, which separates a browser's refusal from
        // an address that never reached it.
        EXPECT_EQ(browser->opened.size(), row.handedToBrowser ? 1u : 0u);
    }
    // Without a configuration file the builder is still asked, with no origin.
    std::filesystem::remove(container() / "orvale-drive.json");
    builder->webPage = "https://app.example.test/p";
    backend->openOnWeb({ItemIdentifier(5)});
    EXPECT_EQ(builder->lastOrigin, std::nullopt);
}

TEST_F(ForwardingTest, StopStopsTheTreeBuilder) {
    backend->stop();
    EXPECT_EQ(builder->calls().back(), "stop");
}

}  // namespace
}  // namespace backendtest
