// Rows of the item database read by column name.
//
// Every statement of the store (typed lookups and the raw recursive listings alike) is read into a
// RowWrapper: a plain copy of the row's values together with the statement's column names, each
// written as a quoted SQL identifier. The entry assembly reads any row through the
// ExpressionSubscriptable interface with the schema's typed column expressions (StoreSchema.h), so
// it does not care which kind of statement produced the row.
#pragma once

#include "Server/store/StoreError.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace SQLite {
class Statement;
}

namespace itemstore {

// Raw bytes as stored in BLOB columns.
using Blob = std::vector<std::uint8_t>;

// One non-NULL SQLite value.
using SqlValue = std::variant<std::int64_t, double, std::string, Blob>;

// The storage kind a typed column reads (integer, real, text or blob).
enum class SqlKind { integer, real, text, blob };

// A column of the schema with the value type T it reads back as. `name` is the bare column name;
// `quoted()` is how the column writes its own name in SQL.
template <class T>
struct Expression {
    std::string_view name;
    std::string quoted() const;
};

// Writes a name as a quoted SQL identifier: a double quote, the name with every double quote
// doubled, a double quote.
std::string quoteIdentifier(std::string_view name);

template <class T>
std::string Expression<T>::quoted() const {
    return quoteIdentifier(name);
}

// Conversion of a column's stored value to the value type T. Specialised for the plain types here
// and for the shared types in StoreSchema.h.
template <class T>
struct SqlConversion;

template <>
struct SqlConversion<std::int64_t> {
    static constexpr SqlKind kind = SqlKind::integer;
    static std::int64_t fromStored(const SqlValue& v) { return std::get<std::int64_t>(v); }
};
template <>
struct SqlConversion<bool> {
    static constexpr SqlKind kind = SqlKind::integer;
    static bool fromStored(const SqlValue& v) { return std::get<std::int64_t>(v) != 0; }
};
template <>
struct SqlConversion<std::string> {
    static constexpr SqlKind kind = SqlKind::text;
    static std::string fromStored(const SqlValue& v) { return std::get<std::string>(v); }
};
template <>
struct SqlConversion<Blob> {
    static constexpr SqlKind kind = SqlKind::blob;
    static Blob fromStored(const SqlValue& v) { return std::get<Blob>(v); }
};

// Failures of a lookup by column name: a row that breaks the schema, one of the store's errors.
class RowReadError : public StoreError {
public:
    enum class Kind { missingColumn, missingValue };

    static RowReadError missingColumn(std::string name, std::vector<std::string> available);
    static RowReadError missingValue(std::string name);

    Kind kind() const noexcept { return kind_; }
    const std::string& name() const noexcept { return name_; }
    // For missingColumn: the row's column names, sorted ascending.
    const std::vector<std::string>& available() const noexcept { return available_; }

private:
    RowReadError(Kind kind, std::string name, std::vector<std::string> available, const std::string& what)
        : StoreError(Case::unreadableRow, what),
          kind_(kind),
          name_(std::move(name)),
          available_(std::move(available)) {}
    Kind kind_;
    std::string name_;
    std::vector<std::string> available_;
};

// The column names of one statement, computed once when it is prepared and shared by every row
// it yields: each name as the statement gives it and written as a quoted SQL identifier.
class ColumnNames {
public:
    // From the quoted names (each a double quote, the name with every double quote doubled, a
    // double quote).
    explicit ColumnNames(std::vector<std::string> quotedNames);
    static std::shared_ptr<const ColumnNames> of(const SQLite::Statement& statement);

    const std::vector<std::string>& quoted() const noexcept { return quoted_; }
    std::size_t size() const noexcept { return quoted_.size(); }
    // The first column whose quoted name is `quotedName`, or whose bare name is `name`.
    std::optional<std::size_t> indexOfQuoted(std::string_view quotedName) const noexcept;
    std::optional<std::size_t> indexOf(std::string_view name) const noexcept;

private:
    std::vector<std::string> quoted_;
    std::vector<std::string> bare_;
};

// A row readable by typed column expression.
class ExpressionSubscriptable {
public:
    virtual ~ExpressionSubscriptable() = default;

    // The value of the column whose quoted name is `quotedName`: absent for NULL. Throws
    // RowReadError::missingColumn when the row has no such column.
    virtual const std::optional<SqlValue>& lookup(std::string_view quotedName) const = 0;
    // The same by the column's bare name (what a schema expression holds): no quoted text is
    // built for a read; the quoted form appears only in an error.
    virtual const std::optional<SqlValue>& column(std::string_view name) const = 0;

    // Typed read of a column the schema declares NOT NULL. NULL or a value of the wrong storage
    // kind can only come from a damaged file and throws RowReadError::missingValue.
    template <class T>
    T get(const Expression<T>& expression) const {
        auto value = converted<T>(column(expression.name));
        if (!value) throw RowReadError::missingValue(expression.quoted());
        return std::move(*value);
    }

    // Typed read of a nullable column: NULL or a value of another storage kind is absent.
    template <class T>
    std::optional<T> getOptional(const Expression<T>& expression) const {
        return converted<T>(column(expression.name));
    }

    // Reads by the SQL text of a column expression (its quoted name).
    std::optional<std::int64_t> int64Value(std::string_view quotedName) const {
        return converted<std::int64_t>(lookup(quotedName));
    }
    std::optional<std::string> stringValue(std::string_view quotedName) const {
        return converted<std::string>(lookup(quotedName));
    }

private:
    template <class T>
    static std::optional<T> converted(const std::optional<SqlValue>& stored) {
        if (!stored || !hasKind(*stored, SqlConversion<T>::kind)) return std::nullopt;
        return SqlConversion<T>::fromStored(*stored);
    }
    static bool hasKind(const SqlValue& v, SqlKind kind) {
        switch (kind) {
            case SqlKind::integer: return std::holds_alternative<std::int64_t>(v);
            case SqlKind::real: return std::holds_alternative<double>(v);
            case SqlKind::text: return std::holds_alternative<std::string>(v);
            case SqlKind::blob: return std::holds_alternative<Blob>(v);
        }
        return false;
    }
};

// One row of a statement, copied out of it.
class RowWrapper final : public ExpressionSubscriptable {
public:
    RowWrapper(std::vector<std::string> columnNames, std::vector<std::optional<SqlValue>> values);
    RowWrapper(std::shared_ptr<const ColumnNames> columnNames, std::vector<std::optional<SqlValue>> values);

    // The current row of a statement that has just stepped onto a row.
    static RowWrapper fromStatement(const SQLite::Statement& statement);
    static RowWrapper fromStatement(const SQLite::Statement& statement, std::shared_ptr<const ColumnNames> names);

    const std::vector<std::string>& columnNames() const noexcept { return names_->quoted(); }
    const std::vector<std::optional<SqlValue>>& values() const noexcept { return values_; }

    const std::optional<SqlValue>& lookup(std::string_view quotedName) const override;
    const std::optional<SqlValue>& column(std::string_view name) const override;

private:
    std::shared_ptr<const ColumnNames> names_;
    std::vector<std::optional<SqlValue>> values_;
};

// Runs a prepared statement to its end and copies every row.
std::vector<RowWrapper> allRows(SQLite::Statement& statement);
std::vector<RowWrapper> allRows(SQLite::Statement& statement, const std::shared_ptr<const ColumnNames>& names);

// The first row of a prepared statement, or nothing.
std::optional<RowWrapper> firstRow(SQLite::Statement& statement);
std::optional<RowWrapper> firstRow(SQLite::Statement& statement, const std::shared_ptr<const ColumnNames>& names);

// One lower-case two-digit hexadecimal text per byte.
std::vector<std::string> hexStrings(const Blob& data);
std::vector<std::string> hexStrings(std::string_view data);

}  // namespace itemstore
