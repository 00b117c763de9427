// The facade's reports and repairs on the local API: the Finder Changes list with retry, dismiss
// and discard, the kept document saves with their repairs, the transfer summary and the reconcile
// of lost answers. A repair names its line by id only: the engine takes the line from a report it
// reads afresh, so a caller cannot hand it a line of its own making. Snake-case JSON, like the
// facade's other routes (Common/OrvFacade.h).
#pragma once

#include "Common/JSONParameter.h"
#include "Common/JsonRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvFacade {

// The refusal of a repair whose id names no line of the fresh report.
inline constexpr std::string_view noSuchRow = "no such row";

// ---- pending changes -------------------------------------------------------------------------

struct PendingRow {
    std::string id;
    std::string spaceId;
    std::string title;
    std::string action;
    std::optional<std::string> entityId;
    std::optional<std::string> destinationSpaceId;
    std::string kind;  // "write" or "upload"
    std::optional<std::string> detail;
    bool canDiscard = false;
    bool canRetry = false;
    bool canDismiss = false;
    std::int64_t attempts = 0;
    ORV_JSON_RECORD(PendingRow, ORV_FIELD("id", id), ORV_FIELD("space_id", spaceId), ORV_FIELD("title", title),
                    ORV_FIELD("action", action), ORV_FIELD("entity_id", entityId),
                    ORV_FIELD("destination_space_id", destinationSpaceId), ORV_FIELD("kind", kind),
                    ORV_FIELD("detail", detail), ORV_FIELD("can_discard", canDiscard),
                    ORV_FIELD("can_retry", canRetry), ORV_FIELD("can_dismiss", canDismiss),
                    ORV_FIELD("attempts", attempts));
};

struct PendingReturn {
    std::vector<PendingRow> writes;
    std::optional<std::string> uploadsError;
    ORV_JSON_RECORD(PendingReturn, ORV_FIELD("writes", writes), ORV_FIELD("uploads_error", uploadsError));
};

struct PendingParameter {
    ORV_ROUTE(PendingReturn, "/Facade/Pending", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(PendingParameter);
};

// "retry", "dismiss" or "discard" of the line `id`. A refusal is CommonError::refused with its text.
struct PendingActionReturn {
    std::optional<std::int64_t> syncId;  // a retry's: the service's position of the write
    ORV_JSON_RECORD(PendingActionReturn, ORV_FIELD("sync_id", syncId));
};

struct PendingActionParameter {
    std::string action;
    std::string id;
    ORV_ROUTE(PendingActionReturn, "/Facade/PendingAction", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(PendingActionParameter, ORV_FIELD("action", action), ORV_FIELD("id", id));
};

// ---- kept document saves ---------------------------------------------------------------------

struct DocumentRow {
    std::string id;
    std::string spaceId;
    std::string title;
    std::string detail;
    bool canRetry = false;
    bool canClear = false;
    bool canExport = false;
    bool needsAttention = false;
    std::optional<std::string> conflictCopyUrl;
    ORV_JSON_RECORD(DocumentRow, ORV_FIELD("id", id), ORV_FIELD("space_id", spaceId), ORV_FIELD("title", title),
                    ORV_FIELD("detail", detail), ORV_FIELD("can_retry", canRetry), ORV_FIELD("can_clear", canClear),
                    ORV_FIELD("can_export", canExport), ORV_FIELD("needs_attention", needsAttention),
                    ORV_FIELD("conflict_copy_url", conflictCopyUrl));
};

struct DocumentsReturn {
    std::vector<DocumentRow> rows;
    ORV_JSON_RECORD(DocumentsReturn, ORV_FIELD("rows", rows));
};

struct DocumentsParameter {
    ORV_ROUTE(DocumentsReturn, "/Facade/Documents", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(DocumentsParameter);
};

// "retry", "clear" or "export" of the line `id`.
struct DocumentActionReturn {
    std::optional<std::string> conflictCopyUrl;  // a retry's answer kept as a copy
    std::optional<std::string> markdown;         // an export's text
    ORV_JSON_RECORD(DocumentActionReturn, ORV_FIELD("conflict_copy_url", conflictCopyUrl),
                    ORV_FIELD("markdown", markdown));
};

struct DocumentActionParameter {
    std::string action;
    std::string id;
    ORV_ROUTE(DocumentActionReturn, "/Facade/DocumentAction", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(DocumentActionParameter, ORV_FIELD("action", action), ORV_FIELD("id", id));
};

// Drops the edit bases of a space (a UUID) whose document editing is off.
struct ResetDocumentsReturn {
    ORV_JSON_RECORD(ResetDocumentsReturn);
};

struct ResetDocumentsParameter {
    std::string space;
    ORV_ROUTE(ResetDocumentsReturn, "/Facade/ResetDocuments", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(ResetDocumentsParameter, ORV_FIELD("space", space));
};

// ---- transfers -------------------------------------------------------------------------------

struct TransferSummary {
    std::int64_t waiting = 0;
    std::int64_t sending = 0;
    std::int64_t awaitingConfirmation = 0;
    std::int64_t confirmed = 0;
    std::int64_t unreadable = 0;
    std::optional<std::string> currentFile;
    std::optional<double> startedAt;  // seconds since 1970
    std::optional<std::string> menuDetail;
    std::optional<std::string> progressDetail;
    ORV_JSON_RECORD(TransferSummary, ORV_FIELD("waiting", waiting), ORV_FIELD("sending", sending),
                    ORV_FIELD("awaiting_confirmation", awaitingConfirmation), ORV_FIELD("confirmed", confirmed),
                    ORV_FIELD("unreadable", unreadable), ORV_FIELD("current_file", currentFile),
                    ORV_FIELD("started_at", startedAt), ORV_FIELD("menu_detail", menuDetail),
                    ORV_FIELD("progress_detail", progressDetail));
};

struct ConfirmedUpload {
    std::string key;
    std::string spaceId;
    std::string itemId;
    std::optional<std::string> fileName;
    double completedAt = 0;  // seconds since 1970
    ORV_JSON_RECORD(ConfirmedUpload, ORV_FIELD("key", key), ORV_FIELD("space_id", spaceId),
                    ORV_FIELD("item_id", itemId), ORV_FIELD("file_name", fileName),
                    ORV_FIELD("completed_at", completedAt));
};

struct TransfersReturn {
    // None: the engine cannot tell (nobody's drive is live).
    std::optional<TransferSummary> summary;
    std::optional<std::vector<ConfirmedUpload>> confirmed;
    ORV_JSON_RECORD(TransfersReturn, ORV_FIELD("summary", summary), ORV_FIELD("confirmed", confirmed));
};

struct TransfersParameter {
    std::int64_t sinceSeconds = 3600;  // how far back confirmed uploads are listed
    ORV_ROUTE(TransfersReturn, "/Facade/Transfers", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(TransfersParameter, ORV_FIELD("since_seconds", sinceSeconds));
};

// ---- reconcile -------------------------------------------------------------------------------

struct ReconcileOutcome {
    std::string opId;
    std::string spaceId;
    std::string action;
    std::string verdict;  // "settled", "would settle" or "left alone"
    std::string reason;
    ORV_JSON_RECORD(ReconcileOutcome, ORV_FIELD("op_id", opId), ORV_FIELD("space_id", spaceId),
                    ORV_FIELD("action", action), ORV_FIELD("verdict", verdict), ORV_FIELD("reason", reason));
};

struct ReconcileReturn {
    std::vector<ReconcileOutcome> outcomes;
    ORV_JSON_RECORD(ReconcileReturn, ORV_FIELD("outcomes", outcomes));
};

// Blocks up to 30 s a journal with open records: the caller lifts its time-out.
struct ReconcileParameter {
    bool apply = false;
    ORV_ROUTE(ReconcileReturn, "/Facade/Reconcile", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(ReconcileParameter, ORV_FIELD("apply", apply));
};

}  // namespace OrvFacade
