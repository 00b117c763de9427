/*
 * Gives the reports and repairs their view of the process: who is signed in, the time, the live
 * tree builders and their feeds. current() copies OrvMounts' environment and adds a keychain
 * reader where none is set. The other methods then ask through that copy, with defaults for what
 * it leaves unset.
 */
#include "Server/mounts/OrvFacadeScope.h"

#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvUUID.h"
#include "Server/session/OrvAuth.h"
#include "Server/tree/OrvSource.h"

#include "platform/SharedDefaults.h"

std::optional<std::string> OrvFacadeScope::signedInUserId() const { return OrvMounts::signedInUserId(*this); }

std::optional<std::string> OrvFacadeScope::recoveryAccount() const { return OrvMounts::recoveryAccount(*this); }

std::optional<std::string> OrvFacadeScope::signedInUserIdAfresh() const {
    // Has to come before the read, which could otherwise be answered from the request's shared
    // keychain read.
    OrvAuth::RequestScope::readAfresh();
    return signedInUserId();
}

std::optional<std::string> OrvFacadeScope::recoveryAccountAfresh() const {
    OrvAuth::RequestScope::readAfresh();
    return recoveryAccount();
}

bool OrvFacadeScope::documentEditingEnabled(std::string_view user, std::string_view space) const {
    return defaults && OrvMounts::documentEditingEnabled(*defaults, std::string(user), space);
}

platform::WallTime OrvFacadeScope::now() const { return (wallClock ? wallClock : platform::systemWallClock())->now(); }

std::string OrvFacadeScope::origin() const { return websiteOrigin.value_or(""); }

std::vector<std::shared_ptr<OrvSource>> OrvFacadeScope::sources() const {
    return liveSources ? liveSources() : OrvMounts::liveSources();
}

std::shared_ptr<OrvSource> OrvFacadeScope::sourceOf(std::string_view account) const {
    const std::string wanted = asciiLowercased(account);
    // Empty entries are skipped, and both sides are lower-cased, so "AB-1" finds "ab-1".
    for (auto& source : sources())
        if (source && asciiLowercased(source->domainIdentifier) == wanted) return source;
    return nullptr;
}

std::shared_ptr<OrvFeed> OrvFacadeScope::feedOf(OrvSource& source, std::string_view space) {
    // Held only for the lookup: the shared pointer returned keeps the feed alive after the lock is
    // released.
    std::lock_guard guard(source.lock);
    // Only the wanted key is lower-cased, so the map's keys have to be in lower case already.
    const auto found = source.feeds.find(asciiLowercased(space));
    return found == source.feeds.end() ? nullptr : found->second;
}

std::shared_ptr<OrvSyncFeed> OrvFacadeScope::syncFeedOf(OrvSource& source, std::string_view space) {
    // Null both when the space has no feed and when its feed is of another kind.
    return std::dynamic_pointer_cast<OrvSyncFeed>(feedOf(source, space));
}

OrvFacadeScope OrvFacadeScope::current() {
    OrvFacadeScope scope;
    // Assigns only the environment part. liveSources stays unset, so sources() falls back to
    // OrvMounts' list.
    static_cast<OrvMounts::Environment&>(scope) = OrvMounts::environment();
    // Who is signed in as the keychain holds it now, past the session's cache: a sign-out or a
    // sign-in made by another process changes what the next report shows and whom a repair acts
    // for, as it changes the next upload route.
    if (!scope.signedInUser)
        scope.signedInUser = []() -> std::optional<std::string> {
            const auto session = OrvAuth::shared().sessionAsStored();
            if (!session) return std::nullopt;
            return session->userId;
        };
    return scope;
}
