#include "Server/mounts/OrvEngineSetup.h"

#include "Server/backends/OrvTreeBuilder.h"
#include "Server/feed/OrvFeedSession.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvUUID.h"
#include "Server/mounts/OrvFacadeBackend.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvClient.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/session/OrvMCPFeed.h"
#include "Server/tree/OrvSource.h"
#include "Server/uploads/OrvMultipartClient.h"
#include "Server/uploads/OrvRateGate.h"
#include "platform/AsciiText.h"
#include "platform/Clock.h"
#include "platform/DomainManager.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace OrvEngineSetup {
namespace {

constexpr auto signedOutLookInterval = std::chrono::seconds(5);

std::shared_ptr<OrvTreeBuilder> makeSource(const OrvTreeBuilderAssembly& assembly) {
    auto setup = OrvSource::Setup::from(assembly);
    setup.saveTimes = std::make_shared<OrvLocalSaveTimes>(assembly.saveTimesFile, setup.wallClock);

    if (assembly.kind == OrvTreeBuilderKind::accountDomain) {
        if (!assembly.driveConfig) return nullptr;
        setup.spacesProvider = [] { return OrvMounts::mountedSpaces(); };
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
            environment.clock = monotonicClock;
            environment.wallClock = wallClock;
            if (center) environment.notifications = center;
            return OrvSyncFeed::make(spaceId, std::move(environment));
        };
        // Reading needs a session of the domain's own user. While this process knows none, a read
        // looks in the keychain past the cache, at most once per signedOutLookInterval: a sign-in
        // made by another process is taken then, and the session change it announces reconnects
        // the feeds, so the drive comes back without a restart.
        const std::string user = asciiLowercased(assembly.domainIdentifier);
        struct LastLook {
            std::mutex lock;
            std::optional<platform::MonoTime> at;
        };
        setup.readAccessAllowed = [user, monotonicClock, last = std::make_shared<LastLook>()] {
            auto ours = [&](const std::optional<OrvAuth::Session>& session) {
                return session && !session->userId.empty() && asciiLowercased(session->userId) == user;
            };
            if (ours(OrvAuth::shared().session())) return true;
            {
                const auto now = monotonicClock->now();
                std::lock_guard guard(last->lock);
                if (last->at && now - *last->at < signedOutLookInterval) return false;
                last->at = now;
            }
            return ours(OrvAuth::shared().sessionAsStored());
        };
        setup.writableProjectsQuery = [](const std::vector<std::string>& ids, const std::function<bool()>& cancelled) {
            return OrvAuth::shared().writableProjects(ids, cancelled);
        };
    } else {
        if (!assembly.spikeConfig) return nullptr;
        const auto spike = *assembly.spikeConfig;
        setup.spacesProvider = [spike] { return OrvSource::SpaceList{{spike.spaceId, spike.spaceName}}; };
        setup.makeFeed = [spike](const std::string& spaceId) -> std::shared_ptr<OrvFeed> {
            if (asciiLowercased(spaceId) != asciiLowercased(spike.spaceId)) return nullptr;
            return std::make_shared<OrvMCPFeed>(std::make_shared<OrvClient>(spike));
        };
        setup.readAccessAllowed = [] { return true; };
    }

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
    OrvMounts::registerSource(source);
    return source;
}

}  // namespace

void installTreeBuilders() { OrvTreeBuilderFactory::set(makeSource); }

void installFacade(StandaloneServer::Options& options) {
    const std::filesystem::path container = *options.container;
    if (!options.defaults)
        options.defaults = std::make_shared<platform::SharedDefaults>(
            platform::SharedDefaults::inContainer(container, options.notificationCenter));
    if (!options.domainManager)
        options.domainManager = std::make_shared<platform::DomainManager>(container, options.notificationCenter);
    options.domainManager->setPathResolver(&OrvMounts::livePath);

    OrvMounts::Environment environment;
    environment.container = container;
    environment.defaults = options.defaults;
    environment.wallClock = options.wallClock ? options.wallClock : platform::systemWallClock();
    environment.notificationCenter =
        options.notificationCenter ? options.notificationCenter : &platform::NotificationCenter::shared();
    environment.domainManager = options.domainManager;
    const auto config = OrvDriveConfig::load(container);
    environment.websiteOrigin = config ? config->appOrigin : std::string(OrvDriveConfig::defaultAppOrigin);
    auto facade = std::make_shared<OrvFacadeBackend>();
    // An upload's discard forgets it, or aborts its session online, as the signed-in user (read
    // from the keychain before and after each route, as the upload routes read it). The
    // engine's stop ends an abort still waiting for the service; one answered 401 (the service
    // stopped taking the token) goes once more after the session's renewal.
    environment.makeMultipartClient = [stopping = facade->stopping()] {
        return std::make_shared<OrvMultipartClient>(
            [stopping](std::string_view route, std::string_view method, std::string body, std::string_view account) {
                return OrvAuth::shared().sendMultipart(route, method, std::move(body), account, stopping,
                                                       OrvAuth::OnUnauthorized::renewOnce);
            },
            []() -> std::optional<std::string> {
                const auto session = OrvAuth::shared().sessionAsStored();
                if (!session || session->userId.empty()) return std::nullopt;
                return platform::asciiLowercased(session->userId);
            },
            &OrvRateGate::shared());
    };
    OrvMounts::setEnvironment(std::move(environment));

    options.keyedBackends.push_back(api::KeyedBackend::of(std::move(facade)));
}

void install(StandaloneServer::Options& options) {
    installTreeBuilders();
    installFacade(options);
}

}  // namespace OrvEngineSetup
