/*
 * Builds the list of kept document saves for one account from the journal files in the recovery
 * folder. rows() picks the files by name, opens each journal under its lock and turns every save
 * into a row through row(), which derives the text, the allowed actions and the conflict copy's
 * address. A journal that throws does not stop the listing: it adds a placeholder row and the loop
 * goes on. Files and saves are sorted first, because neither directory order nor the container's
 * order is relied on.
 */
#include "Server/documents/OrvDocumentRecovery.h"

#include "Server/contract/OrvContract.h"
#include "Server/journal/OrvWriteError.h"
#include "platform/AsciiText.h"
#include "platform/HttpClient.h"
#include "Server/documents/OrvDocumentEditLog.h"

#include <algorithm>
#include <system_error>

namespace {

using Journal = OrvDocumentEditJournal;

// The first two states are decided by the state alone. The receipt counts only for a completed
// save, and one without a receipt gets the plain confirmation.
std::string detailOf(const Journal::Record& record) {
    switch (record.state) {
    case Journal::State::prepared: return "Kept on this computer; not sent to Orvale.";
    case Journal::State::uncertain: return "Orvale has not confirmed the result. Your edited copy is kept on this computer.";
    case Journal::State::completed: break;
    }
    if (record.receipt && record.receipt->outcome == OrvContract::Documents::SaveOutcome::conflictCopy)
        return "Orvale kept your edit as a conflict copy. The original was preserved.";
    return "Orvale confirmed this edit. Its local recovery copy can be cleared.";
}

}  // namespace

std::optional<std::string> OrvDocumentRecovery::conflictCopyAddress(std::string_view websiteOrigin,
                                                                  std::string_view path) {
    // "//host/…" or "@host/…" after the origin would name another host.
    if (!path.starts_with('/') || path.starts_with("//")) return std::nullopt;
    // Trailing slashes go because the path brings its own: an origin ending in "/" joined to
    // "/d/7" would otherwise hold "//d/7".
    std::string trimmed(websiteOrigin);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::string address = trimmed + std::string(path);
    // The joined text is parsed as a whole, so an origin that is empty or has another scheme gives
    // no address instead of an unusable one.
    const auto parts = platform::HttpClient::parseURL(address);
    if (!parts || parts->host.empty() || (parts->scheme != "https" && parts->scheme != "http")) return std::nullopt;
    return address;
}

OrvDocumentRecovery OrvDocumentRecovery::row(std::string_view spaceId, std::string_view account,
                                             const Journal::Record& record, std::string_view title,
                                             std::string_view websiteOrigin) {
    OrvDocumentRecovery row;
    row.id = std::string(spaceId) + ":" + record.request.saveId;
    row.spaceId = std::string(spaceId);
    row.title = std::string(title);
    row.detail = detailOf(record);
    // A prepared save can be retried and cleared, an uncertain one only retried, a completed one
    // only cleared. Clearing an uncertain save would drop the edited copy while its result is
    // still unknown.
    row.canRetry = record.state != Journal::State::completed;
    row.canClear = record.state != Journal::State::uncertain;
    if (record.receipt && record.receipt->conflictCopyUrl)
        row.conflictCopyURL = conflictCopyAddress(websiteOrigin, *record.receipt->conflictCopyUrl);
    row.accountId = platform::asciiLowercased(account);
    row.record = record;
    return row;
}

std::vector<OrvDocumentRecovery> OrvDocumentRecovery::rows(const std::filesystem::path& container,
                                                           std::string_view account, std::string_view websiteOrigin) {
    // Checked first, since the account becomes the prefix that selects the files.
    if (!OrvContract::isUUID(account)) throw OrvWriteError::notSent("Invalid document recovery identity");
    const std::string owner = platform::asciiLowercased(account);
    const auto folder = container / Journal::folderName;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        // A folder that does not exist means nothing was kept, so the list is empty. Other errors
        // are thrown, so that they are not mistaken for an empty list.
        if (error && error != std::errc::no_such_file_or_directory) throw std::system_error(error, "cannot list " + folder.string());
        return {};
    }

    const std::string prefix = owner + "-";
    std::vector<std::pair<std::string, std::string>> journals;  // file name, space
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
        // Cuts the space out of "<account>-<space>.json". With 36-character UUIDs the prefix is 37
        // long and the name 78, which leaves 78 - 37 - 5 = 36. The subtraction cannot wrap: the
        // prefix ends in "-", so it cannot overlap ".json".
        const std::string space = name.substr(prefix.size(), name.size() - prefix.size() - 5);
        if (OrvContract::isUUID(space)) journals.emplace_back(name, space);
    }
    std::sort(journals.begin(), journals.end());

    std::vector<OrvDocumentRecovery> rows;
    for (const auto& [name, space] : journals) {
        try {
            Journal journal(folder / name, owner, space);
            // Held until all rows of this journal are built, because `saves` and `base` point into
            // the journal's own data. Each row copies its record, so nothing refers to the journal
            // afterwards.
            std::lock_guard guard(journal.lock);
            std::vector<const Journal::Record*> saves;
            for (const auto& [_, record] : journal.disk().saves) saves.push_back(&record);
            std::sort(saves.begin(), saves.end(),
                      [](const auto* a, const auto* b) { return a->request.saveId < b->request.saveId; });
            for (const auto* record : saves) {
                const auto& bases = journal.disk().bases;
                const auto base = bases.find(record->request.contentVersion);
                rows.push_back(
                    row(space, owner, *record, base != bases.end() ? base->second.title : baselessTitle, websiteOrigin));
            }
        } catch (const std::exception& failure) {
            documentEditLog().error("❌ document recovery %{public}s unreadable: %{public}s", name, std::string(failure.what()));
            // canRetry, canClear and the record keep their empty defaults, so the row offers no
            // action but still needs attention. Rows already added from this journal before the
            // failure stay in the list.
            OrvDocumentRecovery unreadable;
            unreadable.id = space + ":unreadable";
            unreadable.spaceId = space;
            unreadable.title = unreadableTitle;
            unreadable.detail = unreadableDetail;
            unreadable.accountId = owner;
            rows.push_back(std::move(unreadable));
        }
    }
    return rows;
}
