/*
 * Turns SQLite result rows into standalone copies that can be read by column name after the
 * statement has moved on or been reset. The column names are taken from the statement in both
 * quoted and bare form, and each stepped row is then copied value by value, with one name table
 * shared by all rows of a listing. A name lookup finds an index in that table, and the same index
 * selects the value, so both lists must keep the same length and order. Failed lookups become
 * errors that name the column.
 */
#include "Server/store/RowWrapper.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

namespace itemstore {

std::string quoteIdentifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char c : name) {
        // An inner quote is written twice so that it cannot end the identifier: a"b becomes
        // "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

RowReadError RowReadError::missingColumn(std::string name, std::vector<std::string> available) {
    std::sort(available.begin(), available.end());
    std::string what = "no column " + name + " in row (";
    for (std::size_t i = 0; i < available.size(); ++i) {
        if (i) what += ", ";
        what += available[i];
    }
    what += ")";
    // The message is complete before this line, because name and available are moved from here.
    return RowReadError(Kind::missingColumn, std::move(name), std::move(available), what);
}

RowReadError RowReadError::missingValue(std::string name) {
    std::string what = "no value of the expected kind in column " + name;
    return RowReadError(Kind::missingValue, std::move(name), {}, what);
}

namespace {

// The name inside a quoted identifier: the outer quotes dropped and doubled quotes made single.
std::string unquoted(std::string_view quoted) {
    // The size test matters for a lone quote character, which would otherwise count as both the
    // opening and the closing quote.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::string(quoted);
    std::string out;
    out.reserve(quoted.size() - 2);
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        out += quoted[i];
        // Skips the second half of a doubled quote. The i + 2 bound keeps the closing quote from
        // being taken for that half. In "a""b" the quote at index 2 is copied, index 3 is skipped
        // and b follows, giving a"b.
        if (quoted[i] == '"' && i + 2 < quoted.size() && quoted[i + 1] == '"') ++i;
    }
    return out;
}

}  // namespace

ColumnNames::ColumnNames(std::vector<std::string> quotedNames) : quoted_(std::move(quotedNames)) {
    bare_.reserve(quoted_.size());
    // Reads quoted_, since the parameter has already been moved from. Both lists share their
    // indexes.
    for (const auto& name : quoted_) bare_.push_back(unquoted(name));
}

std::shared_ptr<const ColumnNames> ColumnNames::of(const SQLite::Statement& statement) {
    const int count = statement.getColumnCount();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names.push_back(quoteIdentifier(statement.getColumnName(i)));
    return std::make_shared<const ColumnNames>(std::move(names));
}

// An exact, case-sensitive comparison. When a join yields two columns of the same name, the
// leftmost one wins.
std::optional<std::size_t> ColumnNames::indexOfQuoted(std::string_view quotedName) const noexcept {
    for (std::size_t i = 0; i < quoted_.size(); ++i)
        if (quoted_[i] == quotedName) return i;
    return std::nullopt;
}

std::optional<std::size_t> ColumnNames::indexOf(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < bare_.size(); ++i)
        if (bare_[i] == name) return i;
    return std::nullopt;
}

RowWrapper::RowWrapper(std::vector<std::string> columnNames, std::vector<std::optional<SqlValue>> values)
    : RowWrapper(std::make_shared<const ColumnNames>(std::move(columnNames)), std::move(values)) {}

RowWrapper::RowWrapper(std::shared_ptr<const ColumnNames> columnNames, std::vector<std::optional<SqlValue>> values)
    : names_(std::move(columnNames)), values_(std::move(values)) {
    // The null test comes first because size() would dereference the pointer. Once this passes, an
    // index found in names_ is valid in values_.
    if (!names_ || names_->size() != values_.size())
        throw std::invalid_argument("RowWrapper: column names and values differ in length");
}

RowWrapper RowWrapper::fromStatement(const SQLite::Statement& statement) {
    return fromStatement(statement, ColumnNames::of(statement));
}

// The statement must be on a row, and names must hold one entry per column or the constructor
// throws.
RowWrapper RowWrapper::fromStatement(const SQLite::Statement& statement, std::shared_ptr<const ColumnNames> names) {
    const int count = statement.getColumnCount();
    std::vector<std::optional<SqlValue>> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const SQLite::Column column = statement.getColumn(i);
        // Chosen by the storage type of this value, not the declared column type, so one column
        // can give different kinds in different rows.
        switch (column.getType()) {
            case SQLITE_INTEGER: values.emplace_back(SqlValue(std::int64_t{column.getInt64()})); break;
            case SQLITE_FLOAT: values.emplace_back(SqlValue(column.getDouble())); break;
            case SQLITE_TEXT: {
                const char* text = column.getText();
                // The explicit length keeps text with embedded NUL bytes whole.
                values.emplace_back(SqlValue(std::string(text, static_cast<std::size_t>(column.getBytes()))));
                break;
            }
            case SQLITE_BLOB: {
                const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
                const auto size = static_cast<std::size_t>(column.getBytes());
                // SQLite returns a null pointer for a zero-length blob; it is kept as an empty
                // Blob, distinct from NULL.
                values.emplace_back(SqlValue(data ? Blob(data, data + size) : Blob{}));
                break;
            }
            // NULL still takes a slot, so later values stay aligned with their names.
            default: values.emplace_back(std::nullopt); break;
        }
    }
    return RowWrapper(std::move(names), std::move(values));
}

// The reference points into this row and lives no longer than it. A NULL column gives an empty
// optional; only an unknown name throws.
const std::optional<SqlValue>& RowWrapper::lookup(std::string_view quotedName) const {
    if (auto index = names_->indexOfQuoted(quotedName)) return values_[*index];
    throw RowReadError::missingColumn(std::string(quotedName), names_->quoted());
}

const std::optional<SqlValue>& RowWrapper::column(std::string_view name) const {
    if (auto index = names_->indexOf(name)) return values_[*index];
    // Quoted here so that the name has the same form as the available names listed beside it.
    throw RowReadError::missingColumn(quoteIdentifier(name), names_->quoted());
}

std::vector<RowWrapper> allRows(SQLite::Statement& statement, const std::shared_ptr<const ColumnNames>& names) {
    std::vector<RowWrapper> rows;
    while (statement.executeStep()) rows.push_back(RowWrapper::fromStatement(statement, names));
    return rows;
}

std::vector<RowWrapper> allRows(SQLite::Statement& statement) {
    // The names are built once, before the first step, and shared by all rows.
    return allRows(statement, ColumnNames::of(statement));
}

std::optional<RowWrapper> firstRow(SQLite::Statement& statement, const std::shared_ptr<const ColumnNames>& names) {
    // Steps just once and does not reset, so the statement stays on this row afterwards.
    if (!statement.executeStep()) return std::nullopt;
    return RowWrapper::fromStatement(statement, names);
}

std::optional<RowWrapper> firstRow(SQLite::Statement& statement) {
    if (!statement.executeStep()) return std::nullopt;
    return RowWrapper::fromStatement(statement);
}

std::vector<std::string> hexStrings(std::string_view data) {
    std::vector<std::string> out;
    out.reserve(data.size());
    // Two digits and the terminating NUL, which the length of 2 below leaves out. Bytes 0x0A and
    // 0xFF give "0a" and "ff".
    char buffer[3];
    for (char c : data) {
        std::snprintf(buffer, sizeof buffer, "%02hhx", static_cast<unsigned char>(c));
        out.emplace_back(buffer, 2);
    }
    return out;
}

std::vector<std::string> hexStrings(const Blob& data) {
    return hexStrings(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace itemstore
