/*
 * Remembers a bounded list of version ids per attachment, most recent last, and forgets the
 * attachments untouched for longest. remember() stores ids in lower-case UUID form, which
 * versions() relies on for its lookup and decode() enforces on a snapshot. `clock` is a counter
 * that orders entries by use, and it is saved with them.
 */
#include "Server/journal/OrvFormerVersions.h"

#include "Server/journal/OrvUUID.h"

#include <algorithm>

void OrvFormerVersions::remember(std::string_view attachmentId, const std::optional<std::string>& previous,
                                 const std::optional<std::string>& current) {
    std::vector<std::string> candidates;
    // `previous` goes first so that `current` ends up last, as the newest. Text that is not a UUID
    // is dropped.
    for (const auto* id : {&previous, &current})
        if (*id)
            if (auto uuid = OrvUUID::parse(**id)) candidates.push_back(uuid->text());
    const auto key = OrvUUID::parse(attachmentId);
    // Returns before an entry is created, since decode() refuses an empty list.
    if (!key || candidates.empty()) return;

    const std::int64_t now = ++clock;
    auto& entry = entries[key->text()];
    auto& list = entry.versions;
    for (const auto& candidate : candidates) {
        // Moves a known id to the end: [A, B, C] with previous A and current D becomes [B, C, A,
        // D].
        std::erase(list, candidate);
        list.push_back(candidate);
    }
    if (list.size() > versionsPerAttachment)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - versionsPerAttachment));
    entry.touched = now;

    // The slack spares a sort on each insertion: nothing is dropped until it is exceeded, then the
    // count falls back to `retainedAttachments` at once.
    if (entries.size() > retainedAttachments + evictionSlack) {
        std::vector<std::pair<std::int64_t, std::string>> byAge;
        byAge.reserve(entries.size());
        // Ids are copied, so erasing entries below does not disturb this list.
        for (const auto& [id, e] : entries) byAge.emplace_back(e.touched, id);
        std::stable_sort(byAge.begin(), byAge.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::size_t drop = entries.size() - retainedAttachments;
        for (std::size_t i = 0; i < drop; ++i) entries.erase(byAge[i].second);
    }
}

std::vector<std::string> OrvFormerVersions::versions(std::string_view attachmentId) const {
    // Lower-cased without parsing, so malformed text simply finds nothing.
    const auto it = entries.find(asciiLowercased(attachmentId));
    return it == entries.end() ? std::vector<std::string>{} : it->second.versions;
}

namespace {

bool isLowerUUID(const std::string& text) {
    const auto uuid = OrvUUID::parse(text);
    return uuid && uuid->text() == text;
}

}  // namespace

// Values are checked against the invariants that remember() keeps, so a damaged snapshot cannot
// bring in ids that would never match or lists without bound.
OrvFormerVersions::Entry OrvFormerVersions::Entry::decode(const json::ObjectReader& in) {
    Entry entry{in.required<std::vector<std::string>>("versions"), in.required<std::int64_t>("touched")};
    if (entry.versions.empty() || entry.versions.size() > versionsPerAttachment)
        throw json::DecodeError(json::childPath(in.path(), "versions"), "must hold 1 to 8 version ids");
    for (std::size_t i = 0; i < entry.versions.size(); ++i)
        if (!isLowerUUID(entry.versions[i]))
            throw json::DecodeError(json::indexPath(json::childPath(in.path(), "versions"), i),
                                    "not a lower-case UUID");
    return entry;
}

void OrvFormerVersions::Entry::encode(json::ObjectWriter& out) const {
    out.set("versions", versions);
    out.set("touched", touched);
}

OrvFormerVersions OrvFormerVersions::decode(const json::ObjectReader& in) {
    OrvFormerVersions value{in.required<std::map<std::string, Entry>>("entries"), in.required<std::int64_t>("clock")};
    for (const auto& [id, entry] : value.entries)
        if (!isLowerUUID(id)) throw json::DecodeError(json::childPath(in.path(), "entries"), "key not a lower-case UUID");
    return value;
}

void OrvFormerVersions::encode(json::ObjectWriter& out) const {
    out.set("entries", entries);
    // If the counter restarted at 0, older entries would look newer than fresh ones and outlast
    // them.
    out.set("clock", clock);
}
