// The accounts table: one row per account domain with its secret, token check number and root.
#include "Server/store/ItemDatabase.h"

#include "Server/store/ItemDatabaseInternal.h"
#include "Server/store/Secrets.h"
#include "platform/Log.h"

namespace itemstore {

namespace accounts = schema::accounts;
namespace items = schema::items;

namespace {

// Keeps the link between an account domain and the root item of its tree. Reads join an account
// row with its root's item row through accountFromRow, so an account without a root row is not
// returned. Setting a root writes the account row, and first a new root item when none is given.
// Removal deletes the account row before it looks at the root, because several accounts may share
// one.
constexpr Sql accountSql{
    "SELECT * FROM \"accounts\" WHERE \"accountIdentifier\" = ? ORDER BY \"account\" LIMIT 1"};
constexpr Sql allAccountsSql{"SELECT * FROM \"accounts\""};
constexpr Sql insertRootSql{
    "INSERT INTO \"items\" (\"name\", \"parent\", \"rank\", \"type\", \"metadata\") VALUES (?, 0, ?, ?, ?)"};
constexpr Sql rootOwnParentSql{"UPDATE \"items\" SET \"parent\" = ? WHERE \"id\" = ?"};
constexpr Sql putAccountSql{
    "INSERT OR REPLACE INTO \"accounts\" (\"accountIdentifier\", \"rootItem\", \"secret\", "
    "\"tokenCheckNumber\", \"accountName\") VALUES (?, ?, ?, ?, ?)"};
constexpr Sql rotateTokenSql{"UPDATE \"accounts\" SET \"tokenCheckNumber\" = ? WHERE \"accountIdentifier\" = ?"};
constexpr Sql deleteAccountSql{"DELETE FROM \"accounts\" WHERE \"account\" = ?"};
constexpr Sql rootUsersSql{"SELECT COUNT(*) FROM \"accounts\" WHERE \"rootItem\" = ?"};

}  // namespace

// Takes the result of the root lookup as it is, so each caller decides what a missing root means:
// account throws notFound, allAccounts leaves the row out.
std::optional<AccountService::Account> ItemDatabase::accountFromRow(const RowWrapper& row,
                                                                     std::optional<RowWrapper> root) {
    if (!root) return std::nullopt;
    AccountService::Account account;
    account.identifier = row.get(accounts::accountIdentifier);
    account.secret = row.get(accounts::secret);
    account.displayName = row.get(accounts::accountName);
    account.rootEntry = entryFromRow(*root);
    account.tokenCheckNumber = row.get(accounts::tokenCheckNumber);
    return account;
}

AccountService::Account ItemDatabase::account(const std::string& accountIdentifier) {
    std::lock_guard lock(connMutex_);
    auto row = queryRow(accountSql, accountIdentifier);
    if (!row) throw CommonError::unknownDomain();
    const ItemIdentifier root = row->get(accounts::rootItem);
    auto account = accountFromRow(*row, itemRow(root));
    if (!account) throw CommonError::notFound(root);
    return *account;
}

std::vector<AccountService::Account> ItemDatabase::allAccounts() {
    std::lock_guard lock(connMutex_);
    std::vector<AccountService::Account> out;
    for (const auto& row : queryRows(allAccountsSql)) {
        // The try stands inside the loop, so one unreadable row costs only itself and the rest are
        // still listed.
        try {
            if (auto account = accountFromRow(row, itemRow(row.get(accounts::rootItem))))
                out.push_back(std::move(*account));
        } catch (const RowReadError& error) {
            logger_.error("❌ unreadable account row left out: %@", error);
        }
    }
    return out;
}

// Returns the entry of the root now in use: the given item, or a new root item named after the end
// of the identifier, as "example.account42" gives "le.account42".
ItemDatabase::Entry ItemDatabase::setAccountRoot(const std::string& accountIdentifier, const std::string& displayName,
                                                 std::optional<ItemIdentifier> root) {
    return transaction([&] {
        ItemIdentifier rootItem;
        if (root) {
            rootItem = *root;
        } else {
            // The last 12 characters, not bytes: a cut inside a multi-byte character would make a
            // name that is not UTF-8 and could not be answered to any client.
            const std::string name = lastCharacters(accountIdentifier, 12);
            EntryMetadata metadata;
            metadata.fileSystemFlags = DomainService::FileSystemFlags::userReadable |
                                       DomainService::FileSystemFlags::userWritable |
                                       DomainService::FileSystemFlags::userExecutable;
            const Date created = now();
            metadata.creationDate = created;
            metadata.contentModificationDate = created;
            // The row goes in with parent 0 because its id is known only after the insert; the
            // update below then makes the root its own parent, the form updateItem relies on for
            // roots.
            run(insertRootSql, name, nextRank(), EntryType::root, metadata);
            rootItem = ItemIdentifier(lastInsertRowId());
            run(rootOwnParentSql, rootItem, rootItem);
        }
        // Each call stores a newly made secret and token check number, even when the domain
        // already has an account; earlier values are not carried over.
        run(putAccountSql, accountIdentifier, rootItem, makeAccountSecret(), randomTokenCheckNumber(), displayName);
        // A root given by the caller is not looked up before the write, so one without a row is
        // noticed only here, still inside the transaction.
        auto rootRow = itemRow(rootItem);
        if (!rootRow) throw CommonError::internalError();
        notifyAccounts();
        return entryFromRow(*rootRow);
    });
}

std::int64_t ItemDatabase::rotateTokenCheckNumber(const std::string& accountIdentifier) {
    const std::int64_t number = randomTokenCheckNumber();
    // The update matches by identifier, so zero changed rows means there is no such account, and
    // the new number was stored nowhere.
    if (run(rotateTokenSql, number, accountIdentifier) == 0)
        throw CommonError::unknownDomain();
    return number;
}

void ItemDatabase::removeAccount(const std::string& accountIdentifier) {
    std::lock_guard lock(connMutex_);
    // Passes the root out of the transaction, or nothing when no account matched, in which case no
    // item is touched.
    auto root = transaction([&]() -> std::optional<ItemIdentifier> {
        auto row = queryRow(accountSql, accountIdentifier);
        if (!row) return std::nullopt;
        run(deleteAccountSql, row->get(accounts::account));
        return row->get(accounts::rootItem);
    });
    if (root) {
        // Counted after the account row is gone: with two accounts on one root the first removal
        // finds 1 and keeps the tree, the second finds 0 and removes the root with its
        // descendants. Counting earlier would include the account being removed.
        if (queryInt64(rootUsersSql, *root).value_or(0) == 0)
            transaction(
                [&] { removeItem(*root, Version::zero, VersionCheck::forced, RemovalScope::itemAndDescendants); });
    }
    notifyAccounts();
}

}  // namespace itemstore
