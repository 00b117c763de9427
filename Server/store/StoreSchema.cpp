/*
 * Converts the shared value types to and from the forms SQLite holds, and builds the SQL that
 * creates and drops the tables. Writing goes from a bindValue overload through storedForm or
 * storedDateText to one of the basic binds. Reading goes from SqlConversion's fromStored to the
 * matching parser; those for entry type, access type and date report a bad value as nullopt, which
 * fromStored turns into RowReadError::missingValue. The table defaults come from the same
 * storedForm functions, so a defaulted metadata or storage column reads back like a bound one.
 */
#include "Server/store/StoreSchema.h"

#include <SQLiteCpp/Statement.h>

#include <cmath>

namespace itemstore {

namespace {

Blob bytesOf(const std::string& text) { return Blob(text.begin(), text.end()); }

// Reads a JSON column kept as a blob. The std::get stands outside the try, so it relies on the
// conversion declaring SqlKind::blob; a value of another kind would leave as
// std::bad_variant_access. A decoding failure inside the try is reported under the column's name,
// and the decoder's own message is dropped.
template <class T>
T decodeStoredJson(const SqlValue& v, const char* column) {
    const auto& bytes = std::get<Blob>(v);
    try {
        return json::decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception&) {
        throw RowReadError::missingValue(column);
    }
}

}  // namespace

Blob storedForm(const DomainService::EntryMetadata& metadata) { return bytesOf(json::encode(metadata)); }
Blob storedForm(const DomainService::ContentStorageType& storage) { return bytesOf(json::encode(storage)); }
Blob storedForm(const DomainService::ContentSha256S& digests) { return bytesOf(json::encode(digests)); }

std::string_view storedForm(DomainService::EntryType type) { return json::enumToWire(type); }

// Everything but read is stored as 1, so a further access type would need its own number both here
// and in accessTypeFromStored.
std::int64_t storedForm(DomainService::SimulatedError::AccessType access) {
    return access == DomainService::SimulatedError::AccessType::read ? 0 : 1;
}

std::optional<DomainService::EntryType> entryTypeFromStored(std::string_view text) {
    return json::enumFromWire<DomainService::EntryType>(text);
}

// Numbers other than 0 and 1 give nullopt, so a stored 2 is reported by fromStored and not taken
// for a write.
std::optional<DomainService::SimulatedError::AccessType> accessTypeFromStored(std::int64_t value) {
    if (value == 0) return DomainService::SimulatedError::AccessType::read;
    if (value == 1) return DomainService::SimulatedError::AccessType::write;
    return std::nullopt;
}

std::string storedDateText(const DomainService::Date& date) {
    // Whole milliseconds, rounded down, as the stored text has millisecond precision.
    const double ms = std::floor(date.secondsSince1970() * 1000.0);
    // The unqualified Date is the store's own time point, not DomainService::Date, so this calls
    // the other overload and does not recurse.
    return storedDateText(Date(std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
}

std::optional<DomainService::Date> commonDateFromStoredText(std::string_view text) {
    auto point = dateFromStoredText(text);
    if (!point) return std::nullopt;
    // The parser yields whole milliseconds, so this cast drops nothing; 1234 ms then becomes 1.234
    // s.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(point->time_since_epoch()).count();
    return DomainService::Date::fromSecondsSince1970(static_cast<double>(ms) / 1000.0);
}

// A DEFAULT clause cannot take a bound parameter, so the bytes have to be spelled out in the SQL
// text.
std::string blobLiteral(const Blob& bytes) {
    std::string out = "x'";
    for (const auto& hex : hexStrings(bytes)) out += hex;
    out += "'";
    return out;
}

// ---- binding ----------------------------------------------------------------------------------

void bindValue(SQLite::Statement& s, int i, std::int64_t v) { s.bind(i, static_cast<int64_t>(v)); }
// Without an overload of its own, a bool would have no single best match among the integer
// overloads.
void bindValue(SQLite::Statement& s, int i, bool v) { s.bind(i, static_cast<int64_t>(v ? 1 : 0)); }
void bindValue(SQLite::Statement& s, int i, const std::string& v) { s.bind(i, v); }
// A string_view need not end in a null character, so it is copied into a string that carries its
// length.
void bindValue(SQLite::Statement& s, int i, std::string_view v) { s.bind(i, std::string(v)); }
// Keeps a string literal from choosing the bool overload, since a pointer converts to bool more
// readily than to a string class. The pointer must not be null, as std::string is built from it.
void bindValue(SQLite::Statement& s, int i, const char* v) { s.bind(i, std::string(v)); }
// The thumbnail and contents columns are NOT NULL, so an empty value bound as NULL would make the
// statement fail.
void bindValue(SQLite::Statement& s, int i, const Blob& v) {
    // A null pointer would bind NULL; an empty blob is a present, empty value.
    static const std::uint8_t none = 0;
    s.bind(i, v.empty() ? static_cast<const void*>(&none) : static_cast<const void*>(v.data()),
           static_cast<int>(v.size()));
}
// Goes through the Blob overload so that empty data is also stored as an empty blob.
void bindValue(SQLite::Statement& s, int i, const DomainService::Data& v) { bindValue(s, i, v.bytes); }
void bindValue(SQLite::Statement& s, int i, DomainService::ItemIdentifier v) { bindValue(s, i, v.rawValue); }
void bindValue(SQLite::Statement& s, int i, DomainService::EntryType v) { bindValue(s, i, storedForm(v)); }
void bindValue(SQLite::Statement& s, int i, const DomainService::EntryMetadata& v) {
    // The encoded blob is a temporary that ends with this call, long before the statement runs.
    // That works because SQLiteCpp's bind has SQLite copy the bytes; a non-copying bind would
    // leave a dangling pointer.
    bindValue(s, i, storedForm(v));
}
void bindValue(SQLite::Statement& s, int i, const DomainService::ContentStorageType& v) {
    bindValue(s, i, storedForm(v));
}
void bindValue(SQLite::Statement& s, int i, DomainService::SimulatedError::AccessType v) {
    bindValue(s, i, storedForm(v));
}
void bindValue(SQLite::Statement& s, int i, const DomainService::Date& v) { bindValue(s, i, storedDateText(v)); }
// Binding an index without a value sets the parameter to NULL, also when it held a value from an
// earlier run. Empty optionals end up here.
void bindValue(SQLite::Statement& s, int i, std::nullopt_t) { s.bind(i); }

// ---- reading ----------------------------------------------------------------------------------

DomainService::EntryType SqlConversion<DomainService::EntryType>::fromStored(const SqlValue& v) {
    auto type = entryTypeFromStored(std::get<std::string>(v));
    if (!type) throw RowReadError::missingValue("\"type\"");
    return *type;
}

DomainService::EntryMetadata SqlConversion<DomainService::EntryMetadata>::fromStored(const SqlValue& v) {
    return decodeStoredJson<DomainService::EntryMetadata>(v, "\"metadata\"");
}

DomainService::ContentStorageType SqlConversion<DomainService::ContentStorageType>::fromStored(const SqlValue& v) {
    return decodeStoredJson<DomainService::ContentStorageType>(v, "\"contentStorageType\"");
}

DomainService::SimulatedError::AccessType SqlConversion<DomainService::SimulatedError::AccessType>::fromStored(
    const SqlValue& v) {
    auto access = accessTypeFromStored(std::get<std::int64_t>(v));
    if (!access) throw RowReadError::missingValue("\"accessType\"");
    return *access;
}

DomainService::Date SqlConversion<DomainService::Date>::fromStored(const SqlValue& v) {
    auto date = commonDateFromStoredText(std::get<std::string>(v));
    // This conversion serves each date column, so the error cannot name the one that failed.
    if (!date) throw RowReadError::missingValue("date column");
    return *date;
}

// ---- tables -----------------------------------------------------------------------------------

namespace schema {

// The statements lack IF NOT EXISTS, so running them on a database that already has these tables
// fails. Of all the columns only errorLocalizedDescription may be NULL. The REFERENCES clauses
// take effect only on connections where SQLite's foreign key enforcement is switched on.
const std::vector<std::string>& createTableStatements() {
    // Built once, on the first call, and shared by reference afterwards; C++ makes this
    // initialization safe when threads race to it.
    static const std::vector<std::string> statements = [] {
        // Encoding the default here keeps it in step with the JSON encoder. It is fixed in a
        // database when the table is created, so a later change of the encoding leaves existing
        // tables with the old default.
        const std::string emptyMetadata = blobLiteral(storedForm(EntryMetadata::empty));
        const std::string inlineStorage =
            blobLiteral(storedForm(ContentStorageType::inline_()));
        // The id columns of "contents" and "unlock" are not unique, so one item can have several
        // rows in each. "simulated_errors" has no reference to "items", so its rows may name an id
        // without an item.
        return std::vector<std::string>{
            "CREATE TABLE \"items\" ("
            "\"id\" INTEGER PRIMARY KEY NOT NULL, "
            "\"name\" TEXT NOT NULL COLLATE BINARY, "
            "\"parent\" INTEGER NOT NULL, "
            "\"metadataVersion\" INTEGER NOT NULL DEFAULT 0, "
            "\"contentVersion\" INTEGER NOT NULL DEFAULT 0, "
            "\"deleted\" INTEGER NOT NULL DEFAULT 0, "
            "\"thumbnail\" BLOB NOT NULL DEFAULT x'', "
            "\"rank\" INTEGER NOT NULL, "
            "\"type\" TEXT NOT NULL, "
            "\"resourceFork\" INTEGER NOT NULL DEFAULT 0, "
            "\"metadata\" BLOB NOT NULL DEFAULT " +
                emptyMetadata + ")",
            "CREATE TABLE \"contents\" ("
            "\"externalIdentifier\" INTEGER PRIMARY KEY NOT NULL, "
            "\"id\" INTEGER NOT NULL REFERENCES \"items\" (\"id\"), "
            "\"contentStorageType\" BLOB NOT NULL DEFAULT " +
                inlineStorage +
                ", "
                "\"contentVersion\" INTEGER NOT NULL DEFAULT 0, "
                "\"baseVersion\" INTEGER NOT NULL, "
                "\"contents\" BLOB NOT NULL DEFAULT x'', "
                "\"externalSize\" INTEGER NOT NULL DEFAULT 0, "
                "\"conflict\" INTEGER NOT NULL DEFAULT 0, "
                "\"date\" TEXT NOT NULL, "
                "\"originatorName\" TEXT NOT NULL)",
            "CREATE TABLE \"accounts\" ("
            "\"account\" INTEGER PRIMARY KEY NOT NULL, "
            "\"rootItem\" INTEGER NOT NULL REFERENCES \"items\" (\"id\"), "
            "\"accountIdentifier\" TEXT NOT NULL UNIQUE, "
            "\"accountName\" TEXT NOT NULL, "
            "\"secret\" TEXT NOT NULL COLLATE BINARY, "
            "\"tokenCheckNumber\" INTEGER NOT NULL)",
            "CREATE TABLE \"unlock\" ("
            "\"id\" INTEGER NOT NULL REFERENCES \"items\" (\"id\"), "
            "\"expiry\" TEXT NOT NULL, "
            "\"enumerationIndex\" INTEGER NOT NULL UNIQUE, "
            "\"owner\" TEXT NOT NULL COLLATE BINARY)",
            "CREATE TABLE \"simulated_errors\" ("
            "\"id\" INTEGER NOT NULL, "
            "\"errorDomain\" TEXT NOT NULL COLLATE BINARY, "
            "\"errorCode\" INTEGER NOT NULL, "
            "\"errorLocalizedDescription\" TEXT, "
            "\"accessType\" INTEGER NOT NULL)",
            "CREATE TABLE \"push_tokens\" ("
            "\"token\" TEXT NOT NULL, "
            "\"topic\" TEXT NOT NULL, "
            "\"expiry\" TEXT NOT NULL)",
        };
    }();
    return statements;
}

// These may be run again on an existing database. The index on name and parent serves lookups by
// name alone or by both, but not by parent alone, and as it is not UNIQUE it does not stop two
// items from sharing a name and parent.
const std::vector<std::string>& createIndexStatements() {
    static const std::vector<std::string> statements{
        "CREATE INDEX IF NOT EXISTS \"index_items_on_name_parent\" ON \"items\" (\"name\", \"parent\")",
        "CREATE INDEX IF NOT EXISTS \"index_items_on_rank\" ON \"items\" (\"rank\")",
        "CREATE INDEX IF NOT EXISTS \"index_contents_on_id\" ON \"contents\" (\"id\")",
    };
    return statements;
}

// IF EXISTS lets the list run on an empty or partly built database. A table or index added to the
// create lists needs its entry here too, or creating that table again after a drop would fail.
const std::vector<std::string>& dropStatements() {
    static const std::vector<std::string> statements{
        "DROP INDEX IF EXISTS \"index_contents_on_id\"",
        "DROP INDEX IF EXISTS \"index_items_on_name_parent\"",
        "DROP INDEX IF EXISTS \"index_items_on_rank\"",
        "DROP TABLE IF EXISTS \"items\"",
        "DROP TABLE IF EXISTS \"accounts\"",
        "DROP TABLE IF EXISTS \"contents\"",
        "DROP TABLE IF EXISTS \"unlock\"",
        "DROP TABLE IF EXISTS \"simulated_errors\"",
        "DROP TABLE IF EXISTS \"push_tokens\"",
    };
    return statements;
}

}  // namespace schema

}  // namespace itemstore
