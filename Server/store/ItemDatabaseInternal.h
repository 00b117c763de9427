// Helpers shared by the ItemDatabase source files; not part of the store's interface.
#pragma once

#include "Server/store/ItemDatabase.h"
#include "Server/store/StoreSchema.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

// A prepared statement cache keyed by SQL text. A statement in use by one caller is never handed
// to another (listings nest lookups), so a busy text gets a fresh statement.
class ItemDatabase::StatementCache {
public:
    explicit StatementCache(SQLite::Database& db) : db_(db) {}

    std::unique_ptr<SQLite::Statement> take(const std::string& sql) {
        auto found = idle_.find(sql);
        if (found != idle_.end() && !found->second.empty()) {
            auto statement = std::move(found->second.back());
            found->second.pop_back();
            return statement;
        }
        return std::make_unique<SQLite::Statement>(db_, sql);
    }

    void give(std::string sql, std::unique_ptr<SQLite::Statement> statement) {
        statement->tryReset();
        try {
            statement->clearBindings();
        } catch (...) {
            return;  // drop it; the next use prepares a fresh one
        }
        auto& list = idle_[std::move(sql)];
        if (list.size() < 4) list.push_back(std::move(statement));
    }

    void clear() { idle_.clear(); }

private:
    SQLite::Database& db_;
    std::unordered_map<std::string, std::vector<std::unique_ptr<SQLite::Statement>>> idle_;
};

template <class... A>
ItemDatabase::Prepared ItemDatabase::prepared(const std::string& sql, const A&... values) {
    Prepared statement = prepare(sql);
    itemstore::bindAll(*statement, values...);
    return statement;
}

template <class... A>
std::int64_t ItemDatabase::run(const std::string& sql, const A&... values) {
    std::lock_guard lock(connMutex_);
    Prepared statement = prepared(sql, values...);
    while (statement->executeStep()) {
    }
    return conn_->getChanges();
}

template <class... A>
std::optional<RowWrapper> ItemDatabase::queryRow(const std::string& sql, const A&... values) {
    std::lock_guard lock(connMutex_);
    Prepared statement = prepared(sql, values...);
    return firstRow(*statement);
}

template <class... A>
std::vector<RowWrapper> ItemDatabase::queryRows(const std::string& sql, const A&... values) {
    std::lock_guard lock(connMutex_);
    Prepared statement = prepared(sql, values...);
    return allRows(*statement);
}

namespace itemstore {

// The identifier of a schema column written as SQL (its quoted name).
template <class T>
std::string q(const Expression<T>& column) {
    return column.quoted();
}

}  // namespace itemstore
