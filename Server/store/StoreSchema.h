// The tables of the item database as typed column expressions, the stored forms of the shared
// value types, and the binding of values as statement parameters.
//
// Stored forms:
//   ItemIdentifier        INTEGER, the number unchanged
//   EntryType             TEXT "file", "folder", "root", "symlink", "alias" (exact match)
//   EntryMetadata         BLOB, the record's JSON text
//   ContentStorageType    BLOB, the value's JSON text
//   ContentSha256S        BLOB, the value's JSON text
//   SimulatedError::AccessType INTEGER, 0 for reads and 1 for writes
//   Date                  TEXT "yyyy-MM-dd'T'HH:mm:ss.SSS" in UTC
//   Boolean               INTEGER 0 or 1
// A stored value is only ever written by these conversions; one that does not read back means a
// damaged file and throws RowReadError::missingValue.
#pragma once

#include "Common/Entry.h"
#include "Server/store/RowWrapper.h"
#include "Server/store/StoreValues.h"

#include <string>

namespace SQLite {
class Statement;
}

namespace itemstore {

// Stored forms of the shared types.
Blob storedForm(const DomainService::EntryMetadata& metadata);
Blob storedForm(const DomainService::ContentStorageType& storage);
Blob storedForm(const DomainService::ContentSha256S& digests);
std::string_view storedForm(DomainService::EntryType type);
std::int64_t storedForm(DomainService::SimulatedError::AccessType access);

std::optional<DomainService::EntryType> entryTypeFromStored(std::string_view text);
std::optional<DomainService::SimulatedError::AccessType> accessTypeFromStored(std::int64_t value);

// The stored date text of a Common date, and back.
std::string storedDateText(const DomainService::Date& date);
std::optional<DomainService::Date> commonDateFromStoredText(std::string_view text);

// An SQL blob literal (x'..') of bytes, for column defaults in table definitions.
std::string blobLiteral(const Blob& bytes);

// ---- binding ------------------------------------------------------------------------------
// Every value that comes from a caller reaches SQLite as a bound parameter, never as SQL text.

void bindValue(SQLite::Statement& statement, int index, std::int64_t value);
void bindValue(SQLite::Statement& statement, int index, bool value);
void bindValue(SQLite::Statement& statement, int index, const std::string& value);
void bindValue(SQLite::Statement& statement, int index, std::string_view value);
void bindValue(SQLite::Statement& statement, int index, const char* value);
void bindValue(SQLite::Statement& statement, int index, const Blob& value);
void bindValue(SQLite::Statement& statement, int index, const DomainService::Data& value);
void bindValue(SQLite::Statement& statement, int index, DomainService::ItemIdentifier value);
void bindValue(SQLite::Statement& statement, int index, DomainService::EntryType value);
void bindValue(SQLite::Statement& statement, int index, const DomainService::EntryMetadata& value);
void bindValue(SQLite::Statement& statement, int index, const DomainService::ContentStorageType& value);
void bindValue(SQLite::Statement& statement, int index, DomainService::SimulatedError::AccessType value);
void bindValue(SQLite::Statement& statement, int index, const DomainService::Date& value);
void bindValue(SQLite::Statement& statement, int index, std::nullopt_t);
template <class T>
void bindValue(SQLite::Statement& statement, int index, const std::optional<T>& value) {
    if (value)
        bindValue(statement, index, *value);
    else
        bindValue(statement, index, std::nullopt);
}
void bindValue(SQLite::Statement& statement, int index, int value) = delete;  // say int64_t

// Binds the values to parameters 1, 2, ... in order.
template <class... A>
void bindAll(SQLite::Statement& statement, const A&... values) {
    int index = 0;
    (bindValue(statement, ++index, values), ...);
}

// ---- reading the shared types ---------------------------------------------------------------

template <>
struct SqlConversion<DomainService::ItemIdentifier> {
    static constexpr SqlKind kind = SqlKind::integer;
    static DomainService::ItemIdentifier fromStored(const SqlValue& v) {
        return DomainService::ItemIdentifier(std::get<std::int64_t>(v));
    }
};
template <>
struct SqlConversion<DomainService::EntryType> {
    static constexpr SqlKind kind = SqlKind::text;
    static DomainService::EntryType fromStored(const SqlValue& v);
};
template <>
struct SqlConversion<DomainService::EntryMetadata> {
    static constexpr SqlKind kind = SqlKind::blob;
    static DomainService::EntryMetadata fromStored(const SqlValue& v);
};
template <>
struct SqlConversion<DomainService::ContentStorageType> {
    static constexpr SqlKind kind = SqlKind::blob;
    static DomainService::ContentStorageType fromStored(const SqlValue& v);
};
template <>
struct SqlConversion<DomainService::SimulatedError::AccessType> {
    static constexpr SqlKind kind = SqlKind::integer;
    static DomainService::SimulatedError::AccessType fromStored(const SqlValue& v);
};
template <>
struct SqlConversion<DomainService::Date> {
    static constexpr SqlKind kind = SqlKind::text;
    static DomainService::Date fromStored(const SqlValue& v);
};
template <>
struct SqlConversion<DomainService::Data> {
    static constexpr SqlKind kind = SqlKind::blob;
    static DomainService::Data fromStored(const SqlValue& v) { return DomainService::Data(std::get<Blob>(v)); }
};

// ---- the tables -----------------------------------------------------------------------------

namespace schema {

using DomainService::ContentStorageType;
using DomainService::Data;
using DomainService::Date;
using DomainService::EntryMetadata;
using DomainService::EntryType;
using DomainService::ItemIdentifier;

namespace items {
inline constexpr Expression<ItemIdentifier> id{"id"};
inline constexpr Expression<std::string> name{"name"};
inline constexpr Expression<ItemIdentifier> parent{"parent"};
inline constexpr Expression<std::int64_t> metadataVersion{"metadataVersion"};
inline constexpr Expression<std::int64_t> contentVersion{"contentVersion"};
inline constexpr Expression<bool> deleted{"deleted"};
inline constexpr Expression<Data> thumbnail{"thumbnail"};
inline constexpr Expression<std::int64_t> rank{"rank"};
inline constexpr Expression<EntryType> type{"type"};
inline constexpr Expression<bool> resourceFork{"resourceFork"};
inline constexpr Expression<EntryMetadata> metadata{"metadata"};
}  // namespace items

namespace contents {
inline constexpr Expression<std::int64_t> externalIdentifier{"externalIdentifier"};
inline constexpr Expression<ItemIdentifier> id{"id"};
inline constexpr Expression<ContentStorageType> contentStorageType{"contentStorageType"};
inline constexpr Expression<std::int64_t> contentVersion{"contentVersion"};
inline constexpr Expression<std::int64_t> baseVersion{"baseVersion"};
inline constexpr Expression<Data> contents{"contents"};
inline constexpr Expression<std::int64_t> externalSize{"externalSize"};
inline constexpr Expression<bool> conflict{"conflict"};
inline constexpr Expression<Date> date{"date"};
inline constexpr Expression<std::string> originatorName{"originatorName"};
}  // namespace contents

namespace accounts {
inline constexpr Expression<std::int64_t> account{"account"};
inline constexpr Expression<ItemIdentifier> rootItem{"rootItem"};
inline constexpr Expression<std::string> accountIdentifier{"accountIdentifier"};
inline constexpr Expression<std::string> accountName{"accountName"};
inline constexpr Expression<std::string> secret{"secret"};
inline constexpr Expression<std::int64_t> tokenCheckNumber{"tokenCheckNumber"};
}  // namespace accounts

namespace unlock {
inline constexpr Expression<ItemIdentifier> id{"id"};
inline constexpr Expression<Date> expiry{"expiry"};
inline constexpr Expression<std::int64_t> enumerationIndex{"enumerationIndex"};
inline constexpr Expression<std::string> owner{"owner"};
}  // namespace unlock

namespace simulatedErrors {
inline constexpr Expression<ItemIdentifier> id{"id"};
inline constexpr Expression<std::string> errorDomain{"errorDomain"};
inline constexpr Expression<std::int64_t> errorCode{"errorCode"};
inline constexpr Expression<std::string> errorLocalizedDescription{"errorLocalizedDescription"};
inline constexpr Expression<DomainService::SimulatedError::AccessType> accessType{"accessType"};
}  // namespace simulatedErrors

// The statements that create the six tables, in creation order ("items", "contents", "accounts",
// "unlock", "simulated_errors", "push_tokens"), and the three indexes.
const std::vector<std::string>& createTableStatements();
const std::vector<std::string>& createIndexStatements();
const std::vector<std::string>& dropStatements();

}  // namespace schema

}  // namespace itemstore
