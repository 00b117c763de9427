// A real item database in a fresh temporary folder, with recording listeners, injected settings
// and an injected wall clock.
#pragma once

#include "Server/store/ItemDatabase.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "tests/support/TestFolder.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace itemstore {

// The store's private row reads, for the tests of the walks up the tree.
class ItemDatabaseTestAccess {
public:
    // Identifiers of ancestorRows (the item and its ancestors) and parentChainRows (the ancestors).
    static std::vector<std::int64_t> ancestorIds(ItemDatabase& db, DomainService::ItemIdentifier item) {
        return ids(db.ancestorRows(item));
    }
    static std::vector<std::int64_t> parentChainIds(ItemDatabase& db, DomainService::ItemIdentifier item) {
        return ids(db.parentChainRows(item));
    }

private:
    // The column name is passed with its quotes, as the rows are keyed by quoted names. An id that
    // is NULL shows up as -1 in the list, so a comparison fails visibly instead of coming out one
    // element short.
    static std::vector<std::int64_t> ids(const std::vector<RowWrapper>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& row : rows) out.push_back(row.int64Value("\"id\"").value_or(-1));
        return out;
    }
};

}  // namespace itemstore

namespace storetest {

using itemstore::FixedStoreSettings;
using itemstore::ItemContent;
using itemstore::ItemDatabase;
using itemstore::ItemDatabaseTestAccess;
using itemstore::NameClashPolicy;

using DomainService::Data;
using DomainService::Entry;
using DomainService::EntryMetadata;
using DomainService::EntryType;
using DomainService::ItemIdentifier;
using DomainService::Version;

using Depth = ItemDatabase::Depth;
using Announce = ItemDatabase::Announce;
using VersionCheck = ItemDatabase::VersionCheck;
using RemovalScope = ItemDatabase::RemovalScope;
using Fork = ItemDatabase::Fork;
using OtherRevisions = ItemDatabase::OtherRevisions;

inline ItemIdentifier id(std::int64_t raw) { return ItemIdentifier(raw); }
inline Data bytes(std::string_view text) { return Data::fromString(text); }

// Base fixture of the store tests. A test calls open() first, and then create(), write() and
// remove() each run in a transaction of their own. The listeners record what the store signals,
// and scalar() and inspect() look at the file behind the store's back.
class StoreTest : public ::testing::Test {
protected:
    // Settings and clock are shared with each database made later, so a test can change them while
    // it is open. The clock starts at a fixed moment, which makes stored dates predictable.
    StoreTest()
        : settings(std::make_shared<FixedStoreSettings>()),
          clock(std::make_shared<platform::ManualWallClock>(
              std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600)))) {}

    std::filesystem::path dbPath() const { return dir.path() / "files.db"; }
    // Tests count the entries here, and the store's marker file is one of them.
    std::filesystem::path contentsPath() const { return dir.path() / "contents"; }

    // The callbacks capture this, so the database must not outlive the fixture. Without a location
    // the store keeps no content folder.
    std::unique_ptr<ItemDatabase> makeDatabase(std::optional<std::filesystem::path> location) {
        ItemDatabase::Options options;
        options.settings = settings;
        options.clock = clock;
        return std::make_unique<ItemDatabase>(
            std::move(location),
            [this](ItemIdentifier changed) {
                // A test may run the store on another thread, as the removal on a queue does, so
                // the recorded lists are guarded.
                std::lock_guard lock(mutex);
                changes.push_back(changed.rawValue);
                // Fails one signal only: the change is recorded first, and the flag is cleared
                // before the throw, so the next signal succeeds.
                if (failNextChange) {
                    failNextChange = false;
                    throw std::runtime_error("listener failure");
                }
            },
            [this](const std::vector<AccountService::Account>& accounts) {
                std::lock_guard lock(mutex);
                accountLists.push_back(accounts);
            },
            options);
    }

    ItemDatabase& open() {
        db = makeDatabase(dbPath());
        return *db;
    }
    void reopen() {
        // The old database is closed before the new one opens the file. Assigning in open() alone
        // would have both open at once.
        db.reset();
        open();
    }

    // A folder under which tests work: a root of its own.
    ItemIdentifier makeRoot(const std::string& account = "test-account-000000000001") {
        return db->setAccountRoot(account, "Test", std::nullopt).identifier;
    }

    ItemIdentifier create(const std::string& name, ItemIdentifier parent, EntryType type = EntryType::file,
                          NameClashPolicy policy = NameClashPolicy::refuse) {
        // createItem returns a pair whose first part is the new identifier. An exception leaves
        // through transaction() to the test.
        return db->transaction([&] { return db->createItem(name, parent, type, EntryMetadata::empty, policy).first; });
    }
    // Removes the item in a transaction of its own.
    void remove(ItemIdentifier item, Version base, VersionCheck check = VersionCheck::checked,
                RemovalScope scope = RemovalScope::item) {
        db->transaction([&] { db->removeItem(item, base, check, scope); });
    }
    // Takes the base version from the entry as it is now, so the write is never stale in a
    // single-threaded test. With keepOthers the replaced version stays as a conflict: after two
    // such writes version 2 is current and version 1 is the conflict.
    Entry write(ItemIdentifier item, std::string_view text, bool keepOthers = false) {
        const auto current = db->entry(item);
        return db->transaction([&] {
            const auto others = keepOthers ? OtherRevisions::keptAsConflicts : OtherRevisions::dropped;
            return db->replaceContents(item, current.version.content, ItemContent::bytes(bytes(text)), Fork::data,
                                       "Tester", others);
        });
    }
    // contents() wants an exact version, so the current one is looked up first.
    std::string read(ItemIdentifier item) {
        const auto entry = db->entry(item);
        return db->contents(item, entry.version.content).toString();
    }

    // Empties the list as it returns it. Calling it before a step drops the signals of the setup,
    // and calling it after gives those of the step alone.
    std::vector<std::int64_t> takeChanges() {
        std::lock_guard lock(mutex);
        return std::exchange(changes, {});
    }

    // A second, read-only connection for looking at the file itself.
    std::unique_ptr<SQLite::Database> inspect() {
        return std::make_unique<SQLite::Database>(dbPath().string(), SQLite::OPEN_READONLY);
    }
    // Opens a connection for each call and sees committed data only. The query has to yield a row,
    // since getColumn throws without one, and a NULL reads as 0.
    std::int64_t scalar(const std::string& sql) {
        auto conn = inspect();
        SQLite::Statement statement(*conn, sql);
        statement.executeStep();
        return statement.getColumn(0).getInt64();
    }

    // Members are destroyed in reverse order, so the folder declared first goes last, after the
    // database that has files in it is closed.
    testsupport::TestFolder dir{"orvale-store"};
    std::shared_ptr<FixedStoreSettings> settings;
    std::shared_ptr<platform::ManualWallClock> clock;
    std::mutex mutex;
    std::vector<std::int64_t> changes;
    std::vector<std::vector<AccountService::Account>> accountLists;
    bool failNextChange = false;
    // Declared last and so destroyed first, while the mutex and the lists its listeners write to
    // still exist.
    std::unique_ptr<ItemDatabase> db;
};

// Throws-with-case helper.
template <class F>
CommonError::Case errorCaseOf(F&& f) {
    // Only CommonError is caught, so another exception reaches the test framework. If nothing is
    // thrown, the failure is recorded here and unmapped is returned, since FAIL() cannot be used
    // in a function that returns a value.
    try {
        f();
    } catch (const CommonError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no CommonError thrown";
    return CommonError::Case::unmapped;
}

}  // namespace storetest
