/*
 * Turns an assembly into a configured OrvSource, and install hands that function to the factory.
 * The assembly's kind picks one of two setups: the account domain takes its spaces from OrvMounts
 * and builds a sync feed per space id, while the other branch serves the single space of the spike
 * config through an MCP feed. The choice is stored as callbacks in the setup, so session and
 * mounts are consulted when a callback runs, not when the source is built. Both branches then meet
 * to attach the switches and register the source.
 */
#include "tools/orvale-server/TreeBuilders.h"

#include "Server/backends/OrvTreeBuilder.h"
#include "Server/feed/OrvFeedSession.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvUUID.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvClient.h"
#include "Server/session/OrvMCPFeed.h"
#include "Server/tree/OrvSource.h"

namespace treebuilders {
namespace {

std::shared_ptr<OrvTreeBuilder> makeSource(const OrvTreeBuilderAssembly& assembly) {
    auto setup = OrvSource::Setup::from(assembly);
    // The save times share the setup's wall clock, so this has to follow Setup::from.
    setup.saveTimes = std::make_shared<OrvLocalSaveTimes>(assembly.saveTimesFile, setup.wallClock);

    if (assembly.kind == OrvTreeBuilderKind::accountDomain) {
        if (!assembly.driveConfig) return nullptr;
        setup.spacesProvider = [] { return OrvMounts::mountedSpaces(); };
        // Copied into locals because the feed callback captures by value and may run after the
        // assembly reference is gone. The center is captured as a bare pointer, so it has to
        // outlive the callback's last use.
        auto config = *assembly.driveConfig;
        auto container = assembly.container;
        auto wallClock = setup.wallClock;
        auto monotonicClock = setup.monotonicClock;
        auto* center = assembly.notificationCenter;
        setup.makeFeed = [config, container, wallClock, monotonicClock,
                          center](const std::string& spaceId) -> std::shared_ptr<OrvFeed> {
            if (!OrvUUID::parse(spaceId)) return nullptr;  // only service ids name a feed's space
            // Each feed gets its own sockets (and I/O thread).
            auto environment = orvfeed::liveEnvironment(OrvSessionFeedAuth::shared(), config, container);
            // The setup's clocks replace those of the live environment, so a feed and its source
            // go by the same time.
            environment.clock = monotonicClock;
            environment.wallClock = wallClock;
            if (center) environment.notifications = center;
            return OrvSyncFeed::make(spaceId, std::move(environment));
        };
        // Reading needs a session of the domain's own user.
        const std::string user = asciiLowercased(assembly.domainIdentifier);
        // The comparison ignores ASCII case, so a session of "AB12" may read the domain "ab12". An
        // empty user id is refused first, so it cannot match a domain whose identifier is empty.
        setup.readAccessAllowed = [user] {
            const auto session = OrvAuth::shared().session();
            return session && !session->userId.empty() && asciiLowercased(session->userId) == user;
        };
        setup.writableProjectsQuery = [](const std::vector<std::string>& ids) {
            return OrvAuth::shared().writableProjects(ids);
        };
    } else {
        if (!assembly.spikeConfig) return nullptr;
        const auto spike = *assembly.spikeConfig;
        setup.spacesProvider = [spike] { return OrvSource::SpaceList{{spike.spaceId, spike.spaceName}}; };
        setup.makeFeed = [spike](const std::string& spaceId) -> std::shared_ptr<OrvFeed> {
            // One space is configured, so a request for a different id gets null, as an unparsable
            // id does in the other branch.
            if (asciiLowercased(spaceId) != asciiLowercased(spike.spaceId)) return nullptr;
            return std::make_shared<OrvMCPFeed>(std::make_shared<OrvClient>(spike));
        };
        setup.readAccessAllowed = [] { return true; };
    }

    // The setup is moved away here, so whatever it carries must be set before this line.
    auto source = OrvSource::make(std::move(setup));
    // The facade's reads of the shared defaults, at every call.
    source->showsDocuments = &OrvMounts::showsDocs;
    source->folderChangesEnabled = &OrvMounts::folderChangesEnabled;
    source->uploadBridgeEnabled = &OrvMounts::fileUploadsEnabled;
    source->fileOrganizationEnabled = &OrvMounts::fileOrganizationEnabled;
    source->fileDeletionEnabled = &OrvMounts::fileDeletionEnabled;
    source->fileSavesEnabled = &OrvMounts::fileSavesEnabled;
    // Editing belongs to the signed-in user and the space; the test space's documents stay read-only.
    if (assembly.kind == OrvTreeBuilderKind::accountDomain)
        source->documentEditingEnabled = [](const std::string& space) { return OrvMounts::documentEditingEnabled(space); };
    else
        source->documentEditingEnabled = [](const std::string&) { return false; };
    source->keepsDownloaded = [](const std::string& space) { return OrvMounts::keepsDownloaded(space); };
    // Registration comes after the switches are set, so the registered source already carries
    // them.
    OrvMounts::registerSource(source);
    return source;
}

}  // namespace

void install() { OrvTreeBuilderFactory::set(makeSource); }

}  // namespace treebuilders
