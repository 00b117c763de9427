// The session changed by another process while the engine runs: `orvale-server sign-out`, the
// keyring's item removed (the service still takes the token), or another user signed in. The
// engine reads the keychain past what it holds in memory when its feed reconnects and before each
// document call: it sends nothing more with the old token, the drive answers as signed out, and
// signing Ada in again brings the drive back without a restart.

#include "tests/e2e/AccountDrive.h"

#include "Server/session/OrvAuth.h"
#include "Server/session/OrvDriveConfig.h"
#include "platform/Keychain.h"
#include "tests/support/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using e2e::adaId;
using e2e::demoSpace;
using e2e::idOf;

enum class Way { signOut, itemRemoved, anotherUser };

std::string nameOf(const ::testing::TestParamInfo<Way>& info) {
    switch (info.param) {
        case Way::signOut: return "SignOut";
        case Way::itemRemoved: return "KeyringItemRemoved";
        case Way::anotherUser: return "AnotherUserSignsIn";
    }
    return "?";
}

class SessionElsewhere : public e2e::AccountDriveTest, public ::testing::WithParamInterface<Way> {
protected:
    // What another process does to the keychain.
    void changeElsewhere(Way way) {
        switch (way) {
            case Way::signOut: {
                auto signOut = orvaleServer("sign-out");
                ASSERT_EQ(signOut.exitCode, 0) << signOut.out << signOut.err;
                break;
            }
            case Way::itemRemoved: {
                platform::SecretServiceKeychain keychain;
                ASSERT_EQ(keychain.remove({std::string(OrvAuth::keychainService), std::string(OrvAuth::keychainAccount),
                                           std::string(OrvDriveConfig::groupContainer)}),
                          platform::Keychain::success);
                break;
            }
            case Way::anotherUser: {
                auto signIn = orvaleServer("sign-in ben@orvale.test", "demo-password");
                ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
                break;
            }
        }
    }
    void signAdaInAgain() {
        auto signIn = orvaleServer("sign-in ada@orvale.test", "demo-password");
        ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
    }
    // Sync upgrades the service was asked for, whatever it answered.
    int upgrades() { return answered("sync.upgrade", 101) + answered("sync.upgrade", 401); }
    // orvctl ls until the drive answers as signed out; whether it did.
    bool answersSignedOut() {
        std::string listing;
        const bool refused = testsupport::eventually([&] {
            auto result = orvctl({"ls"});
            listing = result.out + result.err;
            return result.exitCode != 0 && listing.find("HTTP 401") != std::string::npos;
        });
        EXPECT_TRUE(refused) << listing << engineLog();
        return refused;
    }
    std::string listsName(const std::string& folder, const std::string& name) {
        return orvctlUntil({"ls", folder}, [&](const std::string& out) { return out.find(name) != std::string::npos; });
    }
};

// The feed's socket closes after the change: it does not connect again with the old token (no
// upgrade reaches the service), the drive answers 401 and `session` no longer shows Ada. Signed in
// again, a read brings the drive back and a teammate's file arrives over a new socket.
TEST_P(SessionElsewhere, TheFeedDoesNotReconnectWithTheOldTokenAndSigningInAgainBringsItBack) {
    mountWith({{"orv.showDocs", true}});
    const auto studio = idOf(orvctl({"ls"}).out, "Demo Studio");
    const auto album = idOf(orvctl({"ls", studio}).out, "Spring Album");
    teammateFile("bass.txt");
    ASSERT_THAT(listsName(album, "bass.txt"), HasSubstr("bass.txt")) << engineLog();

    changeElsewhere(GetParam());
    const int before = upgrades();
    ASSERT_EQ(control("sync-close", {{"spaceId", demoSpace}, {"code", 1012}, {"reason", "restarting"}}).status, 200);
    ASSERT_TRUE(answersSignedOut());
    // Found at the reconnect, or by the open socket's look at the keychain just before the close.
    const auto log = engineLog();
    EXPECT_TRUE(log.find("cannot connect — not signed in") != std::string::npos ||
                log.find("in the keychain — closing the socket") != std::string::npos)
        << log;
    auto session = orvaleServer("session");
    EXPECT_THAT(session.out, Not(HasSubstr(adaId))) << session.out;
    EXPECT_EQ(upgrades(), before) << "an upgrade went out after the change";

    signAdaInAgain();
    const auto back = e2e::untilAccepted([&] { return orvctl({"ls", album}); },
                                         [](const std::string& out) { return out.find("bass.txt") != std::string::npos; },
                                         60s);
    EXPECT_THAT(back, HasSubstr("bass.txt")) << engineLog();
    teammateFile("keys.txt");
    EXPECT_THAT(listsName(album, "keys.txt"), HasSubstr("keys.txt")) << engineLog();
    EXPECT_GT(answered("sync.upgrade", 101), 0);
    EXPECT_GT(upgrades(), before);
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionElsewhere,
                         ::testing::Values(Way::signOut, Way::itemRemoved, Way::anotherUser), nameOf);

// The feed's socket stays open and idle: the engine looks at the keychain meanwhile, so within a
// few seconds of the change the drive answers as signed out and the socket is closed, with no
// reconnect; signed in again, the drive comes back.
class OpenFeedElsewhere : public SessionElsewhere {};

TEST_P(OpenFeedElsewhere, TheOpenSocketClosesAndTheDriveAnswersSignedOutWithoutAReconnect) {
    mountWith({{"orv.showDocs", true}});
    const auto studio = idOf(orvctl({"ls"}).out, "Demo Studio");
    const auto album = idOf(orvctl({"ls", studio}).out, "Spring Album");
    teammateFile("bass.txt");
    ASSERT_THAT(listsName(album, "bass.txt"), HasSubstr("bass.txt")) << engineLog();  // the socket is open

    const int before = upgrades();
    changeElsewhere(GetParam());
    ASSERT_TRUE(answersSignedOut());
    EXPECT_THAT(engineLog(), HasSubstr("in the keychain — closing the socket"));
    auto session = orvaleServer("session");
    EXPECT_THAT(session.out, Not(HasSubstr(adaId))) << session.out;
    EXPECT_EQ(upgrades(), before) << "the feed connected again after the change";

    signAdaInAgain();
    teammateFile("keys.txt");
    const auto back = e2e::untilAccepted([&] { return orvctl({"ls", album}); },
                                         [](const std::string& out) { return out.find("keys.txt") != std::string::npos; },
                                         60s);
    EXPECT_THAT(back, HasSubstr("keys.txt")) << engineLog();
    EXPECT_GT(upgrades(), before);
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenFeedElsewhere, ::testing::Values(Way::signOut, Way::itemRemoved, Way::anotherUser),
                         nameOf);

// A renewal the service answered but whose answer is still on its way when the user signs out with
// `orvale-server sign-out`: the engine reads the keychain again before it stores the renewal, finds
// it empty and drops the renewal, so the keychain stays empty and the drive answers as signed out.
class RenewalElsewhere : public SessionElsewhere {};

TEST_F(RenewalElsewhere, ASignOutDuringARenewalIsNotUndoneWhenTheRenewalComesBack) {
    mountWith({{"orv.showDocs", true}});
    ASSERT_NE(idOf(orvctl({"ls"}).out, "Demo Studio"), "0") << engineLog();
    ASSERT_EQ(control("faults", {{"route", "auth.token"}, {"holdAnswer", true}}).status, 200);
    ASSERT_EQ(control("expire-tokens", {{"userId", adaId}}).status, 200);
    ASSERT_EQ(control("sync-close", {{"spaceId", demoSpace}, {"code", 1012}, {"reason", "restarting"}}).status, 200);
    ASSERT_TRUE(testsupport::eventually([&] {
        const auto faults = control("faults", nlohmann::json::object(), "GET");
        return faults.status == 200 && nlohmann::json::parse(faults.body).value("held", 0) == 1;
    })) << engineLog();

    changeElsewhere(Way::signOut);
    ASSERT_EQ(control("release", nlohmann::json::object()).status, 200);
    ASSERT_TRUE(testsupport::eventually([&] { return answered("auth.token", 200) >= 2; })) << engineLog();
    ASSERT_TRUE(answersSignedOut());
    EXPECT_TRUE(testsupport::eventually(
        [&] { return engineLog().find("the renewal is dropped") != std::string::npos; }))
        << engineLog();
    platform::SecretServiceKeychain keychain;
    const auto item = keychain.read({std::string(OrvAuth::keychainService), std::string(OrvAuth::keychainAccount),
                                     std::string(OrvDriveConfig::groupContainer)});
    EXPECT_EQ(item.status, platform::Keychain::itemNotFound) << "the renewal brought the session back";
    auto session = orvaleServer("session");
    EXPECT_THAT(session.out, Not(HasSubstr(adaId))) << session.out;
}

// With document editing on: after the change, a save answers not signed in before anything goes
// to the service (no export, no save), nothing is kept for recovery, and the drive answers as
// signed out though the feed's socket stayed open. Signed in again, the same save goes through.
class DocumentsElsewhere : public SessionElsewhere {};

TEST_P(DocumentsElsewhere, ASaveAnswersNotSignedInWithNothingSentAndGoesThroughAfterSigningInAgain) {
    constexpr const char* releasePlan = "d0c00000-0000-4000-8000-0000000000d1";
    mountWith({{"orv.showDocs", true}, {std::string("orv.documentEditing.") + adaId + "." + demoSpace, true}});
    const auto listing = orvctlUntil({"ls", "-r"}, [](const std::string& out) { return out.find("Release plan") != std::string::npos; });
    const auto plan = e2e::idContaining(listing, "Release plan");
    ASSERT_NE(plan, "0") << listing;
    auto stat = orvctl({"stat", plan});
    ASSERT_EQ(stat.exitCode, 0) << stat.err;
    const auto base = std::to_string(nlohmann::json::parse(stat.out)["version"]["content_version"].get<long long>());
    const auto edit = folder_.path() / "edit.md";
    std::ofstream(edit) << "# Release plan\n\nShip in June.\n";
    // Read as the file manager does before an edit: the edit's base comes from the service.
    const auto copy = (folder_.path() / "read.md").string();
    auto read = orvctl({"get", plan, copy});
    ASSERT_EQ(read.exitCode, 0) << read.err << engineLog();

    changeElsewhere(GetParam());
    const int exports = answered("api.exports.doc", 200), saves = answered("api.docs.external-save", 200);
    auto refused = orvctl({"overwrite", plan, edit.string(), "--base", base});
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    EXPECT_THAT(refused.err, HasSubstr("401")) << refused.err << engineLog();
    EXPECT_EQ(answered("api.exports.doc", 200), exports);
    EXPECT_EQ(answered("api.docs.external-save", 200), saves);
    EXPECT_EQ(answered("api.docs.external-save", 401), 0);
    EXPECT_TRUE(opsOf("doc.update", releasePlan).empty());
    ASSERT_TRUE(answersSignedOut());

    signAdaInAgain();
    const auto back = e2e::untilAccepted([&] { return orvctl({"ls", "-r"}); },
                                         [](const std::string& out) { return out.find("Release plan") != std::string::npos; },
                                         60s);
    ASSERT_THAT(back, HasSubstr("Release plan")) << engineLog();
    read = orvctl({"get", plan, copy});
    ASSERT_EQ(read.exitCode, 0) << read.err << engineLog();
    auto saved = orvctl({"overwrite", plan, edit.string(), "--base", base});
    EXPECT_EQ(saved.exitCode, 0) << saved.err << engineLog();
    EXPECT_EQ(opsOf("doc.update", releasePlan).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, DocumentsElsewhere, ::testing::Values(Way::signOut, Way::itemRemoved, Way::anotherUser),
                         nameOf);

}  // namespace
