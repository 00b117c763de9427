// The list of unconfirmed changes: every write of the recovery account whose outcome is not
// confirmed, from the write journals of its spaces, followed by its unfinished uploads; and the two
// repairs of a write, sending it again (retry) or giving it up (dismiss), through the live sync feed
// of its space.
//
// The report only reads files of the container. A repair names its row; it finds the builder and
// the feed afresh and refuses, without sending anything, when either is missing. Retry and dismiss
// never throw: each answers its completion exactly once, a refusal before the call returns, a
// feed's answer on the feed's worker.
#pragma once

#include "Server/journal/OrvPendingWrite.h"
#include "Server/journal/OrvWriteOperation.h"
#include "Server/mounts/OrvFacadeScope.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct OrvPendingWritesReport {
    std::vector<OrvPendingWrite> writes;
    // Present only when the unfinished uploads could not be listed.
    std::optional<std::string> uploadsError;

    friend bool operator==(const OrvPendingWritesReport&, const OrvPendingWritesReport&) = default;
};

class OrvPendingWrites {
public:
    using RetryCompletion = std::function<void(const OrvWriteResult&)>;
    using DismissCompletion = std::function<void(const std::variant<bool, OrvWriteError>&)>;

    static constexpr const char* signInToActMessage = "Sign in to retry or discard these changes";
    static constexpr const char* uploadsIncomplete =
        "Some unfinished uploads could not be read, so this list may be incomplete.";

    // The report of the recovery account: empty without a container or an account. Throws
    // CommonError::authenticationRequired when the recovery account changed while it was read, and
    // what listing the "write-recovery" folder throws.
    static OrvPendingWritesReport report(const OrvFacadeScope& scope);
    // The rows of `account`'s journals under `container` (in the listing's order, each journal's
    // rows as it gives them), then its unfinished uploads. A journal that cannot be opened or read
    // is one row of its own.
    static OrvPendingWritesReport build(const std::filesystem::path& container, const std::string& account);
    // The row of a journal file that could not be opened or read.
    static OrvPendingWrite unreadableJournalRow(const std::string& spaceId, const std::filesystem::path& file,
                                                const std::exception_ptr& error);
    // The detail of that row: a newer format (a "version" above 2), a damaged file, or a failure
    // that may pass.
    static std::string unreadableJournalDetail(const std::filesystem::path& file, const std::exception_ptr& error);

    // Sends the row's write again. A move into another space is first kept in the tree as in
    // transit; after a success the destination space is asked for a fresh snapshot.
    static void retryWrite(const OrvFacadeScope& scope, const OrvPendingWrite& row, RetryCompletion completion);
    // Closes the row's write as not applied when its attempt count is still the row's; after a
    // closing, parked writes may proceed and the row's space is asked for a fresh snapshot.
    static void dismissWrite(const OrvFacadeScope& scope, const OrvPendingWrite& row, DismissCompletion completion);

    OrvPendingWrites() = delete;
};
