// Deletion warnings: the texts the extension shows when the user deletes a file that share links
// or review versions reach, or a folder holding linked files that Finder does not show.
#include "Server/tree/OrvSource.h"

#include "Common/OrvItemIdentity.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvText.h"

#include <algorithm>
#include <set>

using DomainService::Entry;
using DomainService::EntryType;

namespace {

bool precedes(const std::string& a, const std::string& b) { return OrvText::precedesInNameOrder(a, b); }

std::string quoted(const std::string& name) { return "\xE2\x80\x9C" + name + "\xE2\x80\x9D"; }

}  // namespace

// Turns a usage answer into the text for the delete dialog, or nullopt when there is nothing to
// say. An unanswered check and a complete answer with zero counts both give nullopt. Zero counts
// from an incomplete check still produce a text, because a link or version may have been missed.
std::optional<std::string> OrvSource::deleteWarningText(const OrvUsageAnswer& answer) {
    const auto* counts = std::get_if<OrvUsageAnswer::Answered>(&answer.value());
    if (!counts) return std::nullopt;
    if (counts->shareLinks < 1 && counts->versions < 1 && counts->complete) return std::nullopt;
    // Each sentence is a separate part, joined by single spaces at the end. With 2 share links, 0
    // versions and an incomplete check the parts are "2 share links reach it, and people with them
    // lose access to it.", "There may be more." and the restore hint.
    std::vector<std::string> parts;
    if (counts->shareLinks == 1) {
        parts.emplace_back("A share link reaches it, and people with the link lose access to it.");
    } else if (counts->shareLinks > 1) {
        parts.push_back(std::to_string(counts->shareLinks) + " share links reach it, and people with them lose access to it.");
    }
    if (counts->versions == 1) {
        parts.emplace_back("It's the media for a review version.");
    } else if (counts->versions > 1) {
        parts.push_back("It's the media for " + std::to_string(counts->versions) + " review versions.");
    }
    // This has to follow the two count sentences: whether parts is still empty decides between a
    // sentence that stands alone and one that continues the counts.
    if (!counts->complete)
        parts.emplace_back(parts.empty() ? "Orvale couldn't check every share link and review version that may use it."
                                         : "There may be more.");
    parts.emplace_back("You can restore it from Deleted files in Orvale.");
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
}

// Writes the warning into a file's user information; other entry types come back untouched. A
// missing answer and an answer without a text both clear the state and the current warning.
Entry OrvSource::withDeleteWarning(Entry entry, const std::optional<OrvUsageAnswer>& answer) {
    if (entry.type != EntryType::file) return entry;
    const auto text = answer ? deleteWarningText(*answer) : std::nullopt;
    const auto& info = *entry.userInfo;
    std::optional<std::int64_t> state;
    std::optional<std::string> warning;
    std::optional<std::string> last;
    if (text) {
        state = 1;
        warning = text;
        last = text;
    } else {
        // When the warning goes away its text moves to lastDeleteWarning. If there was no current
        // warning, the older last text stays, so repeated calls without a warning don't lose it.
        last = info.deleteWarning ? info.deleteWarning : info.lastDeleteWarning;
    }
    // Unchanged user information stays shared.
    if (info.deleteWarningState == state && info.deleteWarning == warning && info.lastDeleteWarning == last) return entry;
    auto& edited = entry.userInfo.edit();
    edited.deleteWarningState = state;
    edited.deleteWarning = std::move(warning);
    edited.lastDeleteWarning = std::move(last);
    return entry;
}

// Copies the last warning from the previous state of a file to a newly built entry that has none.
// Nullopt means there is nothing to carry and next can be used as it is; a text already in next is
// not replaced.
std::optional<Entry> OrvSource::carryingLastWarning(const Entry& next, const Entry* previous) {
    if (next.type != EntryType::file || next.userInfo->lastDeleteWarning || !previous ||
        !previous->userInfo->lastDeleteWarning)
        return std::nullopt;
    Entry carried = next;
    carried.userInfo.edit().lastDeleteWarning = previous->userInfo->lastDeleteWarning;
    return carried;
}

// Indexes folders and files once so that the walk in hiddenLinkedFileNames needs only lookups.
// Keys are the item id, a slash and the folder id, so folder F of item 7 is "7/F". Files whose
// source is "upload" and files outside a folder are left out.
OrvSource::LinkedFileMaps OrvSource::linkedFileMaps(const OrvSpaceRows& rows) {
    LinkedFileMaps maps;
    for (const auto& folder : rows.folders)
        if (folder.parentFolderId) maps.childFolders[folder.itemId + "/" + *folder.parentFolderId].push_back(folder.id);
    for (const auto& file : rows.files)
        if (file.source != "upload" && file.folderId) maps.hiddenFiles[file.itemId + "/" + *file.folderId].push_back(file.name);
    return maps;
}

// Collects the hidden file names in a folder and in the folders below it, with an explicit stack
// instead of recursion. The folder itself is visited from the start, so a loop in the parent links
// ends the walk instead of repeating it. Equal names are kept, which makes the size of the result
// a count of files.
std::vector<std::string> OrvSource::hiddenLinkedFileNames(const std::string& folderId, const std::string& itemId,
                                                          const LinkedFileMaps& maps) {
    std::set<std::string> visited{folderId};
    std::vector<std::string> stack{folderId};
    std::vector<std::string> names;
    while (!stack.empty()) {
        const std::string key = itemId + "/" + stack.back();
        stack.pop_back();
        if (auto hidden = maps.hiddenFiles.find(key); hidden != maps.hiddenFiles.end())
            names.insert(names.end(), hidden->second.begin(), hidden->second.end());
        if (auto children = maps.childFolders.find(key); children != maps.childFolders.end()) {
            for (const auto& child : children->second)
                if (visited.insert(child).second) stack.push_back(child);
        }
    }
    // The stack yields folders in no useful order; sorting gives a stable notice text, and
    // withLinkedFiles compares that text to detect a change.
    std::stable_sort(names.begin(), names.end(), precedes);
    return names;
}

std::optional<std::string> OrvSource::linkedFilesNotice(const std::vector<std::string>& names) {
    const std::size_t count = names.size();
    if (count == 0) return std::nullopt;
    std::string list;
    if (count == 1) {
        list = quoted(names[0]);
    } else {
        // Up to three names are written out, and from four files on the rest becomes a number.
        // Three files give shown 3 and joined 2, so "a, b and c"; five give joined 3, so "a, b, c
        // and 2 more".
        const std::size_t shown = std::min<std::size_t>(count, 3);
        const std::size_t joined = count <= 3 ? shown - 1 : shown;
        for (std::size_t i = 0; i < joined; ++i) list += (i > 0 ? ", " : "") + quoted(names[i]);
        list += " and ";
        list += count <= 3 ? quoted(names[shown - 1]) : std::to_string(count - 3) + " more";
    }
    const std::string phrase = count == 1 ? "a linked file" : std::to_string(count) + " linked files";
    const std::string pronoun = count == 1 ? "it" : "them";
    return "It holds " + phrase + " the file manager doesn't show: " + list + ". Deleting the folder removes " + pronoun +
           " from Orvale too. You can restore " + pronoun + " from Deleted files in Orvale.";
}

// Sets the count and the notice together on a folder. An empty list clears both, so a folder whose
// linked files are gone loses its old notice.
Entry OrvSource::withLinkedFiles(Entry entry, const std::vector<std::string>& names) {
    if (entry.type != EntryType::folder) return entry;
    const std::optional<std::int64_t> count =
        names.empty() ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(names.size()));
    auto notice = linkedFilesNotice(names);
    if (entry.userInfo->linkedFileCount == count && entry.userInfo->linkedFilesNotice == notice) return entry;
    auto& info = entry.userInfo.edit();
    info.linkedFileCount = count;
    info.linkedFilesNotice = std::move(notice);
    return entry;
}

// Drops pending usage checks whose item is no longer in the tree. The keys are service ids, so
// they are converted to item identifiers before the lookup.
std::map<std::string, OrvSource::OrvUsagePending> OrvSource::pruneUsagePending(
    std::map<std::string, OrvUsagePending> pending, const EntryMap& entries) {
    std::erase_if(pending, [&](const auto& item) { return !entries.contains(OrvItemIdentity::itemId(item.first)); });
    return pending;
}
