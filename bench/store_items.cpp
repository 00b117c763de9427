// The item database's cost, measured against two floors in the same run.
//
// BM_StoreTree/N builds a realistic tree of N items (folders of folders, twenty children a folder,
// one in ten a folder, every file with a few hundred bytes of content and metadata of its own) and
// then lists every folder page by page (200 a page, each page in its own transaction, as the
// ListFolder handler does). Three sides do the same work:
//   store  ItemDatabase: createItem for every item, replaceContents for every file, childItems.
//   hand   the statements the store runs, written by hand on SQLiteCpp without the store's layer:
//          the same checks, touches, inserts and per-page lookups, entries assembled by hand.
//   bare   the fewest statements that give the same rows: one insert per item and per content,
//          one joined select per page plus the child counts of the page's folders.
// Every side encodes each item's metadata when it writes it and decodes it when it lists it, and
// counts the children of every folder in one pass over the table, kept until the next write (no
// index leads with "parent").
// Counters: wall and CPU milliseconds of each side, store/hand and store/bare (wall and CPU).
//
// BM_ListSubfolders lists, through the store, a folder of 1,000 subfolders in a database of
// 20,000 items (right after a write, and again without one between), and a folder of 1,000 files
// in the same database, and reports them and their ratios (each folder's child count must not
// cost a pass over the table) with the bare listing of the 1,000 files beside them.
//
// Contents are kept in the rows (the inline setting) on every side, and every side writes in one
// transaction, so that the numbers show the work of the layer, not the disk's sync time.
#include "Server/store/ItemDatabase.h"
#include "Server/store/StoreSchema.h"
#include "tests/support/TestFolder.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using DomainService::ContentStorageType;
using DomainService::Data;
using DomainService::Entry;
using DomainService::EntryMetadata;
using DomainService::EntryType;
using DomainService::ItemIdentifier;
using DomainService::Version;
using itemstore::FixedStoreSettings;
using itemstore::ItemContent;
using itemstore::ItemDatabase;
using itemstore::NameClashPolicy;

// Also the LIMIT bound by the hand and bare selects, so all sides cut their pages alike. A folder
// of 1,000 files takes five full pages; a planned folder, with twenty children at most, never
// fills one.
constexpr std::int64_t pageSize = 200;

// Wall and CPU time of the calling thread (SQLite runs on the caller's thread).
struct Cost {
    double wallMs = 0;
    double cpuMs = 0;
    // Adds up rounds. The sums are divided by the iteration count when the counters are written,
    // not here.
    Cost& operator+=(const Cost& other) {
        wallMs += other.wallMs;
        cpuMs += other.cpuMs;
        return *this;
    }
};

// Runs from construction, and elapsed() reads it without stopping it. Construct and read it on the
// same thread, because the CPU half is that thread's own clock and a reading from another thread
// would subtract unrelated times.
class Stopwatch {
public:
    Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(threadCpu()) {}
    Cost elapsed() const {
        return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count(),
                (threadCpu() - cpu_) * 1000.0};
    }

private:
    static double threadCpu() {
        // Zeroed first, so a failed clock call reads as 0 seconds and not as leftover stack bytes.
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        // In seconds; elapsed() multiplies the difference by 1,000 to get milliseconds.
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    std::chrono::steady_clock::time_point wall_;
    double cpu_;
};

// Matches the inline_() storage type that the hand and bare sides write into their contents rows.
// With another setting here the sides would no longer store the same thing.
std::shared_ptr<FixedStoreSettings> inlineSettings() {
    auto settings = std::make_shared<FixedStoreSettings>();
    settings->setContentStoredInline(true);
    return settings;
}

// Both callbacks do nothing, so no listener's work is counted in the store's time. Callers declare
// the folder before the database, so that the database is destroyed first.
std::unique_ptr<ItemDatabase> openStore(const fs::path& file) {
    ItemDatabase::Options options;
    options.settings = inlineSettings();
    return std::make_unique<ItemDatabase>(file, [](ItemIdentifier) {},
                                          [](const std::vector<AccountService::Account>&) {}, options);
}

// ---- the tree ------------------------------------------------------------------------------

struct PlannedItem {
    // A parent always stands earlier in the plan than its children, so a builder that walks the
    // plan in order already has the parent's row id when it needs it.
    std::int64_t parent = -1;  // index of the parent in the plan; -1 is the root
    std::string name;
    bool folder = false;
    std::string content;  // files only
    EntryMetadata metadata;
};

// Breadth first: every folder gets up to twenty children, every tenth of them a folder.
std::vector<PlannedItem> planTree(std::int64_t n) {
    std::vector<PlannedItem> plan;
    plan.reserve(static_cast<std::size_t>(n));
    // The queue holds folders still to be filled, starting with the root. For n = 100, items 0 to
    // 19 go into the root, 20 to 39 into folder 0, 40 to 59 into folder 10, 60 to 79 into folder
    // 20 and 80 to 99 into folder 30.
    std::deque<std::int64_t> folders{-1};
    // A folder taken from the queue puts at least its first child back as a folder, so the queue
    // does not run dry before n items are planned. Items can therefore be counted as n by the
    // caller.
    while (static_cast<std::int64_t>(plan.size()) < n && !folders.empty()) {
        const std::int64_t parent = folders.front();
        folders.pop_front();
        for (int k = 0; k < 20 && static_cast<std::int64_t>(plan.size()) < n; ++k) {
            const auto i = static_cast<std::int64_t>(plan.size());
            PlannedItem item;
            item.parent = parent;
            // True for k = 0 and k = 10, so a full folder holds two folders and eighteen files.
            item.folder = k % 10 == 0;
            // The plan index makes names unique in the whole tree, so the refuse policy and the
            // hand side's clash check never stop a build.
            item.name = (item.folder ? "folder " : "file ") + std::to_string(i) + (item.folder ? "" : ".txt");
            // Sizes run from 200 to 999 bytes and depend on the index alone, so all sides and
            // rounds write the same bytes. Item 25 gets 200 + 925 % 800 = 325 bytes of 'z'.
            if (!item.folder) item.content.assign(static_cast<std::size_t>(200 + (i * 37) % 800), char('a' + i % 26));
            const auto date = DomainService::Date::fromSecondsSince1970(1.7e9 + static_cast<double>(i));
            item.metadata.fileSystemFlags = item.folder ? 7 : 6;
            item.metadata.creationDate = date;
            item.metadata.contentModificationDate = date;
            plan.push_back(std::move(item));
            // The item has been moved into the plan, so its flag is read from there. Queueing the
            // index after the push keeps it pointing at an existing entry.
            if (plan.back().folder) folders.push_back(i);
        }
    }
    return plan;
}

// The root is not in the plan and so not in this count: 100 items give 10 folders.
std::int64_t folderCount(const std::vector<PlannedItem>& plan) {
    std::int64_t count = 0;
    for (const auto& item : plan) count += item.folder ? 1 : 0;
    return count;
}

// ---- the store -----------------------------------------------------------------------------

struct TreeCost {
    // The write transaction with its commit. Opening the database, making the tables and adding
    // the root come before the clock starts.
    Cost build;
    // One full listing of the root and of each planned folder, right after the build and on the
    // same connection.
    Cost list;
};

// Walks the folder by row id: each page starts after the last row id of the page before, beginning
// at 0. Returns the number of entries seen, which callers compare with what they built.
std::int64_t listThroughStore(ItemDatabase& db, ItemIdentifier folder) {
    std::int64_t listed = 0;
    std::int64_t anchor = 0;
    for (;;) {
        // The page and the rank are read in one transaction, so the rank belongs to the same state
        // of the database as the entries.
        auto [page, rank] = db.transaction([&] {
            auto items = db.childItems(folder, anchor, ItemDatabase::Depth::children, pageSize);
            return std::pair(std::move(items), db.currentRank());
        });
        benchmark::DoNotOptimize(rank);
        // The page marked done ends the walk and its entries are not added. Should it ever carry
        // some, the callers' count checks would throw.
        if (page.done) return listed;
        listed += static_cast<std::int64_t>(page.entries.size());
        benchmark::DoNotOptimize(page.entries.data());
        anchor = page.lastRowId;
    }
}

// Each call builds into a new folder and a new file, so no round finds rows or cached pages of an
// earlier one in its database.
TreeCost storeTree(const std::vector<PlannedItem>& plan) {
    const testsupport::TestFolder dir{"orvale-bench"};
    auto db = openStore(dir.path() / "files.db");
    const ItemIdentifier root = db->setAccountRoot("bench-account", "Bench", std::nullopt).identifier;
    // Maps a plan index to the identifier the store gave that item; it is filled as the build goes
    // on.
    std::vector<ItemIdentifier> ids(plan.size());
    TreeCost cost;
    Stopwatch build;
    db->transaction([&] {
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const auto& item = plan[i];
            // The index -1 means the root. Any other parent has a smaller index than i, so its
            // identifier is already set.
            const ItemIdentifier parent = item.parent < 0 ? root : ids[static_cast<std::size_t>(item.parent)];
            ids[i] = db->createItem(item.name, parent, item.folder ? EntryType::folder : EntryType::file, item.metadata,
                                    NameClashPolicy::refuse)
                         .first;
            if (!item.folder)
                db->replaceContents(ids[i], 0, ItemContent::bytes(Data::fromString(item.content)),
                                    ItemDatabase::Fork::data, "Bench", ItemDatabase::OtherRevisions::dropped);
        }
    });
    // Read after transaction() has returned, so the commit is part of the build time.
    cost.build = build.elapsed();
    Stopwatch list;
    std::int64_t listed = listThroughStore(*db, root);
    for (std::size_t i = 0; i < plan.size(); ++i)
        if (plan[i].folder) listed += listThroughStore(*db, ids[i]);
    cost.list = list.elapsed();
    // The root is its own parent, so its listing holds the root too.
    if (listed != static_cast<std::int64_t>(plan.size()) + 1)
        throw std::runtime_error("store listed " + std::to_string(listed) + " of " + std::to_string(plan.size()));
    return cost;
}

// ---- by hand -------------------------------------------------------------------------------

// Binds any number of values to a statement, 1, 2, ...
template <class... A>
void rebind(SQLite::Statement& statement, const A&... values) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset. A reset
    // keeps the old bindings, so callers pass a value for each parameter.
    statement.reset();
    itemstore::bindAll(statement, values...);
}

// Copies the bytes with their stored length, so a zero byte inside does not cut the text. The copy
// is needed because SQLite's buffer is gone after the next step or reset.
std::string textOf(const SQLite::Column& column) {
    return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
}

// Decodes straight from SQLite's buffer without a copy in between, so it has to run while the
// statement still stands on that row.
EntryMetadata metadataOf(const SQLite::Column& column) {
    return json::decode<EntryMetadata>(
        std::string_view(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes())));
}

// An items row read by column position ("SELECT *": id, name, parent, metadataVersion,
// contentVersion, deleted, thumbnail, rank, type, resourceFork, metadata).
Entry entryColumns(SQLite::Statement& row) {
    // Also fits the bare side's joined select, where i.* puts these eleven columns first and the
    // joined ones start at 11. Size, child count and user info are not set here; the callers add
    // them.
    Entry entry;
    entry.identifier = ItemIdentifier(row.getColumn(0).getInt64());
    entry.name = textOf(row.getColumn(1));
    entry.parent = ItemIdentifier(row.getColumn(2).getInt64());
    // The two columns are swapped on purpose: Version takes the content version (column 4) first
    // and the metadata version (column 3) second.
    entry.version = Version{row.getColumn(4).getInt64(), row.getColumn(3).getInt64()};
    entry.deleted = row.getColumn(5).getInt64() != 0;
    entry.type = *itemstore::entryTypeFromStored(textOf(row.getColumn(8)));
    entry.metadata = metadataOf(row.getColumn(10));
    return entry;
}

// The statements the store runs, prepared once.
struct HandStatements {
    // Preparing needs the tables, so createTables() must have run on the connection. The
    // statements refer to that connection, which has to outlive this object.
    explicit HandStatements(SQLite::Database& conn)
        : liveContainer(conn, "SELECT 1 FROM items WHERE id = ? AND deleted = 0 AND type IN (?, ?)"),
          clash(conn, "SELECT * FROM items WHERE parent = ? AND deleted = 0 AND name = ? AND type != ? LIMIT 1"),
          touch(conn, "UPDATE items SET rank = ? WHERE id = ? RETURNING parent"),
          insertItem(conn, "INSERT INTO items (name, parent, rank, type, metadata) VALUES (?, ?, ?, ?, ?)"),
          liveContentVersion(conn, "SELECT contentVersion FROM items WHERE id = ? AND deleted = 0"),
          oldSize(conn,
                  "SELECT externalSize FROM contents WHERE id = ? AND contentVersion = ? "
                  "ORDER BY externalIdentifier LIMIT 1"),
          insertContent(conn,
                        "INSERT INTO contents (id, contentStorageType, contentVersion, contents, originatorName, date, "
                        "baseVersion, externalSize) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
          setContentVersion(conn,
                            "UPDATE items SET contentVersion = ?, rank = ?, thumbnail = ? WHERE id = ? RETURNING *"),
          dropSuperseded(conn,
                         "DELETE FROM contents WHERE id = ? AND conflict = 0 AND contentVersion != ? "
                         "AND contentStorageType != ?"),
          page(conn, "SELECT * FROM items WHERE parent = ? AND deleted = 0 AND id > ? ORDER BY id LIMIT ?"),
          pageContents(conn,
                       "SELECT c.id, c.conflict, c.contentStorageType, c.externalSize, c.originatorName "
                       "FROM contents AS c WHERE c.id IN (SELECT value FROM json_each(?)) "
                       "ORDER BY c.id, c.externalIdentifier"),
          oneContents(conn,
                      "SELECT c.id, c.conflict, c.contentStorageType, c.externalSize, c.originatorName "
                      "FROM contents AS c WHERE c.id = ? ORDER BY c.externalIdentifier"),
          pageLocks(conn,
                    "SELECT id, owner FROM unlock WHERE id IN (SELECT value FROM json_each(?)) "
                    "ORDER BY expiry, rowid"),
          oneLock(conn, "SELECT id, owner FROM unlock WHERE id = ? ORDER BY expiry, rowid LIMIT 1"),
          childCounts(conn, "SELECT parent, COUNT(*) FROM items WHERE deleted = 0 GROUP BY parent") {}

    // The checks and writes of one createItem. The clash query leaves out the root type because
    // the root is its own parent and would otherwise count as a child with its name.
    SQLite::Statement liveContainer, clash, touch, insertItem;
    // The steps of one replaceContents, in the order handTree() runs them.
    SQLite::Statement liveContentVersion, oldSize, insertContent, setContentVersion, dropSuperseded;
    // The one... variants take a single id and the page... variants a JSON array of ids, so one
    // prepared statement serves a page of any length.
    SQLite::Statement page, pageContents, oneContents, pageLocks, oneLock, childCounts;
    // The child counts of every folder, read in one pass and kept until the next write.
    std::optional<std::map<std::int64_t, std::int64_t>> counts;

    // Ends every statement's read before a commit.
    void resetAll() {
        // A statement added to this struct must be added here too. The touch update, for example,
        // is stepped once and left on its RETURNING row, and SQLite will not commit while a
        // writing statement is unfinished.
        for (SQLite::Statement* s : {&liveContainer, &clash, &touch, &insertItem, &liveContentVersion, &oldSize,
                                     &insertContent, &setContentVersion, &dropSuperseded, &page, &pageContents,
                                     &oneContents, &pageLocks, &oneLock, &childCounts})
            s->reset();
    }
};

// Encoded once and kept, since completeEntries() compares it with the storage column of content
// rows and encoding it each time would be charged to the hand side.
const Data& resourceForkStored() {
    static const Data stored(itemstore::storedForm(ContentStorageType::resourceFork()));
    return stored;
}

// Sizes, originators, conflict counts, lock owners and child counts of a page's entries, by hand,
// in the store's fixed number of statements.
void completeEntries(HandStatements& s, std::vector<Entry>& entries) {
    // The empty page that ends a listing needs no lookups, and front() below needs at least one
    // entry.
    if (entries.empty()) return;
    // Points into the vector, so entries must not grow or be reordered while this map is in use.
    std::map<std::int64_t, Entry*> byId;
    // Becomes the JSON array that json_each() expands. For ids 3, 7 and 12 it grows from "[" to
    // "[3", "[3,7" and at last "[3,7,12]"; a comma is put in once something follows the bracket.
    std::string ids = "[";
    std::string folders = "[";
    for (auto& entry : entries) {
        byId[entry.identifier.rawValue] = &entry;
        ids += (ids.size() > 1 ? "," : "") + std::to_string(entry.identifier.rawValue);
        if (entry.type == EntryType::folder)
            folders += (folders.size() > 1 ? "," : "") + std::to_string(entry.identifier.rawValue);
    }
    ids += "]";
    folders += "]";
    // A page of one entry uses the statements that look up by id directly. The entry handTree()
    // completes after each content write takes this way too.
    const bool single = entries.size() == 1;
    // What the content rows of one item add up to. The current flag means that a row was found
    // that is neither a conflict nor a resource fork.
    struct Found {
        bool current = false;
        std::int64_t conflicts = 0;
        std::string originator;
    };
    std::map<std::int64_t, Found> found;
    SQLite::Statement& contents = single ? s.oneContents : s.pageContents;
    if (single)
        rebind(contents, entries.front().identifier);
    else
        rebind(contents, ids);
    while (contents.executeStep()) {
        const std::int64_t id = contents.getColumn(0).getInt64();
        Found& f = found[id];
        // The query returns only ids that were asked for, so the entry is always in the map.
        Entry& entry = *byId[id];
        // Conflict rows are counted and give neither size nor originator.
        if (contents.getColumn(1).getInt64() != 0) {
            ++f.conflicts;
            continue;
        }
        const auto storage = contents.getColumn(2);
        // The first row that is no conflict and no resource fork wins, in externalIdentifier
        // order; later ones are passed over. Length is compared before the bytes, so memcmp never
        // reads past the shorter value.
        if (f.current || (static_cast<std::size_t>(storage.getBytes()) == resourceForkStored().bytes.size() &&
                          std::memcmp(storage.getBlob(), resourceForkStored().bytes.data(),
                                      resourceForkStored().bytes.size()) == 0))
            continue;
        f.current = true;
        entry.size = contents.getColumn(3).getInt64();
        f.originator = textOf(contents.getColumn(4));
    }
    // emplace() keeps the first owner met for an id and ignores later ones. Rows come sorted by
    // expiry, so the lock that expires first names the owner, just as LIMIT 1 does in the single
    // lookup.
    std::map<std::int64_t, std::string> owners;
    SQLite::Statement& locks = single ? s.oneLock : s.pageLocks;
    if (single)
        rebind(locks, entries.front().identifier);
    else
        rebind(locks, ids);
    while (locks.executeStep()) owners.emplace(locks.getColumn(0).getInt64(), textOf(locks.getColumn(1)));
    // Without folders the text is "[]", two characters long, and the count is skipped. The build
    // completes files alone, so it never pays for a pass over the table, although each insert
    // drops the kept counts.
    if (folders.size() > 2) {
        // After a build the first page with a folder in it runs the pass, and the listings that
        // follow reuse the result.
        if (!s.counts) {
            s.counts.emplace();
            s.childCounts.reset();
            while (s.childCounts.executeStep())
                (*s.counts)[s.childCounts.getColumn(0).getInt64()] = s.childCounts.getColumn(1).getInt64();
        }
        for (auto& entry : entries)
            if (entry.type == EntryType::folder) {
                const auto count = s.counts->find(entry.identifier.rawValue);
                // GROUP BY gives no row for a folder without live children, so a missing entry
                // means 0.
                entry.childCount = count == s.counts->end() ? 0 : count->second;
            }
    }
    for (auto& entry : entries) {
        const auto f = found.find(entry.identifier.rawValue);
        const auto owner = owners.find(entry.identifier.rawValue);
        const bool hasOwner = owner != owners.end();
        // Folders and files without a current content get the default info, even when a conflict
        // or a lock was found for them.
        if (f == found.end() || !f->second.current) {
            entry.userInfo = Entry::UserInfo();
            continue;
        }
        // Conflict count, originator and owner are filled in only when there is a conflict or a
        // lock; a plain file keeps the default.
        if (f->second.conflicts == 0 && !hasOwner)
            entry.userInfo = Entry::UserInfo();
        else
            entry.userInfo = Entry::UserInfo(f->second.conflicts, f->second.originator, std::nullopt,
                                             hasOwner ? std::optional(owner->second) : std::nullopt, std::nullopt,
                                             std::nullopt);
    }
}

// Moves on by id > anchor instead of an offset, so later pages do not step over earlier rows
// again. A folder of twenty children takes two transactions: one page of 20 and the empty one that
// ends the loop.
std::int64_t listByHand(SQLite::Database& conn, HandStatements& s, std::int64_t folder, std::int64_t& rank) {
    std::int64_t listed = 0;
    std::int64_t anchor = 0;
    for (;;) {
        conn.exec("BEGIN DEFERRED TRANSACTION");
        rebind(s.page, folder, anchor, pageSize);
        std::vector<Entry> entries;
        while (s.page.executeStep()) entries.push_back(entryColumns(s.page));
        // Runs before the commit, so contents, locks and child counts come from the same state as
        // the page's rows.
        completeEntries(s, entries);
        s.resetAll();
        conn.exec("COMMIT TRANSACTION");
        benchmark::DoNotOptimize(rank);
        // Tested after the commit, so the empty last page does not leave a transaction open on the
        // connection.
        if (entries.empty()) return listed;
        listed += static_cast<std::int64_t>(entries.size());
        // Rows are ordered by id, so the last one holds the highest id of the page.
        anchor = entries.back().identifier.rawValue;
        benchmark::DoNotOptimize(entries.data());
    }
}

void createTables(SQLite::Database& conn) {
    // Tables and indexes come from the store's own schema, so the layout on disk is the same for
    // all sides. Tables go first because an index needs its table.
    for (const auto& sql : itemstore::schema::createTableStatements()) conn.exec(sql);
    for (const auto& sql : itemstore::schema::createIndexStatements()) conn.exec(sql);
    // The builders rely on these values: id 10 is their root constant and rank 1 their starting
    // rank. With itself as parent the root appears in its own listing, which is why the totals are
    // checked against the plan size plus one.
    conn.exec("INSERT INTO items (id, name, parent, rank, type) VALUES (10, 'root', 10, 1, 'root')");
}

TreeCost handTree(const std::vector<PlannedItem>& plan) {
    const testsupport::TestFolder dir{"orvale-bench"};
    SQLite::Database conn((dir.path() / "hand.db").string(),
                          SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    createTables(conn);
    // Declared after the connection, so the statements are finalized before it closes.
    HandStatements s(conn);
    std::vector<std::int64_t> ids(plan.size());
    // The root's rank, raised before each use. Item 0, a folder, gives rank 2 to its parent and
    // takes 3; item 1, a file, gives 4 to the parent, takes 5 on insert and 6 with its content.
    std::int64_t rank = 1;
    std::int64_t usedQuota = 0;
    const std::int64_t root = 10;
    TreeCost cost;
    Stopwatch build;
    conn.exec("BEGIN DEFERRED TRANSACTION");
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& item = plan[i];
        const std::int64_t parent = item.parent < 0 ? root : ids[static_cast<std::size_t>(item.parent)];
        if (!itemstore::isStorableName(item.name)) throw std::runtime_error("bad name");
        // The parent must be live and either a folder or the root; no row means it cannot take
        // children.
        rebind(s.liveContainer, parent, EntryType::folder, EntryType::root);
        if (!s.liveContainer.executeStep()) throw std::runtime_error("no parent");
        rebind(s.clash, parent, item.name, EntryType::root);
        if (s.clash.executeStep()) throw std::runtime_error("clash");
        rebind(s.touch, ++rank, parent);
        if (!s.touch.executeStep()) throw std::runtime_error("touch");
        rebind(s.insertItem, item.name, parent, ++rank, item.folder ? EntryType::folder : EntryType::file, item.metadata);
        s.insertItem.exec();
        // The new row changes its parent's child count, so the kept counts are dropped.
        s.counts.reset();
        // Read before the content insert below, which would replace the connection's last row id.
        ids[i] = conn.getLastInsertRowid();
        if (item.folder) continue;

        const std::int64_t id = ids[i];
        rebind(s.liveContentVersion, id);
        if (!s.liveContentVersion.executeStep()) throw std::runtime_error("gone");
        const std::int64_t v = s.liveContentVersion.getColumn(0).getInt64();
        rebind(s.oldSize, id, v);
        // A new file has no content row yet, so its old size is 0.
        const std::int64_t oldSize = s.oldSize.executeStep() ? s.oldSize.getColumn(0).getInt64() : 0;
        const auto newSize = static_cast<std::int64_t>(item.content.size());
        // The quota after this write: what is used, plus the new size, minus the size it replaces.
        // Item 1 with 237 bytes brings 0 to 237, then item 2 with 274 brings it to 511.
        const std::int64_t projected = usedQuota + newSize - oldSize;
        // The new row is version v + 1 and names v as its base, the version it was written over.
        rebind(s.insertContent, id, ContentStorageType::inline_(), v + 1, Data::fromString(item.content),
             std::string("Bench"), DomainService::Date::fromSecondsSince1970(1.7e9), v, newSize);
        s.insertContent.exec();
        // The row moves to the new content version in the same transaction as the content insert.
        // The thumbnail is replaced with empty data, as it belonged to the old content.
        rebind(s.setContentVersion, v + 1, ++rank, Data{}, id);
        if (!s.setContentVersion.executeStep()) throw std::runtime_error("gone");
        std::vector<Entry> updated{entryColumns(s.setContentVersion)};
        // The row has been copied into an Entry by now. The reset finishes the update before the
        // delete and frees the statement for the next file.
        s.setContentVersion.reset();
        // Removes older contents of the file but leaves conflicts and the resource fork. It must
        // follow the insert and compare with v + 1, or the content just written would go too.
        rebind(s.dropSuperseded, id, v + 1, ContentStorageType::resourceFork());
        s.dropSuperseded.exec();
        usedQuota = projected;
        completeEntries(s, updated);
        benchmark::DoNotOptimize(updated.data());
    }
    s.resetAll();
    conn.exec("COMMIT TRANSACTION");
    cost.build = build.elapsed();
    Stopwatch list;
    std::int64_t listed = listByHand(conn, s, root, rank);
    for (std::size_t i = 0; i < plan.size(); ++i)
        if (plan[i].folder) listed += listByHand(conn, s, ids[i], rank);
    cost.list = list.elapsed();
    if (listed != static_cast<std::int64_t>(plan.size()) + 1) throw std::runtime_error("hand listed too few");
    return cost;
}

// ---- bare ----------------------------------------------------------------------------------

struct BareStatements {
    // Contents are written once, so version 1 and base 0 stand in the SQL itself. The LEFT JOIN
    // keeps folders, which have no content row, in the page.
    explicit BareStatements(SQLite::Database& conn)
        : insertItem(conn,
                     "INSERT INTO items (name, parent, rank, type, metadata, contentVersion) VALUES (?, ?, ?, ?, ?, ?)"),
          insertContent(conn,
                        "INSERT INTO contents (id, contentStorageType, contentVersion, contents, originatorName, date, "
                        "baseVersion, externalSize) VALUES (?, ?, 1, ?, ?, ?, 0, ?)"),
          page(conn,
               "SELECT i.*, c.externalSize, c.originatorName FROM items AS i LEFT JOIN contents AS c "
               "ON c.id = i.id AND c.contentVersion = i.contentVersion AND c.conflict = 0 "
               "WHERE i.parent = ? AND i.deleted = 0 AND i.id > ? ORDER BY i.id LIMIT ?"),
          childCounts(conn, "SELECT parent, COUNT(*) FROM items WHERE deleted = 0 GROUP BY parent") {}
    SQLite::Statement insertItem, insertContent, page, childCounts;
    std::optional<std::map<std::int64_t, std::int64_t>> counts;
};

std::int64_t listBare(SQLite::Database& conn, BareStatements& s, std::int64_t folder) {
    std::int64_t listed = 0;
    std::int64_t anchor = 0;
    for (;;) {
        conn.exec("BEGIN DEFERRED TRANSACTION");
        rebind(s.page, folder, anchor, pageSize);
        std::vector<Entry> entries;
        while (s.page.executeStep()) {
            Entry entry = entryColumns(s.page);
            // Column 11 is the joined size, null for a row without a current content. Such a row
            // keeps the size it was created with.
            if (!s.page.getColumn(11).isNull()) {
                entry.size = s.page.getColumn(11).getInt64();
                benchmark::DoNotOptimize(textOf(s.page.getColumn(12)));
            }
            if (entry.type == EntryType::folder) {
                // Read at most once between writes, as on the hand side. It is a separate
                // statement, so running it here does not disturb the page being stepped.
                if (!s.counts) {
                    s.counts.emplace();
                    s.childCounts.reset();
                    while (s.childCounts.executeStep())
                        (*s.counts)[s.childCounts.getColumn(0).getInt64()] = s.childCounts.getColumn(1).getInt64();
                }
                const auto count = s.counts->find(entry.identifier.rawValue);
                entry.childCount = count == s.counts->end() ? 0 : count->second;
            }
            entries.push_back(std::move(entry));
        }
        // Ends the reads before the commit, as resetAll() does by hand.
        s.page.reset();
        s.childCounts.reset();
        conn.exec("COMMIT TRANSACTION");
        if (entries.empty()) return listed;
        listed += static_cast<std::int64_t>(entries.size());
        anchor = entries.back().identifier.rawValue;
        benchmark::DoNotOptimize(entries.data());
    }
}

TreeCost bareTree(const std::vector<PlannedItem>& plan) {
    const testsupport::TestFolder dir{"orvale-bench"};
    SQLite::Database conn((dir.path() / "bare.db").string(),
                          SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    createTables(conn);
    BareStatements s(conn);
    std::vector<std::int64_t> ids(plan.size());
    const std::int64_t root = 10;
    std::int64_t rank = 1;
    TreeCost cost;
    Stopwatch build;
    conn.exec("BEGIN DEFERRED TRANSACTION");
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& item = plan[i];
        const std::int64_t parent = item.parent < 0 ? root : ids[static_cast<std::size_t>(item.parent)];
        // The item gets its final content version at once, 1 for a file and 0 for a folder. The
        // join then finds the content row without an update afterwards.
        rebind(s.insertItem, item.name, parent, ++rank, item.folder ? EntryType::folder : EntryType::file, item.metadata,
             std::int64_t{item.folder ? 0 : 1});
        s.insertItem.exec();
        ids[i] = conn.getLastInsertRowid();
        s.counts.reset();
        if (item.folder) continue;
        rebind(s.insertContent, ids[i], ContentStorageType::inline_(), Data::fromString(item.content),
             std::string("Bench"), DomainService::Date::fromSecondsSince1970(1.7e9),
             static_cast<std::int64_t>(item.content.size()));
        s.insertContent.exec();
    }
    conn.exec("COMMIT TRANSACTION");
    cost.build = build.elapsed();
    Stopwatch list;
    std::int64_t listed = listBare(conn, s, root);
    for (std::size_t i = 0; i < plan.size(); ++i)
        if (plan[i].folder) listed += listBare(conn, s, ids[i]);
    cost.list = list.elapsed();
    if (listed != static_cast<std::int64_t>(plan.size()) + 1) throw std::runtime_error("bare listed too few");
    return cost;
}

// Takes sums over all rounds. The times are divided down to one round; the ratios need no division
// because both sums cover the same rounds. A side that measured 0 gives a ratio of 0 instead of
// dividing by it.
void report(benchmark::State& state, const std::string& prefix, const Cost& store, const Cost& hand,
            const Cost& bare, double iterations) {
    state.counters[prefix + "store_ms"] = store.wallMs / iterations;
    state.counters[prefix + "store_cpu_ms"] = store.cpuMs / iterations;
    state.counters[prefix + "hand_ms"] = hand.wallMs / iterations;
    state.counters[prefix + "bare_ms"] = bare.wallMs / iterations;
    state.counters[prefix + "vs_hand"] = hand.wallMs > 0 ? store.wallMs / hand.wallMs : 0;
    state.counters[prefix + "vs_hand_cpu"] = hand.cpuMs > 0 ? store.cpuMs / hand.cpuMs : 0;
    state.counters[prefix + "vs_bare"] = bare.wallMs > 0 ? store.wallMs / bare.wallMs : 0;
    state.counters[prefix + "vs_bare_cpu"] = bare.cpuMs > 0 ? store.cpuMs / bare.cpuMs : 0;
}

void BM_StoreTree(benchmark::State& state) {
    // Planned once and outside the clocks, so all sides and rounds build the same tree.
    const auto plan = planTree(state.range(0));
    // One untimed round first: the process's first tree of this size pays for growing the heap
    // and the page cache, and the store, which goes first, would carry it alone.
    storeTree(plan);
    handTree(plan);
    bareTree(plan);
    Cost store, hand, bare, storeBuild, handBuild, bareBuild, storeList, handList, bareList;
    for (auto _ : state) {
        // The three sides run one after the other within a round, so a slow spell of the machine
        // is more likely to touch all of them than to bend the ratios.
        const TreeCost s = storeTree(plan);
        const TreeCost h = handTree(plan);
        const TreeCost b = bareTree(plan);
        storeBuild += s.build;
        storeList += s.list;
        handBuild += h.build;
        handList += h.list;
        bareBuild += b.build;
        bareList += b.list;
        Cost total = s.build;
        total += s.list;
        store += total;
        total = h.build;
        total += h.list;
        hand += total;
        total = b.build;
        total += b.list;
        bare += total;
        // The benchmark's own time is the store's wall time alone, in seconds. It decides how many
        // rounds are run; hand and bare show up only in the counters.
        state.SetIterationTime((s.build.wallMs + s.list.wallMs) / 1000.0);
    }
    const auto iterations = static_cast<double>(state.iterations());
    report(state, "", store, hand, bare, iterations);
    state.counters["store_build_ms"] = storeBuild.wallMs / iterations;
    state.counters["store_list_ms"] = storeList.wallMs / iterations;
    state.counters["hand_build_ms"] = handBuild.wallMs / iterations;
    state.counters["hand_list_ms"] = handList.wallMs / iterations;
    state.counters["bare_build_ms"] = bareBuild.wallMs / iterations;
    state.counters["bare_list_ms"] = bareList.wallMs / iterations;
    state.counters["build_vs_hand"] = storeBuild.wallMs / handBuild.wallMs;
    state.counters["list_vs_hand"] = storeList.wallMs / handList.wallMs;
    state.counters["build_vs_bare"] = storeBuild.wallMs / bareBuild.wallMs;
    state.counters["list_vs_bare"] = storeList.wallMs / bareList.wallMs;
    state.counters["folders"] = static_cast<double>(folderCount(plan));
    // The plan always reaches the requested size, so the argument is the number of items built in
    // one round. The rate follows the manual time and is thus the store's.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The trees hold 10, 100 and 500 folders, so growth of the ratios with size can be seen.
BENCHMARK(BM_StoreTree)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- listing subfolders --------------------------------------------------------------------

// One database for every run: 1,000 subfolders of 19 files each, and beside them 1,000 files.
struct ListingFixture {
    // Declared before the database, so it is destroyed after it.
    testsupport::TestFolder dir{"orvale-bench"};
    std::unique_ptr<ItemDatabase> db;
    ItemIdentifier folders;
    ItemIdentifier files;

    ListingFixture() {
        db = openStore(dir.path() / "files.db");
        const ItemIdentifier root = db->setAccountRoot("bench-account", "Bench", std::nullopt).identifier;
        // Items get the shared empty metadata and files no content, so these listings show the
        // cost of rows and child counts with little decoding.
        const auto make = [&](const std::string& name, ItemIdentifier parent, EntryType type) {
            return db->createItem(name, parent, type, EntryMetadata::empty, NameClashPolicy::refuse).first;
        };
        // One transaction for the lot, so the fixture does not pay for thousands of commits. Names
        // such as "file 0" repeat between folders but not within one, which is all the refuse
        // policy asks.
        db->transaction([&] {
            folders = make("folders", root, EntryType::folder);
            files = make("files", root, EntryType::folder);
            for (int f = 0; f < 1000; ++f) {
                const ItemIdentifier sub = make("sub " + std::to_string(f), folders, EntryType::folder);
                // With 18 files in each subfolder the database holds 2 + 1,000 x 19 + 1,000 =
                // 20,002 items beside the root.
                for (int i = 0; i < 18; ++i) make("file " + std::to_string(i), sub, EntryType::file);
            }
            for (int i = 0; i < 1000; ++i) make("file " + std::to_string(i), files, EntryType::file);
        });
    }
};

void BM_ListSubfolders(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count. The tree is built on the first call and kept for the later ones.
    static ListingFixture fixture;
    // A second, read-only connection to the store's own file, so the floor lists the very same
    // rows. The fixture has committed them before this line.
    SQLite::Database bare(fixture.db->location()->string(), SQLite::OPEN_READONLY);
    BareStatements statements(bare);
    Cost changed, folders, files, floor;
    for (auto _ : state) {
        // A write first: the child counts kept from an earlier listing no longer hold.
        fixture.db->touch({fixture.files}, ItemDatabase::Announce::item);
        Stopwatch c;
        const std::int64_t afterChange = listThroughStore(*fixture.db, fixture.folders);
        // Taken once and kept, so that the sum and the iteration time below use the same reading.
        const Cost changedCost = c.elapsed();
        changed += changedCost;
        Stopwatch f;
        // Same folder with no write in between, so the difference from the listing before is what
        // the touch cost.
        const std::int64_t subfolders = listThroughStore(*fixture.db, fixture.folders);
        folders += f.elapsed();
        Stopwatch g;
        const std::int64_t plain = listThroughStore(*fixture.db, fixture.files);
        files += g.elapsed();
        Stopwatch h;
        // This folder holds files alone, so the bare listing never runs its child count query and
        // its kept counts stay empty.
        const std::int64_t floorFiles = listBare(bare, statements, fixture.files.rawValue);
        floor += h.elapsed();
        if (afterChange != 1000 || subfolders != 1000 || plain != 1000 || floorFiles != 1000)
            throw std::runtime_error("listed too few");
        // The reported time is the listing right after the write, the dearest case; the other
        // three listings appear as counters.
        state.SetIterationTime(changedCost.wallMs / 1000.0);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["folders_after_write_ms"] = changed.wallMs / iterations;
    state.counters["folders_after_write_cpu_ms"] = changed.cpuMs / iterations;
    state.counters["folders_again_ms"] = folders.wallMs / iterations;
    state.counters["files_ms"] = files.wallMs / iterations;
    state.counters["files_cpu_ms"] = files.cpuMs / iterations;
    state.counters["bare_files_ms"] = floor.wallMs / iterations;
    // Both listings return 1,000 entries, so the ratio shows what the child counts add to a page.
    // A count pass for each folder instead of one shared pass would drive it up sharply.
    state.counters["folders_vs_files"] = files.wallMs > 0 ? changed.wallMs / files.wallMs : 0;
    state.counters["folders_again_vs_files"] = files.wallMs > 0 ? folders.wallMs / files.wallMs : 0;
    state.counters["files_vs_bare"] = floor.wallMs > 0 ? files.wallMs / floor.wallMs : 0;
}

BENCHMARK(BM_ListSubfolders)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
