// The facade's side of the upload records: the unfinished and unreadable uploads of an account as
// lines of the list of unconfirmed changes, and the discard of one of them, which forgets an upload that
// never reached the service or aborts its session online.
#pragma once

#include "Server/journal/OrvPendingWrite.h"
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/uploads/OrvMultipartCoordinator.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class WorkerPool;
}

class OrvUploadRecords {
public:
    // Success (none) or the reason the upload was not discarded.
    using DiscardCompletion = std::function<void(const std::optional<OrvMultipartError>&)>;

    // Runs `body` with the upload's record under its exclusive lock (busy: the wait naming
    // OrvMultipartError::controlBusyStage, at once); `body` saves what it changes itself.
    template <class Body>
    static auto withHostUploadRecord(OrvMultipartCoordinator& coordinator, Body&& body) {
        return coordinator.withLockedRecord(std::forward<Body>(body));
    }

    // The account's parked uploads under `root` (the "upload-control" folder), then its unreadable
    // records, as lines; throws what the scan throws.
    static std::vector<OrvPendingWrite> unfinishedUploadRows(const std::filesystem::path& root,
                                                             const std::string& account);
    static OrvPendingWrite unfinishedUploadRow(const OrvMultipartCoordinator::Parked& parked);
    static OrvPendingWrite unreadableUploadRow(const OrvMultipartCoordinator::Unreadable& record);

    // Discards the row's upload on `pool` and answers `completion` there exactly once.
    static void discardUpload(const OrvFacadeScope& scope, const OrvPendingWrite& row, DiscardCompletion completion,
                              platform::WorkerPool& pool);
    // The decision and the work, on the caller's thread; none when discarded.
    static std::optional<OrvMultipartError> discardParkedUpload(const OrvPendingWrite& row, const std::string& account,
                                                                const std::filesystem::path& root,
                                                                const OrvMultipartClient& client,
                                                                const std::shared_ptr<OrvSource>& source);

    OrvUploadRecords() = delete;
};
