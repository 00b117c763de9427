// The busy account the application's benchmarks read: 20 spaces of about 5,200 items each (100,000
// in all) whose tree a live builder holds, restored from the snapshot a first builder wrote and
// registered with the facade as the signed-in account's; 20 write journals of 100 open records and
// 200 unfinished uploads in the container.
#pragma once

#include "bench/BenchFacade.h"
#include "bench/BenchFeed.h"
#include "bench/BenchSpace.h"

#include "Server/journal/OrvWriteJournal.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/tree/OrvSource.h"
#include "Server/uploads/OrvMultipartCoordinator.h"

#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

constexpr int busySpaceCount = 20;

// A builder of the account following its spaces through feeds held in memory.
inline std::shared_ptr<OrvSource> accountSource(const std::vector<Space>& spaces, const fs::path& container) {
    static platform::NotificationCenter center(std::nullopt);
    OrvSource::Setup setup;
    setup.domainIdentifier = kAccount;
    setup.rootId = OrvSource::ItemIdentifier(1);
    setup.trashId = OrvSource::ItemIdentifier(2);
    setup.container = container;
    setup.notificationCenter = &center;
    auto source = OrvSource::make(std::move(setup));
    source->showsDocuments = [] { return true; };
    std::lock_guard guard(source->lock);
    for (const auto& space : spaces) {
        source->spaces.push_back({space.id, "Space " + space.id.substr(0, 4)});
        source->feeds[space.id] = std::make_shared<BenchFeed>(space.id, space.rows);
        for (const auto& version : space.rows.versions)
            source->versionMedia[version.id] = OrvSource::VersionMediaInfo{"cut.mov", "video/quicktime", 5'000'000};
    }
    return source;
}

struct BusyAccount {
    std::vector<Space> spaces;
    std::shared_ptr<OrvSource> source;
    std::shared_ptr<platform::SharedDefaults> defaults;
};

// Fills `container` and sets the facade's environment to it; `seed` numbers the spaces.
inline BusyAccount busyAccount(const std::filesystem::path& container, int seed) {
    using Phase = OrvMultipartCoordinator::Phase;
    BusyAccount account;
    auto& spaces = account.spaces;
    for (int i = 0; i < busySpaceCount; ++i) spaces.push_back(makeSpace(seed + i, 15, 4'800));
    for (const auto& space : spaces) fillJournal(container / OrvWriteJournal::folderName, space.id, 100);
    for (unsigned long long n = 0; n < 200; ++n)
        saveUpload(container / "upload-control", spaces[0].id, n, Phase::uploading);

    // The account's tree: built once (which saves the snapshot), then restored by the live builder.
    auto cold = accountSource(spaces, container);
    cold->refresh("cold start", true, true);
    cold->stop();
    account.source = accountSource(spaces, container);
    if (!account.source->restoreSnapshot()) throw std::logic_error("the snapshot was not restored");

    account.defaults = std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(container));
    account.defaults->set(OrvMounts::accountKey, kAccount);
    OrvMounts::Environment environment;
    environment.container = container;
    environment.defaults = account.defaults;
    environment.signedInUser = [] { return std::optional<std::string>(kAccount); };
    OrvMounts::setEnvironment(environment);
    OrvMounts::registerSource(account.source);
    return account;
}

}  // namespace bench
