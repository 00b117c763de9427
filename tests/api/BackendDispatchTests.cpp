// The local API server through real sockets: an in-process dispatcher on an ephemeral port with
// fake backends.
#include "tests/api/ApiTestSupport.h"

#include "Common/Endpoints.h"
#include "Common/Routes.h"
#include "Extension/DomainConnection.h"
#include "Server/api/BackendDispatch.h"
#include "platform/Base64.h"
#include "platform/Log.h"
#include "platform/SpoolFile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

using namespace apitest;
using DomainService::ItemIdentifier;

namespace {

// The fixture configures the dispatcher with this key. Account calls must carry it in
// x-authorization, while domain calls carry the secret of the backend they address.
constexpr const char* localKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* secret = "s3cret";
// Root is identifier 1 and trash is identifier 2, the same pair FakeDomainBackend uses by default.
// Client and server must agree on it, since these two items travel by name and not by number.
const DomainService::CodingScope::Info coding{ItemIdentifier(1), ItemIdentifier(2)};

// Gives each test its own dispatcher with one domain, "dom-1", and one account backend. Tests
// either call through DomainConnection, which turns error replies into exceptions, or send raw
// requests when they need to see the status line and headers or to send something the client would
// not.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Several tests look for debug records although the level set here is info, so they depend
        // on LogCapture receiving those records all the same.
        platform::Log::setLevel(platform::LogLevel::info);
        settings = std::make_shared<FakeSettings>();
        clock = std::make_shared<FakeClock>();
        accounts = std::make_shared<FakeAccountBackend>();
        // Port 0 lets the system choose a free port, so tests can run beside each other and beside
        // a running server. The settings and the clock are shared with the fixture, so a test can
        // change or inspect them while the server runs.
        dispatch = std::make_unique<api::BackendDispatch>(
            std::optional<std::uint16_t>(0), accounts, api::domainBackendType<FakeDomainBackend>,
            api::BackendDispatch::Options{localKey, settings, clock});
        domain = std::make_shared<FakeDomainBackend>("Alice", secret);
        (*dispatch)["dom-1"] = domain;
        // The chosen port is known only once the dispatcher has started, and every request helper
        // below uses it.
        port = dispatch->port();
    }

    // The client gets the same coding pair as the backend. Tests override the id and key to
    // address a second domain, such as "dom-2" with Bob's secret.
    DomainConnection connection(const std::string& id = "dom-1", const std::string& key = secret) const {
        return DomainConnection("127.0.0.1", port, id, key, coding);
    }
    // Account calls belong to no domain, so the id is empty and no coding pair is passed; the key
    // defaults to the local one.
    DomainConnection accountConnection(const std::string& key = localKey) const {
        return DomainConnection("127.0.0.1", port, "", key);
    }

    // Percent-encodes the JSON exactly once. The malformed-argument test encodes a second time on
    // purpose to show that the server also decodes just once.
    static std::string argumentsOf(const std::string& jsonText) {
        return "?arguments=" + DomainConnection::percentEncode(jsonText);
    }
    RawReply raw(const std::string& method, const std::string& target, std::vector<std::string> headers) const {
        return sendRaw(port, buildRequest(method, target, port, headers));
    }
    // A request that passes the domain lookup and the approval, so that whatever the reply says
    // comes from the later steps: route, arguments or backend.
    RawReply domainRequest(const std::string& target, const std::string& method = "POST") const {
        return raw(method, target, {"x-domain: dom-1", std::string("x-authorization: ") + secret});
    }

    // Decodes the error that the server put in the api-error header. The EXPECT does not stop the
    // helper, so without the header the decoding is still tried, on an empty text.
    static CommonError errorOf(const RawReply& reply) {
        EXPECT_TRUE(reply.hasHeader("api-error"));
        // The error may name an item as root or trash. The scope has to be alive while decode()
        // runs so that these names turn back into identifiers 1 and 2.
        DomainService::CodingScope scope(coding.root, coding.trash);
        return json::decode<CommonError>(reply.header("api-error"));
    }

    std::shared_ptr<FakeSettings> settings;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeAccountBackend> accounts;
    std::shared_ptr<FakeDomainBackend> domain;
    // Declared after the fakes, so it is destroyed before the fixture lets go of them: members go
    // in reverse order.
    std::unique_ptr<api::BackendDispatch> dispatch;
    std::uint16_t port = 0;
};

// ---- the route table --------------------------------------------------------------------

struct RouteRow {
    std::string endpoint;
    HTTPMethod method;
    RouteVariant variant;
    // True when the operation runs outside the backend's serial queue and so still answers while
    // that queue is busy. Three rows set it: /OrvUploadBridge, /FetchThumbnail and /OpenOnWeb.
    bool exempt;
    bool account;
};

// The routes in registration order, as the server must register them.
const std::vector<RouteRow> routeTable = {
    {"/Info", HTTPMethod::POST, RouteVariant::plain, false, true},
    {"/ListAccount", HTTPMethod::POST, RouteVariant::plain, false, true},
    {"/CreateAccount", HTTPMethod::POST, RouteVariant::plain, false, true},
    {"/RemoveAccount", HTTPMethod::POST, RouteVariant::plain, false, true},
    {"/ResetSyncAnchor", HTTPMethod::GET, RouteVariant::plain, false, true},
    {"/ListFolder", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/Create", HTTPMethod::POST, RouteVariant::inputData, false, false},
    {"/OrvUploadBridge", HTTPMethod::POST, RouteVariant::inputData, true, false},
    {"/OrvDocumentSave", HTTPMethod::POST, RouteVariant::inputData, false, false},
    {"/OrvDocumentCreate", HTTPMethod::POST, RouteVariant::inputData, false, false},
    {"/ModifyContents", HTTPMethod::POST, RouteVariant::inputData, false, false},
    {"/FetchItemContentStorageType", HTTPMethod::GET, RouteVariant::plain, false, false},
    {"/ReportRemoteFetch", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/FetchItem", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/LatestRank", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/DeleteItem", HTTPMethod::DELETE, RouteVariant::plain, false, false},
    {"/DownloadItem", HTTPMethod::GET, RouteVariant::outputData, false, false},
    {"/ModifyMetadata", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/FetchThumbnail", HTTPMethod::POST, RouteVariant::outputData, true, false},
    {"/UpdateThumbnail", HTTPMethod::POST, RouteVariant::inputData, false, false},
    {"/ListChanges", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/Mark", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/TrashItem", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/PutBack", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/ConflictVersions", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/ResolveConflictVersions", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/CreateConflict", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/PingLock", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/RemoveLock", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/ForceLock", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/PushRegistration", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/SimulateError", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/SimulateErrorList", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/ListLocks", HTTPMethod::POST, RouteVariant::plain, false, false},
    {"/OpenOnWeb", HTTPMethod::POST, RouteVariant::plain, true, false},
};

// Builds the same kind of rows from the compile-time route list. forEach calls the lambda once per
// parameter type P, and the row is read from P's constants; the account flag cannot be read from
// P, so the caller passes it.
template <class Routes>
std::vector<RouteRow> declaredRoutes(bool account) {
    std::vector<RouteRow> rows;
    Routes::forEach([&]<class P>() {
        rows.push_back({std::string(P::endpoint), P::method, P::variant, BackendQueueExempt<P>, account});
    });
    return rows;
}

// Compares the declared routes with the table written out above, position by position. A new,
// removed or moved route therefore needs the same change in routeTable, and an account route
// belongs before the domain routes.
TEST_F(DispatchTest, RouteTableDeclaresEveryRouteWithItsMethodFormAndExemption) {
    auto rows = declaredRoutes<AccountRoutes>(true);
    auto domainRows = declaredRoutes<DomainRoutes>(false);
    rows.insert(rows.end(), domainRows.begin(), domainRows.end());
    // ASSERT and not EXPECT: the loop indexes both vectors with the same i, so unequal sizes have
    // to end the test here.
    ASSERT_EQ(rows.size(), routeTable.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(routeTable[i].endpoint);
        EXPECT_EQ(rows[i].endpoint, routeTable[i].endpoint);
        EXPECT_EQ(rows[i].method, routeTable[i].method);
        EXPECT_EQ(rows[i].variant, routeTable[i].variant);
        EXPECT_EQ(rows[i].exempt, routeTable[i].exempt);
    }
    // The order was compared above; the dispatcher reports its registered paths as a set, so this
    // check shows only that each path, and no other, was registered.
    std::set<std::string> paths;
    for (const auto& row : routeTable) paths.insert(row.endpoint);
    EXPECT_EQ(dispatch->alreadyRegistered(), paths);
}

// Calls each route once through the real client with a default parameter, then reads the fake's
// log to see that the call arrived, with its body, and on the right thread. A new route is covered
// without a change here except for the two totals at the end.
TEST_F(DispatchTest, EveryRouteAnswersThroughItsBackend) {
    domain->setOutputBytes("payload bytes");
    auto client = connection();
    auto accountClient = accountConnection();
    AccountRoutes::forEach([&]<class P>() {
        SCOPED_TRACE(std::string(P::endpoint));
        EXPECT_NO_THROW(accountClient.call(P{}));
        EXPECT_EQ(accounts->callCount(std::string(P::endpoint)), 1u);
        // The calls are made one after another, so the last record is the one just made. Account
        // operations have no exemption in the table and must all run on the queue.
        EXPECT_TRUE(accounts->calls().back().onQueue);
    });
    DomainRoutes::forEach([&]<class P>() {
        const std::string endpoint(P::endpoint);
        SCOPED_TRACE(endpoint);
        if constexpr (P::variant == RouteVariant::inputData) {
            // The body names its endpoint, so a body delivered to the wrong operation would be
            // noticed below.
            EXPECT_NO_THROW(client.call(P{}, "body of " + endpoint));
        } else if constexpr (P::variant == RouteVariant::outputData) {
            std::string bytes;
            EXPECT_NO_THROW(bytes = client.call(P{}).second);
            EXPECT_EQ(bytes, "payload bytes");
        } else {
            EXPECT_NO_THROW(client.call(P{}));
        }
        ASSERT_EQ(domain->callCount(endpoint), 1u);
        auto record = domain->calls().back();
        // The record holds whether the fake ran on its own queue, which must be the opposite of
        // the route's exemption.
        EXPECT_EQ(record.onQueue, !BackendQueueExempt<P>) << "queue use of " << endpoint;
        if constexpr (P::variant == RouteVariant::inputData) {
            EXPECT_EQ(record.body, "body of " + endpoint);
        }
    });
    // The five account and 30 domain routes of the table; an extra or repeated call on either
    // backend would change a total.
    EXPECT_EQ(accounts->calls().size(), 5u);
    EXPECT_EQ(domain->calls().size(), 30u);
}

// ---- domain header, backend lookup, approval -------------------------------------------------

TEST_F(DispatchTest, MissingDomainHeaderIsInvalidParametersAlsoOnAccountRoutes) {
    platform::LogCapture log;
    for (const auto& [target, auth] : std::vector<std::pair<std::string, std::string>>{
             {"/ListFolder" + argumentsOf(json::encode(DomainService::ListFolderParameter{})), secret},
             {"/Info" + argumentsOf("{}"), localKey}}) {
        auto reply = raw("POST", target, {"x-authorization: " + auth});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.reason, "Invalid parameters");
        EXPECT_EQ(errorOf(reply).errorCase(), CommonError::Case::invalidParameters);
        EXPECT_TRUE(reply.body.empty());
    }
    EXPECT_TRUE(log.contains(platform::LogLevel::error, "⛔️ /ListFolder: no domain specified"));
    EXPECT_TRUE(log.contains(platform::LogLevel::error, "⛔️ /Info: no domain specified"));
    EXPECT_TRUE(domain->calls().empty());
    EXPECT_TRUE(accounts->calls().empty());
}

// An account route is found by its path, so a value that names no domain and one that names an
// existing domain lead to the same backend. The count of 3 covers the three values of the loop.
TEST_F(DispatchTest, AccountRouteReachesTheAccountBackendWhateverTheDomainValue) {
    for (const std::string value : {"", "no-such-domain", "dom-1"}) {
        auto reply = raw("POST", "/Info" + argumentsOf("{}"),
                         {"x-domain: " + value, std::string("x-authorization: ") + localKey});
        EXPECT_EQ(reply.status, 200) << "x-domain \"" << value << "\"";
    }
    EXPECT_EQ(accounts->callCount("/Info"), 3u);
}

// Domain ids are compared exactly: neither another letter case nor a longer id that starts with
// "dom-1" finds the backend.
TEST_F(DispatchTest, UnknownOrDifferentlyCasedDomainIsNotFound) {
    platform::LogCapture log;
    for (const std::string id : {"dom-2", "DOM-1", "Dom-1", "dom-1x"}) {
        auto reply = raw("POST", "/FetchItem" + argumentsOf(R"({"identifier":5})"),
                         {"x-domain: " + id, std::string("x-authorization: ") + secret});
        EXPECT_EQ(reply.status, 404) << id;
        EXPECT_EQ(reply.reason, "Not found");
        // The status and reason are the same as for a missing item, so the error case in api-error
        // is what tells the client that the domain is unknown.
        EXPECT_EQ(errorOf(reply).errorCase(), CommonError::Case::unknownDomain);
    }
    auto reply = raw("POST", "/FetchItem" + argumentsOf(R"({"identifier":5})"),
                     {"x-domain: DOM-1", std::string("x-authorization: ") + secret});
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(log.contains(platform::LogLevel::error, "⛔️ /FetchItem: unknown domain specified: DOM-1"));
    EXPECT_EQ(domain->callCount("/FetchItem"), 0u);
}

// HTTP header names are case-insensitive, unlike the domain id and the secret, which are values
// and must match exactly.
TEST_F(DispatchTest, HeaderNamesMatchInAnyLetterCase) {
    auto reply = raw("POST", "/FetchItem" + argumentsOf(R"({"identifier":5})"),
                     {"X-DOMAIN: dom-1", std::string("X-Authorization: ") + secret});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(domain->callCount("/FetchItem"), 1u);
}

// The last case pairs a wrong secret with a malformed query. It must give 401 and not 400, which
// shows that approval comes before the arguments are parsed. The third case shows that the secret
// is compared with its letter case.
TEST_F(DispatchTest, WrongSecretIsRefusedBeforeTheArgumentsAreRead) {
    struct Case {
        std::vector<std::string> headers;
        std::string target;
    };
    const std::string good = "/FetchItem" + argumentsOf(R"({"identifier":5})");
    for (const auto& c : std::vector<Case>{{{"x-domain: dom-1", "x-authorization: wrong"}, good},
                                           {{"x-domain: dom-1"}, good},
                                           {{"x-domain: dom-1", "x-authorization: S3CRET"}, good},
                                           {{"x-domain: dom-1", "x-authorization: wrong"}, "/FetchItem?bogus=1"}}) {
        auto reply = raw("POST", c.target, c.headers);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.reason, "Authentication required");
        EXPECT_EQ(errorOf(reply).errorCase(), CommonError::Case::authenticationRequired);
    }
    EXPECT_EQ(domain->callCount("/FetchItem"), 0u);
}

// A domain's secret must not open account routes, hence the last header list. The final two calls
// repeat the check through the client, which reports the refusal as a CommonError.
TEST_F(DispatchTest, AccountRoutesRequireTheLocalClientKey) {
    platform::LogCapture log;
    for (const auto& headers : std::vector<std::vector<std::string>>{
             {"x-domain: x"}, {"x-domain: x", "x-authorization: "}, {"x-domain: x", "x-authorization: nope"},
             {"x-domain: x", std::string("x-authorization: ") + secret}}) {
        auto reply = raw("POST", "/ListAccount" + argumentsOf("{}"), headers);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.reason, "Authentication required");
    }
    EXPECT_TRUE(log.contains(platform::LogLevel::error, "✋ accounts/ListAccount: missing authorization"));
    EXPECT_TRUE(accounts->calls().empty());
    EXPECT_THROW(accountConnection("wrong").call(AccountService::InfoParameter{}), CommonError);
    EXPECT_NO_THROW(accountConnection().call(AccountService::InfoParameter{}));
}

TEST(DispatchWithoutKey, RefusesEveryAccountRequest) {
    auto accounts = std::make_shared<FakeAccountBackend>();
    // No Options are passed, so the dispatcher has no local key. Account calls must then be
    // refused, not served without a check.
    api::BackendDispatch dispatch(std::optional<std::uint16_t>(0), accounts, api::domainBackendType<FakeDomainBackend>);
    DomainConnection client("127.0.0.1", dispatch.port(), "", "");
    try {
        client.call(AccountService::InfoParameter{});
        FAIL() << "an account call without a configured key was served";
    } catch (const CommonError& error) {
        EXPECT_EQ(error.errorCase(), CommonError::Case::authenticationRequired);
    }
    EXPECT_TRUE(accounts->calls().empty());
}

// ---- Host header -----------------------------------------------------------------------------

TEST_F(DispatchTest, RequestsForOtherHostsAreRefused) {
    const std::string target = "/FetchItem" + argumentsOf(R"({"identifier":5})");
    const std::string p = std::to_string(port);
    struct Case {
        std::string method;
        std::string host;
        int status;
    };
    for (const auto& c : std::vector<Case>{{"POST", "Host: 127.0.0.1:" + p, 200},
                                           {"POST", "Host: localhost:" + p, 200},
                                           {"POST", "Host: LocalHost:" + p, 200},
                                           {"POST", "Host: attacker.example:" + p, 403},
                                           {"POST", "Host: 127.0.0.1", 403},
                                           {"POST", "Host: 127.0.0.1:1", 403},
                                           {"POST", "Host: 127.0.0.1.attacker.example:" + p, 403},
                                           // Methods no route uses are refused the same way.
                                           {"PUT", "Host: attacker.example:" + p, 403},
                                           {"PUT", "Host: 127.0.0.1:" + p, 500}}) {
        auto reply = raw(c.method, target, {c.host, "x-domain: dom-1", std::string("x-authorization: ") + secret});
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.host;
    }
    // No Host at all (HTTP/1.0 lets a client leave it out).
    auto reply = sendRaw(port, "POST " + target + " HTTP/1.0\r\nx-domain: dom-1\r\nx-authorization: " + secret +
                                   "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(reply.status, 403);
    // The three rows that expect 200 are the ones that reach the backend; the refused requests
    // never get that far.
    EXPECT_EQ(domain->callCount("/FetchItem"), 3u);
}

// ---- arguments --------------------------------------------------------------------------------

TEST_F(DispatchTest, MalformedArgumentsAreInvalidParameters) {
    const std::string good = DomainConnection::percentEncode(R"({"identifier":5})");
    struct Case {
        std::string query;
        std::string logLine;
    };
    // Each row breaks one step: no query, a wrong first key, a key in another letter case, a bad
    // or cut-off percent escape, bytes that are not UTF-8 (C3 must be followed by a continuation
    // byte, and 28 is none), text still encoded after one decoding, a value of the wrong type, and
    // a key without a value. The expected log lines follow the server's wording, which says GET
    // although these requests are POST.
    const std::vector<Case> cases = {
        {"", "❌ Alice/FetchItem: malformed arguments: no query string for GET request"},
        {"?other=1&arguments=" + good, "❌ Alice/FetchItem: malformed arguments: bad query string for get request (other, 1)"},
        {"?Arguments=" + good, "bad query string for get request (Arguments, "},
        {"?arguments=%7B%zz", "bad query string for get request (arguments, %7B%zz)"},
        {"?arguments=%7B%2", "bad query string for get request (arguments, %7B%2)"},
        {"?arguments=%C3%28", "bad query string for get request (arguments, %C3%28)"},
        {"?arguments=" + DomainConnection::percentEncode(good), "❌ Alice/FetchItem: malformed arguments "},
        {"?arguments=" + DomainConnection::percentEncode(R"({"identifier":"five"})"), "arguments were \"{\"identifier\":\"five\"}\""},
        {"?arguments", "malformed arguments "},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy a
        // later check.
        platform::LogCapture log;
        auto reply = domainRequest("/FetchItem" + c.query);
        EXPECT_EQ(reply.status, 400) << c.query;
        EXPECT_EQ(reply.reason, "Invalid parameters");
        EXPECT_EQ(errorOf(reply).errorCase(), CommonError::Case::invalidParameters);
        EXPECT_TRUE(log.contains(platform::LogLevel::error, c.logLine)) << c.query << " should log " << c.logLine;
    }
    EXPECT_EQ(domain->callCount("/FetchItem"), 0u);
}

// The arguments travel in the request target and not in the body, so the server must accept a very
// long first line. The name mixes plain letters, characters that need escaping and a two-byte
// UTF-8 character.
TEST_F(DispatchTest, ArgumentsOfSeveralMegabytesAreRead) {
    // Every 7 bytes of this name take 17 characters once percent-encoded: a target of about 2.5 MB.
    std::string name;
    while (name.size() < (1u << 20)) name += "ab+ /\xc3\xa9";
    DomainService::PushRegistrationParameter parameter;
    parameter.name = name + ".Provider";
    auto reply = domainRequest("/PushRegistration" + argumentsOf(json::encode(parameter)));
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(domain->callCount("/PushRegistration"), 1u);
    // Compares the decoded name and not the JSON text, so the test does not depend on how the
    // encoder writes escapes.
    EXPECT_EQ(json::decode<DomainService::PushRegistrationParameter>(domain->calls().back().parameterJson).name,
              parameter.name);
}

TEST_F(DispatchTest, ClientRefusesArgumentsItCannotSendWithAClearError) {
    DomainService::PushRegistrationParameter parameter;
    // A third of the limit in slashes already fills the whole target once encoded, and the path,
    // the key and the rest of the JSON push it over.
    parameter.name = std::string(DomainConnection::maximumTargetLength / 3, '/') + ".Provider";  // 3 bytes each
    try {
        connection().call(parameter);
        FAIL() << "no error thrown";
    } catch (const DomainConnection::Error& error) {
        // Status 0 means that no HTTP reply was received: the client refused before sending, which
        // the empty call log confirms below.
        EXPECT_EQ(error.status(), 0);
        EXPECT_NE(std::string(error.what()).find("/PushRegistration are too large to send"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(domain->callCount("/PushRegistration"), 0u);

    // A quarter of the limit encodes to about three quarters of it, which leaves room for the
    // rest, so the same call now goes through.
    parameter.name = std::string(DomainConnection::maximumTargetLength / 4, '/') + ".Provider";
    EXPECT_NO_THROW(connection().call(parameter));
    EXPECT_EQ(domain->callCount("/PushRegistration"), 1u);
}

// In form encoding a plus sign stands for a space; here it must not. The name holds both
// characters, so mixing them up would show.
TEST_F(DispatchTest, PlusSignInArgumentsStaysAPlusSign) {
    DomainService::PushRegistrationParameter parameter;
    parameter.name = "a+b c.Provider";
    std::string encoded = DomainConnection::percentEncode(json::encode(parameter));
    // The client writes a plus as %2B, so the test puts the bare sign back. Each replacement
    // removes one match, so searching from the start again comes to an end.
    for (std::size_t at; (at = encoded.find("%2B")) != std::string::npos;) encoded.replace(at, 3, "+");
    // Without a bare plus in the text the request would prove nothing.
    ASSERT_NE(encoded.find('+'), std::string::npos);
    auto reply = domainRequest("/PushRegistration?arguments=" + encoded);
    ASSERT_EQ(reply.status, 200);
    auto record = domain->calls().back();
    EXPECT_EQ(json::decode<DomainService::PushRegistrationParameter>(record.parameterJson).name, "a+b c.Provider");
}

// Checks both directions: the name "trash" in a request reaches the backend as identifier 2, and
// an error about identifier 1 leaves the server with the name "root".
TEST_F(DispatchTest, RootAndTrashTravelAsTheirWireNames) {
    auto reply = domainRequest("/FetchItem" + argumentsOf(R"({"identifier":"trash"})"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(json::decode<DomainService::FetchItemParameter>(domain->calls().back().parameterJson).identifier,
              ItemIdentifier(2));
    domain->setBehaviour("/FetchItem", [] { throw CommonError::notFound(ItemIdentifier(1)); });
    reply = domainRequest("/FetchItem" + argumentsOf(R"({"identifier":1})"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_NE(reply.header("api-error").find("\"root\""), std::string::npos) << reply.header("api-error");
}

// ---- unknown routes ---------------------------------------------------------------------------

TEST_F(DispatchTest, UnknownPathOrOtherMethodIsNotImplemented) {
    struct Case {
        std::string method;
        std::string path;
    };
    for (const auto& c : std::vector<Case>{{"POST", "/Nope"}, {"GET", "/ListFolder"}, {"DELETE", "/FetchItem"},
                                           {"POST", "/DeleteItem"}, {"PUT", "/ListFolder"}, {"POST", "/listfolder"}}) {
        platform::LogCapture log;
        // The domain and the secret are valid, so the route is the only thing that can fail.
        auto reply = domainRequest(c.path + argumentsOf("{}"), c.method);
        EXPECT_EQ(reply.status, 500) << c.method << " " << c.path;
        EXPECT_EQ(reply.reason, "Not implemented");
        EXPECT_EQ(errorOf(reply).errorCase(), CommonError::Case::notImplemented);
        EXPECT_TRUE(log.contains(platform::LogLevel::error, "⛔️ " + c.path + ": unimplemented"));
    }
    EXPECT_TRUE(domain->calls().empty());
}

// ---- replies ----------------------------------------------------------------------------------

TEST_F(DispatchTest, JsonReplyClosesWithoutContentLength) {
    auto reply = domainRequest("/LatestRank" + argumentsOf("{}"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.reason, "OK");
    EXPECT_EQ(reply.header("connection"), "Close");
    EXPECT_FALSE(reply.hasHeader("content-length"));
    EXPECT_FALSE(reply.hasHeader("content-type"));
    EXPECT_FALSE(reply.hasHeader("api-response"));
    EXPECT_EQ(json::decode<DomainService::LatestRankReturn>(reply.body).rank, 0);
}

// When the body carries raw bytes, the return record moves into the api-response header as Base64
// of its JSON, and Content-Length gives the number of bytes.
TEST_F(DispatchTest, RawDataReplyCarriesTheRecordInApiResponse) {
    struct Case {
        std::string endpoint;
        std::string method;
        std::string bytes;
        std::string record;
    };
    // The explicit length 8 keeps the NUL byte in the string; built from the literal alone it
    // would end after "con". The body must come through with that byte in place.
    for (const auto& c : std::vector<Case>{
             {"/DownloadItem", "GET", std::string("con\0tent", 8), json::encode(DomainService::DownloadItemReturn{})},
             {"/FetchThumbnail", "POST", "", json::encode(DomainService::FetchThumbnailReturn{})}}) {
        domain->setOutputBytes(c.bytes);
        const std::string arguments = c.endpoint == "/DownloadItem"
                                          ? json::encode(DomainService::DownloadItemParameter{ItemIdentifier(7)})
                                          : json::encode(DomainService::FetchThumbnailParameter{ItemIdentifier(7)});
        auto reply = domainRequest(c.endpoint + argumentsOf(arguments), c.method);
        ASSERT_EQ(reply.status, 200) << c.endpoint;
        EXPECT_EQ(reply.header("connection"), "Close");
        EXPECT_EQ(reply.header("content-length"), std::to_string(c.bytes.size()));
        EXPECT_EQ(reply.body, c.bytes);
        // ASSERT comes after the decoding because the next check dereferences the optional.
        auto decoded = platform::base64Decoded(reply.header("api-response"), platform::Base64Rules{});
        ASSERT_TRUE(decoded.has_value()) << c.endpoint;
        EXPECT_EQ(*decoded, c.record) << c.endpoint;
    }
    domain->setOutputBytes("");
    // The client must also accept such a reply when it has no bytes, and still return the record.
    auto [value, bytes] = connection().call(DomainService::FetchThumbnailParameter{});
    EXPECT_TRUE(bytes.empty());
}

// One row per error with the status and reason it must become. Each error is sent twice, once raw
// to see the reply itself and once through the client, which must throw an equal CommonError, so
// the details have to survive the trip through the api-error header.
TEST_F(DispatchTest, BackendErrorsBecomeTheirErrorReplies) {
    struct Case {
        CommonError error;
        int status;
        std::string reason;
    };
    // A default entry is enough, since the test compares the decoded error with the one thrown and
    // does not look into the entry.
    const DomainService::Entry entry{};
    // The reason is part of the status line, where a line break would end the line early. In the
    // row with "two\r\nlines" each of the two characters becomes a space, which leaves two spaces
    // in the reason; the error in the header keeps the original text.
    const std::vector<Case> cases = {
        {CommonError::notFound(ItemIdentifier(42)), 404, "Not found"},
        {CommonError::wrongRevision(entry), 409, "Wrong revision"},
        {CommonError::itemExists(entry), 409, "Item exists"},
        {CommonError::unmapped(), 500, "Internal server error"},
        {CommonError::domainError("NSCocoaErrorDomain", -7, std::nullopt), 500, "Error -7 in domain NSCocoaErrorDomain"},
        {CommonError::domainError("POSIX", 28, "disk (full)"), 500, "Error 28 in domain POSIX (disk (full))"},
        {CommonError::domainError("POSIX", 5, "two\r\nlines"), 500, "Error 5 in domain POSIX (two  lines)"},
        {CommonError::deletionRejected(entry), 409, "Deletion rejected"},
        {CommonError::deferred("later"), 503, "Deferred"},
        {CommonError::refused("no"), 400, "Refused"},
        {CommonError::internalError(), 500, "Internal server error"},
        {CommonError::requestingClientCrash(), 500, "Requesting client crash"},
        {CommonError::notImplemented(), 500, "Not implemented"},
        {CommonError::timedOut(), 408, "Timed out"},
        {CommonError::invalidParameters(), 400, "Invalid parameters"},
        {CommonError::unknownDomain(), 404, "Not found"},
        {CommonError::authenticationRequired(), 401, "Authentication required"},
        {CommonError::accountExists(), 409, "Account exists"},
        {CommonError::syncTokenExpired(), 409, "Sync token expired"},
        {CommonError::insufficientQuota(), 401, "Insufficient quota"},
    };
    auto client = connection();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        platform::LogCapture log;
        // The lambda refers to c, so it is valid for this round only; the next round replaces it
        // before making a call.
        domain->setBehaviour("/FetchItem", [&] { throw c.error; });
        auto reply = domainRequest("/FetchItem" + argumentsOf(R"({"identifier":3})"));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_TRUE(reply.body.empty());
        EXPECT_EQ(errorOf(reply), c.error);
        // A failure of the engine is an error line; a refusal an info line.
        const auto level = c.status >= 500 ? platform::LogLevel::error : platform::LogLevel::info;
        EXPECT_TRUE(log.contains(level, "❌ Alice/FetchItem: " + c.error.errorDescription()));
        try {
            client.call(DomainService::FetchItemParameter{});
            ADD_FAILURE() << "no error thrown";
        } catch (const CommonError& thrown) {
            // The comparison covers the whole error and not just its case, so a lost item, entry
            // or message would fail here.
            EXPECT_EQ(thrown, c.error);
        }
    }
}

// An exception that is no CommonError gives a reply without api-error, and its text goes to the
// log but not to the client. The reason is spelt "Internal Server Error", unlike the "Internal
// server error" of the CommonError rows above.
TEST_F(DispatchTest, OtherErrorsGetThePlainInternalServerError) {
    platform::LogCapture log;
    domain->setBehaviour("/FetchItem", [] { throw std::runtime_error("disk on fire"); });
    auto reply = domainRequest("/FetchItem" + argumentsOf(R"({"identifier":3})"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.reason, "Internal Server Error");
    EXPECT_FALSE(reply.hasHeader("api-error"));
    EXPECT_TRUE(reply.body.empty());
    EXPECT_TRUE(log.contains(platform::LogLevel::error, "❌ Alice/FetchItem: unknown error disk on fire"));
    try {
        connection().call(DomainService::FetchItemParameter{});
        FAIL() << "no error thrown";
    } catch (const DomainConnection::Error& error) {
        // Without api-error the client has no CommonError to rebuild, so it throws its own error
        // type with the HTTP status.
        EXPECT_EQ(error.status(), 500);
    }
}

TEST_F(DispatchTest, TransportFailureIsAClearError) {
    const std::uint16_t closedPort = port;
    // Stopping the fixture's server frees the port, so a connection to it is refused at once. The
    // number was copied beforehand to keep the intent clear.
    dispatch.reset();
    DomainConnection client("127.0.0.1", closedPort, "dom-1", secret);
    try {
        client.call(DomainService::LatestRankParameter{});
        FAIL() << "no error thrown";
    } catch (const DomainConnection::Error& error) {
        // Status 0 again stands for no reply at all; reason() then tells an unreachable server
        // from other failures.
        EXPECT_EQ(error.status(), 0);
        EXPECT_EQ(error.reason(), DomainConnection::Error::Reason::unreachable);
        EXPECT_EQ(std::string(error.what()), "nothing answers at 127.0.0.1:" + std::to_string(closedPort) +
                                                 " (is the drive engine running, on this port?)");
    }
}

// ---- queues -----------------------------------------------------------------------------------

TEST_F(DispatchTest, ThumbnailAndOpenOnWebRunWhileTheQueueIsBusy) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> entered;
    domain->queue().async([gate, &entered] {
        entered.set_value();
        gate.wait();
    });
    // Waits until the blocking task really runs. Otherwise the exempt calls could finish before
    // the queue was busy and prove nothing.
    entered.get_future().wait();

    auto client = connection();
    EXPECT_NO_THROW(client.call(DomainService::FetchThumbnailParameter{}));
    EXPECT_NO_THROW(client.call(DomainService::OpenOnWebParameter{}));
    // Indexes 0 and 1 are the two exempt calls, since nothing has been recorded before them in
    // this test.
    EXPECT_FALSE(domain->calls().at(0).onQueue);
    EXPECT_FALSE(domain->calls().at(1).onQueue);

    // A queued call cannot start before the queue is free again.
    std::atomic<bool> released{false};
    bool ranAfterRelease = false;
    domain->setBehaviour("/LatestRank", [&] { ranAfterRelease = released.load(); });
    // Runs in another thread because the call cannot return until the gate opens, and this thread
    // is the one that opens it.
    auto waiting = std::async(std::launch::async, [&] { return client.call(DomainService::LatestRankParameter{}); });
    // The flag has to be set before the gate opens. In the other order the queued call could start
    // in between, read false and fail the test without cause.
    released = true;
    release.set_value();
    EXPECT_NO_THROW(waiting.get());
    EXPECT_TRUE(ranAfterRelease);
    EXPECT_TRUE(domain->calls().back().onQueue);
}

// One call is held inside its backend while other calls are made. Had the server a single thread
// for all requests, or one queue for all backends, those calls would never return.
TEST_F(DispatchTest, SlowCallDoesNotHoldUpOtherConnections) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    domain->setBehaviour("/ListChanges", [gate] { gate.wait(); });
    auto client = connection();
    auto slow = std::async(std::launch::async, [&] { return client.call(DomainService::ListChangesParameter{}); });
    // The slow call must be inside the backend before the others start; up to 30 seconds are
    // allowed for a busy machine.
    ASSERT_TRUE(domain->waitForCalls("/ListChanges", 1, std::chrono::seconds(30)));
    // Other domains and the account backend still answer while that call waits.
    auto other = std::make_shared<FakeDomainBackend>("Bob", "bob-secret");
    (*dispatch)["dom-2"] = other;
    // Eight calls, one after another, each on a new client, so that a server which manages just a
    // few requests beside the held one would get stuck.
    for (int i = 0; i < 8; ++i) EXPECT_NO_THROW(connection("dom-2", "bob-secret").call(DomainService::LatestRankParameter{}));
    EXPECT_NO_THROW(accountConnection().call(AccountService::InfoParameter{}));
    release.set_value();
    EXPECT_NO_THROW(slow.get());
}

// ---- start-up ---------------------------------------------------------------------------------

TEST(LocalHttpServerIdle, SilentPeerIsDroppedAfterTheIdleTimeout) {
    api::LocalHttpServer server;
    server.setIdleTimeout(std::chrono::milliseconds(100));
    server.start(0);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval deadline{};
    deadline.tv_sec = 30;  // far beyond the idle time-out; reached only when the server never drops us
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The blank line that ends the head is missing, so the server must go on waiting for more.
    const std::string partial = "POST /ListFolder HTTP/1.1\r\n";
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    // It is told why, and the connection ends.
    std::string reply;
    char buffer[256];
    // Holds the last result of recv() after the loop: 0 when the server closed the connection, -1
    // when the 30-second deadline passed or an error occurred.
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
    // Saved before close(), which may change errno. It is used for the failure message alone and
    // has a meaning only when got is -1.
    int error = errno;
    ::close(fd);
    EXPECT_EQ(got, 0) << "the server kept a silent connection open: " << std::strerror(error);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 408 Request Timeout");
}

// The second dispatcher asks for the port that the fixture's server holds. The constructor itself
// must throw, so a dispatcher that cannot listen never comes to exist, and the attempt must not
// disturb the first server.
TEST_F(DispatchTest, TakenPortMakesStartUpFail) {
    auto otherAccounts = std::make_shared<FakeAccountBackend>();
    EXPECT_THROW(api::BackendDispatch(std::optional<std::uint16_t>(port), otherAccounts,
                                      api::domainBackendType<FakeDomainBackend>, api::BackendDispatch::Options{localKey}),
                 api::LocalHttpServer::StartError);
    // The first server still answers.
    EXPECT_NO_THROW(connection().call(DomainService::LatestRankParameter{}));
}

// This test needs a fixed port, which another program may hold. In that case it is skipped, since
// a failure would say nothing about the dispatcher.
TEST(DispatchDefaultPort, ListensOnTheDefaultPortWhenNoneIsGiven) {
    auto accounts = std::make_shared<FakeAccountBackend>();
    try {
        api::BackendDispatch dispatch(std::nullopt, accounts, api::domainBackendType<FakeDomainBackend>);
        EXPECT_EQ(dispatch.port(), defaultPort);
    } catch (const api::LocalHttpServer::StartError& error) {
        GTEST_SKIP() << "the default port is in use on this machine: " << error.what();
    }
}

// A domain backend class that registers one route twice: the later operation answers.
class TwiceRegisteredBackend final : public api::DispatchBackend {
public:
    std::string displayName() const override { return "Twice"; }
    DomainService::CodingScope::Info codingInfo() const override { return {}; }
    platform::SerialQueue& queue() override { return queue_; }
    void checkForDomainApproval(const api::HeaderMap&, const std::string&) override {}
    // The two operations take the same parameter type and so share the path /LatestRank; the rank,
    // 1 or 2, shows which of them answered.
    DomainService::LatestRankReturn first(const DomainService::LatestRankParameter&) { return {1, 0}; }
    DomainService::LatestRankReturn second(const DomainService::LatestRankParameter&) { return {2, 0}; }
    static void registerCalls(api::BackendCallRegistration& registration) {
        registration.registerBackendCall(&TwiceRegisteredBackend::first);
        registration.registerBackendCall(&TwiceRegisteredBackend::second);
    }

private:
    platform::SerialQueue queue_{"backend for Twice"};
};

// The second registration must replace the first without adding another path. The client then gets
// rank 2.
TEST(DispatchRegistration, LaterRegistrationOfAPathReplacesTheEarlier) {
    auto accounts = std::make_shared<FakeAccountBackend>();
    api::BackendDispatch dispatch(std::optional<std::uint16_t>(0), accounts,
                                  api::domainBackendType<TwiceRegisteredBackend>, {localKey});
    // Backends are stored by their base type, and the registered operations belong to one class.
    // The lookup must therefore check the type, which the last part of this test does with a
    // FakeDomainBackend.
    dispatch["twice"] = std::make_shared<TwiceRegisteredBackend>();
    EXPECT_EQ(dispatch.alreadyRegistered().count("/LatestRank"), 1u);
    EXPECT_EQ(dispatch.alreadyRegistered().size(), 6u);  // five account routes and this one
    DomainConnection client("127.0.0.1", dispatch.port(), "twice", "");
    EXPECT_EQ(client.call(DomainService::LatestRankParameter{}).rank, 2);
    // A fake domain backend stored under this dispatcher is not of the registered type: no backend.
    dispatch["fake"] = std::make_shared<FakeDomainBackend>("Alice", secret);
    try {
        DomainConnection("127.0.0.1", dispatch.port(), "fake", secret).call(DomainService::LatestRankParameter{});
        FAIL() << "a backend of another type answered";
    } catch (const CommonError& error) {
        // A type mismatch looks to the client like a domain that does not exist.
        EXPECT_EQ(error.errorCase(), CommonError::Case::unknownDomain);
    }
}

// ---- logging ----------------------------------------------------------------------------------

TEST_F(DispatchTest, DebugLinesLeaveSecretsOut) {
    AccountService::Account account;
    account.identifier = "acc-1";
    account.secret = "very-secret-value";
    account.displayName = "Alice";
    accounts->setAccounts({account});
    // The capture stays in place to the end of the test, so the later loops search the earlier
    // records again.
    platform::LogCapture log;
    auto listed = accountConnection().call(AccountService::ListAccountParameter{});
    ASSERT_EQ(listed.accounts.size(), 1u);
    EXPECT_EQ(listed.accounts[0].secret, "very-secret-value");
    EXPECT_TRUE(log.contains(platform::LogLevel::debug, "⭕️ accounts/ListAccount: {} + 0 bytes"));
    EXPECT_TRUE(log.contains(platform::LogLevel::debug, "✅ accounts/ListAccount: "));
    // Searches the records of every level, not just debug. The local key was sent in the request's
    // header, so it is looked for as well.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find("very-secret-value"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(localKey), std::string::npos) << record.message;
    }

    // Nor does a push token appear whole.
    DomainService::PushRegistrationParameter registration;
    registration.pushToken = DomainService::Data(std::vector<std::uint8_t>(32, 0xAB));
    registration.name = "io.orvale.drive.Provider";
    // The token is looked for in the Base64 form; 32 equal bytes give a text that could hardly
    // appear by chance.
    const std::string tokenText = platform::base64Encoded(std::vector<std::uint8_t>(32, 0xAB));
    connection().call(registration);
    EXPECT_TRUE(log.contains(platform::LogLevel::debug, "⭕️ Alice/PushRegistration: "));
    for (const auto& record : log.records())
        EXPECT_EQ(record.message.find(tokenText), std::string::npos) << record.message;

    // Nor the query of a web address anywhere in a record (a signed storage address's signature),
    // at any level: the address shows up to its query.
    account.displayName = "https://storage.example.test/objects/a.bin?partNumber=1&uploadId=u&sig=s1gnature";
    // The address is put in the display name, a field with no special meaning, to show that the
    // query is removed wherever an address occurs.
    accounts->setAccounts({account});
    accountConnection().call(AccountService::ListAccountParameter{});
    EXPECT_TRUE(log.contains(platform::LogLevel::debug, "https://storage.example.test/objects/a.bin?<query withheld>"));
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find("sig="), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("s1gnature"), std::string::npos) << record.message;
    }
}

// ---- the domain table -------------------------------------------------------------------------

TEST_F(DispatchTest, DomainTableSetGetRemove) {
    auto bob = std::make_shared<FakeDomainBackend>("Bob", "b");
    (*dispatch)["dom-2"] = bob;
    EXPECT_EQ(dispatch->backend<FakeDomainBackend>("dom-2"), bob);
    // as_const picks the const operator, which only reads. Ids are compared with their letter case
    // here too.
    EXPECT_EQ(std::as_const(*dispatch)["DOM-2"], nullptr);
    (*dispatch)["nothing-here"] = nullptr;
    // The table holds "dom-1" and "dom-2"; assigning nullptr to an id that is not there leaves no
    // entry behind.
    EXPECT_EQ(dispatch->backends().size(), 2u);

    // The argument lists the ids to keep, not those to remove: "dom-1" goes because it is not
    // listed, "dom-2" stays, and an id that is not in the table has no effect.
    dispatch->removeBackends({"dom-2", "unknown"});
    auto table = dispatch->backends();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, "dom-2");
    (*dispatch)["dom-2"] = nullptr;
    EXPECT_TRUE(dispatch->backends().empty());

    (*dispatch)["dom-1"] = domain;
    (*dispatch)["dom-2"] = bob;
    // With an empty list nothing is kept, so the call clears the table.
    dispatch->removeBackends({});
    EXPECT_TRUE(dispatch->backends().empty());
    // A cleared domain is gone for requests as well, not just in the returned table.
    auto reply = domainRequest("/LatestRank" + argumentsOf("{}"));
    EXPECT_EQ(reply.status, 404);
}

// A download spooled to a file goes out in pieces under its whole length; bytes withdrawn while it
// goes (a sign-out, a stop) cut the reply off, and the client never takes the short body for the file.
TEST_F(DispatchTest, ASpooledDownloadGoesOutInPiecesUntilItIsWithdrawn) {
    auto file = platform::SpoolFile::create(std::filesystem::temp_directory_path());
    // Four pieces of 256 KiB (262144 bytes) and 3 bytes more, 1048579 in all, so the last piece is
    // a short one.
    std::string content((1u << 20) + 3, '\0');
    // 'a' + i * 7 % 26 runs through all 26 letters. A piece is no multiple of 26 long, so the
    // pieces begin with different letters ('a' for the first, 'g' for the second) and a repeated
    // or swapped piece would change the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    file->append(content);
    std::atomic<int> asked{0};
    std::atomic<int> withdrawnAfter{1000};
    // The server asks this function before each piece whether the bytes have been withdrawn. It
    // counts the questions and answers yes once the count passes withdrawnAfter; 1000 is more than
    // the first two downloads ask.
    domain->setOutputData(api::ReplyData::fromFile(file, [&] { return ++asked > withdrawnAfter; }));

    EXPECT_EQ(connection().call(DomainService::DownloadItemParameter{}).second, content);
    EXPECT_EQ(asked.load(), 5);  // four whole pieces of 256 KiB and the rest
    std::string sunk;
    // This form of call() hands over the body piece by piece instead of returning it, so the test
    // can see how much arrived before a failure.
    const auto sink = [&](std::string_view piece) { sunk.append(piece); };
    connection().call(DomainService::DownloadItemParameter{}, sink);
    // A plain comparison, since EXPECT_EQ would print both strings of a megabyte on failure.
    EXPECT_TRUE(sunk == content);

    sunk.clear();
    // The two finished downloads asked 5 times each, so the limit becomes 12: questions 11 and 12
    // let a piece go, and question 13 withdraws the rest.
    withdrawnAfter = asked + 2;
    EXPECT_THROW(connection().call(DomainService::DownloadItemParameter{}, sink), DomainConnection::Error);
    // 2u << 18 is 524288, two pieces of 256 KiB. The client may have handed over less when it
    // noticed the break, so this is an upper bound.
    EXPECT_LE(sunk.size(), 2u << 18);  // no piece after the withdrawal
}

// ---- debug hooks ------------------------------------------------------------------------------

#ifdef ORVALE_TEST_HOOKS

TEST_F(DispatchTest, SimulatedErrorsReplaceCallsOfBackendsWithoutTreeBuilder) {
    auto treeDomain = std::make_shared<FakeDomainBackend>("Tree", "t", /*treeBuilder=*/true);
    (*dispatch)["tree"] = treeDomain;
    struct Case {
        SimulatedErrorType type;
        std::string reason;
        std::string logLine;
    };
    for (const auto& c : std::vector<Case>{
             {SimulatedErrorType::clientCrash, "Requesting client crash", "🐒 Alice/LatestRank: simulated error: requesting client crash"},
             {SimulatedErrorType::internalError, "Internal server error", "🌀 Alice/LatestRank: simulated error"}}) {
        // Both fields change in one update, under one lock, so the server cannot read the new rate
        // together with the old type.
        settings->update([&](FakeSettings::State& s) {
            s.rate = 100;
            s.type = c.type;
        });
        platform::LogCapture log;
        auto reply = domainRequest("/LatestRank" + argumentsOf("{}"));
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_TRUE(log.contains(platform::LogLevel::error, c.logLine));
        auto accountReply = raw("POST", "/Info" + argumentsOf("{}"), {"x-domain: a", std::string("x-authorization: ") + localKey});
        EXPECT_EQ(accountReply.reason, c.reason);
        EXPECT_NO_THROW(connection("tree", "t").call(DomainService::LatestRankParameter{}));
    }
    EXPECT_EQ(domain->callCount("/LatestRank"), 0u);
    EXPECT_TRUE(accounts->calls().empty());
    // One call in each of the two rounds got through, while the plain domain and the account
    // backend have none.
    EXPECT_EQ(treeDomain->callCount("/LatestRank"), 2u);

    // With the rate back at 0 the same dispatcher serves the domain again: settings are read while
    // it runs, not just at the start.
    settings->update([](FakeSettings::State& s) { s.rate = 0; });
    EXPECT_NO_THROW(connection().call(DomainService::LatestRankParameter{}));
}

TEST_F(DispatchTest, ResponseDelayAppliesToBackendsWithoutTreeBuilderOnly) {
    auto treeDomain = std::make_shared<FakeDomainBackend>("Tree", "t", /*treeBuilder=*/true);
    (*dispatch)["tree"] = treeDomain;
    settings->update([](FakeSettings::State& s) { s.delay = 2.5; });
    connection("tree", "t").call(DomainService::LatestRankParameter{});
    // The tree domain's call has finished by now, so a delay applied to it would already be
    // recorded.
    EXPECT_TRUE(clock->sleeps().empty());
    connection().call(DomainService::LatestRankParameter{});
    accountConnection().call(AccountService::InfoParameter{});
    // One sleep for the domain call and one for the account call. The fake clock only records
    // them, so the test does not really wait five seconds.
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{2.5, 2.5}));
}

// The setting silences the lines for a request and its success, but not the line for a failure.
TEST_F(DispatchTest, IgnoredEndpointsKeepTheirErrorLines) {
    settings->update([](FakeSettings::State& s) { s.ignored = {"/FetchItem"}; });
    platform::LogCapture log;
    connection().call(DomainService::FetchItemParameter{});
    connection().call(DomainService::LatestRankParameter{});
    // Without a level this looks through the records of every level, so the line may not appear at
    // another one either.
    EXPECT_FALSE(log.contains("⭕️ Alice/FetchItem"));
    EXPECT_FALSE(log.contains("✅ Alice/FetchItem"));
    EXPECT_TRUE(log.contains(platform::LogLevel::debug, "⭕️ Alice/LatestRank: {} + 0 bytes"));
    EXPECT_TRUE(log.contains(platform::LogLevel::debug, "✅ Alice/LatestRank: "));
    domain->setBehaviour("/FetchItem", [] { throw CommonError::timedOut(); });
    EXPECT_THROW(connection().call(DomainService::FetchItemParameter{}), CommonError);
    // A time-out is answered with 408, below 500, so its line has the level info, as in the table
    // of error replies.
    EXPECT_TRUE(log.contains(platform::LogLevel::info, "❌ Alice/FetchItem: Timed out"));
}

// The bandwidth setting slows down a download from a domain without a tree builder; the body must
// still arrive unchanged. The waiting happens on the fake clock, so the sleeps can be added up
// without time passing.
TEST_F(DispatchTest, DownloadsOfPlainDomainsArePacedAndOthersAreNot) {
    std::string content(1500, 'x');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    settings->update([](FakeSettings::State& s) { s.bandwidth = 1; });

    auto treeDomain = std::make_shared<FakeDomainBackend>("Tree", "t", /*treeBuilder=*/true);
    treeDomain->setOutputBytes(content);
    (*dispatch)["tree"] = treeDomain;
    EXPECT_EQ(connection("tree", "t").call(DomainService::DownloadItemParameter{}).second, content);
    // The tree domain has the same content and the same setting, so the missing sleeps come from
    // its tree builder alone.
    EXPECT_TRUE(clock->sleeps().empty());

    domain->setOutputBytes(content);
    platform::LogCapture log;
    EXPECT_EQ(connection().call(DomainService::DownloadItemParameter{}).second, content);
    // The last chunk's slot ends after its bytes went out: wait for the writer to finish it.
    ASSERT_TRUE(clock->waitForTotal(2.0, std::chrono::seconds(30)));
    // 1500 bytes take two seconds of fake time at this setting. The tolerance allows for rounding
    // when the sleeps are added.
    EXPECT_NEAR(clock->total(), 2.0, 1e-9);
    // 60% of 1500 is 900 bytes: the body goes out in more than one chunk, and progress is logged
    // as it goes.
    EXPECT_TRUE(log.contains(platform::LogLevel::debug, "60% sent"));
    EXPECT_TRUE(log.contains(platform::LogLevel::debug, "100% sent"));
}

TEST_F(DispatchTest, StoppingEndsAReplyHeldByAZeroBandwidth) {
    // A real clock: the hold sleeps 5 s at a time until the server stops.
    std::promise<void> held;
    std::atomic<int> reads{0};
    settings->update([&](FakeSettings::State& s) {
        s.bandwidthScript = [&]() -> std::optional<std::int64_t> {
            // The script runs at each reading of the bandwidth, but a promise can be set only
            // once; a second set_value() would throw.
            if (++reads == 1) held.set_value();
            // Zero holds the reply back for as long as it is returned, so nothing but stop() can
            // end this download.
            return 0;
        };
    });
    auto server = std::make_unique<api::BackendDispatch>(
        std::optional<std::uint16_t>(0), accounts, api::domainBackendType<FakeDomainBackend>,
        api::BackendDispatch::Options{localKey, settings, std::make_shared<api::SystemDispatchClock>()});
    (*server)["dom-1"] = domain;
    domain->setOutputBytes("held bytes");
    const std::uint16_t serverPort = server->port();
    // The raw client is used in its own thread because the download cannot finish before stop(),
    // and a cut-off reply is an expected result here.
    auto download = std::async(std::launch::async, [&] {
        return sendRaw(serverPort, buildRequest("GET", "/DownloadItem" + argumentsOf(json::encode(DomainService::DownloadItemParameter{})), serverPort,
                                                {"x-domain: dom-1", std::string("x-authorization: ") + secret}));
    });
    // The first reading of the bandwidth shows that the reply has reached the hold, so stop()
    // meets it there and not earlier.
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    // stop() runs in another thread so that a stop that takes too long is reported as a failure
    // after 30 seconds.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "stop waited for the hold";
    // Only the end of the download matters. Its result is not fetched, because sendRaw() may throw
    // when the connection ends before a complete head has arrived.
    EXPECT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

#endif

}  // namespace
