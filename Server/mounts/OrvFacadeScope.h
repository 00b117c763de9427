// What the facade's reports and repairs read of the process that runs the engine: the container,
// who is signed in, the account the shared defaults store, the live tree builders, the wall clock
// and the service's website origin. The engine fills one from its own parts; a test its own.
// Every read goes through it afresh: a report never keeps what it read.
#pragma once

#include "platform/Clock.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OrvFeed;
class OrvMultipartClient;
class OrvSource;
class OrvSyncFeed;

struct OrvFacadeScope {
    // The application-group container; none: the reports are empty and the repairs refuse.
    std::optional<std::filesystem::path> container;
    // The signed-in user's id as the session holds it; none while nobody is signed in.
    std::function<std::optional<std::string>()> signedInUser;
    // The account the shared defaults store under "orv.accountUserId"; none when absent.
    std::function<std::optional<std::string>()> storedAccount;
    // The registered tree builders still alive (OrvMounts::liveSources when unset).
    std::function<std::vector<std::shared_ptr<OrvSource>>()> liveSources;
    std::shared_ptr<platform::WallClock> wallClock = platform::systemWallClock();
    // Makes the client of the upload routes, as the signed-in user, for an upload's discard.
    std::function<std::shared_ptr<OrvMultipartClient>()> makeMultipartClient;
    // The service's website: conflict copies are addresses on it.
    std::string websiteOrigin;
    // Whether document editing is on for the signed-in user in a space.
    std::function<bool(const std::string& space)> documentEditingEnabled;

    // The process's facade as OrvMounts' environment sets it up.
    static OrvFacadeScope current();

    // The signed-in user's id when there is one and it is not empty.
    std::optional<std::string> signedInUserId() const;
    // The signed-in user's id, else the stored account, lower-cased; none when neither exists.
    std::optional<std::string> recoveryAccount() const;
    // The live builders.
    std::vector<std::shared_ptr<OrvSource>> sources() const;
    // The first live builder whose domain identifier is `account` ignoring case.
    std::shared_ptr<OrvSource> sourceOf(std::string_view account) const;
    // The feed of `space` (any case) in `source`, looked up under the builder's lock.
    static std::shared_ptr<OrvFeed> feedOf(OrvSource& source, std::string_view space);
    // The same feed when it is a sync feed.
    static std::shared_ptr<OrvSyncFeed> syncFeedOf(OrvSource& source, std::string_view space);
};
