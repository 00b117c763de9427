// The AppDelegate's domain table: rows from the last known domains and accounts, the removal of
// domains without an account here, and the names proposed for new domains.
#include "app/shell/AppDelegate.h"

#include "Server/backends/StandaloneServer.h"
#include "app/shell/AlertPresenter.h"
#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/WorkerPool.h"

#include <array>
#include <charconv>

namespace {

// avocado, red apple, pear, tangerine, lemon, banana, watermelon, grapes, pineapple, peach,
// green apple, tomato, coconut, kiwifruit, broccoli, leafy green, hot pepper, carrot, aubergine,
// croissant, mushroom.
constexpr std::array<const char*, 21> nameSymbols{
    "\U0001F951", "\U0001F34E", "\U0001F350", "\U0001F34A", "\U0001F34B", "\U0001F34C", "\U0001F349",
    "\U0001F347", "\U0001F34D", "\U0001F351", "\U0001F34F", "\U0001F345", "\U0001F965", "\U0001F95D",
    "\U0001F966", "\U0001F96C", "\U0001F336", "\U0001F955", "\U0001F346", "\U0001F950", "\U0001F344"};

}  // namespace

// Takes the digits after the last '@' as a port, giving nothing unless they are one to five
// characters long and come to 1 through 65535. "a@b@8080" gives 8080, while "a@", "a@0", "a@70000"
// and a name with no '@' give nothing.
std::optional<std::uint16_t> AppDelegate::portNamedBy(const std::string& identifier) {
    const auto at = identifier.rfind('@');
    if (at == std::string::npos || at + 1 >= identifier.size() || identifier.size() - at - 1 > 5) return std::nullopt;
    unsigned value = 0;
    const char* first = identifier.data() + at + 1;
    const char* last = identifier.data() + identifier.size();
    // from_chars stops at the first character it can't use and still reports success, so without
    // this pass "80x" would be read as port 80.
    for (const char* c = first; c != last; ++c)
        if (*c < '0' || *c > '9') return std::nullopt;
    if (std::from_chars(first, last, value).ec != std::errc() || value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The symbol repeats with a period of 21 and the suffix counts the rounds: index 5 is the sixth
// symbol alone, index 22 the second symbol with " - 1", index 43 the second symbol with " - 2".
std::string AppDelegate::domainName(std::size_t index) {
    std::string name = nameSymbols[index % nameSymbols.size()];
    if (index > nameSymbols.size()) name += " - " + std::to_string((index - 1) / nameSymbols.size());
    return name;
}

std::string AppDelegate::nextDomainName() const {
    // Every row takes at most one name: among rows + 1 candidates one is free.
    for (std::size_t i = 0;; ++i) {
        const auto candidate = domainName(i);
        bool taken = false;
        for (const auto& entry : domainEntries_) taken = taken || entry.displayName == candidate;
        if (!taken) return candidate;
    }
}

// Builds the new table aside and moves it in whole before the signal, so listeners see a finished
// table. Building it has effects of its own: domainEntry may start a removal or signal the domain
// service.
void AppDelegate::reloadDomainEntries() {
    std::vector<DomainEntry> rows;
    for (const auto& domain : knownDomains_)
        if (auto row = domainEntry(domain)) rows.push_back(std::move(*row));
    domainEntries_ = std::move(rows);
    Q_EMIT domainEntriesChanged();
}

// Gives the row for one known domain: without an account when its port isn't ours, with the
// account when identifiers match, and no row at all for an orphan, whose removal it starts.
std::optional<DomainEntry> AppDelegate::domainEntry(const platform::Domain& domain) {
    // A domain naming another port belongs to another process; with no engine serving here, so
    // does every domain that names a port.
    if (const auto named = portNamedBy(domain.identifier); named && (!port() || *named != *port())) {
        logger_.info("domain %s isn't running on main app port, not adding backend", domain.identifier);
        return DomainEntry{std::nullopt, domain, domain.displayName};
    }
    for (const auto& account : knownAccounts_) {
        if (account.identifier != domain.identifier) continue;
        // The server answers again: the domain service may retry what it gave up on.
        pool_->async([manager = domainManager_, id = domain.identifier] {
            manager->signalErrorResolved(id, serverUnreachableError, [](auto) {});
        });
        return DomainEntry{account, domain, domain.displayName};
    }
    // A reload can come while the removal is still running; the set keeps that reload from
    // starting a second one. The identifier goes in before the post, so the guard holds from this
    // moment.
    if (removingOrphans_.contains(domain.identifier)) return std::nullopt;
    logger_.info("domain %s doesn't have a corresponding account, removing domain", domain.identifier);
    removingOrphans_.insert(domain.identifier);
    executor_->post([this, domain, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        removeDomainPreservingEdits(domain, [this, domain](CallOutcome<std::optional<std::filesystem::path>> outcome) {
            // Cleared before the outcome is examined, so after a failure the next reload may try
            // the removal again.
            removingOrphans_.erase(domain.identifier);
            if (!outcome.ok()) {
                logger_.error("removing orphaned domain %{public}s failed: %{public}s", domain.identifier,
                              AccountConnection::describe(outcome.error));
                return;
            }
            if (*outcome.value) showUnsyncedEditsAlert({**outcome.value});
        });
    });
    return std::nullopt;
}

// Runs the blocking removal on the pool and hands the result to `done` through the executor. If
// the delegate has gone by then, `done` is not called, which is why the orphan callback doesn't
// check for that itself.
void AppDelegate::removeDomainPreservingEdits(
    const platform::Domain& domain, std::function<void(CallOutcome<std::optional<std::filesystem::path>>)> done) {
    pool_->async([this, domain, done = std::move(done), manager = domainManager_, alive = std::weak_ptr<bool>(alive_)] {
        CallOutcome<std::optional<std::filesystem::path>> outcome;
        try {
            outcome.value = manager->removeAndWait(domain, platform::DomainRemovalMode::preserveDirtyUserData);
        } catch (...) {
            // The exception travels inside the outcome, so a failed removal reaches `done` as an
            // error rather than escaping the pool task.
            outcome.error = std::current_exception();
        }
        executor_->post([this, domain, done, outcome, alive] {
            if (!alive.lock()) return;
            if (outcome.ok() && *outcome.value)
                logger_.error("removed domain %{public}s (%{public}s); unsynced edits kept at %{public}s",
                              domain.displayName, domain.identifier, outcome.value->value().string());
            done(outcome);
        });
    });
}

void AppDelegate::showUnsyncedEditsAlert(std::vector<std::filesystem::path> folders, std::function<void()> done) {
    AlertSpec alert;
    alert.message = "Some changes hadn't synced yet";
    alert.informativeText = "Orvale kept them in a folder so nothing is lost.";
    alert.buttons = {"Show in File Manager", "OK"};
    alerts_->present(alert, [this, folders = std::move(folders), done = std::move(done),
                             alive = std::weak_ptr<bool>(alive_)](int button) {
        if (!alive.lock()) return;
        // Button 0 is the first entry of alert.buttons, so the two must stay in step. `done` runs
        // after either button and doesn't wait for the file manager.
        if (button == 0) pool_->async([files = fileManager_, folders] { files->showItems(folders); });
        if (done) done();
    });
}
