#include "Server/mounts/OrvFacadeScope.h"

#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvUUID.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/tree/OrvSource.h"

std::optional<std::string> OrvFacadeScope::signedInUserId() const {
    if (!signedInUser) return std::nullopt;
    auto user = signedInUser();
    if (!user || user->empty()) return std::nullopt;
    return user;
}

std::optional<std::string> OrvFacadeScope::recoveryAccount() const {
    if (auto user = signedInUserId()) return asciiLowercased(*user);
    if (!storedAccount) return std::nullopt;
    auto stored = storedAccount();
    if (!stored || stored->empty()) return std::nullopt;
    return asciiLowercased(*stored);
}

std::vector<std::shared_ptr<OrvSource>> OrvFacadeScope::sources() const {
    return liveSources ? liveSources() : OrvMounts::liveSources();
}

std::shared_ptr<OrvSource> OrvFacadeScope::sourceOf(std::string_view account) const {
    const std::string wanted = asciiLowercased(account);
    for (auto& source : sources())
        if (source && asciiLowercased(source->domainIdentifier) == wanted) return source;
    return nullptr;
}

std::shared_ptr<OrvFeed> OrvFacadeScope::feedOf(OrvSource& source, std::string_view space) {
    std::lock_guard guard(source.lock);
    const auto found = source.feeds.find(asciiLowercased(space));
    return found == source.feeds.end() ? nullptr : found->second;
}

std::shared_ptr<OrvSyncFeed> OrvFacadeScope::syncFeedOf(OrvSource& source, std::string_view space) {
    return std::dynamic_pointer_cast<OrvSyncFeed>(feedOf(source, space));
}

OrvFacadeScope OrvFacadeScope::current() {
    const auto environment = OrvMounts::environment();
    OrvFacadeScope scope;
    scope.container = environment.container;
    scope.signedInUser = [] { return OrvMounts::signedInUserId(); };
    scope.storedAccount = [] { return OrvMounts::accountIdentifier(); };
    scope.liveSources = [] { return OrvMounts::liveSources(); };
    if (environment.wallClock) scope.wallClock = environment.wallClock;
    scope.websiteOrigin = environment.websiteOrigin.value_or("");
    scope.documentEditingEnabled = [](const std::string& space) { return OrvMounts::documentEditingEnabled(space); };
    scope.makeMultipartClient = environment.makeMultipartClient;
    return scope;
}
