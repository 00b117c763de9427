// OrvAuth against the emulator over TLS: sign-in, renewal, bearer reads, app API calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/OrvUpload.h"
#include "Server/contract/OrvContractDocuments.h"
#include "Server/contract/OrvDocumentRead.h"
#include "Server/contract/OrvRows.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentEdit.h"
#include "Server/session/OrvRecentFileActivity.h"
#include "platform/Log.h"
#include "platform/Passkeys.h"
#include "platform/WebAuthenticationSession.h"
#include "tests/session/KeyringControl.h"
#include "tests/session/SessionNetworkSupport.h"
#include "tests/support/Eventually.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace sessiontest {
namespace {

using AuthError = OrvAuth::AuthError;
using json::Json;

template <class F>
AuthError authErrorOf(F&& f) {
    try {
        f();
    } catch (const AuthError& e) {
        return e;
    }
    ADD_FAILURE() << "no AuthError";
    return AuthError::decode("(none)");
}

template <class F>
OrvClient::ClientError::Kind clientKindOf(F&& f) {
    try {
        f();
    } catch (const OrvClient::ClientError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no ClientError";
    return OrvClient::ClientError::Kind::rpc;
}

class OrvAuthNetwork : public ::testing::Test {
protected:
    Network net;
    OrvAuth& auth = *net.auth;
    std::string spacesURL() const {
        return net.emu.origin() + "/rest/v1/spaces?select=id,name,archived_at,updated_at";
    }
};

// ---- sign-in ------------------------------------------------------------------------------

TEST_F(OrvAuthNetwork, PasswordSignInStoresTheSessionAndTellsOnce) {
    const auto session = auth.signIn("ada@example.com", kPassword);
    EXPECT_EQ(session.userId, kAda);
    EXPECT_EQ(session.email, "ada@example.com");
    EXPECT_EQ(session.expiresAt, net.emu.clock->now() + 3600s);
    EXPECT_EQ(auth.session(), session);
    EXPECT_EQ(net.changes, 1);
    auth.signIn("ada@example.com", kPassword);  // the same user again: no change
    EXPECT_EQ(net.changes, 1);

    const auto wrong = authErrorOf([&] { auth.signIn("ada@example.com", "wrong"); });
    EXPECT_EQ(wrong, AuthError::http(400, "Invalid login credentials"));
    EXPECT_EQ(auth.session()->userId, kAda);  // a failed sign-in leaves the session
}

TEST_F(OrvAuthNetwork, BrowserSignInWithPKCEThroughTheAuthorizeRedirect) {
    const auto pkce = OrvAuth::makePKCE();
    const auto url = auth.authorizeURL("google", pkce);
    // The browser's part: the provider sends it back to the callback address with a code.
    auto reply = emulatortest::perform({.url = url, .caFile = net.emu.certificates.caFile()});
    ASSERT_EQ(reply.status, 302) << reply.body;
    const std::string callback = reply.headers.at("location");
    EXPECT_THAT(callback, ::testing::StartsWith("orvaledrive://auth/callback?code="));

    const auto session = auth.exchange(callback, pkce);
    EXPECT_EQ(session.userId, kAda);
    EXPECT_EQ(net.changes, 1);
    // A code is good once.
    EXPECT_EQ(authErrorOf([&] { auth.exchange(callback, pkce); }),
              AuthError::http(400, "invalid flow state, no valid flow state found"));

    // A code is bound to the verifier of the sign-in that asked for it.
    const auto other = emulatortest::perform({.url = auth.authorizeURL("google", pkce), .caFile = net.emu.certificates.caFile()});
    ASSERT_EQ(other.status, 302) << other.body;
    EXPECT_EQ(authErrorOf([&] { auth.exchange(other.headers.at("location"), OrvAuth::makePKCE()); }),
              AuthError::http(400, "code challenge does not match previously saved code verifier"));
    EXPECT_EQ(auth.session(), session);
}

// A browser that goes to the authorize address and comes back where the provider sends it.
class EmulatorBrowser final : public platform::BrowserOpener {
public:
    explicit EmulatorBrowser(std::filesystem::path ca) : ca_(std::move(ca)) {}
    Outcome open(const std::string& url, std::chrono::milliseconds) override {
        auto reply = emulatortest::perform({.url = url, .caFile = ca_});
        if (reply.status != 302) return Outcome::refused;
        callback_.set_value(reply.headers.at("location"));
        return Outcome::opened;
    }
    // The address the browser was sent back to, once it was.
    std::optional<std::string> callback() {
        if (future_.wait_for(10s) != std::future_status::ready) return std::nullopt;
        return future_.get();
    }

private:
    std::filesystem::path ca_;
    std::promise<std::string> callback_;
    std::future<std::string> future_ = callback_.get_future();
};

TEST_F(OrvAuthNetwork, BrowserSignInThroughTheWebAuthenticationSession) {
    auto browser = std::make_shared<EmulatorBrowser>(net.emu.certificates.caFile());
    platform::WebAuthenticationSession web(browser, net.mono);
    std::promise<platform::WebAuthenticationSession::Result> done;
    const auto pkce = OrvAuth::makePKCE();
    web.start(auth.authorizeURL("google", pkce), [&](const auto& result) { done.set_value(result); });
    const auto callback = browser->callback();
    ASSERT_TRUE(callback);

    // What the desktop entry forwards: only this application's callback completes the sign-in.
    std::string foreign = *callback;
    foreign.replace(foreign.find("://auth/"), 8, "://evil/");
    EXPECT_FALSE(web.deliver(foreign));
    EXPECT_TRUE(web.deliver(*callback));
    EXPECT_FALSE(web.deliver(*callback));  // once
    auto completed = done.get_future();
    ASSERT_EQ(completed.wait_for(10s), std::future_status::ready);
    const auto result = completed.get();
    ASSERT_TRUE(result.callback);
    EXPECT_EQ(auth.exchange(*result.callback, pkce).userId, kAda);
    EXPECT_EQ(net.changes, 1);
}

// The software authenticator behind the platform's passkey interface.
// The application's steps: the challenge, the authenticator, the sign-in.
OrvAuth::Session passkeySignIn(OrvAuth& auth, platform::Passkeys& keys) {
    const auto challenge = auth.passkeyChallenge();
    const auto answer = keys.assertion(OrvPasskey::authenticatorRequest(challenge));
    return auth.signIn(challenge, OrvPasskey::assertionFrom(answer));
}

TEST_F(OrvAuthNetwork, PasskeySignInWithASoftwareAuthenticator) {
    testsupport::SoftwarePasskeys keys(net.emu.passkey);
    const auto session = passkeySignIn(auth, keys);
    EXPECT_EQ(session.userId, kAda);
    EXPECT_EQ(auth.session(), session);
    EXPECT_EQ(net.changes, 1);
    ASSERT_EQ(keys.requests().size(), 1u);
    EXPECT_EQ(keys.requests()[0].relyingParty, OrvPasskey::relyingParty());
    EXPECT_EQ(keys.requests()[0].origin, OrvPasskey::expectedOrigin());
    EXPECT_EQ(keys.requests()[0].challenge.size(), 32u);

    // An answer for another website is refused before anything is sent.
    keys.forgeOrigin = "https://evil.example";
    try {
        passkeySignIn(auth, keys);
        ADD_FAILURE() << "signed in";
    } catch (const OrvPasskey::ClientDataRefusal& refusal) {
        EXPECT_EQ(refusal.reason(), OrvPasskey::ClientDataRefusal::Reason::otherOrigin);
    }
    EXPECT_EQ(net.requests("auth.passkey.verify"), 1);

    // A key the service does not know is refused there; the session stays.
    testsupport::SoftwarePasskey stranger;
    testsupport::SoftwarePasskeys strangerKeys(stranger);
    EXPECT_EQ(authErrorOf([&] { passkeySignIn(auth, strangerKeys); }), AuthError::http(400, "unknown credential"));
    EXPECT_EQ(auth.session(), session);
}

TEST_F(OrvAuthNetwork, SignOutTellsTheServiceAndEndsTheSessionHere) {
    auth.signIn("ada@example.com", kPassword);
    const auto token = auth.session()->accessToken;
    auth.signOut();
    EXPECT_EQ(auth.session(), std::nullopt);
    EXPECT_EQ(net.changes, 2);
    EXPECT_EQ(net.requests("auth.logout"), 1);
    // The token was ended at the service too.
    EXPECT_EQ(authErrorOf([&] { auth.bearerGET(spacesURL(), std::string(kPublishableKey), token); }).status(), 401);
}

// ---- renewal ------------------------------------------------------------------------------

TEST_F(OrvAuthNetwork, ASessionIsRenewedWith60SecondsLeftOnceForManyThreads) {
    const auto first = auth.signIn("ada@example.com", kPassword);
    net.emu.clock->advance(3600s - 61s);
    EXPECT_EQ(auth.validSession(), first);
    net.emu.clock->advance(1s);
    std::vector<std::future<OrvAuth::Session>> callers;
    for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [&] { return auth.validSession(); }));
    std::set<std::string> tokens;
    for (auto& caller : callers) tokens.insert(caller.get().accessToken);
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_NE(*tokens.begin(), first.accessToken);
    EXPECT_EQ(net.requests("auth.token"), 2);  // the sign-in and one renewal
    EXPECT_EQ(net.changes, 1);                // a renewal is no change of user
    EXPECT_EQ(net.storedSession()->accessToken, *tokens.begin());
}

TEST_F(OrvAuthNetwork, ARefusedRenewalEndsTheSessionOtherFailuresKeepIt) {
    auth.signIn("ada@example.com", kPassword);
    net.emu.clock->advance(3600s - 30s);
    for (int status : {404, 500}) {
        net.fault({{"route", "auth.token"}, {"status", status}, {"body", "{\"msg\":\"busy\"}"}});
        EXPECT_EQ(authErrorOf([&] { auth.validSession(); }), AuthError::http(status, "busy"));
        EXPECT_TRUE(auth.session());
    }
    net.fault({{"route", "auth.token"}, {"status", 401}, {"body", "{\"msg\":\"revoked\"}"}});
    EXPECT_EQ(authErrorOf([&] { auth.validSession(); }), AuthError::sessionRevoked());
    EXPECT_EQ(auth.session(), std::nullopt);
    EXPECT_EQ(net.changes, 2);
    EXPECT_EQ(authErrorOf([&] { auth.validSession(); }), AuthError::notSignedIn());
}

TEST_F(OrvAuthNetwork, ARenewalWhoseKeychainWriteFailsKeepsTheRenewedTokensInMemory) {
    const auto first = auth.signIn("ada@example.com", kPassword);
    net.emu.clock->advance(3600s - 30s);
    ASSERT_TRUE(keyringtest::lockAll());
    EXPECT_EQ(authErrorOf([&] { auth.validSession(); }), AuthError::keychain(platform::Keychain::locked));
    const auto renewed = auth.session();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->refreshToken, first.refreshToken);  // the spent refresh token is never sent again
    EXPECT_EQ(auth.validSession(), *renewed);
    EXPECT_EQ(net.requests("auth.token"), 2);
    ASSERT_TRUE(keyringtest::unlockLogin());
    auth.session();  // the write is retried at the keychain's pace, not at every access
    EXPECT_NE(net.storedSession()->refreshToken, renewed->refreshToken);
    net.mono->advance(OrvAuth::keychainRetryInterval);
    auth.session();
    const auto stored = net.storedSession();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, renewed->refreshToken);
    EXPECT_LT(std::chrono::abs(stored->expiresAt - renewed->expiresAt), 1ms);  // stored as seconds in a double
}

// A renewal stores or clears only while the session it renewed is still the current one: a
// sign-out or another user's sign-in made while the grant was out stands.
TEST_F(OrvAuthNetwork, ARenewalNeverUndoesASignOutOrAnotherSignIn) {
    auto isRenewal = [](const platform::HttpRequest& request) {
        return request.url.find("grant_type=refresh_token") != std::string::npos;
    };
    struct Row {
        const char* name;
        bool refused;                 // the service refuses the renewal
        const char* meanwhile;        // "sign-out" or "sign-in": what happens while it is out
        std::optional<std::string> expectedUser;  // who is signed in afterwards
    };
    const std::vector<Row> rows = {
        {"answered after a sign-out", false, "sign-out", std::nullopt},
        {"answered after another sign-in", false, "sign-in", kBen},
        {"refused after another sign-in", true, "sign-in", kBen},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auth.signIn("ada@example.com", kPassword);
        net.emu.clock->advance(3600s - 30s);
        auto meanwhile = [&] {
            if (std::string(row.meanwhile) == "sign-out")
                auth.signOut();
            else
                auth.signIn("ben@example.com", kPassword);
        };
        bool fired = false;
        if (row.refused) {
            net.onSend = [&](const platform::HttpRequest& request) {
                if (!isRenewal(request) || fired) return;
                fired = true;
                meanwhile();
                net.fault({{"route", "auth.token"}, {"status", 400}, {"body", "{\"msg\":\"refresh token not found\"}"}});
            };
        } else {
            net.onAnswer = [&](const platform::HttpRequest& request) {
                if (!isRenewal(request) || fired) return;
                fired = true;
                meanwhile();
            };
        }
        // The caller gets the session that is current now, or the reason there is none.
        try {
            const auto answered = auth.validSession();
            EXPECT_FALSE(row.refused);
            EXPECT_EQ(answered.userId, row.expectedUser.value_or("(none)"));
        } catch (const AuthError& error) {
            EXPECT_EQ(error, row.refused ? AuthError::sessionRevoked() : AuthError::notSignedIn());
        }
        EXPECT_TRUE(fired);
        net.onSend = nullptr;
        net.onAnswer = nullptr;
        const auto current = auth.session();
        EXPECT_EQ(current ? std::optional(current->userId) : std::nullopt, row.expectedUser);
        const auto stored = net.storedSession();
        EXPECT_EQ(stored ? std::optional(stored->userId) : std::nullopt, row.expectedUser);
        if (row.expectedUser && stored && current) {
            EXPECT_EQ(stored->accessToken, current->accessToken);
        }
        auth.signOut();
        net.emu.control("DELETE", "faults");
    }
}

// The same against another process: the keychain is read again just before the renewal writes
// (or, refused, removes) the item, and is changed only while it still holds the session renewed.
// Another process that removed the item (a sign-out) or signed Ben in while the grant was out, or
// while the renewal's failed write waited for its paced retry, finds the keychain as it left it,
// and this process takes that session.
TEST_F(OrvAuthNetwork, ARenewalStoresOnlyOverTheSessionItRenewedInTheKeychain) {
    auto isRenewal = [](const platform::HttpRequest& request) {
        return request.url.find("grant_type=refresh_token") != std::string::npos;
    };
    struct Row {
        const char* name;
        bool removed;     // the other process removes the item; else it signs Ben in
        bool refused;     // the service refuses the renewal
        bool writeFails;  // the keyring is locked when the renewal writes: the change waits for its retry
    };
    const std::vector<Row> rows = {
        {"item removed while the grant is out", true, false, false},
        {"Ben signed in while the grant is out", false, false, false},
        {"Ben signed in while a refused grant is out", false, true, false},
        {"item removed while the write waits for its retry", true, false, true},
        {"Ben signed in while the write waits for its retry", false, false, true},
    };
    platform::NotificationCenter elsewhereCenter{std::nullopt};
    auto elsewhere = net.makeAuth(std::nullopt, nullptr, &elsewhereCenter);  // another process, same keychain
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auth.signIn("ada@example.com", kPassword);
        net.emu.clock->advance(3600s - 30s);
        const int changesBefore = net.changes;
        std::optional<OrvAuth::Session> left;  // what the other process left in the keychain
        auto changeElsewhere = [&] {
            if (row.removed) {
                ASSERT_EQ(net.keychain->remove(Network::sessionItem()), platform::Keychain::success);
            } else {
                left = OrvAuth::Session::decodeJSON(elsewhere->signIn("ben@example.com", kPassword).encodeJSON());
            }
        };
        bool fired = false;
        net.onAnswer = [&](const platform::HttpRequest& request) {
            if (!isRenewal(request) || fired) return;
            fired = true;
            if (row.writeFails) {
                ASSERT_TRUE(keyringtest::lockAll());
            } else {
                changeElsewhere();
            }
        };
        if (row.refused)
            net.fault({{"route", "auth.token"}, {"status", 400}, {"body", "{\"msg\":\"refresh token not found\"}"}});
        try {
            const auto answered = auth.validSession();
            EXPECT_FALSE(row.refused || row.writeFails);
            EXPECT_EQ(answered, left.value_or(OrvAuth::Session{}));
        } catch (const AuthError& error) {
            EXPECT_EQ(error, row.refused      ? AuthError::sessionRevoked()
                             : row.writeFails ? AuthError::keychain(platform::Keychain::locked)
                                              : AuthError::notSignedIn());
        }
        EXPECT_TRUE(fired);
        net.onAnswer = nullptr;
        if (row.writeFails) {
            ASSERT_TRUE(keyringtest::unlockLogin());
            changeElsewhere();
            net.mono->advance(OrvAuth::keychainRetryInterval);
            auth.session();  // the paced retry
        }
        EXPECT_EQ(net.storedSession(), left) << "the keychain is not as the other process left it";
        EXPECT_EQ(auth.session(), left);
        EXPECT_EQ(net.changes, changesBefore + 1);  // Ada's session ended here: once
        auth.signOut();
        net.emu.control("DELETE", "faults");
    }
}

// A 401 to any request made as the user renews through the same single grant, and a refused
// renewal then signs the user out everywhere.
TEST_F(OrvAuthNetwork, RenewalAfterUnauthorizedIsOneGrantAndARefusalSignsOut) {
    const auto first = auth.signIn("ada@example.com", kPassword);
    const auto renewed = auth.renewAfterUnauthorized(first.accessToken);
    EXPECT_NE(renewed.accessToken, first.accessToken);
    EXPECT_EQ(auth.renewAfterUnauthorized(first.accessToken), renewed);  // already replaced: no grant
    EXPECT_EQ(net.requests("auth.token"), 2);
    net.fault({{"route", "auth.token"}, {"status", 401}, {"body", "{\"msg\":\"revoked\"}"}});
    EXPECT_EQ(authErrorOf([&] { auth.renewAfterUnauthorized(renewed.accessToken); }), AuthError::sessionRevoked());
    EXPECT_EQ(auth.session(), std::nullopt);
    EXPECT_EQ(net.storedSession(), std::nullopt);
    EXPECT_EQ(authErrorOf([&] { auth.renewAfterUnauthorized(renewed.accessToken); }), AuthError::notSignedIn());
}

// ---- bearer reads -------------------------------------------------------------------------

TEST_F(OrvAuthNetwork, BusyAnswersAreWaitedForAsRetryAfterSays) {
    auth.signIn("ada@example.com", kPassword);
    struct Row {
        std::vector<std::string> retryAfter;  // one 503 per value
        std::vector<platform::Duration> waits;
        long finalStatus;
    };
    const std::vector<Row> rows = {
        {{"2", "2"}, {2s, 2s}, 200},
        {{"2", "2", "2"}, {2s, 2s}, 503},
        {{"30"}, {10s}, 200},
        {{" 1.5 "}, {1500ms}, 200},
        {{"0"}, {0s}, 200},
        {{"-1"}, {}, 503},
        {{"Wed, 21 Oct 2015 07:28:00 GMT"}, {}, 503},
        {{""}, {}, 503},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.retryAfter.front());
        const auto before = net.sleeper->sleeps().size();
        for (const auto& value : row.retryAfter)
            net.fault({{"route", "rest.spaces"}, {"status", 503}, {"headers", {{"Retry-After", value}}}, {"body", "busy"}});
        if (row.finalStatus == 200) {
            EXPECT_EQ(auth.bearerGET(spacesURL(), std::string(kPublishableKey)).status, 200);
        } else {
            EXPECT_EQ(authErrorOf([&] { auth.bearerGET(spacesURL(), std::string(kPublishableKey)); }), AuthError::http(503, "busy"));
        }
        const auto sleeps = net.sleeper->sleeps();
        EXPECT_EQ(std::vector<platform::Duration>(sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end()), row.waits);
        net.emu.control("DELETE", "faults");
    }
    net.fault({{"route", "rest.spaces"}, {"status", 503}, {"body", "no header"}});
    EXPECT_EQ(authErrorOf([&] { auth.bearerGET(spacesURL(), std::string(kPublishableKey)); }), AuthError::http(503, "no header"));
}

// The owner stopping while a read waits out a busy answer ends the read at once, as the
// retryable failure of any cancelled read, and nothing is sent again. The wait is a real one of
// 10 s: the read must end well before it.
TEST_F(OrvAuthNetwork, AStopDuringABusyWaitEndsTheReadWithoutAResend) {
    auth.signIn("ada@example.com", kPassword);
    const auto waiting = net.makeAuth(std::nullopt, platform::systemSleeper());
    net.fault({{"route", "rest.spaces"}, {"status", 503}, {"headers", {{"Retry-After", "10"}}}, {"body", "busy"}});
    std::atomic<bool> answered = false;
    std::atomic<bool> stopping = false;
    net.onAnswer = [&](const platform::HttpRequest&) { answered = true; };
    auto read = std::async(std::launch::async, [&] {
        return authErrorOf([&] {
            waiting->bearerGET(spacesURL(), std::string(kPublishableKey), std::nullopt, nullptr,
                               [&] { return stopping.load(); });
        });
    });
    EXPECT_TRUE(testsupport::eventually([&] { return answered.load(); }));
    stopping = true;
    EXPECT_EQ(read.wait_for(5s), std::future_status::ready) << "the busy wait ignored the stop";
    EXPECT_EQ(read.get(), AuthError::transport("the read was cancelled"));
    net.onAnswer = nullptr;
    EXPECT_EQ(net.requests("rest.spaces"), 1);
}

TEST_F(OrvAuthNetwork, UnauthorizedAnswersRenewOnceUnlessTheTokenIsPinned) {
    const auto first = auth.signIn("ada@example.com", kPassword);
    net.fault({{"route", "rest.spaces"}, {"status", 401}, {"body", "expired"}});
    EXPECT_EQ(authErrorOf([&] { auth.bearerGET(spacesURL(), std::string(kPublishableKey), first.accessToken); }),
              AuthError::http(401, "expired"));
    EXPECT_EQ(net.requests("auth.token"), 1);

    net.fault({{"route", "rest.spaces"}, {"status", 401}, {"body", "expired"}});
    EXPECT_EQ(auth.bearerGET(spacesURL(), std::string(kPublishableKey)).status, 200);
    EXPECT_EQ(net.requests("auth.token"), 2);
    EXPECT_NE(auth.session()->accessToken, first.accessToken);

    net.fault({{"route", "rest.spaces"}, {"status", 401}, {"times", 2}, {"body", "expired"}});
    EXPECT_EQ(authErrorOf([&] { auth.bearerGET(spacesURL(), std::string(kPublishableKey)); }), AuthError::http(401, "expired"));
    EXPECT_EQ(net.requests("auth.token"), 3);
}

TEST_F(OrvAuthNetwork, ConcurrentUnauthorizedAnswersCauseOneGrant) {
    auth.signIn("ada@example.com", kPassword);
    // The service no longer takes the access token: however the three calls interleave, each is
    // refused until the one renewal, and none after it (a scripted number of 401 answers could fall
    // to a call already retrying with the renewed token).
    ASSERT_EQ(net.emu.control("POST", "expire-tokens", json::Json::object()).status, 200);
    std::vector<std::future<long>> callers;
    for (int i = 0; i < 3; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return auth.bearerGET(spacesURL(), std::string(kPublishableKey)).status; }));
    for (auto& caller : callers) EXPECT_EQ(caller.get(), 200);
    EXPECT_GE(net.requests("rest.spaces"), 4);  // at least one refused, then retried
    EXPECT_EQ(net.requests("auth.token"), 2);
}

TEST_F(OrvAuthNetwork, TheSendGuardIsAskedBeforeEveryResend) {
    auth.signIn("ada@example.com", kPassword);
    net.fault({{"route", "rest.spaces"}, {"status", 503}, {"headers", {{"Retry-After", "1"}}}, {"body", "busy"}});
    int asked = 0;
    EXPECT_THROW(auth.bearerGET(spacesURL(), std::string(kPublishableKey), std::nullopt, [&] { return ++asked == 1; }),
                 OrvAuth::SendRefused);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(net.requests("rest.spaces"), 1);
}

// ---- reads --------------------------------------------------------------------------------

TEST_F(OrvAuthNetwork, SpacesTrashProjectLevelsAndMembership) {
    auth.signIn("ada@example.com", kPassword);
    const auto spaces = auth.listSpaces();
    ASSERT_FALSE(spaces.empty());
    EXPECT_EQ(spaces[0].id, kSpace);

    const auto session = *auth.session();
    const auto trash = auth.trashedRows(kSpace, session);
    EXPECT_LE(trash.files.size(), 200u);
    EXPECT_EQ(authErrorOf([&] { auth.trashedRows("nope", session); }), AuthError::decode("Invalid space identifier"));

    std::vector<std::string> ids;
    for (int i = 0; i < 250; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
        ids.push_back(id);
    }
    ids.push_back(ids[0]);
    for (char& c : ids.back()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ids.push_back(emulatortest::kProject);
    const auto writable = auth.writableProjects(ids);
    EXPECT_EQ(net.requests("rest.project_levels"), 3);  // 100, 100 and 51 identifiers
    EXPECT_TRUE(writable.contains(emulatortest::kProject));
    EXPECT_EQ(authErrorOf([&] { auth.writableProjects({"nope"}); }), AuthError::decode("Invalid project identifier"));

    EXPECT_TRUE(auth.documentMembershipRole(kSpace, kAda));
    std::string upper = kAda;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(authErrorOf([&] { auth.documentMembershipRole(kSpace, upper); }), AuthError::notSignedIn());
}

TEST_F(OrvAuthNetwork, AppAPIDocumentsAndActivity) {
    auth.signIn("ada@example.com", kPassword);
    const auto read = auth.readDocument(emulatortest::kDoc, kAda);
    EXPECT_EQ(read.id, emulatortest::kDoc);
    const auto base = auth.exportEditBase(emulatortest::kDoc, kSpace, kAda);
    EXPECT_EQ(base.docId, emulatortest::kDoc);
    EXPECT_EQ(authErrorOf([&] { auth.readDocument(emulatortest::kDoc, kBen); }), AuthError::notSignedIn());

    net.fault({{"route", "api.exports.doc"}, {"status", 201}, {"body", "{}"}});
    EXPECT_EQ(authErrorOf([&] { auth.exportEditBase(emulatortest::kDoc, kSpace, kAda); }),
              AuthError::http(201, "Document edit export refused"));

    const auto activity = auth.recentFileActivity(kSpace, kAda, 8);
    for (const auto& event : activity) EXPECT_EQ(event.spaceId, kSpace);
    for (long status : {403, 429, 503}) {
        net.fault({{"route", "api.activity"}, {"status", status}, {"body", "{}"}});
        EXPECT_EQ(authErrorOf([&] { auth.recentFileActivity(kSpace, kAda, 8); }), AuthError::http(status, "File activity refused"));
    }
    EXPECT_TRUE(net.sleeper->sleeps().empty());
}

// The service no longer takes the access token (expired early, revoked): a document export or
// save answered 401 is sent once more after the one shared renewal and succeeds, a save applied
// once; a renewal the service refuses ends it as signed out, sent no more.
TEST_F(OrvAuthNetwork, ADocumentExportOrSaveAnsweredUnauthorizedIsSentOnceMoreAfterTheRenewal) {
    auth.signIn("ada@example.com", kPassword);
    ASSERT_EQ(net.emu.control("POST", "expire-tokens", json::Json::object()).status, 200);
    const auto base = auth.exportEditBase(emulatortest::kDoc, kSpace, kAda);
    EXPECT_EQ(base.docId, emulatortest::kDoc);
    EXPECT_EQ(net.requests("api.exports.doc"), 2);
    EXPECT_EQ(net.requests("auth.token"), 2);

    auto saveOf = [&](const std::string& saveId, const std::string& markdown) {
        OrvDocumentSaveRequest save;
        save.requestIdentifier = "doc-save:" + saveId;
        save.accountId = kAda;
        save.spaceId = kSpace;
        save.docId = emulatortest::kDoc;
        save.contentVersion = base.journalKey();
        save.saveId = saveId;
        save.body = OrvDocumentSaveRequest::saveBody(base, markdown, saveId);
        save.bodyDigest = OrvText::sha256Hex(save.body);
        return save;
    };
    ASSERT_EQ(net.emu.control("POST", "expire-tokens", json::Json::object()).status, 200);
    const auto receipt = auth.sendExternalSave(saveOf("5f0c7d1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5", "renewed\n"));
    EXPECT_EQ(receipt.outcome, OrvContract::Documents::SaveOutcome::applied);
    EXPECT_EQ(net.requests("api.docs.external-save"), 2);
    EXPECT_EQ(net.requests("auth.token"), 3);

    ASSERT_EQ(net.emu.control("POST", "expire-tokens", json::Json::object()).status, 200);
    net.fault({{"route", "auth.token"}, {"status", 401}, {"body", "{\"msg\":\"revoked\"}"}});
    EXPECT_EQ(authErrorOf([&] { auth.sendExternalSave(saveOf("6f0c7d1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5", "late\n")); }),
              AuthError::sessionRevoked());
    EXPECT_EQ(net.requests("api.docs.external-save"), 3);
    EXPECT_EQ(auth.session(), std::nullopt);
}

TEST_F(OrvAuthNetwork, ASignOutOrAnotherUserDuringARequestFailsIt) {
    auth.signIn("ada@example.com", kPassword);
    // The user signs out (or another signs in) once the request has left, before its answer.
    std::function<void()> meanwhile;
    net.onSend = [&](const platform::HttpRequest& request) {
        if (request.url.find("/api/exports/") != std::string::npos && meanwhile) std::exchange(meanwhile, nullptr)();
    };
    meanwhile = [&] { auth.store(std::nullopt); };
    EXPECT_EQ(authErrorOf([&] { auth.readDocument(emulatortest::kDoc, kAda); }), AuthError::notSignedIn());
    EXPECT_EQ(net.requests("api.exports.doc"), 1);

    auth.signIn("ada@example.com", kPassword);
    meanwhile = [&] { auth.signIn("ben@example.com", kPassword); };
    EXPECT_EQ(authErrorOf([&] { auth.exportEditBase(emulatortest::kDoc, kSpace, kAda); }), AuthError::notSignedIn());
    EXPECT_EQ(net.requests("api.exports.doc"), 2);
}

TEST_F(OrvAuthNetwork, MultipartRoutesAnswerWhateverTheStatus) {
    auth.signIn("ada@example.com", kPassword);
    net.fault({{"route", "api.multipart.create"}, {"status", 500}, {"body", "oops"}});
    const auto response = auth.sendMultipart("create", "POST", "{}", kAda);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "oops");
    try {
        auth.sendMultipart("create", "POST", "{}", kBen);
        ADD_FAILURE();
    } catch (const OrvMultipartError& e) {
        EXPECT_EQ(e, OrvMultipartError::accountChanged());
    }
    // A service that gives the user id in upper case names the same account as the upload's
    // lower-cased one: the route goes out.
    auto upper = *auth.session();
    std::transform(upper.userId.begin(), upper.userId.end(), upper.userId.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    ASSERT_NE(upper.userId, kAda);
    auth.store(upper);
    net.fault({{"route", "api.multipart.create"}, {"status", 503}, {"body", "later"}});
    EXPECT_EQ(auth.sendMultipart("create", "POST", "{}", kAda).status, 503);
}

// The service stopped taking the token: a multipart route's 401 is its answer unless the caller
// asks for a renewal; then it goes once more after the one renewal, a second 401 is the answer,
// and a renewal the service refuses ends it as signed out, sent no more.
TEST_F(OrvAuthNetwork, AMultipartRouteAnsweredUnauthorizedGoesOnceMoreOnlyWhenAskedToRenew) {
    using OnUnauthorized = OrvAuth::OnUnauthorized;
    auth.signIn("ada@example.com", kPassword);
    ASSERT_EQ(net.emu.control("POST", "expire-tokens", json::Json::object()).status, 200);
    EXPECT_EQ(auth.sendMultipart("create", "POST", "{}", kAda).status, 401);
    EXPECT_EQ(net.requests("api.multipart.create"), 1);
    EXPECT_EQ(net.requests("auth.token"), 1);

    const auto renewed = auth.sendMultipart("create", "POST", "{}", kAda, {}, OnUnauthorized::renewOnce);
    EXPECT_EQ(renewed.status, 400) << "past the token, the empty request is refused";
    EXPECT_EQ(net.requests("api.multipart.create"), 3);
    EXPECT_EQ(net.requests("auth.token"), 2);

    net.fault({{"route", "api.multipart.create"}, {"status", 401}, {"times", 2}});
    EXPECT_EQ(auth.sendMultipart("create", "POST", "{}", kAda, {}, OnUnauthorized::renewOnce).status, 401);
    EXPECT_EQ(net.requests("api.multipart.create"), 5);
    EXPECT_EQ(net.requests("auth.token"), 3);

    ASSERT_EQ(net.emu.control("POST", "expire-tokens", json::Json::object()).status, 200);
    net.fault({{"route", "auth.token"}, {"status", 401}, {"body", "{\"msg\":\"revoked\"}"}});
    EXPECT_EQ(authErrorOf([&] { auth.sendMultipart("create", "POST", "{}", kAda, {}, OnUnauthorized::renewOnce); }),
              AuthError::sessionRevoked());
    EXPECT_EQ(net.requests("api.multipart.create"), 6);
    EXPECT_EQ(auth.session(), std::nullopt);
}

TEST_F(OrvAuthNetwork, AnAppOriginThatIsNotHttpsIsNoConfiguration) {
    auth.signIn("ada@example.com", kPassword);
    auto origin = net.emu.origin();
    for (const std::string& bad : std::vector<std::string>{origin + "/x", "http://127.0.0.1:1", origin + "?q=1"}) {
        net.writeConfig(origin, bad);
        EXPECT_EQ(authErrorOf([&] { auth.readDocument(emulatortest::kDoc, kAda); }), AuthError::notConfigured()) << bad;
        EXPECT_EQ(authErrorOf([&] { auth.recentFileActivity(kSpace, kAda, 8); }), AuthError::notConfigured()) << bad;
    }
    net.writeConfig(origin, origin + "/");
    EXPECT_EQ(auth.readDocument(emulatortest::kDoc, kAda).id, emulatortest::kDoc);
}

// ---- TLS ----------------------------------------------------------------------------------

TEST_F(OrvAuthNetwork, AnUntrustedServiceGetsNothing) {
    auto foreign = net.makeAuth(net.emu.certificates.foreignCaFile());
    EXPECT_EQ(authErrorOf([&] { foreign->signIn("ada@example.com", kPassword); }).kind(), AuthError::Kind::transport);
    EXPECT_EQ(net.requests("auth.token"), 0);

    // A certificate from the trusted authority, but for another host name.
    emulator::ServerOptions options;
    options.tlsCertificate = net.emu.certificates.otherHost().certificate;
    options.tlsKey = net.emu.certificates.otherHost().key;
    emulator::EmulatorServer impostor(net.emu.model, options);
    impostor.start();
    net.writeConfig(impostor.origin(), impostor.origin());
    EXPECT_EQ(authErrorOf([&] { auth.signIn("ada@example.com", kPassword); }).kind(), AuthError::Kind::transport);
    OrvSpikeConfig mcp = net.spikeConfig();
    mcp.origin = impostor.origin();
    OrvClient client(mcp, {net.http(net.emu.certificates.caFile()), net.emu.clock, net.mono, net.sleeper});
    EXPECT_EQ(clientKindOf([&] { client.listProjects(); }), OrvClient::ClientError::Kind::transport);
    EXPECT_EQ(net.requests("auth.token"), 0);
    EXPECT_EQ(net.requests("mcp"), 0);
    impostor.stop();

    net.writeConfig("http://auth.example.test", net.emu.origin());
    EXPECT_EQ(authErrorOf([&] { auth.signIn("ada@example.com", kPassword); }), AuthError::notConfigured());
}

// The trust store is built once and kept while its files stay the same: a replaced trust file
// takes effect at the next request, and one that cannot be read trusts nothing.
TEST_F(OrvAuthNetwork, AReplacedTrustFileTakesEffectAtTheNextRequest) {
    const auto trust = net.emu.folder.path() / "trust.pem";
    const auto copy = [&](const std::filesystem::path& from) {
        std::filesystem::copy_file(from, trust, std::filesystem::copy_options::overwrite_existing);
    };
    platform::HttpClient::Profile profile;
    profile.extraCAFile = trust;
    const platform::HttpClient client(profile);
    const auto reaches = [&] {
        try {
            client.send({.url = net.emu.origin() + "/auth/v1/settings"});
            return true;
        } catch (const platform::HttpError& error) {
            EXPECT_EQ(error.kind(), platform::HttpError::Kind::tls) << error.what();
            return false;
        }
    };
    const struct {
        const char* name;
        std::optional<std::filesystem::path> file;  // none: the trust file is removed
        bool reaches;
    } steps[] = {
        {"the test authority", net.emu.certificates.caFile(), true},
        {"the same again, from the kept store", net.emu.certificates.caFile(), true},
        {"replaced by a foreign authority", net.emu.certificates.foreignCaFile(), false},
        {"the test authority back", net.emu.certificates.caFile(), true},
        {"removed", std::nullopt, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.file) copy(*step.file);
        else std::filesystem::remove(trust);
        EXPECT_EQ(reaches(), step.reaches);
    }
}

TEST_F(OrvAuthNetwork, NoSecretReachesTheLog) {
    platform::LogCapture capture;
    platform::Log::setLevel(platform::LogLevel::debug);
    const auto session = auth.signIn("ada@example.com", kPassword);
    const auto pkce = OrvAuth::makePKCE();
    auto reply = emulatortest::perform({.url = auth.authorizeURL("google", pkce), .caFile = net.emu.certificates.caFile()});
    const std::string callback = reply.headers.at("location");
    const auto second = auth.exchange(callback, pkce);
    net.emu.clock->advance(3600s);
    const auto renewed = auth.validSession();
    auth.listSpaces();
    auto client = net.makeClient();
    client->listProjects();
    auth.signOut();
    platform::Log::setLevel(platform::LogLevel::info);
    const std::string code = callback.substr(callback.find("code=") + 5);
    for (const auto& secret : {session.accessToken, session.refreshToken, second.accessToken, renewed.refreshToken,
                               std::string(kPassword), pkce.verifier, code, std::string(kApiKey), std::string("ada@example.com")})
        for (const auto& record : capture.records()) EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    EXPECT_TRUE(capture.contains("signed in as <private>"));
}

}  // namespace
}  // namespace sessiontest
