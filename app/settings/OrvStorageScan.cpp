/*
 * Works out which files of the account's drive take up space on this computer, and removes those
 * that may go. A scan finds the account's domain, pages through its placement records and marks
 * each file as kept, unlocated or uploading. removeDownloads evicts what carries none of these
 * marks, then scans again to learn how much was freed. The remaining functions turn scans,
 * outcomes and errors into totals and sentences and touch no files. No state is held between
 * calls: each one works from the Drive or values it is given.
 */
#include "app/settings/OrvStorageScan.h"

#include "Server/mounts/OrvMounts.h"
#include "platform/Log.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace {

platform::Logger& storageLog() { return platform::Log::logger("storage"); }

std::string lowered(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string countPhrase(std::int64_t count) { return count == 1 ? "1 file" : std::to_string(count) + " files"; }
const char* verb(std::int64_t count) { return count == 1 ? "was" : "were"; }

}  // namespace

// The text here is plain description; message() picks the sentence for the user by kind.
OrvStorageScan::StorageError::StorageError(Kind kind)
    : std::runtime_error(kind == Kind::noDrive ? "no account drive" : "a kept space's folder has no location"),
      kind_(kind) {}

platform::Domain OrvStorageScan::drive(const Drive& drive) {
    if (!drive.domains) throw StorageError(StorageError::Kind::noDrive);
    // The first matching domain wins. With isAccountDomain unset nothing matches, which ends in
    // noDrive as well.
    for (const auto& domain : drive.domains->domains())
        if (drive.isAccountDomain && drive.isAccountDomain(domain.identifier)) return domain;
    throw StorageError(StorageError::Kind::noDrive);
}

std::vector<platform::MaterializedItem> OrvStorageScan::materializedItems(const Drive& drive,
                                                                          const platform::Domain& domain) {
    std::vector<platform::MaterializedItem> items;
    // The offset is the number of records held so far, and a page shorter than asked for is the
    // last. With 2000 records and pages of 1000 there are three requests, at 0, 1000 and 2000, the
    // third returning nothing. The cap ends the loop even if full pages keep coming.
    for (std::size_t request = 0; request < maxPageRequests; ++request) {
        auto page = drive.page ? drive.page(domain.identifier, items.size(), drive.pageSize)
                               : drive.domains->materializedItems(domain.identifier, items.size(), drive.pageSize);
        const bool last = page.size() < drive.pageSize;
        items.insert(items.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
        if (last) break;
    }
    return items;
}

OrvStorageScan::Scan OrvStorageScan::scan(const Drive& drive, const std::set<std::string>& kept) {
    const auto domain = OrvStorageScan::drive(drive);
    const auto items = materializedItems(drive, domain);

    // The kept spaces' folders, by the id as the shown spaces list it.
    std::vector<std::string> keptPrefixes;
    // With nothing kept, neither the shown spaces nor the folder locations are asked for.
    if (!kept.empty()) {
        std::unordered_set<std::string> downloaded;
        for (const auto& item : items) downloaded.insert(item.itemIdentifier);
        // Maps the folded id to the id as listed, because the folder identifier has to be built
        // from the listed spelling: a kept "ab1" finds a listed "AB1".
        std::map<std::string, std::string> listed;
        if (drive.mountedSpaces)
            for (const auto& [id, name] : drive.mountedSpaces()) listed.emplace(lowered(id), id);
        for (const auto& id : kept) {
            const auto space = listed.find(lowered(id));
            if (space == listed.end()) continue;  // not shown: nothing of it is in the drive
            const auto folder = OrvMounts::spaceFolderItemIdentifier(space->second);
            const auto location = drive.domains->userVisiblePath(domain, folder);
            if (!location) {
                // The folder is on this computer but its place is unknown, so its files couldn't
                // be told from removable ones. Giving up the whole scan keeps removeDownloads from
                // evicting them. If the folder isn't downloaded, the space is passed over.
                if (downloaded.count(folder)) throw StorageError(StorageError::Kind::keptSpaceUnreadable);
                continue;
            }
            // Ends in exactly one slash, so that only whole folder names match: "/d/Team/" covers
            // "/d/Team/a" but not "/d/Team 2/a".
            auto prefix = location->lexically_normal().string();
            while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
            keptPrefixes.push_back(prefix + "/");
        }
    }

    Scan scan;
    scan.files.reserve(items.size());
    for (const auto& item : items) {
        if (item.isFolder) continue;
        ScannedFile file;
        file.id = item.itemIdentifier;
        file.uploading = item.pending;
        // Without a location there is no size, so the file stays at 0 bytes and unmeasured.
        // Uploading is cleared so that it counts under one heading only.
        if (!item.located) {
            file.unlocated = true;
            file.uploading = false;
            scan.files.push_back(std::move(file));
            continue;
        }
        // Gone, or no longer a regular file: nothing of it is downloaded.
        if (!item.allocatedBytes) continue;
        if (!keptPrefixes.empty()) {
            // Normalised the same way as the prefixes, by text alone, or equal paths could compare
            // as different.
            const auto path = (domain.rootFolder / item.relativePath).lexically_normal().string();
            file.inKeptSpace = std::any_of(keptPrefixes.begin(), keptPrefixes.end(),
                                           [&](const std::string& prefix) { return path.rfind(prefix, 0) == 0; });
        }
        file.bytes = *item.allocatedBytes;
        file.measured = true;
        scan.files.push_back(std::move(file));
    }
    return scan;
}

// Each scanned file reached by the loop falls under one count, tested in the order kept,
// unlocated, uploading. A kept file that is also uploading therefore counts as kept.
OrvStorageScan::Outcome OrvStorageScan::removeDownloads(const Drive& drive, const std::set<std::string>& kept) {
    const auto domain = OrvStorageScan::drive(drive);
    const auto before = scan(drive, kept);
    Outcome outcome;
    std::unordered_set<std::string> evicted;
    for (const auto& file : before.files) {
        if (file.inKeptSpace) {
            ++outcome.inKeptSpaces;
            continue;
        }
        if (file.unlocated) {
            ++outcome.unlocated;
            continue;
        }
        if (file.uploading) {
            ++outcome.unsynced;
            continue;
        }
        // Asked only when an eviction would follow, so files skipped above never end the run. The
        // counts so far are returned.
        if (drive.stopped && drive.stopped()) {
            outcome.stopped = true;
            break;
        }
        try {
            drive.domains->evictAndWait(domain.identifier, file.id);
            ++outcome.evicted;
            evicted.insert(file.id);
        } catch (const platform::DomainError& e) {
            // The file may have been edited since the scan, so a refusal here counts the same as
            // one already marked as uploading. A refused file doesn't stop the rest.
            if (e.code() == platform::DomainError::Code::unsyncedEdits) {
                ++outcome.unsynced;
            } else if (e.code() == platform::DomainError::Code::busy) {
                ++outcome.inUse;
            } else {
                ++outcome.failed;
                // The summary quotes only the first failure; the log has them all.
                if (!outcome.firstFailure) outcome.firstFailure = e.what();
                storageLog().error("evict %s failed: %s", file.id, std::string(e.what()));
            }
        }
    }
    // Without the second scan, freed and after stay empty.
    if (outcome.stopped) return outcome;
    try {
        auto after = scan(drive, kept);
        auto bytesOf = [](const Scan& s) {
            std::unordered_map<std::string, std::int64_t> out;
            for (const auto& f : s.files) out.emplace(f.id, f.bytes);  // the first entry of an id stays
            return out;
        };
        const auto was = bytesOf(before);
        const auto is = bytesOf(after);
        std::int64_t freed = 0;
        // Looks only at evicted files, so downloads that arrive meanwhile don't lower the result.
        // A file of 10 MB that is gone afterwards adds 10, one still taking 4 adds 6, and one that
        // has grown adds nothing.
        for (const auto& id : evicted) {
            const auto b = was.count(id) ? was.at(id) : 0;
            const auto a = is.count(id) ? is.at(id) : 0;
            if (b > a) freed += b - a;
        }
        outcome.freed = freed;
        outcome.after = std::move(after);
    } catch (const std::exception&) {
        // Only the space freed goes unmeasured.
    }
    return outcome;
}

OrvStorageScan::Totals OrvStorageScan::totals(const Scan& scan) {
    Totals totals;
    for (const auto& file : scan.files) {
        // An unmeasured file adds 0 bytes, so with any of them the sum is a lower bound.
        totals.downloadedBytes += file.bytes;
        if (file.inKeptSpace) totals.keptBytes += file.bytes;
        if (!file.measured) ++totals.unmeasured;
    }
    return totals;
}

std::string OrvStorageScan::summary(const Outcome& o, const ByteText& bytes) {
    std::vector<std::string> sentences;
    // Skipped files in kept spaces don't count as something to do; they only decide which "Nothing
    // to remove" sentence is used. Three files evicted and one in use give "Freed ..." followed by
    // "1 file open in an app was kept."
    const bool anything = o.evicted || o.unsynced || o.inUse || o.failed || o.unlocated;
    if (anything && !o.freed)
        sentences.push_back("Removed " + countPhrase(o.evicted) + " from this computer; the space freed couldn't be measured.");
    else if (anything)
        sentences.push_back("Freed " + bytes(*o.freed) + ".");
    else if (o.inKeptSpaces > 0)
        sentences.push_back("Nothing to remove outside the spaces you keep downloaded.");
    else
        sentences.push_back("Nothing to remove: no Orvale files are downloaded.");
    if (o.unsynced > 0)
        sentences.push_back(countPhrase(o.unsynced) + " with changes not uploaded yet " + verb(o.unsynced) + " kept.");
    if (o.inUse > 0) sentences.push_back(countPhrase(o.inUse) + " open in an app " + verb(o.inUse) + " kept.");
    if (o.unlocated > 0)
        sentences.push_back(countPhrase(o.unlocated) + " Orvale couldn't locate " + verb(o.unlocated) + " kept.");
    if (o.failed > 0)
        sentences.push_back(countPhrase(o.failed) + " couldn't be removed" + (o.firstFailure ? ": " + *o.firstFailure : "") + ".");
    std::string out;
    for (const auto& s : sentences) out += (out.empty() ? "" : " ") + s;
    return out;
}

// StorageError is caught first because it derives from std::exception and would otherwise get the
// general text.
std::string OrvStorageScan::message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const StorageError& e) {
        if (e.kind() == StorageError::Kind::noDrive) return "The Orvale drive isn't set up on this computer yet.";
        return "Orvale couldn't find the spaces you keep downloaded, so nothing was removed. Try again in a moment.";
    } catch (const std::exception& e) {
        return std::string("Orvale couldn't read what is downloaded: ") + e.what();
    } catch (...) {
        return "Orvale couldn't read what is downloaded: unknown error";
    }
}

OrvStorageScan::Detail OrvStorageScan::downloadedSummary(const State& state, const ByteText& bytes) {
    // An error hides an amount that is still held from earlier.
    if (state.measureError) return {*state.measureError, true};
    if (!state.downloadedBytes) return {state.measuring ? "Measuring…" : "Not measured yet.", false};
    // Zero bytes means nothing is downloaded only if every file was measured. Otherwise the text
    // starts with "At least", even at zero.
    if (*state.downloadedBytes == 0 && state.unmeasured == 0) return {"No Orvale files are downloaded on this computer.", false};
    std::string text = state.unmeasured >= 1 ? "At least " : "";
    text += bytes(*state.downloadedBytes) + " of Orvale files are downloaded on this computer.";
    // Kept bytes are part of the downloaded amount, not added to it.
    if (state.keptBytes > 0) text += " " + bytes(state.keptBytes) + " of it is in spaces you keep downloaded.";
    return {text, false};
}

std::string OrvStorageScan::onlineOnlyMessage(const std::string& keptNames, const std::string& webDomain) {
    const std::string skip = keptNames.empty() ? "Spaces you keep downloaded are skipped (none are kept right now)."
                                               : "Spaces you keep downloaded are skipped: " + keptNames + ".";
    return "Downloaded Orvale files are removed from this computer and stay on " + webDomain +
           ". Each one downloads again when you open it. Files with changes not uploaded yet, and files open in an "
           "app, are kept. " +
           skip;
}
