// Identities and revisions of entries: every identifier and version is the hash of a text that
// names the object or its state, assembled exactly as below and hashed once. The write side
// recomputes the same texts, so none of them may change.
#include "Server/tree/OrvSource.h"

#include "Common/OrvItemIdentity.h"
#include "Server/journal/OrvUUID.h"

#include <charconv>
#include <cmath>
#include <system_error>

using DomainService::Entry;

namespace {

// Seconds of a row: updatedAt, else createdAt, else 0.
template <class Row>
double rowSeconds(const Row& row) {
    if (row.updatedAt) return *row.updatedAt;
    if (row.createdAt) return *row.createdAt;
    return 0;
}

double entrySeconds(const Entry& entry) {
    const auto& date = entry.metadata.contentModificationDate;
    return date ? date->secondsSince1970() : 0;
}

}  // namespace

std::string OrvSource::secondsText(double seconds) {
    char buffer[400];
    // Fixed notation with the fewest digits that read back to the same double.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (result.ec != std::errc()) return "0.0";  // not reachable: the buffer fits every double
    std::string text(buffer, result.ptr);
    if (std::isfinite(seconds) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::int64_t OrvSource::wholeSeconds(std::optional<double> seconds) {
    if (!seconds || std::isnan(*seconds)) return 0;
    const double whole = std::trunc(*seconds);
    if (whole >= 9223372036854775807.0) return INT64_MAX;  // 2^63 and above
    if (whole <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(whole);
}

std::int64_t OrvSource::contentRevision(const OrvFile& row) {
    if (row.currentVersionId) return OrvItemIdentity::contentRevision(*row.currentVersionId);
    return OrvItemIdentity::hash(legacyContentIdentity(row));
}

std::string OrvSource::legacyContentIdentity(const OrvFile& row) {
    return "legacy:" + secondsText(rowSeconds(row)) + ":" + std::to_string(row.size);
}

std::int64_t OrvSource::metadataRevision(const OrvFile& row, ItemIdentifier parent) {
    return OrvItemIdentity::hash(secondsText(rowSeconds(row)) + ":" + row.name + ":" + parent.description());
}

std::int64_t OrvSource::folderVersionIdentity(const Entry& entry, std::int64_t capabilities) {
    std::string text = "folder:" + entry.name + ":" + entry.parent.description() + ":" +
                       secondsText(entrySeconds(entry)) + ":" + std::to_string(capabilities);
    if (entry.userInfo->linkedFilesNotice) text += ":hidden:" + *entry.userInfo->linkedFilesNotice;
    if (entry.userInfo->keepDownloaded.value_or(false)) text += ":keep";
    return OrvItemIdentity::hash(text);
}

std::int64_t OrvSource::fileVersionIdentity(const Entry& entry, std::int64_t capabilities, std::optional<bool> used) {
    const auto& info = *entry.userInfo;
    std::string text = "file:" + entry.name + ":" + entry.parent.description() + ":" +
                       secondsText(entrySeconds(entry)) + ":" + std::to_string(capabilities);
    if (used.value_or(info.deleteWarningState == 1)) {
        text += ":used:";
        if (info.deleteWarning) {
            text += *info.deleteWarning;
        } else if (info.lastDeleteWarning) {
            text += *info.lastDeleteWarning;
        }
    }
    return OrvItemIdentity::hash(text);
}

std::string OrvSource::versionContentIdentity(std::string_view versionId) {
    // Sized exactly: a tree holds one for each of its files.
    constexpr std::string_view prefix = "version:";
    std::string identity;
    identity.reserve(prefix.size() + versionId.size());
    identity.append(prefix).append(asciiLowercased(versionId));
    return identity;
}

DomainService::ItemIdentifier OrvSource::recentlyDeletedIdentifier(std::string_view spaceId) {
    return OrvItemIdentity::itemId(asciiLowercased(spaceId) + ":recently-deleted");
}

std::optional<std::string> OrvSource::versionId(const std::optional<std::string>& contentIdentity) {
    constexpr std::string_view prefix = "version:";
    if (!contentIdentity || !contentIdentity->starts_with(prefix)) return std::nullopt;
    const std::string_view rest = std::string_view(*contentIdentity).substr(prefix.size());
    if (!OrvUUID::parse(rest)) return std::nullopt;
    return asciiLowercased(rest);
}
