// An emulator served in-process over TLS on an ephemeral loopback port, with a manual clock and
// a small fixture, and a libcurl client that trusts the test authority only.
#pragma once

#include "Common/Json.h"
#include "emulator/EmulatorModel.h"
#include "emulator/EmulatorServer.h"
#include "tests/platform/TestFolder.h"
#include "tests/support/SoftwarePasskey.h"
#include "tests/support/TestCertificates.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emulatortest {

inline constexpr const char* kPublishableKey = "sb_publishable_test_key";
inline constexpr const char* kAda = "a0000000-0000-4000-8000-000000000001";     // owner of the space
inline constexpr const char* kBen = "b0000000-0000-4000-8000-000000000002";     // a member
inline constexpr const char* kGus = "c0000000-0000-4000-8000-000000000003";     // a guest
inline constexpr const char* kSpace = "5ace0000-0000-4000-8000-000000000000";
inline constexpr const char* kProject = "d0000000-0000-4000-8000-000000000001";
inline constexpr const char* kFolder = "f0000000-0000-4000-8000-000000000001";
inline constexpr const char* kFile = "e0000000-0000-4000-8000-000000000001";     // "notes.txt" in the folder
inline constexpr const char* kFileVersion = "e1000000-0000-4000-8000-000000000001";
inline constexpr const char* kDoc = "d0c00000-0000-4000-8000-000000000001";         // the space's "Lyrics"
inline constexpr const char* kProjectDoc = "d0c00000-0000-4000-8000-000000000002";  // "Setlist", in the project
inline constexpr const char* kPrivateDoc = "d0c00000-0000-4000-8000-000000000003";  // Ada's private "Ideas"
inline constexpr const char* kVersion = "7e500000-0000-4000-8000-000000000001";  // a project version with media
inline constexpr const char* kApiKey = "orv_test_api_key";
inline constexpr const char* kFileContent = "hello from the emulator\n";

struct Reply {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // transport failure, empty when an answer arrived

    json::Json json() const { return json::parse(body); }
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::filesystem::path> caFile;
};

// One request with libcurl; redirects are not followed.
Reply perform(const Request& request);

// The fixture of the tests, with Ada's passkey and `extraSpace` (one space object) when given.
std::string fixtureText(const testsupport::SoftwarePasskey& passkey, const std::string& extraSpaces = "");

class EmulatorHarness {
public:
    explicit EmulatorHarness(const std::string& extraSpaces = "");
    ~EmulatorHarness();

    std::string origin() const { return server->origin(); }
    std::string syncURL() const { return server->syncURL(); }

    Reply get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {});
    Reply post(const std::string& path, const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {});
    Reply send(const std::string& method, const std::string& path, const std::optional<std::string>& body,
               std::vector<std::pair<std::string, std::string>> headers = {});
    // A request to a whole URL (signed storage addresses).
    Reply fetch(const std::string& method, const std::string& url, const std::optional<std::string>& body = std::nullopt,
                std::vector<std::pair<std::string, std::string>> headers = {});

    // The auth headers of grants and passkey calls.
    std::vector<std::pair<std::string, std::string>> keyHeaders() const;
    // "apikey" and the user's bearer token.
    std::vector<std::pair<std::string, std::string>> userHeaders(const std::string& accessToken) const;
    // Signs in with the password grant; the token reply.
    json::Json signIn(const std::string& email, const std::string& password = "correct horse");
    std::string tokenOf(const std::string& email) { return signIn(email)["access_token"].get<std::string>(); }
    // A control API call.
    Reply control(const std::string& method, const std::string& action, const json::Json& body = json::Json::object());

    platform::testing::TestFolder folder;
    testsupport::TestCertificates certificates{folder.path() / "tls"};
    testsupport::SoftwarePasskey passkey;
    std::shared_ptr<platform::ManualWallClock> clock;
    std::shared_ptr<emulator::EmulatorModel> model;
    std::unique_ptr<emulator::EmulatorServer> server;
};

}  // namespace emulatortest
