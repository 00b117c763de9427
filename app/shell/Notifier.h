// Tells the domain service that what the file manager shows may be out of date: after a batch of
// item changes it signals the working set of every domain of the table once; after the
// authentication switch changed, it resolves the not-authenticated error of each domain or, for
// one that is still not authenticated, signals its working set.
//
// Its passes run one at a time on its own queue ("notifier"); `done` runs on the GUI thread.
#pragma once

#include "platform/SerialQueue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class UiExecutor;
namespace platform {
class DomainManager;
class Logger;
class SharedDefaults;
struct Domain;
}  // namespace platform

class Notifier {
public:
    // The file-provider error of a user who is not authenticated.
    static constexpr int notAuthenticatedError = -1000;

    // What a pass needs of a table row.
    struct Target {
        std::string identifier;
        std::string label;  // domainDescription of the domain
        bool authenticated = false;
    };

    Notifier(std::shared_ptr<platform::DomainManager> domains, std::shared_ptr<platform::SharedDefaults> defaults,
             std::shared_ptr<UiExecutor> executor);

    // One working-set signal per target for the batch `items`; an empty batch makes no call and
    // no log line. A target the domain service does not know is skipped without a line; a failed
    // signal is logged and the pass goes on.
    void notifyChanges(std::set<std::int64_t> items, std::vector<Target> targets, std::function<void()> done);
    void notifyAuthStatusChange(std::vector<Target> targets, std::function<void()> done);

private:
    std::shared_ptr<platform::DomainManager> domains_;
    std::shared_ptr<platform::SharedDefaults> defaults_;
    std::shared_ptr<UiExecutor> executor_;
    platform::Logger& logger_;
    platform::SerialQueue queue_{"notifier"};
};
