/*
 * Keeps the stored list of pending removals and supplies the comparison, failure text and listing
 * check that the header's remove() template relies on. markPending() and clearPending() both read
 * the list through storedList() inside the modify() closure, so the change is based on the object
 * being modified and not on an earlier pending() result. All matching goes through
 * sameIdentifier(), while ids are stored in the spelling they came with.
 */
#include "Server/mounts/OrvDomainRemoval.h"

#include "Common/CommonError.h"
#include "platform/AsciiText.h"
#include "platform/SharedDefaults.h"

#include <algorithm>

namespace {

// The list under the key in `object`; none when it is no list of texts.
std::vector<std::string> storedList(const nlohmann::json& object) {
    std::vector<std::string> list;
    auto stored = object.find(std::string(OrvDomainRemoval::pendingKey));
    if (stored == object.end() || !stored->is_array()) return list;
    for (const auto& value : *stored) {
        // One entry that is not text voids the whole list, so a following markPending() stores
        // just its own id.
        if (!value.is_string()) return {};
        list.push_back(value.get<std::string>());
    }
    return list;
}

}  // namespace

bool OrvDomainRemoval::sameIdentifier(std::string_view a, std::string_view b) {
    return platform::equalsIgnoringAsciiCase(a, b);
}

std::string OrvDomainRemoval::describe(const std::exception_ptr& failure) {
    return describeFailure(failure, "an unknown error");
}

bool OrvDomainRemoval::isConfirmedGone(std::string_view id, const std::optional<std::vector<std::string>>& listing) {
    if (!listing) return false;
    // An empty listing counts as gone, unlike a missing one.
    return std::none_of(listing->begin(), listing->end(), [&](const std::string& d) { return sameIdentifier(d, id); });
}

std::vector<std::string> OrvDomainRemoval::pending(const platform::SharedDefaults& defaults) {
    return defaults.stringListValue(pendingKey).value_or(std::vector<std::string>{});
}

void OrvDomainRemoval::markPending(const std::string& id, platform::SharedDefaults& defaults) {
    defaults.modify([&](nlohmann::json& object) {
        auto list = storedList(object);
        if (std::any_of(list.begin(), list.end(), [&](const std::string& d) { return sameIdentifier(d, id); })) return;
        list.push_back(id);
        object[std::string(pendingKey)] = list;
    });
}

void OrvDomainRemoval::clearPending(const std::string& id, platform::SharedDefaults& defaults) {
    defaults.modify([&](nlohmann::json& object) {
        auto list = storedList(object);
        std::erase_if(list, [&](const std::string& d) { return sameIdentifier(d, id); });
        // A stored value that storedList() rejects also ends up here as an empty list, so its key
        // is removed too.
        if (list.empty())
            object.erase(std::string(pendingKey));
        else
            object[std::string(pendingKey)] = list;
    });
}

OrvDomainRemoval::Due OrvDomainRemoval::due(const std::vector<std::string>& pending,
                                            const std::vector<std::string>& inUse) {
    Due split;
    for (const auto& id : pending) {
        // Pending {A, B} with b in use gives attempt {A} and dropped {B}, each id as it was
        // stored.
        const bool used = std::any_of(inUse.begin(), inUse.end(), [&](const std::string& u) { return sameIdentifier(u, id); });
        (used ? split.dropped : split.attempt).push_back(id);
    }
    return split;
}
