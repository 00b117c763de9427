// The facade's routes on a running engine's local API: only the local client key opens them, and
// every argument of the wrong form is refused before anything is read or written.
#include "Server/mounts/OrvDomainRemoval.h"
#include "Server/mounts/OrvFacadeBackend.h"
#include "Server/mounts/OrvMounts.h"

#include "Common/AccountService.h"
#include "Common/OrvFacade.h"
#include "Extension/DomainConnection.h"
#include "Server/backends/StandaloneServer.h"
#include "platform/AtomicFile.h"
#include "platform/DomainManager.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace {

// The lower-case spelling matters: a test sends this same id in capitals and expects exactly this
// string back in the list of kept spaces.
const std::string shownSpace = "6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a";

// A registry whose removals fail while `failing` is set, as a busy file manager's would.
class FlakyDomainManager : public platform::DomainManager {
public:
    using platform::DomainManager::DomainManager;
    // While failing is set, the completion is answered at once with an ioFailure and the base
    // class is never called, so the registry and the domain's folder stay as they were. The
    // error's text comes back to the client inside the outcome's reason.
    void remove(const platform::Domain& domain, platform::DomainRemovalMode mode, RemovalCompletion completion) override {
        if (failing) {
            completion(platform::DomainError(platform::DomainError::Code::ioFailure, "the registry is busy"), std::nullopt);
            return;
        }
        platform::DomainManager::remove(domain, mode, std::move(completion));
    }
    // Atomic because the test flips it from its own thread while removals arrive through the
    // running server.
    std::atomic<bool> failing{false};
};

// Runs a real engine on a temporary folder and talks to it over its local port. The same defaults
// and domain manager go to both the mounts environment and the server, so a test can send a change
// through a route and check it directly in defaults_ or manager_.
class FacadeRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        OrvMounts::Environment environment;
        environment.container = folder_.path();
        environment.defaults = defaults_;
        environment.domainManager = manager_;
        // Captures this in an environment that OrvMounts keeps beyond the fixture, which is why
        // TearDown has to replace it. The lock is needed because a test changes signedIn_ while
        // the engine may be asking for it.
        environment.signedInUser = [this] {
            std::lock_guard guard(mutex_);
            return signedIn_;
        };
        OrvMounts::setEnvironment(std::move(environment));

        StandaloneServer::Options options;
        options.container = folder_.path();
        // Port 0 lets the system pick a free port, so connections must ask server_->port() after
        // run() instead of assuming a number.
        options.port = 0;
        options.defaults = defaults_;
        options.domainManager = manager_;
        options.notificationCenter = &center_;
        options.keyedBackends.push_back(api::KeyedBackend::of(std::make_shared<OrvFacadeBackend>()));
        server_ = StandaloneServer::make(std::move(options));
        server_->run();
    }
    void TearDown() override {
        // The fixture lets go of the server before the environment is emptied, so the engine is
        // not left running requests against an environment already reset.
        server_.reset();
        OrvMounts::setEnvironment({});
    }

    DomainConnection local() const { return DomainConnection::forAccounts("127.0.0.1", server_->port(), folder_.path()); }
    // Takes any pair of domain and secret, so that requests with a wrong key reach the same port
    // as the valid ones.
    DomainConnection with(std::string domain, std::string secret) const {
        return DomainConnection("127.0.0.1", server_->port(), std::move(domain), std::move(secret));
    }

    // Order matters here: the initializers of defaults_ and manager_ use folder_ and center_,
    // which therefore have to be declared above them. Members are destroyed in reverse, so the
    // folder outlasts everything built on it.
    testsupport::TestFolder folder_;
    platform::NotificationCenter center_{std::nullopt};
    std::shared_ptr<platform::SharedDefaults> defaults_ =
        std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(folder_.path(), &center_));
    std::shared_ptr<FlakyDomainManager> manager_ = std::make_shared<FlakyDomainManager>(folder_.path());
    std::shared_ptr<StandaloneServer> server_;
    std::mutex mutex_;
    std::optional<std::string> signedIn_ = "aaaaaaaa-1111-4a2b-9c3d-000000000001";  // guarded by mutex_
};

// The error a call was refused with, as "case <n>" (or "ok" / the failure's text).
std::string refusalOf(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const CommonError& error) {
        // Both numbers are kept, as in "status 401 case 14", so a comparison pins the HTTP status
        // together with the error case. Any other exception yields its own text, which matches no
        // expected refusal and shows up in the failure output.
        return "status " + std::to_string(error.httpStatus()) + " case " + std::to_string(error.caseNumber());
    } catch (const std::exception& error) {
        return error.what();
    }
}

TEST_F(FacadeRoutes, TheLocalKeyReadsAndChangesTheSettings) {
    auto engine = local();
    auto settings = engine.call(OrvFacade::SettingsParameter{});
    ASSERT_EQ(settings.switches.size(), 6u);
    // On a fresh container every switch is off, and the answer lists them in the order of
    // OrvFacade::switchNames. The check below relies on that order when it finds "folder-changes"
    // at index 1.
    for (std::size_t i = 0; i < settings.switches.size(); ++i) {
        EXPECT_EQ(settings.switches[i].name, OrvFacade::switchNames[i]);
        EXPECT_FALSE(settings.switches[i].on);
    }
    settings = engine.call(OrvFacade::SetSwitchParameter{"folder-changes", true});
    EXPECT_TRUE(settings.switches[1].on);
    EXPECT_TRUE(defaults_->boolValue("orv.folderChangesEnabled").value_or(false));

    // The id goes in with capitals and is stored in lower case, so two spellings of one space
    // cannot become two entries.
    settings = engine.call(OrvFacade::SetSpaceSettingParameter{"keep-downloaded", "6F1C2B8E-0D4A-4C53-9A77-1F2E3D4C5B6A", true});
    EXPECT_EQ(settings.keptDownloaded, std::vector<std::string>{shownSpace});
    settings = engine.call(OrvFacade::SetSpaceSettingParameter{"document-editing", shownSpace, true});
    EXPECT_TRUE(OrvMounts::documentEditingEnabled(shownSpace));

    EXPECT_EQ(engine.call(OrvFacade::SpaceFolderParameter{shownSpace}).identifier, OrvMounts::spaceFolderItemIdentifier(shownSpace));
    // No feed or mounted domain exists for this space, and the routes answer that plainly instead
    // of failing: projects and path are absent, and zero feeds were refreshed.
    EXPECT_EQ(engine.call(OrvFacade::ProjectsParameter{shownSpace}).projects, std::nullopt);
    EXPECT_EQ(engine.call(OrvFacade::RefreshSpaceParameter{shownSpace}).feeds, 0);
    EXPECT_EQ(engine.call(OrvFacade::LocateParameter{shownSpace}).path, std::nullopt);
}

TEST_F(FacadeRoutes, OnlyTheLocalClientKeyOpensTheRoutes) {
    // Gives the cases below a genuine domain secret to try, and a domain "d1" that a wrongly
    // accepted removal would take away.
    const auto account = local().call(AccountService::CreateAccountParameter{"Drive", "d1", std::nullopt, false}).account;
    const std::string key = DomainConnection::readLocalApiKey(folder_.path());
    const std::string refused = "status 401 case 14";
    struct Case {
        const char* name;
        std::string domain;
        std::string secret;
    };
    // The second key has the right length but wrong bytes, and the third starts with the whole
    // right key. A comparison of length alone or of a prefix alone would let one of them through.
    const Case cases[] = {
        {"no key", "", ""},
        {"another key", "", std::string(key.size(), 'x')},
        {"the key with a byte more", "", key + "x"},
        {"a domain's secret", account.identifier, account.secret},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusalOf([&] { with(c.domain, c.secret).call(OrvFacade::SettingsParameter{}); }), refused) << c.name;
        EXPECT_EQ(refusalOf([&] { with(c.domain, c.secret).call(OrvFacade::SetSwitchParameter{"show-docs", true}); }),
                  refused)
            << c.name;
        EXPECT_EQ(refusalOf([&] { with(c.domain, c.secret).call(OrvFacade::RemoveDomainParameter{"d1"}); }), refused)
            << c.name;
    }
    // Checks for the key's presence, not its value, because even a stored "off" would mean that a
    // refused call had written something.
    EXPECT_FALSE(defaults_->contains("orv.showDocs"));
    EXPECT_EQ(manager_->domains().size(), 1u) << "a refused removal removed the domain";
    // The key itself opens them, whatever domain the request names.
    EXPECT_EQ(refusalOf([&] { with(account.identifier, key).call(OrvFacade::SettingsParameter{}); }), "ok");
}

TEST_F(FacadeRoutes, ArgumentsOfTheWrongFormAreRefusedAndChangeNothing) {
    auto engine = local();
    const std::string invalid = "status 400 case 12";
    // A snapshot of all the defaults, so a stray write under any key is noticed, not just one
    // under the key a case names.
    const std::string before = defaults_->dictionary().dump();
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string refusal;
    };
    // Switch names are matched by exact case, unlike space ids. "show-docs" is a valid switch yet
    // no space setting, so each route has to check against its own names. The removal cases matter
    // because a domain's identifier is also the name of its folder under "domains", where "..", or
    // a path, would point elsewhere.
    const Case cases[] = {
        {"an unknown switch", [&] { engine.call(OrvFacade::SetSwitchParameter{"all", true}); }, invalid},
        {"a switch in capitals", [&] { engine.call(OrvFacade::SetSwitchParameter{"Show-Docs", true}); }, invalid},
        {"an unknown space setting", [&] { engine.call(OrvFacade::SetSpaceSettingParameter{"show-docs", shownSpace, true}); }, invalid},
        {"a space that is no UUID", [&] { engine.call(OrvFacade::SetSpaceSettingParameter{"keep-downloaded", "../x", true}); }, invalid},
        {"projects of a number", [&] { engine.call(OrvFacade::ProjectsParameter{"42"}); }, invalid},
        {"refresh of an empty space", [&] { engine.call(OrvFacade::RefreshSpaceParameter{""}); }, invalid},
        {"the folder of a name", [&] { engine.call(OrvFacade::SpaceFolderParameter{"Team"}); }, invalid},
        {"locate a path", [&] { engine.call(OrvFacade::LocateParameter{"a/b"}); }, invalid},
        {"remove an empty domain", [&] { engine.call(OrvFacade::RemoveDomainParameter{""}); }, invalid},
        {"remove \".\"", [&] { engine.call(OrvFacade::RemoveDomainParameter{"."}); }, invalid},
        {"remove \"..\"", [&] { engine.call(OrvFacade::RemoveDomainParameter{".."}); }, invalid},
        {"remove a path", [&] { engine.call(OrvFacade::RemoveDomainParameter{"d1/../.."}); }, invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(refusalOf(c.call), c.refusal) << c.name;
    EXPECT_EQ(defaults_->dictionary().dump(), before);

    // Signed out, document editing is refused with a reason instead of answering as if it were on.
    {
        // The guard's block must end before the next call: the engine takes the same mutex to ask
        // who is signed in, and holding it while waiting for the answer would deadlock.
        std::lock_guard guard(mutex_);
        signedIn_.reset();
    }
    try {
        engine.call(OrvFacade::SetSpaceSettingParameter{"document-editing", shownSpace, true});
        ADD_FAILURE() << "document editing was switched for nobody";
    } catch (const CommonError& error) {
        // The message is a pointer, so the test stops here if it is null instead of dereferencing
        // it on the next line.
        ASSERT_NE(error.message(), nullptr);
        EXPECT_EQ(*error.message(), "Document editing belongs to the signed-in user: sign in first");
    }
    EXPECT_EQ(defaults_->dictionary().dump(), before);
}

TEST_F(FacadeRoutes, ARemovalThatCannotBeConfirmedIsPendingUntilOneIs) {
    auto engine = local();
    engine.call(AccountService::CreateAccountParameter{"Drive", "d1", std::nullopt, false});
    auto listed = engine.call(OrvFacade::DomainsParameter{});
    ASSERT_EQ(listed.domains.size(), 1u);
    EXPECT_EQ(listed.domains[0].identifier, "d1");

    manager_->failing = true;
    // Asked for as "D1" although it was created as "d1": the answer is stillMounted, not
    // notMounted, so the lookup ignores case. The pending list keeps the spelling of the request,
    // and the later removal of "d1" still has to clear the "D1" entry.
    auto outcome = engine.call(OrvFacade::RemoveDomainParameter{"D1"});
    EXPECT_EQ(outcome.outcome, OrvFacade::stillMounted);
    EXPECT_EQ(outcome.reason, "removing failed: the registry is busy");
    EXPECT_EQ(engine.call(OrvFacade::DomainsParameter{}).pendingRemovals, std::vector<std::string>{"D1"});

    // A file the user made in the domain's folder was never placed: the removal keeps it, and
    // names the folder it kept it in.
    platform::AtomicFile::write(folder_.path() / "domains" / "d1" / "draft.txt", "draft");
    // From here the removal reaches the real registry, which also deals with the files in the
    // domain's folder.
    manager_->failing = false;
    outcome = engine.call(OrvFacade::RemoveDomainParameter{"d1"});
    EXPECT_EQ(outcome.outcome, OrvFacade::removed);
    ASSERT_TRUE(outcome.preserved);
    const std::filesystem::path kept(*outcome.preserved);
    EXPECT_EQ(kept.parent_path(), folder_.path() / "preserved");
    EXPECT_EQ(platform::AtomicFile::read(kept / "draft.txt").value_or(""), "draft");
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "domains" / "d1"));
    listed = engine.call(OrvFacade::DomainsParameter{});
    EXPECT_TRUE(listed.domains.empty());
    EXPECT_TRUE(listed.pendingRemovals.empty());
    // Once the last pending removal is confirmed the key itself is gone; an empty list is not left
    // behind.
    EXPECT_FALSE(defaults_->contains(OrvDomainRemoval::pendingKey));
    // Removing a domain that is already gone is answered with an outcome, not an error, so a
    // client may repeat the request.
    EXPECT_EQ(engine.call(OrvFacade::RemoveDomainParameter{"d1"}).outcome, OrvFacade::notMounted);
}

}  // namespace
