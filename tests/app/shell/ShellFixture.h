// The AppDelegate with the real engine on a free port in a temporary container, time standing
// still until a test advances it, the throttle on a manual scheduler, and terminations counted.
#pragma once

#include "Common/Throttle.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/UiExecutor.h"
#include "platform/Clock.h"
#include "tests/app/support/AppTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace apptest {

struct ShellHarness {
    void start(std::optional<std::uint16_t> port = 0, std::shared_ptr<platform::DomainManager> domains = nullptr) {
        AppDelegate::Options options;
        options.container = folder.path() / "container";
        options.port = port;
        options.clock = clock;
        options.throttleScheduler = throttle;
        options.domainManager = std::move(domains);
        options.terminate = [this] { ++terminations; };
        delegate = std::make_unique<AppDelegate>(std::move(options));
    }

    // Waits for the first look at the domains and accounts (one per observed notification).
    bool firstLookDone() {
        QSignalSpy looked(delegate.get(), &AppDelegate::domainsAndAccountsChanged);
        return waitFor([&] { return looked.count() >= 2; });
    }

    std::filesystem::path container() const { return folder.path() / "container"; }

    TemporaryFolder folder;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<ManualScheduler> throttle = std::make_shared<ManualScheduler>();
    int terminations = 0;
    std::unique_ptr<AppDelegate> delegate;
};

class ShellTest : public ::testing::Test, public ShellHarness {};

}  // namespace apptest
