/*
 * Builds a write error together with the text shown for it. The text is chosen once, at
 * construction, and stored, so description() and what() can return it without building a string.
 */
#include "Server/journal/OrvWriteError.h"

namespace {

std::string describe(OrvWriteError::Kind kind, const std::string& first, bool awaitingUser) {
    using Kind = OrvWriteError::Kind;
    switch (kind) {
    case Kind::notSent:
    case Kind::deferred:
        return first;
    case Kind::rejected:
        return "This change wasn't allowed. Refresh the folder and check your access.";
    case Kind::outcomeUnknown:
        if (awaitingUser)
            return "This change was sent before, but no answer came back, so it won't be sent again on its own. "
                   "Retry or dismiss it with orvale-server pending.";
        return "This change may already be saved online. Refresh and check before trying again.";
    case Kind::notApplied:
        return "This change was never saved online. It was checked and closed; make it again if you still want it.";
    case Kind::conflictedCopy:
        return "Your edit was saved as a conflicted copy in the same folder. The original file keeps the other "
               "version.";
    case Kind::staleBase:
        return "Someone else changed this item online before your change arrived, so theirs was kept. Check the "
               "item and make your change again if you still want it.";
    }
    // Every kind returns inside the switch; this line only serves a value outside the enum.
    return first;
}

}  // namespace

// Members are initialised in the order of their declaration. description_ must stay declared last,
// because describe and isAwaitingUser() read the other three.
OrvWriteError::OrvWriteError(Kind kind, std::string first, std::optional<std::string> second)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)), description_(describe(kind_, first_, isAwaitingUser())) {}
