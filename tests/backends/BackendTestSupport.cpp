/*
 * Implements the doubles and the fixture that the backend tests share. The fakes write each call
 * down as a short string, then give a fixed answer or a failure set beforehand, so a test can
 * check both the order of calls and the reaction to errors. FactoryGuard makes the process-wide
 * factory hand out fake tree builders that write to one common log. BackendTest creates the
 * database, clocks and fakes once per test and passes the same objects on through environment() or
 * serverOptions(), so that what a backend does can be seen from the test. Mutexes guard the
 * recorded state, because calls may come from other threads.
 */
#include "BackendTestSupport.h"

#include "Server/backends/StandaloneServer.h"

#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>

namespace backendtest {

// Replaces the file if it exists and writes the bytes unchanged, without newline conversion. The
// stream closes on return, so the content is there for the next reader.
void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// ---- FakeDomainManager ---------------------------------------------------------------------

void FakeDomainManager::add(const platform::Domain& domain, Completion completion) {
    std::optional<platform::DomainError> error;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the failure is looked at, so a refused call shows up in calls() too.
        calls_.push_back("add " + domain.identifier);
        if (failure_) {
            error = platform::DomainError(*failure_, "simulated");
            // A failure serves one call: after failNext, the first add fails and the second
            // succeeds.
            failure_.reset();
        } else {
            domains_.push_back(domain);
        }
    }
    // Runs after the lock is released. The mutex is not recursive, so a completion that called
    // domains() or calls() under the lock would deadlock.
    completion(error);
}

// The armed failure alone decides the outcome. The domain is not looked up, so removing one that
// was never added succeeds.
void FakeDomainManager::remove(const platform::Domain& domain, platform::DomainRemovalMode,
                               RemovalCompletion completion) {
    std::optional<platform::DomainError> error;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("remove " + domain.identifier);
        if (failure_) {
            error = platform::DomainError(*failure_, "simulated");
            failure_.reset();
        }
    }
    completion(error, std::nullopt);
}

std::vector<platform::Domain> FakeDomainManager::domains() const {
    std::lock_guard lock(mutex_);
    return domains_;
}

// One slot serves both add and remove: whichever comes first takes the failure, and a second
// failNext before that replaces the code.
void FakeDomainManager::failNext(platform::DomainError::Code code) {
    std::lock_guard lock(mutex_);
    failure_ = code;
}

std::vector<std::string> FakeDomainManager::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// ---- FakeTreeBuilder -----------------------------------------------------------------------

void FakeTreeBuilder::record(const std::string& call) const {
    std::lock_guard lock(logMutex_);
    // The log is shared between builders, so the domain goes in front to tell their lines apart,
    // as in "acct-1:listFolder".
    log_->push_back(assembly.domainIdentifier + ":" + call);
}

std::vector<std::string> FakeTreeBuilder::calls() const {
    std::lock_guard lock(logMutex_);
    std::vector<std::string> mine;
    // The colon is part of the prefix so that "acct-1" does not also match the lines of "acct-10".
    // Builders for the same domain see each other's calls.
    const std::string prefix = assembly.domainIdentifier + ":";
    for (const auto& line : *log_)
        if (line.starts_with(prefix)) mine.push_back(line.substr(prefix.size()));
    return mine;
}

bool FakeTreeBuilder::lockedElsewhere() {
    // The try has to come from another thread: the mutex is recursive, so the thread that owns it
    // would succeed and the lock would look free. get() waits for the result, and a lock that was
    // obtained is given back at once.
    return std::async(std::launch::async, [this] {
               if (!mutex_.try_lock()) return true;
               mutex_.unlock();
               return false;
           }).get();
}

void FakeTreeBuilder::startRefreshing(double intervalSeconds) {
    // No timer starts; the interval is only logged, cut to whole seconds, so 2.5 becomes
    // "startRefreshing 2".
    record("startRefreshing " + std::to_string(static_cast<int>(intervalSeconds)));
}

void FakeTreeBuilder::waitUntilReady() {
    record("waitUntilReady");
    // Noted before the throw below, so a test can check the lock even when the builder reports
    // that it is not ready. notReady stays set, and later calls throw again until the test clears
    // it.
    lockFreeInWaitUntilReady = !lockedElsewhere();
    if (notReady) throw *notReady;
}

DomainService::ListFolderReturn FakeTreeBuilder::listFolder(ItemIdentifier folder, bool, std::int64_t) {
    record("listFolder");
    // The counterpart of the check in waitUntilReady: here the caller is expected to hold the tree
    // lock while the listing runs.
    lockHeldInListFolder = lockedElsewhere();
    DomainService::ListFolderReturn answer;
    answer.complete = true;
    answer.rank = currentRank();
    answer.tokenCheckNumber = currentTokenCheckNumber();
    DomainService::Entry entry;
    // The folder comes back as its own single entry, which lets a test see that the requested
    // identifier got through.
    entry.identifier = folder;
    answer.entries.push_back(entry);
    return answer;
}

DomainService::ListChangesReturn FakeTreeBuilder::listChanges(ItemIdentifier, bool, std::int64_t, std::int64_t) {
    record("listChanges");
    return {};
}

DomainService::FetchItemReturn FakeTreeBuilder::fetchItem(ItemIdentifier item) {
    record("fetchItem");
    DomainService::FetchItemReturn answer;
    answer.entry.identifier = item;
    // Names the builder's own domain, so the answer shows which builder a request was routed to.
    answer.domainIdentifier = assembly.domainIdentifier;
    return answer;
}

std::pair<DomainService::DownloadItemReturn, api::ReplyData> FakeTreeBuilder::downloadContents(
    const DomainService::DownloadItemParameter&) {
    record("downloadContents");
    return {{}, "document body"};
}

DomainService::ContentStorageType FakeTreeBuilder::contentStorageType(
    const DomainService::FetchItemContentStorageTypeParameter&) {
    record("contentStorageType");
    return DomainService::ContentStorageType::remoteURL({"https://files.example.test/1", {}, 5});
}

std::pair<DomainService::FetchThumbnailReturn, std::optional<OrvTreeBuilder::Bytes>> FakeTreeBuilder::fetchThumbnail(
    ItemIdentifier) {
    record("fetchThumbnail");
    return {{}, std::nullopt};
}

std::string FakeTreeBuilder::webPageURL(const DomainService::OpenOnWebParameter&,
                                        const std::optional<std::string>& origin) {
    record("webPageURL");
    // Kept as passed, so a test can tell a missing origin (std::nullopt) from an empty one.
    lastOrigin = origin;
    return webPage;
}

DomainService::CreateReturn FakeTreeBuilder::createFolder(const DomainService::CreateParameter& parameter) {
    record("createFolder");
    DomainService::CreateReturn answer;
    // Echoes the requested name; the other fields of the entry, apart from its type, keep their
    // defaults.
    answer.entry.name = parameter.name;
    answer.entry.type = DomainService::EntryType::folder;
    return answer;
}

DomainService::ModifyMetadataReturn FakeTreeBuilder::modifyItem(const DomainService::ModifyMetadataParameter&) {
    record("modifyItem");
    return {};
}

OrvUploadResponse FakeTreeBuilder::uploadControl(const OrvUploadRequest&, const std::filesystem::path& folder,
                                                 const OrvMultipartClient&) {
    record("uploadControl");
    lastControlFolder = folder;
    return OrvUploadResponse::completedAnswer();
}

OrvDocumentSaveReturn FakeTreeBuilder::createDocument(const OrvDocumentCreateParameter&, const Bytes&) {
    record("createDocument");
    // The call is already logged when this hook throws, so a failed save still counts as an
    // attempt. A hook that returns normally leaves the empty answer in place.
    if (documentFailure) documentFailure();
    return {};
}

OrvDocumentSaveReturn FakeTreeBuilder::saveDocument(const OrvDocumentSaveParameter&, const Bytes&) {
    record("saveDocument");
    if (documentFailure) documentFailure();
    return {};
}

// ---- FactoryGuard --------------------------------------------------------------------------

FactoryGuard::FactoryGuard() {
    // The factory is process-wide and the function captures this guard, so the destructor must
    // clear it. Two guards must not overlap: the second replaces the first's function, and either
    // one's end removes whatever is set.
    OrvTreeBuilderFactory::set([this](const OrvTreeBuilderAssembly& assembly) {
        auto builder = std::make_shared<FakeTreeBuilder>(assembly, log);
        std::lock_guard lock(mutex_);
        // The guard shares ownership, so a test can still inspect a builder after the backend has
        // let go of it.
        builders_.push_back(builder);
        return builder;
    });
}

FactoryGuard::~FactoryGuard() { OrvTreeBuilderFactory::set({}); }

// The builder made most recently, or null when the factory has not been called yet.
std::shared_ptr<FakeTreeBuilder> FactoryGuard::last() const {
    std::lock_guard lock(mutex_);
    return builders_.empty() ? nullptr : builders_.back();
}

std::vector<std::shared_ptr<FakeTreeBuilder>> FactoryGuard::builders() const {
    std::lock_guard lock(mutex_);
    return builders_;
}

// ---- BackendTest ---------------------------------------------------------------------------

BackendTest::BackendTest()
    : defaults(std::make_shared<platform::SharedDefaults>(
          platform::SharedDefaults::inContainer(dir.path(), nullptr))),
      wallClock(std::make_shared<platform::ManualWallClock>(
          std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600)))),
      monotonicClock(std::make_shared<platform::ManualClock>()),
      domains(std::make_shared<FakeDomainManager>()),
      browser(std::make_shared<FakeBrowser>()) {
    ItemDatabase::Options options;
    // The database gets the same manual clock as the backends, so moving it in a test moves time
    // for both.
    options.clock = wallClock;
    options.settings = storeSettings;
    db = std::make_shared<ItemDatabase>(dir.path() / "files.db", [](ItemIdentifier) {},
                                        [](const std::vector<AccountService::Account>&) {}, options);
    // Just these two names are recorded; asking notifications() for another returns an empty list.
    // The tokens go into observers_, the last member declared, so they are destroyed before the
    // list and mutex that the callback uses.
    for (const char* name : {AccountBackend::accountsDidChange, StandaloneServer::itemsChanged}) {
        observers_.push_back(center.addObserver(name, std::nullopt, [this](const platform::Notification& n) {
            std::lock_guard lock(notificationMutex_);
            notifications_.push_back(n);
        }));
    }
}

BackendTest::~BackendTest() = default;

StandaloneServer::Options BackendTest::serverOptions(std::shared_ptr<ThrottleScheduler> scheduler) {
    StandaloneServer::Options o;
    o.container = container();
    o.port = 0;
    o.defaults = defaults;
    // A plain pointer into the fixture, so the server must be gone before the fixture is.
    o.notificationCenter = &center;
    o.domainManager = domains;
    o.wallClock = wallClock;
    o.monotonicClock = monotonicClock;
    o.throttleScheduler = std::move(scheduler);
    o.browserOpener = browser;
    return o;
}

BackendEnvironment BackendTest::environment() const {
    BackendEnvironment environment;
    environment.container = dir.path();
    environment.defaults = defaults;
    environment.wallClock = wallClock;
    environment.monotonicClock = monotonicClock;
    // This method is const, which makes center const here, while the environment takes a pointer
    // to a mutable one. The cast is valid because the object itself was not declared const.
    environment.notificationCenter = const_cast<platform::NotificationCenter*>(&center);
    environment.domainManager = domains;
    environment.domainWait = std::chrono::milliseconds(2000);
    environment.browserOpener = browser;
    return environment;
}

AccountService::Account BackendTest::addAccount(const std::string& identifier, const std::string& name) {
    // Writes the row straight to the database, past AccountBackend, so the domain registry records
    // no call. Reading it back returns the values the database filled in.
    db->setAccountRoot(identifier, name, std::nullopt);
    return db->account(identifier);
}

std::shared_ptr<DomainBackend> BackendTest::makeBackend(const std::string& identifier) {
    return DomainBackend::make(identifier, db, environment());
}

void BackendTest::makeAccountDomain(const std::string& identifier) {
    // The signed-in state needs both parts: the account's identifier in the shared defaults and
    // the configuration file in the container.
    defaults->set("orv.accountUserId", identifier);
    writeDriveConfig();
}

void BackendTest::writeDriveConfig() {
    writeFile(dir.path() / "orvale-drive.json",
              R"({"supabaseURL":"https://auth.example.test","supabasePublishableKey":"pk","appOrigin":"https://app.example.test"})");
}

std::vector<platform::Notification> BackendTest::notifications(const std::string& name) const {
    // Posts may arrive on another thread, so the matches are copied under the lock. They keep the
    // order in which they were recorded.
    std::lock_guard lock(notificationMutex_);
    std::vector<platform::Notification> matching;
    for (const auto& n : notifications_)
        if (n.name == name) matching.push_back(n);
    return matching;
}

}  // namespace backendtest
