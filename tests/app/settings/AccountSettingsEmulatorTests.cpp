// The account model's settings part over the engine's facade and a real session: the emulator over
// TLS, the session in the private keyring. The spaces are the service's; a listing that comes back
// after its user signed out is not shown.
#include "app/menubar/OrvAccountModel.h"

#include "tests/app/menubar/TestMainThread.h"
#include "tests/session/SessionNetworkSupport.h"

#include "platform/SharedDefaults.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace sessiontest;
using menubartest::TestMainThread;

TEST(AccountSettingsEmulator, SpacesAreTheServicesAndAListingForAGoneUserIsDropped) {
    Network net;
    auto main = std::make_shared<TestMainThread>();
    platform::WorkerPool workers(2);
    auto defaults = std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(net.container));
    OrvAccountModel::Context context;
    context.mainThread = main;
    context.workers = &workers;
    context.auth = net.auth.get();
    context.facade = OrvAccountFacade::engine(*net.auth, defaults, &net.center, "orvale.test");
    context.notificationCenter = &net.center;
    OrvAccountModel model(context);
    model.start();
    EXPECT_FALSE(model.signedInAs());

    // Ada signs in: the notification brings her spaces.
    net.auth->signIn("ada@example.com", kPassword);
    ASSERT_TRUE(main->runUntil([&] { return !model.spaces().empty(); }));
    EXPECT_EQ(model.signedInAs(), "ada@example.com");
    EXPECT_EQ(model.spaces().front().id, kSpace);
    EXPECT_TRUE(model.spaces().front().enabled);
    EXPECT_EQ(model.status(), "");

    // She signs out while a listing is on its way back: it is not shown.
    std::atomic<bool> signedOut = false;
    net.onAnswer = [&](const platform::HttpRequest& request) {
        if (request.url.find("/rest/v1/spaces") == std::string::npos || signedOut.exchange(true)) return;
        net.auth->signOut();
    };
    const auto listings = net.requests("rest.spaces");
    model.loadSpaces();
    ASSERT_TRUE(main->runUntil([&] { return signedOut && !model.signedInAs() && model.spaces().empty(); }));
    // Every read done and handed back: the listing's answer has been handled.
    ASSERT_TRUE(main->runUntil([&] { return workers.idleCount() == workers.threadCount(); }));
    main->runPending();
    EXPECT_EQ(net.requests("rest.spaces"), listings + 1);
    EXPECT_TRUE(model.spaces().empty());
    EXPECT_FALSE(model.signedInAs());
    net.onAnswer = nullptr;
}

}  // namespace
