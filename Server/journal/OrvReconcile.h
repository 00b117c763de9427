// The reconcile of uncertain writes: settles, against a fresh complete read of each space, the
// writes whose answer never came, but only where the rows prove that the effect the write asked for
// is not there. It only ever closes a write as not applied; anything the rows cannot prove is left
// alone with the reason in words. A dry run says what it would settle.
#pragma once

#include "Server/contract/OrvRows.h"
#include "Server/journal/OrvWriteJournal.h"
#include "platform/Clock.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OrvReconcileOutcome {
    enum class Verdict { settled, wouldSettle, leftAlone };

    std::string opId;     // "-" for a journal that could not be read
    std::string spaceId;  // "-" likewise
    std::string action;   // "-" likewise
    Verdict verdict = Verdict::leftAlone;
    std::string reason;  // the evidence, or why the write was left alone

    // "settled", "would settle", "left alone".
    static std::string_view text(Verdict verdict);
    static std::optional<Verdict> verdictFromText(std::string_view text);

    // The verdict's text, action, opId and reason, separated by tabs.
    std::string line() const;

    friend bool operator==(const OrvReconcileOutcome&, const OrvReconcileOutcome&) = default;
};

// The fresh read of a space: its rows from a new complete snapshot, or a thrown error whose
// description goes into the lines (the facade passes its live feed's read).
using OrvFreshRead = std::function<OrvSpaceRows(const std::string& spaceId)>;

// Examines every open record of `journals` (in order) and answers one line per record, sorted by
// opId. With `apply` the provable ones are closed as not applied. `now` is taken once for the run.
// Never throws: every failure is a left-alone line.
std::vector<OrvReconcileOutcome> reconcileUncertainWrites(const std::vector<const OrvWriteJournal*>& journals,
                                                          bool apply, platform::WallTime now,
                                                          const OrvFreshRead& freshRead);
