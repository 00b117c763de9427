// The maintenance pass over writes whose answer was lost: for the signed-in account it opens every
// space journal, has the reconcile judge each open record against a fresh complete read of the
// space from its live sync feed, and answers one outcome per record. A dry run writes nothing; an
// applying run closes the writes the rows prove were never applied, then lets the live feeds forget
// them, releases parked writes once and asks each affected space for a fresh snapshot.
//
// It blocks for up to `freshReadSeconds` per space with open records, so it runs on a worker of
// its own (never the account backend's queue; on a feed's queue that feed's read is refused and
// reported as the space's reason).
#pragma once

#include "Server/contract/OrvRows.h"
#include "Server/journal/OrvReconcile.h"
#include "Server/mounts/OrvFacadeScope.h"

#include <memory>
#include <string>
#include <vector>

class OrvReconcileWrites {
public:
    static constexpr double freshReadSeconds = 30;

    // Throws CommonError::authenticationRequired when nobody is signed in, there is no container
    // or the signed-in account changed during the pass (journal changes already made stay; no
    // follow-up runs), and what listing the folder or opening a journal throws (nothing judged).
    static std::vector<OrvReconcileOutcome> reconcileWrites(const OrvFacadeScope& scope, bool apply);

    // The fresh rows of `spaceId` from `source`'s live sync feed of it; OrvFeedError::unavailable
    // "space <first 8> is not mounted on a live Orv connection" without one.
    static OrvSpaceRows freshRowsForReconcile(const std::string& spaceId, const std::shared_ptr<OrvSource>& source);

    OrvReconcileWrites() = delete;
};
