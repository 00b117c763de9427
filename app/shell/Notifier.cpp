/*
 * Runs each notification as a pass on the serial queue: it walks the targets, skips domains the
 * manager does not have, sends one signal per remaining target and logs a failure without
 * stopping. The arguments are moved into the queued closure, so the caller need not keep them. The
 * closure also holds this, so the notifier has to outlive its queued passes. The completion
 * callback goes through the executor at the end of a pass, whether or not signals failed.
 */
#include "app/shell/Notifier.h"

#include "app/shell/DomainEntry.h"
#include "app/shell/UiExecutor.h"
#include "platform/DomainManager.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"

namespace {

// The outcome of a signal whose completion is called before the call returns.
std::optional<platform::DomainError> signalled(const std::function<void(platform::DomainManager::Completion)>& call) {
    std::optional<platform::DomainError> failure;
    // The callback writes to a local by reference, which is why it must run before this function
    // returns. An empty result means no error was reported.
    call([&](std::optional<platform::DomainError> error) { failure = std::move(error); });
    return failure;
}

}  // namespace

Notifier::Notifier(std::shared_ptr<platform::DomainManager> domains, std::shared_ptr<platform::SharedDefaults> defaults,
                   std::shared_ptr<UiExecutor> executor)
    : domains_(std::move(domains)), defaults_(std::move(defaults)), executor_(std::move(executor)),
      logger_(platform::Log::logger("notifier")) {}

void Notifier::notifyChanges(std::set<std::int64_t> items, std::vector<Target> targets, std::function<void()> done) {
    queue_.async([this, items = std::move(items), targets = std::move(targets), done = std::move(done)] {
        if (!items.empty()) {
            std::string list;
            // A set iterates in ascending order, so items 7 and 3 are logged as "[3, 7]".
            for (auto item : items) list += (list.empty() ? "" : ", ") + std::to_string(item);
            list = "[" + list + "]";
            for (const auto& target : targets) {
                if (!domains_->hasDomain(target.identifier)) continue;
                logger_.debug("🔆 notifying %s for changes on %s", target.label, list);
                const auto error = signalled([&](auto completion) {
                    domains_->signalEnumerator(target.identifier, platform::DomainManager::workingSet, completion);
                });
                if (error) logger_.debug("❌ failed to signal working set for %s: %@", target.label, error->what());
            }
        }
        // Outside the test for items, so an empty batch still reports back. A null callback is
        // allowed and skipped.
        if (done) executor_->post(done);
    });
}

void Notifier::notifyAuthStatusChange(std::vector<Target> targets, std::function<void()> done) {
    queue_.async([this, targets = std::move(targets), done = std::move(done)] {
        // Read once when the pass runs, not when it was queued, so one setting decides for all
        // targets of the pass.
        const bool ignored = domaindefaults::ignoreAuthentication(*defaults_);
        for (const auto& target : targets) {
            if (!domains_->hasDomain(target.identifier)) continue;
            logger_.debug("🔆 notifying %s for auth status change", target.label);
            // Only a target that is neither authenticated nor covered by the ignore setting gets
            // the working-set signal. With the setting on, an unauthenticated target takes the
            // other branch and has its error resolved, just like an authenticated one.
            if (!target.authenticated && !ignored) {
                const auto error = signalled([&](auto completion) {
                    domains_->signalEnumerator(target.identifier, platform::DomainManager::workingSet, completion);
                });
                if (error) logger_.error("❌ failed to signal working set for %s: %@", target.label, error->what());
            } else {
                const auto error = signalled([&](auto completion) {
                    domains_->signalErrorResolved(target.identifier, notAuthenticatedError, completion);
                });
                if (error)
                    logger_.error("❌ failed to signal authentication error resolved for %s: %@", target.label,
                                  error->what());
            }
        }
        if (done) executor_->post(done);
    });
}
