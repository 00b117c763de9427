// Ada's account drive as processes: orvale-emulator over TLS with the demo fixture, a real keyring
// (a private one, see with-private-keyring), orvale-server and its session commands, orvctl acting
// as the file manager, the emulator's control API playing teammates and faults, and a teammate's
// sync socket. What the account drive's end-to-end tests share.
#pragma once

#include "tests/e2e/EndToEnd.h"
#include "tests/support/TestFolder.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {
class WebSocketTestClient;
}

namespace e2e {

inline constexpr const char* adaId = "0a000000-0000-4000-8000-00000000000a";
inline constexpr const char* benId = "0b000000-0000-4000-8000-00000000000b";
inline constexpr const char* demoSpace = "5ace0000-0000-4000-8000-0000000000d1";
inline constexpr const char* springAlbum = "17e00000-0000-4000-8000-000000000001";
inline constexpr const char* stemsFolder = "f0000000-0000-4000-8000-0000000000d1";
inline constexpr const char* linerNotes = "a1000000-0000-4000-8000-000000000001";  // has a share link
inline constexpr const char* drums = "a1000000-0000-4000-8000-000000000002";       // in Stems

class AccountDriveTest : public ::testing::Test {
protected:
    AccountDriveTest();
    ~AccountDriveTest() override;

    void SetUp() override;
    void TearDown() override;

    // Signs Ada in, starts the engine, writes `defaults` as the shared defaults, mounts the account
    // and waits until the space is listed.
    void mountWith(const nlohmann::json& defaults);
    // mountWith folder changes, file organisation and deletion switched on.
    void mountWithChangesOn();
    void startEngine();
    void stopEngine();
    // SIGKILL: the engine ends with whatever it had in flight.
    void killEngine();

    // orvale-server on the container with `arguments`, `input` on its standard input.
    testsupport::RunResult orvaleServer(const std::string& arguments, const std::string& input = "");
    // The engine's log so far ("orvale-drive.log" in the container).
    std::string engineLog();
    // A facade command of orvale-server (`args`) on the running engine's port.
    testsupport::RunResult facade(const std::vector<std::string>& args,
                                  std::chrono::seconds deadline = std::chrono::seconds(150));

    testsupport::RunResult orvctl(const std::vector<std::string>& args);
    // orvctl until `accept` holds for its output or the deadline passes; the last output.
    std::string orvctlUntil(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& accept,
                            std::chrono::seconds deadline = std::chrono::seconds(60));
    // The item number of `name` in the listing of `folder` once it shows there.
    std::string itemNamed(const std::string& folder, const std::string& name);

    // An action of the emulator's control API: a POST of `body`, or a GET or DELETE without one.
    Reply control(const std::string& action, const nlohmann::json& body, const std::string& method = "POST");
    nlohmann::json state();
    // How many answers and frames the emulator holds.
    int heldAtTheService();
    // The lines of the facade's list of unconfirmed changes (`pending --json` on the engine).
    nlohmann::json pendingLines();
    // How many requests the emulator answered on `route` with `status`, on a path that starts
    // with `path`.
    int answered(const std::string& route, int status, const std::string& path = "/");
    // The ops of the demo space's log whose type is `type` and whose text holds `fragment`.
    std::vector<nlohmann::json> opsOf(const std::string& type, const std::string& fragment);

    // A new file of Ben's in the Spring Album (and `folder` when given); its attachment id.
    std::string teammateFile(const std::string& name, const std::optional<std::string>& folder = std::nullopt);

    // Ben's sync socket on the demo space, past its welcome and snapshot.
    std::unique_ptr<testsupport::WebSocketTestClient> teammateSocket();
    // The next op of `type` that arrives on `socket` within the deadline; null when none does.
    static nlohmann::json nextOp(testsupport::WebSocketTestClient& socket, const std::string& type);

    // The Spring Album's item number in the drive, and the Recently Deleted folder's of the space.
    std::string album();
    std::string recentlyDeleted();

    // What SetUp adds to the emulator's command line (e.g. "--manual-clock").
    std::vector<std::string> emulatorArgs_;
    testsupport::TestFolder folder_;
    std::unique_ptr<testsupport::TestCertificates> certificates_;
    std::filesystem::path container_;
    Emulator emulator_;
    Engine engine_;
};

}  // namespace e2e
