/*
 * Turns the body of a usage reply into an answer, or into unknown when it does not decode or holds
 * a negative count.
 */
#include "Server/contract/OrvUsageAnswer.h"

#include "Common/Json.h"
#include "Server/contract/ContractJson.h"
#include "Server/contract/OrvContractAnswers.h"

namespace {
constexpr const char* usageOffContract = "usage response off contract";
}

OrvUsageAnswer OrvUsageAnswer::decode(std::string_view body) {
    OrvContract::AttachmentUsageResponse response;
    try {
        response = OrvContract::decodeBody<OrvContract::AttachmentUsageResponse>(body);
    } catch (const json::DecodeError&) {
        return unknown(usageOffContract);
    }
    if (response.shareLinks < 0 || response.versions < 0) return unknown(usageOffContract);
    return answered(response.shareLinks, response.versions, response.complete);
}

// Counts of 0 and 0 still warn when incomplete, since a use may be uncounted. Unknown and
// rate-limited do not warn; isAnswer tells them from an unused attachment.
bool OrvUsageAnswer::warns() const noexcept {
    const auto* a = std::get_if<Answered>(&value_);
    return a && (a->shareLinks > 0 || a->versions > 0 || !a->complete);
}
