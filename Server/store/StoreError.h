// The failures of the item store that are not the Common framework's errors: the database could
// not do what was asked (opening, a statement, a commit), or a row breaks the schema (only a
// damaged file holds one). The store never lets SQLite's own exceptions out; the local API
// answers both cases as an internal error.
#pragma once

#include <stdexcept>
#include <string>

namespace itemstore {

class StoreError : public std::runtime_error {
public:
    enum class Case {
        database,       // SQLite failed; resultCode() holds its extended result code
        unreadableRow,  // a row lacks a column or holds a value the schema rules out
    };

    StoreError(Case errorCase, const std::string& what, int resultCode = 0)
        : std::runtime_error(what), case_(errorCase), resultCode_(resultCode) {}

    Case errorCase() const noexcept { return case_; }
    // SQLite's extended result code for Case::database (SQLITE_FULL, SQLITE_CORRUPT, ...), else 0.
    int resultCode() const noexcept { return resultCode_; }

private:
    Case case_;
    int resultCode_;
};

}  // namespace itemstore
