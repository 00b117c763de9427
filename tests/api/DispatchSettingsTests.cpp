/*
 * Checks, with one settings object kept throughout, that its getters follow the shared defaults
 * store as keys are set and changed, so a value cached at construction or on first read would
 * fail.
 */
#include "Server/api/DispatchSettings.h"

#include "Common/DefaultsKeys.h"
#include "platform/SharedDefaults.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

namespace {

TEST(SharedDefaultsDispatchSettings, ReadsTheDebugKeysAtEveryCall) {
    testsupport::TestFolder dir("orvale-api-settings");
    auto defaults = std::make_shared<platform::SharedDefaults>(dir / "shared-defaults.json");
    api::SharedDefaultsDispatchSettings settings(defaults);

    EXPECT_EQ(settings.responseDelay(), 0);
    EXPECT_EQ(settings.errorRate(), 0);
    EXPECT_FALSE(settings.errorType());
    EXPECT_TRUE(settings.ignoreLoggingForEndpoints().empty());
    EXPECT_FALSE(settings.outgoingBandwidth());

    defaults->set(DefaultsKeys::responseDelay, 1.5);
    defaults->set(DefaultsKeys::errorRate, 12.5);
    defaults->set(DefaultsKeys::errorType, "client_crash");
    defaults->set(DefaultsKeys::ignoreLoggingForEndpoints, nlohmann::json::array({"/ListFolder"}));
    // Zero is a stored bandwidth and must come back as an optional holding 0, distinct from the
    // empty optional of an unset key.
    defaults->set(DefaultsKeys::outgoingBandwidth, 0);
    EXPECT_EQ(settings.responseDelay(), 1.5);
    EXPECT_EQ(settings.errorRate(), 12.5f);
    EXPECT_EQ(settings.errorType(), SimulatedErrorType::clientCrash);
    EXPECT_EQ(settings.ignoreLoggingForEndpoints(), std::vector<std::string>{"/ListFolder"});
    EXPECT_EQ(settings.outgoingBandwidth(), std::optional<std::int64_t>(0));

    // Replaces a valid name, so an unknown one must read as no error type instead of leaving
    // clientCrash in place.
    defaults->set(DefaultsKeys::errorType, "no such type");
    EXPECT_FALSE(settings.errorType());
}

}  // namespace
