/*
 * Turns a Setup into a running object's initial state and provides the text helpers for its ledger
 * and cache keys. Setup::from copies what the assembly holds, the caller fills in the rest, and
 * make creates the source. Creation goes through make because the live services are made from a
 * shared pointer to the source, which exists only after the constructor has finished.
 */
#include "Server/tree/OrvSource.h"

#include "Server/contract/OrvContract.h"

#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Sleeper.h"

std::shared_ptr<OrvSource> OrvSource::make(Setup setup) {
    // Must be read before the next line moves the setup away, since its services pointer is empty
    // afterwards in either case.
    const bool live = !setup.services;
    std::shared_ptr<OrvSource> source(new OrvSource(std::move(setup)));
    if (live) source->services_ = liveServices(source);
    return source;
}

// A clock missing from the assembly leaves the system clock that Setup starts with, so the null
// pointer does not replace it.
OrvSource::Setup OrvSource::Setup::from(const OrvTreeBuilderAssembly& assembly) {
    Setup setup;
    setup.domainIdentifier = assembly.domainIdentifier;
    setup.flat = assembly.kind == OrvTreeBuilderKind::testSpace;
    setup.rootId = assembly.rootItemIdentifier;
    setup.trashId = assembly.trashItemIdentifier;
    setup.tokenCheckNumber = assembly.tokenCheckNumber;
    setup.rotateTokenCheckNumber = assembly.rotateTokenCheckNumber;
    setup.displayName = assembly.displayName;
    setup.container = assembly.container;
    setup.defaults = assembly.defaults;
    if (assembly.wallClock) setup.wallClock = assembly.wallClock;
    if (assembly.monotonicClock) setup.monotonicClock = assembly.monotonicClock;
    setup.notificationCenter = assembly.notificationCenter;
    return setup;
}

// Members are initialised in the order the class declares them, whatever the order of this list.
// The thumbnail cache and both semaphores copy setup.monotonicClock before monotonicClock_ moves
// it out; the queues are declared later and must use the member. In the same way ledger_ takes the
// wall clock from wallClock_. Moving one of these declarations could hand out an emptied pointer.
OrvSource::OrvSource(Setup setup)
    : domainIdentifier(std::move(setup.domainIdentifier)),
      flat(setup.flat),
      rootId(setup.rootId),
      trashId(setup.trashId),
      logger(platform::Log::logger("orv-source")),
      saveTimes(std::move(setup.saveTimes)),
      displayName(setup.displayName.empty() ? "Orvale" : std::move(setup.displayName)),
      tokenCheckNumber(setup.tokenCheckNumber),
      snapshotFile(std::move(setup.snapshotFile)),
      spacesProvider(std::move(setup.spacesProvider)),
      makeFeed(std::move(setup.makeFeed)),
      readAccessAllowed(std::move(setup.readAccessAllowed)),
      usageBudget(OrvUsageBudget::Settings{}, setup.wallClock),
      thumbnails(std::move(setup.thumbnailSettings), setup.monotonicClock,
                 [&logger = logger](std::string_view message) { logger.info("🖼️ %{public}s", message); },
                 std::move(setup.thumbnailFetch)),
      ready(setup.monotonicClock ? setup.monotonicClock : platform::systemMonotonicClock()),
      feedProgress(setup.monotonicClock ? setup.monotonicClock : platform::systemMonotonicClock()),
      services_(std::move(setup.services)),
      defaults_(std::move(setup.defaults)),
      wallClock_(setup.wallClock ? std::move(setup.wallClock) : platform::systemWallClock()),
      monotonicClock_(setup.monotonicClock ? std::move(setup.monotonicClock) : platform::systemMonotonicClock()),
      sleeper_(setup.sleeper ? std::move(setup.sleeper) : platform::systemSleeper()),
      notificationCenter_(setup.notificationCenter ? *setup.notificationCenter : platform::NotificationCenter::shared()),
      ledger_(setup.container, wallClock_),
      downloadFolder_(setup.downloadFolder    ? *setup.downloadFolder
                      : setup.container ? downloadFolder(*setup.container)
                                        : std::filesystem::temp_directory_path()),
      downloadCeilingBytes_(setup.downloadCeilingBytes),
      writableProjectsQuery_(std::move(setup.writableProjectsQuery)),
      rotateTokenCheckNumber_(std::move(setup.rotateTokenCheckNumber)),
      refreshQueue("io.orvale.drive.orv-source.refresh", monotonicClock_),
      trashQueue("io.orvale.drive.orv-source.trash", monotonicClock_) {}

OrvSource::~OrvSource() = default;

// An attachment's key includes its content identity, so a new version of the file does not find
// what was cached for the old one: space "s1", id "f9" and identity "version:v2" give
// "a:s1:f9:version:v2". Without an identity the key ends in "legacy".
std::string OrvSource::OrvRef::cacheKey() const {
    switch (kind) {
        case Kind::attachment: return "a:" + space.str() + ":" + id + ":" + contentIdentity.value_or("legacy");
        case Kind::version: return "v:" + space.str() + ":" + id;
        case Kind::doc: return "d:" + space.str() + ":" + id;
    }
    return {};
}

void OrvSource::appendDownloadLedger(std::string_view text) { ledger_.append(text); }
void OrvSource::appendDownloadLedger(const std::vector<std::string>& fields) { ledger_.appendFields(fields); }

std::string OrvSource::rangeText(std::int64_t offset, std::int64_t length, bool whole) {
    // The second number is a length, not an end: offset 4096 with length 1024 gives "4096+1024". A
    // length of zero or less counts as the whole file.
    if (whole || length < 1) return "full";
    return std::to_string(offset) + "+" + std::to_string(length);
}
