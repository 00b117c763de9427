#pragma once

// The session clients against the emulator: served in-process over TLS on an ephemeral loopback
// port with a manual clock, the drive configuration written into a private container, an HTTP
// client that trusts the test authority, and the private gnome-keyring of with-private-keyring.

#include "Server/session/OrvAuth.h"
#include "Server/session/OrvClient.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/Sleeper.h"
#include "platform/Keychain.h"
#include "tests/emulator/EmulatorTestSupport.h"
#include "tests/session/DriveConfigFile.h"
#include "tests/session/KeyringControl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace sessiontest {

using emulatortest::kAda;
using emulatortest::kApiKey;
using emulatortest::kBen;
using emulatortest::kPublishableKey;
using emulatortest::kSpace;

inline constexpr const char* kPassword = "correct horse";

struct Network {
    emulatortest::EmulatorHarness emu;
    std::filesystem::path container = emu.folder.path() / "container";
    std::shared_ptr<platform::SecretServiceKeychain> keychain = std::make_shared<platform::SecretServiceKeychain>();
    std::shared_ptr<platform::ManualClock> mono = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::RecordingSleeper> sleeper = std::make_shared<platform::RecordingSleeper>(mono);
    platform::NotificationCenter center{std::nullopt};
    int changes = 0;
    platform::ObserverToken token =
        center.addObserver(std::string(OrvAuth::sessionDidChange), std::nullopt, [this](const auto&) { ++changes; });
    std::unique_ptr<OrvAuth> auth;

    Network() {
        // The cases of one binary share the keyring when it runs whole: each starts from an empty one.
        if (!keyringtest::reset()) ADD_FAILURE() << "cannot reset the private keyring";
        std::filesystem::create_directories(container);
        writeConfig(emu.origin(), emu.origin());
        auth = makeAuth();
    }

    // Runs before every request the clients send, and after its answer arrived (a test's way to
    // act while one is in flight).
    std::function<void(const platform::HttpRequest&)> onSend;
    std::function<void(const platform::HttpRequest&)> onAnswer;

    class HookedHttpClient final : public platform::HttpClient {
    public:
        HookedHttpClient(Profile profile, const Network& owner) : HttpClient(std::move(profile)), owner_(owner) {}
        platform::HttpResponse send(const platform::HttpRequest& request) const override {
            if (owner_.onSend) owner_.onSend(request);
            auto response = HttpClient::send(request);
            if (owner_.onAnswer) owner_.onAnswer(request);
            return response;
        }

    private:
        const Network& owner_;
    };

    std::shared_ptr<platform::HttpClient> http(const std::filesystem::path& ca) const {
        platform::HttpClient::Profile profile;
        profile.extraCAFile = ca;
        profile.userAgent = std::string(OrvAuth::userAgent);
        return std::make_shared<HookedHttpClient>(profile, *this);
    }

    // `busyWaits` replaces the recording sleeper (a test that needs the waits to take real time);
    // `notifications` the shared center (another process's instance posts elsewhere).
    std::unique_ptr<OrvAuth> makeAuth(std::optional<std::filesystem::path> ca = std::nullopt,
                                      std::shared_ptr<platform::Sleeper> busyWaits = nullptr,
                                      platform::NotificationCenter* notifications = nullptr) {
        OrvAuth::Options options;
        options.container = container;
        options.keychain = keychain;
        options.http = http(ca.value_or(emu.certificates.caFile()));
        options.wallClock = emu.clock;
        options.monotonicClock = mono;
        options.sleeper = busyWaits ? std::move(busyWaits) : sleeper;
        options.notificationCenter = notifications ? notifications : &center;
        return std::make_unique<OrvAuth>(std::move(options));
    }

    void writeConfig(const std::string& base, const std::string& appOrigin) {
        auto config = emulatorDriveConfig(emu);
        config.supabaseURL = base;
        config.appOrigin = appOrigin;
        writeDriveConfig(container, config);
    }

    // The session item in the keyring, decoded; none when there is none.
    std::optional<OrvAuth::Session> storedSession() {
        auto read = keychain->read(sessionItem());
        if (read.status != platform::Keychain::success) return std::nullopt;
        return OrvAuth::Session::decodeJSON(*read.data);
    }
    static platform::Keychain::Query sessionItem() {
        return {std::string(OrvAuth::keychainService), std::string(OrvAuth::keychainAccount),
                std::string(OrvDriveConfig::groupContainer)};
    }

    OrvSpikeConfig spikeConfig() const { return {emu.origin(), kApiKey, kSpace, "Test space"}; }

    std::unique_ptr<OrvClient> makeClient() {
        return std::make_unique<OrvClient>(spikeConfig(), OrvClient::Options{http(emu.certificates.caFile()), emu.clock, mono, sleeper});
    }

    // Adds a scripted answer for `route` (the emulator's route names, e.g. "rest.spaces").
    void fault(const json::Json& fault) {
        auto reply = emu.control("POST", "faults", fault);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // How many requests reached `route` so far.
    int requests(const std::string& route) {
        auto reply = emu.control("GET", "requests");
        int count = 0;
        for (const auto& request : reply.json())
            if (request.at("route") == route) ++count;
        return count;
    }
};

}  // namespace sessiontest
