/*
 * Opens the account's journals, passes them to the reconcile together with a callback that fetches
 * a space's fresh rows, and acts on the verdicts. Only after the account has been confirmed a
 * second time do the feeds forget settled writes, parked writes proceed and snapshot requests go
 * out, in that order.
 */
#include "Server/mounts/OrvReconcileWrites.h"

#include "Common/CommonError.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvParkedWrites.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/tree/OrvSource.h"

#include <set>

OrvSpaceRows OrvReconcileWrites::freshRowsForReconcile(const std::string& spaceId,
                                                        const std::shared_ptr<OrvSource>& source) {
    if (source)
        if (auto feed = OrvFacadeScope::syncFeedOf(*source, spaceId)) return feed->freshRows(freshReadSeconds);
    throw OrvFeedError::unavailable("space " + spaceId.substr(0, 8) + " is not mounted on a live Orv connection");
}

std::vector<OrvReconcileOutcome> OrvReconcileWrites::reconcileWrites(const OrvFacadeScope& scope, bool apply) {
    const auto user = scope.signedInUserId();
    if (!user || !scope.container) throw CommonError::authenticationRequired();
    const std::string account = asciiLowercased(*user);
    const auto source = scope.sourceOf(account);

    // Every journal opens before anything is judged: one that cannot ends the pass.
    std::vector<std::unique_ptr<OrvWriteJournal>> journals;
    for (const auto& file : OrvWriteJournal::journalFiles(*scope.container / OrvWriteJournal::folderName, account))
        journals.push_back(std::make_unique<OrvWriteJournal>(file.url, account, file.spaceId));
    // The reconcile takes plain pointers; `journals` keeps ownership and has to outlive the call.
    std::vector<const OrvWriteJournal*> opened;
    for (const auto& journal : journals) opened.push_back(journal.get());

    auto outcomes = reconcileUncertainWrites(opened, apply, scope.now(), [&](const std::string& space) {
        return freshRowsForReconcile(space, source);
    });

    // The fresh reads can block long enough for the account to switch, so it is asked for again
    // before any follow-up runs.
    const auto again = scope.signedInUserIdAfresh();
    if (!again || asciiLowercased(*again) != account) throw CommonError::authenticationRequired();

    std::set<std::string> settledSpaces;
    for (const auto& outcome : outcomes) {
        if (outcome.verdict != OrvReconcileOutcome::Verdict::settled) continue;
        // Lower case keeps each space in the set once: settled outcomes for "AB12" and "ab12" lead
        // to one snapshot request. Without a source the space is still recorded, so parked writes
        // are released below.
        settledSpaces.insert(asciiLowercased(outcome.spaceId));
        if (!source) continue;
        if (auto feed = OrvFacadeScope::syncFeedOf(*source, outcome.spaceId)) feed->forgetSettledWrite(outcome.opId);
    }
    if (!settledSpaces.empty()) OrvParkedWrites::postMayProceedIfParked();
    if (source)
        for (const auto& space : settledSpaces)
            if (auto feed = OrvFacadeScope::feedOf(*source, space)) feed->requestSnapshot();
    return outcomes;
}
