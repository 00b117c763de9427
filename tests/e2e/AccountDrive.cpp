/*
 * Drives the account drive's processes for the end-to-end tests and reads back what they did.
 * SetUp brings up the emulator alone; a test signs in, starts the engine and mounts, or lets
 * mountWith do all three. From then on the helpers look at one system from two sides: orvctl and
 * the facade commands go through the running engine, while control and the helpers built on it ask
 * the emulator directly. The container directory links the runs, since the engine and the
 * command-line tools all get its path, so the engine has to be running before a helper that passes
 * its port is called.
 */
#include "tests/e2e/AccountDrive.h"

#include "tests/support/WebSocketTestClient.h"

#include <cstdlib>
#include <fstream>
#include <thread>

namespace e2e {

using namespace std::chrono_literals;
using nlohmann::json;

AccountDriveTest::AccountDriveTest() = default;
AccountDriveTest::~AccountDriveTest() = default;

void AccountDriveTest::SetUp() {
    // The certificates come first because the CA variable and the emulator both use them. Child
    // processes inherit the variable, and the overwrite flag replaces the value an earlier test in
    // this process left.
    certificates_ = std::make_unique<testsupport::TestCertificates>(folder_.path() / "tls");
    // The engine and the session commands trust the emulator's test authority.
    ::setenv("ORVALE_CA_FILE", certificates_->caFile().c_str(), 1);
    container_ = folder_.path() / "container";
    ASSERT_TRUE(emulator_.start(*certificates_, container_, emulatorArgs_));
}

// The engine stops first, while its service still answers. EXPECT rather than ASSERT lets the
// emulator be stopped even when the engine's stop fails. Tests that already stopped the engine
// come through here too.
void AccountDriveTest::TearDown() {
    EXPECT_TRUE(engine_.stop());
    emulator_.stop();
}

// Each start uses the same container, so a restart within a test finds the files the previous run
// saved. A failed ASSERT returns from this helper only; the calling test goes on.
void AccountDriveTest::startEngine() { ASSERT_TRUE(engine_.start(container_)); }

void AccountDriveTest::stopEngine() { ASSERT_TRUE(engine_.stop()); }

void AccountDriveTest::killEngine() { ASSERT_TRUE(engine_.kill()); }

// The shell splits `arguments` into words, while `input` and the paths stand in single quotes and
// so must not contain one. printf %s adds no newline to the input, and the exit code is that of
// orvale-server, the last command of the pipe.
testsupport::RunResult AccountDriveTest::orvaleServer(const std::string& arguments, const std::string& input) {
    const std::string command = "printf %s '" + input + "' | '" + std::string(ORVALE_SERVER_BIN) + "' --container '" +
                                container_.string() + "' " + arguments;
    return testsupport::run({"/bin/sh", "-c", command}, 60s);
}

std::string AccountDriveTest::engineLog() { return readFile(container_ / "orvale-drive.log"); }

testsupport::RunResult AccountDriveTest::facade(const std::vector<std::string>& args, std::chrono::seconds deadline) {
    std::vector<std::string> argv{ORVALE_SERVER_BIN, "--container", container_.string(), "--port", engine_.port()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, deadline);
}

void AccountDriveTest::mountWith(const json& defaults) {
    auto signIn = orvaleServer("sign-in ada@orvale.test", "demo-password");
    ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
    startEngine();
    // The temporary stream closes at the end of this statement, so the defaults are completely on
    // disk before account-drive runs.
    std::ofstream(container_ / "shared-defaults.json") << defaults;
    auto mounted = orvaleServer("--port " + engine_.port() + " account-drive");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << engine_.output();
    auto root = orvctlUntil({"ls"}, [](const std::string& out) { return out.find("Demo Studio") != std::string::npos; });
    ASSERT_NE(root.find("Demo Studio/"), std::string::npos) << root << engine_.output();
}

void AccountDriveTest::mountWithChangesOn() {
    mountWith({{"orv.folderChangesEnabled", true}, {"orv.fileOrganizationEnabled", true}, {"orv.fileDeletionEnabled", true}});
}

testsupport::RunResult AccountDriveTest::orvctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORVCTL_BIN, "--port", engine_.port(), "--container", container_.string(), "--domain", adaId};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, 150s);
}

std::string AccountDriveTest::orvctlUntil(const std::vector<std::string>& args,
                                          const std::function<bool(const std::string&)>& accept,
                                          std::chrono::seconds deadline) {
    return e2e::untilAccepted([&] { return orvctl(args); }, accept, deadline);
}

// Matches a whole name at the end of a line, after two spaces and with an optional folder slash:
// "bass.txt" is not found in "  contrabass.txt" or "  bass.txt.bak".
std::string AccountDriveTest::itemNamed(const std::string& folder, const std::string& name) {
    auto listing = orvctlUntil({"ls", folder}, [&](const std::string& out) {
        return out.find("  " + name + "\n") != std::string::npos || out.find("  " + name + "/\n") != std::string::npos;
    });
    return idOf(listing, name);
}

// Listings are asked for by item number, so the path is walked one level at a time, and each level
// is waited for.
std::string AccountDriveTest::album() {
    const auto studio = itemNamed("root", "Demo Studio");
    return itemNamed(studio, "Spring Album");
}

std::string AccountDriveTest::recentlyDeleted() { return itemNamed(itemNamed("root", "Demo Studio"), "Recently Deleted"); }

Reply AccountDriveTest::control(const std::string& action, const json& body, const std::string& method) {
    const std::string text = body.dump();
    // Only a POST sends the text; for a GET the null body would serialise as "null", so no body
    // pointer is passed. An empty method leaves the choice to request().
    return request(emulator_.origin() + "/_emulator/" + action, certificates_->caFile(),
                   {"X-Emulator-Key: " + emulator_.controlKey(), "Content-Type: application/json"},
                   method == "POST" ? &text : nullptr, method == "POST" ? "" : method);
}

json AccountDriveTest::state() {
    auto reply = control("state", nullptr, "GET");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
}

int AccountDriveTest::heldAtTheService() {
    auto reply = control("faults", nullptr, "GET");
    // -1 keeps a failed query apart from a true count of 0.
    return reply.status == 200 ? json::parse(reply.body).at("held").get<int>() : -1;
}

json AccountDriveTest::pendingLines() {
    auto listed = facade({"pending", "--json"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    json report = json::parse(listed.out, nullptr, false);
    // Output that is not JSON parses to a discarded value, which is no object, and so gives an
    // empty list instead of an exception.
    return report.is_object() ? report.value("writes", json::array()) : json::array();
}

int AccountDriveTest::answered(const std::string& route, int status, const std::string& path) {
    auto reply = control("requests", nullptr, "GET");
    // With -1, a poll for `>= 1` keeps waiting and a check for exactly 0 fails, so an unanswered
    // query never passes as "no requests".
    if (reply.status != 200) return -1;
    int count = 0;
    for (const auto& entry : json::parse(reply.body))
        if (entry.at("route") == route && entry.at("status") == status && entry.at("path").get<std::string>().rfind(path, 0) == 0)
            ++count;
    return count;
}

// The fragment is searched in the op's compact JSON, without spaces after colons: `"name":"x"` can
// match, `"name": "x"` cannot.
std::vector<json> AccountDriveTest::opsOf(const std::string& type, const std::string& fragment) {
    std::vector<json> found;
    const json all = state();
    for (const auto& space : all["spaces"])
        if (space["id"] == demoSpace)
            for (const auto& logged : space["ops"])
                if (logged["op"]["type"] == type && logged["op"].dump().find(fragment) != std::string::npos)
                    found.push_back(logged["op"]);
    return found;
}

std::string AccountDriveTest::teammateFile(const std::string& name, const std::optional<std::string>& folder) {
    // The content is the name and a newline, so each file's expected bytes follow from its name:
    // "bass.txt" holds 9 bytes.
    json body{{"spaceId", demoSpace}, {"actorId", benId}, {"itemId", springAlbum}, {"fileName", name},
              {"content", name + "\n"}};
    if (folder) body["folderId"] = *folder;
    auto reply = control("teammate-file", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false).value("attachmentId", "");
}

std::unique_ptr<testsupport::WebSocketTestClient> AccountDriveTest::teammateSocket() {
    const std::string key = "sb_publishable_orvale_demo";  // the demo fixture's
    const std::string grant = json{{"email", "ben@orvale.test"}, {"password", "demo-password"}}.dump();
    auto token = request(emulator_.origin() + "/auth/v1/token?grant_type=password", certificates_->caFile(),
                         {"apikey: " + key, "Authorization: Bearer " + key, "Content-Type: application/json"}, &grant);
    EXPECT_EQ(token.status, 200) << token.body;
    const std::string bearer = json::parse(token.body, nullptr, false).value("access_token", "");
    std::string url = emulator_.origin();
    url.replace(0, 5, "wss");  // "https" to "wss"
    const std::string client = "c11e0000-0000-4000-8000-0000000000b0";
    auto socket = std::make_unique<testsupport::WebSocketTestClient>(
        url + "/space/" + demoSpace + "?clientId=" + client,
        testsupport::WebSocketOptions{{{"Authorization", "Bearer " + bearer}, {"Origin", emulator_.origin()}},
                                      certificates_->caFile()});
    // The hello starts from sync id 0, and the loop below then reads up to the snapshot, so a
    // later nextOp sees only frames that came after it.
    socket->send(json{{"type", "hello"}, {"clientId", client}, {"lastSyncId", 0}}.dump());
    for (;;) {
        // The 20 seconds apply to each frame, not to the whole wait. On a timeout the failure is
        // recorded and the socket is still returned.
        auto frame = socket->receive(20s);
        if (!frame) {
            ADD_FAILURE() << "the teammate's socket got no snapshot";
            break;
        }
        if (json::parse(*frame, nullptr, false).value("type", "") == "snapshot") break;
    }
    return socket;
}

// Reading consumes the socket: frames without a match are dropped, and so are the ops behind the
// match in its own delta. Ask for ops in the order they arrive.
json AccountDriveTest::nextOp(testsupport::WebSocketTestClient& socket, const std::string& type) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        // Waits only for what is left of the 30 seconds, so a stream of unrelated frames cannot
        // extend the deadline.
        auto text = socket.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
        if (!text) break;
        json frame = json::parse(*text, nullptr, false);
        if (frame.value("type", "") != "delta") continue;
        for (const auto& logged : frame["ops"])
            if (logged["op"].value("type", "") == type) return logged["op"];
    }
    return nullptr;
}

}  // namespace e2e
