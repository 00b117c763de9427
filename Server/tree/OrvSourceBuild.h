// The working state of one space during a build, shared by the build's files. Not part of the
// source's interface.
#pragma once

#include "Server/tree/OrvSource.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct OrvSource::SpaceBuild {
    Built& built;
    NameList& names;
    std::int64_t& probeBudget;  // shared by all spaces of the build

    std::string id;   // as listed
    std::string key;  // lower-cased
    SharedString sharedKey;  // the key, one text shared by the space's entries and refs
    ItemIdentifier container;
    std::shared_ptr<OrvFeed> feed;

    // Item id -> folder entry of projects and placed nested items.
    std::unordered_map<std::string, ItemIdentifier> projects;
    // Top-level projects that got a folder, in item order.
    std::vector<const OrvItem*> shownProjects;
    std::unordered_set<ItemIdentifier> nestedItems;
    // Attachment folder id -> its entry.
    std::unordered_map<std::string, ItemIdentifier> folders;
    // Every entry this space added, in order.
    std::vector<ItemIdentifier> added;

    // Puts an entry of this space into the build.
    void add(Entry entry) {
        const ItemIdentifier identifier = entry.identifier;
        built.spaceOf.insert_or_assign(identifier, sharedKey);
        built.entries.insert_or_assign(identifier, std::move(entry));
        added.push_back(identifier);
    }
};

namespace orvbuild {

using DomainService::Entry;
using DomainService::EntryType;
using DomainService::ItemIdentifier;

// An entry as the build makes it: everything not given is zero, false or absent, and the user
// information is the shared empty one. Dates are seconds since 1970.
Entry makeEntry(std::string name, ItemIdentifier identifier, ItemIdentifier parent, DomainService::Version version,
                EntryType type, std::int64_t size, std::optional<double> created, std::optional<double> modified);

// `rows` ordered with `order` (a stable sort), as pointers into `rows`.
template <class Row, class Order>
std::vector<const Row*> sorted(const std::vector<Row>& rows, Order order) {
    std::vector<const Row*> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(&row);
    std::stable_sort(out.begin(), out.end(), [&](const Row* a, const Row* b) { return order(*a, *b); });
    return out;
}

template <class Row, class Order>
void stableSort(std::vector<const Row*>& rows, Order order) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Row* a, const Row* b) { return order(*a, *b); });
}

}  // namespace orvbuild
