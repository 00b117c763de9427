// One kept document save as the application lists it, or one journal that cannot be read, with what
// may be done about it. A row is a snapshot taken when the list was built; the journal compares its
// record with what it holds before clearing it or reading its Markdown back.
#pragma once

#include "Server/documents/OrvDocumentEditJournal.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OrvDocumentRecovery {
    std::string id;       // space + ":" + saveId, or space + ":unreadable"
    std::string spaceId;  // as the journal's file name writes it
    std::string title;    // the title of the save's edit base
    std::string detail;
    bool canRetry = false;  // no receipt is kept: sending it again is allowed
    bool canClear = false;  // its outcome is not in doubt
    std::optional<std::string> conflictCopyURL;  // the service kept the edit as this copy
    std::string accountId;  // lower case
    std::optional<OrvDocumentEditJournal::Record> record;

    static constexpr const char* unreadableTitle = "Document recovery could not be read";
    // The title of a kept save whose edit base is no longer kept.
    static constexpr const char* baselessTitle = "Document edit";
    static constexpr const char* unreadableDetail =
        "Its history was kept. Update Orvale or try again; nothing was sent or removed.";

    bool canExport() const { return record.has_value(); }
    bool needsAttention() const { return canRetry || !record || conflictCopyURL; }

    // The rows of `account` (a UUID text, else OrvWriteError::notSent) from every journal of it in
    // "<container>/document-edit-recovery", in file-name order, each journal's saves by saveId. A
    // journal that does not open gives its one unreadable row and stays as it is. Conflict copies
    // are addresses on `websiteOrigin`. A folder that cannot be listed throws std::system_error.
    static std::vector<OrvDocumentRecovery> rows(const std::filesystem::path& container, std::string_view account,
                                                 std::string_view websiteOrigin);
    // The address of a conflict copy: the origin followed directly by the service's path, only for
    // a path that begins with a single "/" (so the origin's host stays the host) and forms an http
    // or https address; none otherwise.
    static std::optional<std::string> conflictCopyAddress(std::string_view websiteOrigin, std::string_view path);
    // The row of one kept save.
    static OrvDocumentRecovery row(std::string_view spaceId, std::string_view account,
                                   const OrvDocumentEditJournal::Record& record, std::string_view title,
                                   std::string_view websiteOrigin);

    friend bool operator==(const OrvDocumentRecovery&, const OrvDocumentRecovery&) = default;
};
