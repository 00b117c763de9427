// The kept document saves of the recovery account as the application lists them, and their
// repairs: send a save again, clear a finished one, copy its Markdown out, and, once document
// editing of a space is off, drop the edit bases no kept save needs.
//
// The list reads the journals of the container; retry, clear and reset go through the document
// transport of the space's live sync feed; the Markdown copy opens the row's journal itself, so it
// works while the space is switched off. Every operation blocks and must not run on a feed's queue.
// Refusals are OrvWriteError::notSent with the texts below, or CommonError::authenticationRequired.
#pragma once

#include "Server/documents/OrvDocumentRecovery.h"
#include "Server/mounts/OrvFacadeScope.h"

#include <optional>
#include <string>
#include <vector>

class OrvDocumentRepairs {
public:
    static constexpr const char* cannotRetry = "This document save cannot be retried";
    static constexpr const char* mustKeep = "An unconfirmed document save must be kept";
    static constexpr const char* enableSpace = "Enable this space before retrying or clearing its document saves";

    // The rows of the recovery account: none without an account or a container. Throws
    // authenticationRequired for an account that is no UUID or that changed while the rows were
    // read, and what listing the folder throws.
    static std::vector<OrvDocumentRecovery> documentRecovery(const OrvFacadeScope& scope);
    // Sends the row's save again; answers the conflict copy's address of the answer, if any.
    static std::optional<std::string> retryDocumentSave(const OrvFacadeScope& scope, const OrvDocumentRecovery& row);
    // Retires the row's finished save from its journal. Nothing online changes.
    static void clearDocumentSave(const OrvFacadeScope& scope, const OrvDocumentRecovery& row);
    // The Markdown of the row's kept save, read from its journal. The row's account and space must
    // be UUIDs before any path is formed ("Invalid document recovery identity").
    static std::string documentRecoveryMarkdown(const OrvFacadeScope& scope, const OrvDocumentRecovery& row);
    // Drops the edit bases of `space` that no kept save needs, once document editing of it is off.
    static void resetDocumentEditing(const OrvFacadeScope& scope, const std::string& account, const std::string& space);

    OrvDocumentRepairs() = delete;
};
