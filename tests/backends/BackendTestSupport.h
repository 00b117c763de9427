// A real item database in a temporary container, with fake domain registry, browser and tree
// builder, manual clocks and a private notification center.
#pragma once

#include "tests/support/TestFolder.h"
#include "Common/CommonError.h"
#include "Server/backends/AccountBackend.h"
#include "Server/backends/BackendEnvironment.h"
#include "platform/BrowserOpener.h"
#include "Server/backends/DomainBackend.h"
#include "Server/backends/OrvTreeBuilder.h"
#include "Server/backends/StandaloneServer.h"
#include "Server/store/ItemDatabase.h"
#include "platform/Clock.h"
#include "platform/DomainManager.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace backendtest {

using DomainService::ItemIdentifier;
using itemstore::FixedStoreSettings;
using itemstore::ItemDatabase;

inline ItemIdentifier id(std::int64_t raw) { return ItemIdentifier(raw); }

void writeFile(const std::filesystem::path& file, const std::string& bytes);

// The domain registry, in memory.
class FakeDomainManager final : public platform::DomainManager {
public:
    FakeDomainManager() = default;
    void add(const platform::Domain& domain, Completion completion) override;
    void remove(const platform::Domain& domain, platform::DomainRemovalMode mode, RemovalCompletion completion) override;
    std::vector<platform::Domain> domains() const override;

    // The next add or remove fails with this code.
    void failNext(platform::DomainError::Code code);
    std::vector<std::string> calls() const;

private:
    mutable std::mutex mutex_;  // guards everything below
    std::vector<platform::Domain> domains_;
    std::vector<std::string> calls_;
    std::optional<platform::DomainError::Code> failure_;
};

class FakeBrowser final : public platform::BrowserOpener {
public:
    Outcome outcome = Outcome::opened;
    std::vector<std::string> opened;
    std::vector<std::chrono::milliseconds> waits;
    Outcome open(const std::string& url, std::chrono::milliseconds wait) override {
        opened.push_back(url);
        waits.push_back(wait);
        return outcome;
    }
};

// A tree builder that records every call in order (shared log across builders) and answers
// with fixed values.
class FakeTreeBuilder final : public OrvTreeBuilder {
public:
    explicit FakeTreeBuilder(OrvTreeBuilderAssembly assembly, std::shared_ptr<std::vector<std::string>> log)
        : assembly(std::move(assembly)), log_(std::move(log)) {}

    OrvTreeBuilderAssembly assembly;
    // Thrown by waitUntilReady when set.
    std::optional<CommonError> notReady;
    // True when the lock was held by the calling thread during the last listFolder.
    bool lockHeldInListFolder = false;
    bool lockFreeInWaitUntilReady = false;
    std::string webPage = "https://app.example.test/item/7";
    std::optional<std::string> lastOrigin;
    std::optional<std::filesystem::path> lastControlFolder;
    // Called by the document routes before they answer (a failure of the write side to throw).
    std::function<void()> documentFailure;

    std::vector<std::string> calls() const;

    void startRefreshing(double intervalSeconds) override;
    void stop() override { record("stop"); }
    std::recursive_mutex& treeLock() override { return mutex_; }
    void waitUntilReady() override;
    std::int64_t currentRank() const override { return 77; }
    std::int64_t currentTokenCheckNumber() const override { return assembly.tokenCheckNumber; }
    DomainService::ListFolderReturn listFolder(ItemIdentifier folder, bool recursive, std::int64_t cursor) override;
    DomainService::ListChangesReturn listChanges(ItemIdentifier, bool, std::int64_t, std::int64_t) override;
    DomainService::FetchItemReturn fetchItem(ItemIdentifier item) override;
    std::pair<DomainService::DownloadItemReturn, api::ReplyData> downloadContents(
        const DomainService::DownloadItemParameter&) override;
    DomainService::ContentStorageType contentStorageType(
        const DomainService::FetchItemContentStorageTypeParameter&) override;
    void reportRemoteFetch(const DomainService::ReportRemoteFetchParameter&) noexcept override {
        record("reportRemoteFetch");
    }
    std::pair<DomainService::FetchThumbnailReturn, std::optional<Bytes>> fetchThumbnail(ItemIdentifier) override;
    std::string webPageURL(const DomainService::OpenOnWebParameter&, const std::optional<std::string>& origin) override;
    DomainService::CreateReturn createFolder(const DomainService::CreateParameter&) override;
    DomainService::ModifyMetadataReturn modifyItem(const DomainService::ModifyMetadataParameter&) override;
    DomainService::DeleteItemReturn deleteItem(ItemIdentifier, DomainService::Version, bool) override {
        record("deleteItem");
        return {};
    }
    DomainService::PutBackReturn putBack(const DomainService::PutBackParameter&) override {
        record("putBack");
        return {};
    }
    OrvUploadResponse uploadControl(const OrvUploadRequest&, const std::filesystem::path& folder,
                                    const OrvMultipartClient&) override;
    OrvDocumentSaveReturn createDocument(const OrvDocumentCreateParameter&, const Bytes&) override;
    OrvDocumentSaveReturn saveDocument(const OrvDocumentSaveParameter&, const Bytes&) override;

private:
    void record(const std::string& call) const;
    bool lockedElsewhere();  // true when another thread cannot take the lock

    std::shared_ptr<std::vector<std::string>> log_;
    mutable std::mutex logMutex_;
    std::recursive_mutex mutex_;
};

// Sets the process-wide tree-builder factory for one test and removes it afterwards.
class FactoryGuard {
public:
    FactoryGuard();
    ~FactoryGuard();
    std::shared_ptr<FakeTreeBuilder> last() const;
    std::vector<std::shared_ptr<FakeTreeBuilder>> builders() const;
    // Every builder's calls, in the order they happened, as "<domain>:<call>".
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeTreeBuilder>> builders_;
};

class BackendTest : public ::testing::Test {
protected:
    BackendTest();
    ~BackendTest() override;

    std::filesystem::path container() const { return dir.path(); }
    BackendEnvironment environment() const;
    // Options of a standalone server on this test's container, fakes and clocks, on any free port.
    StandaloneServer::Options serverOptions(std::shared_ptr<ThrottleScheduler> scheduler);
    AccountService::Account addAccount(const std::string& identifier, const std::string& name);
    std::shared_ptr<DomainBackend> makeBackend(const std::string& identifier);
    // Makes the shared defaults and configuration files say `identifier` is the signed-in account.
    void makeAccountDomain(const std::string& identifier);
    void writeDriveConfig();
    std::vector<platform::Notification> notifications(const std::string& name) const;

    testsupport::TestFolder dir{"orvale-backends"};
    platform::NotificationCenter center{std::nullopt};
    std::shared_ptr<platform::SharedDefaults> defaults;
    std::shared_ptr<platform::ManualWallClock> wallClock;
    std::shared_ptr<platform::ManualClock> monotonicClock;
    std::shared_ptr<FakeDomainManager> domains;
    std::shared_ptr<FakeBrowser> browser;
    std::shared_ptr<FixedStoreSettings> storeSettings = std::make_shared<FixedStoreSettings>();
    std::shared_ptr<ItemDatabase> db;
    platform::LogCapture logs;

private:
    mutable std::mutex notificationMutex_;
    std::vector<platform::Notification> notifications_;  // guarded by notificationMutex_
    std::vector<platform::ObserverToken> observers_;
};

// The case of the CommonError that `body` throws; std::nullopt when it throws none.
template <class F>
std::optional<CommonError::Case> errorOf(F&& body) {
    try {
        body();
    } catch (const CommonError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

}  // namespace backendtest
