// What the facade's reports and repairs read of the process that runs the engine: OrvMounts'
// environment (the container, the shared defaults with the stored account, who is signed in, the
// wall clock, the multipart client maker and the service's website origin), read only through
// OrvMounts' readers, and the live tree builders. The engine's scope is OrvMounts' own environment;
// a test fills its own. Every read goes through it afresh: a report never keeps what it read.
#pragma once

#include "Server/mounts/OrvMounts.h"
#include "platform/Clock.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OrvFeed;
class OrvSource;
class OrvSyncFeed;

struct OrvFacadeScope : OrvMounts::Environment {
    // The registered tree builders still alive (OrvMounts::liveSources when unset).
    std::function<std::vector<std::shared_ptr<OrvSource>>()> liveSources;

    // The process's facade: OrvMounts' environment as it is now. Without a reader of the
    // signed-in user of its own, the session is read from the keychain at each ask
    // (OrvAuth::sessionAsStored), so another process's sign-out or sign-in shows at once.
    static OrvFacadeScope current();

    // The signed-in user's id (OrvMounts::signedInUserId of this environment).
    std::optional<std::string> signedInUserId() const;
    // The signed-in user's id, else the stored account, lower-cased (OrvMounts::recoveryAccount).
    std::optional<std::string> recoveryAccount() const;
    // The same two read past the request's shared keychain read (OrvAuth::RequestScope): the
    // closing check of a report sees a sign-out or sign-in another process made while it ran.
    std::optional<std::string> signedInUserIdAfresh() const;
    std::optional<std::string> recoveryAccountAfresh() const;
    // Whether `user` switched document editing on in `space`; off without shared defaults.
    bool documentEditingEnabled(std::string_view user, std::string_view space) const;
    // Now on the environment's wall clock (the system's when unset).
    platform::WallTime now() const;
    // The service's website, "" when unknown: conflict copies are addresses on it.
    std::string origin() const;
    // The live builders.
    std::vector<std::shared_ptr<OrvSource>> sources() const;
    // The first live builder whose domain identifier is `account` ignoring case.
    std::shared_ptr<OrvSource> sourceOf(std::string_view account) const;
    // The feed of `space` (any case) in `source`, looked up under the builder's lock.
    static std::shared_ptr<OrvFeed> feedOf(OrvSource& source, std::string_view space);
    // The same feed when it is a sync feed.
    static std::shared_ptr<OrvSyncFeed> syncFeedOf(OrvSource& source, std::string_view space);
};
