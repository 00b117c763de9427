// Entry names: a Finder-safe form of every service name, siblings made unique in build order,
// and the refusals of names typed in Finder that cannot be sent to the service unchanged.
#include "Server/tree/OrvSource.h"

#include "Common/OrvUpload.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvText.h"
#include "Server/journal/OrvWireRules.h"
#include "Server/session/OrvClient.h"

#include <algorithm>

using DomainService::EntryType;

namespace {

constexpr std::string_view divisionSlash = "\xE2\x88\x95";  // U+2215

std::string replaceSlashes(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '/') {
            out += divisionSlash;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string OrvSource::finderSafeName(std::string_view name) {
    const auto fenced = OrvClient::fencedContent(name);
    std::string safe = replaceSlashes(fenced ? std::string_view(*fenced) : name);
    safe = OrvText::nfc(nameTrimSet.trimmed(safe));
    if (safe.empty() || safe == "." || safe == "..") safe = "Untitled";
    return composeFinderName(safe, "", false);
}

std::string OrvSource::recordName(std::string_view serviceName, ItemIdentifier identifier, NameList& list) {
    std::string safe = finderSafeName(serviceName);
    list.emplace_back(identifier, safe);
    return safe;
}

std::string OrvSource::siblingKey(std::string_view name) { return lowercasedForNameComparison(OrvText::nfc(name)); }

std::string OrvSource::uniqueSiblingName(std::string_view wanted, bool folder, std::unordered_set<std::string>& taken) {
    const std::string first = composeFinderName(wanted, "", folder);
    if (taken.insert(siblingKey(first)).second) return first;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = composeFinderName(first, " (" + std::to_string(n) + ")", folder);
        if (taken.insert(siblingKey(candidate)).second) return candidate;
    }
}

void OrvSource::disambiguateSiblings(EntryMap& entries, const NameList& list, ItemIdentifier root) {
    // Names need to differ among siblings only, so the list is taken one folder at a time, in list
    // order within each folder: one set of taken names in use at a time, instead of a set per
    // folder held for the whole tree.
    struct Named {
        ItemIdentifier parent;
        std::size_t order;  // in `list`
        Entry* entry;
    };
    std::vector<Named> named;
    named.reserve(list.size());
    std::unordered_set<ItemIdentifier> seen;
    seen.reserve(list.size());
    for (std::size_t order = 0; order < list.size(); ++order) {
        const ItemIdentifier identifier = list[order].first;
        if (!seen.insert(identifier).second) continue;
        auto entry = entries.find(identifier);
        if (entry == entries.end()) continue;
        named.push_back({entry->second.parent, order, &entry->second});
    }
    std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
        return a.parent != b.parent ? a.parent < b.parent : a.order < b.order;
    });

    const auto rename = [](Entry& entry, std::string name) {
        if (name != entry.name) entry.name = std::move(name);
    };
    std::unordered_set<std::string> taken;
    for (auto first = named.begin(); first != named.end();) {
        const auto last = std::find_if(first, named.end(), [&](const Named& n) { return n.parent != first->parent; });
        if (last - first == 1 && first->parent != root) {
            // Alone in its folder: the name as composed, with nothing to differ from.
            rename(*first->entry, composeFinderName(list[first->order].second, "", first->entry->type == EntryType::folder));
        } else {
            taken.clear();
            if (first->parent == root) taken.insert(".trash");
            for (auto sibling = first; sibling != last; ++sibling)
                rename(*sibling->entry, uniqueSiblingName(list[sibling->order].second,
                                                          sibling->entry->type == EntryType::folder, taken));
        }
        first = last;
    }
}

std::optional<std::string> OrvSource::folderNameRefusal(std::string_view name) {
    const std::string normalized = OrvText::nfc(name);
    if (utf16Length(normalized) > 100)
        return "Orvale folder names can be at most 100 characters (an emoji counts as 2). Rename the folder to sync it.";
    if (finderSafeName(normalized) != normalized || containsControlCharacter(normalized))
        return "Orvale can't use this folder name: it starts or ends with a space, or has a control character. "
               "Rename the folder to sync it.";
    return std::nullopt;
}

std::optional<std::string> OrvSource::fileNameRefusal(std::string_view name) {
    const std::string normalized = OrvText::nfc(name);
    if (finderSafeName(normalized) != normalized || !OrvMultipartPlan::fileNameAllowed(normalized))
        return std::string(OrvMultipartError::fileNameRefusedMessage);
    return std::nullopt;
}

std::string OrvSource::versionNamePrefix(std::optional<std::int64_t> number) {
    return number ? "V" + std::to_string(*number) + " " : std::string();
}
