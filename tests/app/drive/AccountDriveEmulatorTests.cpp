// The account drive's pass with the real session client against the emulator over TLS, on a
// private gnome-keyring: a listing the service holds while another member signs in ends without
// writing, and the pass that the sign-in asked for mounts the new member's drive and keeps it.
#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvDriveConfig.h"
#include "app/drive/AccountDrive.h"
#include "app/drive/OrvRefusalNotifier.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "tests/app/drive/DriveWorld.h"
#include "tests/emulator/EmulatorTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <fstream>

using accountdrive::AccountDrive;
using emulatortest::kAda;
using emulatortest::kBen;
using emulatortest::kSpace;
using Path = AccountDrive::PassReport::Path;

namespace {

class AccountDriveEmulatorTest : public ::testing::Test {
protected:
    AccountDriveEmulatorTest() {
        ::setenv(std::string(platform::HttpClient::caFileVariable).c_str(), emulator_.certificates.caFile().c_str(), 1);
        std::ofstream(w_.folder.path() / std::string(OrvDriveConfig::fileName))
            << json::dump({{"supabaseURL", emulator_.origin()},
                           {"supabasePublishableKey", emulatortest::kPublishableKey},
                           {"appOrigin", emulator_.origin()},
                           {"syncURL", emulator_.syncURL()}});
        OrvAuth::Options options = OrvAuth::systemOptions();
        options.container = w_.folder.path();
        options.notificationCenter = &w_.center;
        auth_ = std::make_shared<OrvAuth>(std::move(options));

        // The application's pass: the session client's answers, and its observers (a sign-in
        // asks for a pass).
        auto ports = w_.ports();
        ports.session.isConfigured = [auth = auth_] { return auth->isConfigured(); };
        ports.session.signedInUser = [auth = auth_]() -> std::optional<std::string> {
            auto session = auth->session();
            return session ? std::optional(session->userId) : std::nullopt;
        };
        ports.session.listSpaces = [auth = auth_] {
            std::vector<accountdrive::ListedSpace> spaces;
            for (const auto& space : auth->listSpaces()) spaces.push_back({space.id, space.name, space.archivedAt.has_value()});
            return spaces;
        };
        ports.notifier = OrvRefusalNotifier::make({notices_, platform::systemWallClock(), &w_.ui, {}});
        w_.drive = AccountDrive::make(std::move(ports));
    }
    ~AccountDriveEmulatorTest() override { auth_->signOut(); }

    int held() { return emulator_.control("GET", "faults").json().at("held").get<int>(); }

    emulatortest::EmulatorHarness emulator_;
    drivetest::World w_;
    std::shared_ptr<drivetest::FakeUserNotificationCenter> notices_ = std::make_shared<drivetest::FakeUserNotificationCenter>();
    std::shared_ptr<OrvAuth> auth_;
};

TEST_F(AccountDriveEmulatorTest, AListingHeldWhileAnotherMemberSignsInChangesNothingAndTheMembersDriveStays) {
    auth_->signIn("ada@example.com", "correct horse");
    auto first = w_.pass();
    ASSERT_EQ(first.path, Path::session) << first.problem;
    EXPECT_EQ(w_.domainIds(), std::vector<std::string>{kAda});

    ASSERT_EQ(emulator_.control("POST", "faults", {{"route", "rest.spaces"}, {"hold", true}}).status, 200);
    auto adas = w_.start();
    ASSERT_TRUE(testsupport::eventually([&] { return held() == 1; }));
    // Ben signs in meanwhile: the session client announces it, and a pass is asked for.
    auth_->signIn("ben@example.com", "correct horse");
    auto bens = w_.start();
    ASSERT_EQ(emulator_.control("POST", "release").status, 200);

    EXPECT_EQ(w_.await(std::move(adas)).path, Path::userChanged);
    const auto report = w_.await(std::move(bens));
    ASSERT_EQ(report.path, Path::session) << report.problem;
    EXPECT_EQ(report.user, kBen);
    ASSERT_EQ(report.shown.size(), 1u);
    EXPECT_EQ(report.shown[0].id, kSpace);
    EXPECT_EQ(w_.defaults->stringValue(OrvMounts::accountKey), kBen);
    EXPECT_EQ(w_.domainIds(), std::vector<std::string>{kBen});
    EXPECT_EQ(w_.accountIds(), std::vector<std::string>{kBen});
    EXPECT_TRUE(w_.pending().empty());
}

}  // namespace
