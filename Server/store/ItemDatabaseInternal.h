// Helpers shared by the ItemDatabase source files; not part of the store's interface.
#pragma once

#include "Server/store/ItemDatabase.h"
#include "Server/store/StoreError.h"
#include "Server/store/StoreSchema.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <unordered_map>

namespace itemstore {

// A statement of the store, addressed by name: each is one constant object, and the statement
// cache finds its prepared statements by the object's address, never by its text.
struct Sql {
    std::string_view text;
};

// The columns an entry is assembled from: every column of "items" but the thumbnail, which only
// FetchThumbnail reads and which can be large.
#define ORVALE_ENTRY_COLUMNS                                                                             \
    "\"id\", \"name\", \"parent\", \"metadataVersion\", \"contentVersion\", \"deleted\", \"rank\", \"type\", " \
    "\"resourceFork\", \"metadata\""

// SQLite's exception as the store's error: SQLite's exceptions never leave the store.
StoreError databaseError(const SQLite::Exception& error);

// Runs `body`; an exception of SQLite's comes out as the store's error.
template <class F>
auto translatingSqlite(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const SQLite::Exception& error) {
        throw databaseError(error);
    }
}

// The store's values of an entry as its user info: none at all when it has no conflict version,
// symbolic link target, lock owner or quota (the originator alone is not shown).
inline DomainService::Entry::UserInfo storeUserInfo(std::int64_t conflicts, std::optional<std::string> originator,
                                                    std::optional<std::string> symlinkTarget,
                                                    std::optional<std::string> lockOwner,
                                                    std::optional<std::string> quotaRemaining,
                                                    std::optional<std::string> quotaTotal) {
    if (conflicts == 0 && !symlinkTarget && !lockOwner && !quotaTotal && !quotaRemaining)
        return DomainService::Entry::UserInfo();
    return DomainService::Entry::UserInfo(conflicts, std::move(originator), std::move(symlinkTarget),
                                          std::move(lockOwner), std::move(quotaRemaining), std::move(quotaTotal));
}

// The stored form of the resource-fork storage type, encoded once.
inline const Blob& resourceForkStoredForm() {
    static const Blob stored = storedForm(DomainService::ContentStorageType::resourceFork());
    return stored;
}

// A prepared statement with its column names, computed once when it was prepared.
struct ItemDatabase::CachedStatement {
    CachedStatement(SQLite::Database& db, std::string_view sql)
        : statement(db, std::string(sql)), names(ColumnNames::of(statement)) {}
    SQLite::Statement statement;
    std::shared_ptr<const ColumnNames> names;
};

// Prepared statements by name. A statement in use by one caller is never handed to another
// (listings nest lookups), so a busy name gets a fresh statement.
class ItemDatabase::StatementCache {
public:
    explicit StatementCache(SQLite::Database& db) : db_(db) {}

    std::unique_ptr<CachedStatement> take(const Sql& sql) {
        auto found = idle_.find(&sql);
        if (found != idle_.end() && !found->second.empty()) {
            auto statement = std::move(found->second.back());
            found->second.pop_back();
            return statement;
        }
        return std::make_unique<CachedStatement>(db_, sql.text);
    }

    void give(const Sql& sql, std::unique_ptr<CachedStatement> statement) {
        statement->statement.tryReset();
        try {
            statement->statement.clearBindings();
        } catch (...) {
            return;  // drop it; the next use prepares a fresh one
        }
        auto& list = idle_[&sql];
        if (list.size() < 4) list.push_back(std::move(statement));
    }

    void clear() { idle_.clear(); }

private:
    SQLite::Database& db_;
    std::unordered_map<const Sql*, std::vector<std::unique_ptr<CachedStatement>>> idle_;
};

template <class... A>
ItemDatabase::Prepared ItemDatabase::prepared(const Sql& sql, const A&... values) {
    Prepared statement = prepare(sql);
    translatingSqlite([&] { bindAll(*statement, values...); });
    return statement;
}

template <class... A>
std::int64_t ItemDatabase::run(const Sql& sql, const A&... values) {
    std::lock_guard lock(connMutex_);
    Prepared statement = prepared(sql, values...);
    return translatingSqlite([&] {
        while (statement->executeStep()) {
        }
        return std::int64_t{conn_->getChanges()};
    });
}

template <class... A>
std::optional<RowWrapper> ItemDatabase::queryRow(const Sql& sql, const A&... values) {
    std::lock_guard lock(connMutex_);
    Prepared statement = prepared(sql, values...);
    return translatingSqlite([&] { return firstRow(*statement, statement.names()); });
}

template <class... A>
std::vector<RowWrapper> ItemDatabase::queryRows(const Sql& sql, const A&... values) {
    std::lock_guard lock(connMutex_);
    Prepared statement = prepared(sql, values...);
    return translatingSqlite([&] { return allRows(*statement, statement.names()); });
}

template <class... A>
bool ItemDatabase::exists(const Sql& sql, const A&... values) {
    std::lock_guard lock(connMutex_);
    Prepared statement = prepared(sql, values...);
    return translatingSqlite([&] { return statement->executeStep(); });
}

template <class... A>
std::optional<std::int64_t> ItemDatabase::queryInt64(const Sql& sql, const A&... values) {
    std::lock_guard lock(connMutex_);
    Prepared statement = prepared(sql, values...);
    return translatingSqlite([&]() -> std::optional<std::int64_t> {
        if (!statement->executeStep()) return std::nullopt;
        const SQLite::Column column = statement->getColumn(0);
        if (column.getType() != SQLite::INTEGER) return std::nullopt;
        return column.getInt64();
    });
}

// The identifier of a schema column written as SQL (its quoted name).
template <class T>
std::string q(const Expression<T>& column) {
    return column.quoted();
}

}  // namespace itemstore
