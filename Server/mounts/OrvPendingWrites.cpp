/*
 * Collects an account's pending journal writes and unfinished uploads into one report, and passes
 * a retry or dismissal of a single row to the sync feed of its space. A journal that cannot be
 * read still appears, as a row that explains why and allows no action, so one bad file does not
 * hide the others. Both actions check the row first, then resolve user, builder and feed in that
 * order, and answer through the completion. Their callbacks hold the builder until the feed
 * replies, then ask the affected feed for a fresh snapshot if the action succeeded.
 */
#include "Server/mounts/OrvPendingWrites.h"

#include "Common/CommonError.h"
#include "Common/Json.h"
#include "Common/OrvItemIdentity.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvParkedWrites.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/mounts/OrvUploadRecords.h"
#include "Server/tree/OrvSource.h"

#include "platform/Log.h"

#include <fstream>
#include <iterator>

namespace {

platform::Logger& recoveryLog() { return platform::Log::logger("write-recovery"); }

// The largest journal file looked into for its format version.
constexpr std::uintmax_t versionProbeBytes = 32'000'000;

// The file's "version" when it is a JSON object with an integer there; none otherwise.
std::optional<std::int64_t> storedVersion(const std::filesystem::path& file) {
    // Used only to explain a journal that already failed to load, so any trouble here just means
    // "no version known" and must not throw a second error over the first.
    std::error_code error;
    // symlink_status looks at the entry itself, so a symbolic link is not followed and yields
    // none.
    const auto status = std::filesystem::symlink_status(file, error);
    if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
    const auto size = std::filesystem::file_size(file, error);
    // The file is read into memory whole, hence the limit; one of exactly 32,000,000 bytes is
    // still read.
    if (error || size > versionProbeBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    try {
        const auto value = json::parse(text);
        if (!value.is_object()) return std::nullopt;
        const auto version = value.find("version");
        if (version == value.end() || !version->is_number_integer()) return std::nullopt;
        return version->get<std::int64_t>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

OrvWriteResult refusal(const std::string& text) { return OrvWriteResult::failure(OrvWriteError::notSent(text)); }

}  // namespace

OrvPendingWritesReport OrvPendingWrites::report(const OrvFacadeScope& scope) {
    if (!scope.container) return {};
    const auto account = scope.recoveryAccount();
    if (!account) return {};
    auto result = build(*scope.container, *account);
    // The account is read a second time because the user may change while the files are being
    // read. If it differs or is gone, the finished report is thrown away, so one account's rows
    // are never returned to another.
    const auto again = scope.recoveryAccountAfresh();
    if (!again || *again != *account) throw CommonError::authenticationRequired();
    return result;
}

OrvPendingWritesReport OrvPendingWrites::build(const std::filesystem::path& container, const std::string& account) {
    OrvPendingWritesReport report;
    // Each journal's lines, and the uploads' last, gathered first and moved into the report once:
    // a report of thousands of lines grown piece by piece would move them again at each growth.
    std::vector<std::vector<OrvPendingWrite>> parts;
    const auto folder = container / OrvWriteJournal::folderName;
    for (const auto& file : OrvWriteJournal::journalFiles(folder, account)) {
        try {
            const OrvWriteJournal journal(file.url, account, file.spaceId);
            // If this throws, nothing of the journal has been added, so the row from the handler
            // is the only one for that space.
            parts.push_back(journal.pendingWrites());
        } catch (const std::exception& failure) {
            recoveryLog().error("❌ write history for space %{public}s could not be read: %{public}s", file.spaceId,
                                std::string(failure.what()));
            // current_exception() is valid only inside this handler; the helper rethrows it to
            // tell damage from a passing read error.
            parts.emplace_back().push_back(unreadableJournalRow(file.spaceId, file.url, std::current_exception()));
        }
    }
    try {
        // Uploads come last, and their failure leaves the journal rows gathered so far in the
        // report. The error text set in the handler tells the reader that the list is incomplete.
        parts.push_back(OrvUploadRecords::unfinishedUploadRows(container / "upload-control", account));
    } catch (const std::exception& failure) {
        platform::Log::logger("upload-discard")
            .error("❌ unfinished uploads could not be listed: %{public}s; showing the write journal without them",
                   std::string(failure.what()));
        report.uploadsError = uploadsIncomplete;
    }
    std::size_t lines = 0;
    for (const auto& part : parts) lines += part.size();
    report.writes.reserve(lines);
    for (auto& part : parts)
        report.writes.insert(report.writes.end(), std::make_move_iterator(part.begin()),
                             std::make_move_iterator(part.end()));
    return report;
}

OrvPendingWrite OrvPendingWrites::unreadableJournalRow(const std::string& spaceId, const std::filesystem::path& file,
                                                       const std::exception_ptr& error) {
    OrvPendingWrite row;
    // The prefix sets this id apart from a plain space id. With every permission flag false,
    // retryWrite and dismissWrite both refuse the row, and the retry refusal repeats the detail
    // text.
    row.id = "unreadable:" + spaceId;
    row.spaceId = spaceId;
    row.title = "Changes in space " + spaceId.substr(0, 8) + " could not be read";
    row.action = "unreadable";
    row.kind = OrvPendingWrite::Kind::write;
    row.detail = unreadableJournalDetail(file, error);
    row.canDiscard = false;
    row.canRetry = false;
    row.canDismiss = false;
    row.attempts = 0;
    return row;
}

std::string OrvPendingWrites::unreadableJournalDetail(const std::filesystem::path& file,
                                                      const std::exception_ptr& error) {
    // This build reads and writes format 2: only a version above it is newer.
    if (const auto version = storedVersion(file); version && *version > 2)
        return "A newer version of Orvale saved them. This computer kept them as they are; update Orvale to see them.";
    std::string description = "unknown error";
    try {
        // Rethrowing is how the stored exception's type is recovered. The decoding error is caught
        // ahead of the general case so it gets its own message; a null pointer or a foreign type
        // keeps "unknown error".
        if (error) std::rethrow_exception(error);
    } catch (const json::DecodeError&) {
        return "The saved history for this space is damaged. This computer kept it as it is; nothing was sent or changed.";
    } catch (const std::exception& failure) {
        description = failure.what();
    } catch (...) {
    }
    return "It could not be read just now (" + description + "). It will be checked again.";
}

void OrvPendingWrites::retryWrite(const OrvFacadeScope& scope, const OrvPendingWrite& row,
                                  RetryCompletion completion) {
    // Uploads are turned away before canRetry is looked at, so they get the advice on resuming
    // whatever their flag says. Refusals in this method are delivered through the completion
    // before it returns.
    if (row.kind == OrvPendingWrite::Kind::upload) return completion(refusal("Repeat the same orvctl put to finish an upload (it resumes from the parts already stored), or discard it"));
    if (!row.canRetry) return completion(refusal(row.detail.value_or("This change cannot be retried here")));
    const auto user = scope.signedInUserId();
    if (!user) return completion(refusal(signInToActMessage));
    auto source = scope.sourceOf(*user);
    // The feed is looked up in the row's own space, where the write is journaled, not in the
    // destination space.
    auto feed = source ? OrvFacadeScope::syncFeedOf(*source, row.spaceId) : nullptr;
    if (!feed) return completion(refusal("Enable this space and sign in before retrying"));

    // For a write with a destination space, the item is noted as in transit before the retry
    // starts. The lock ends with this block, so it is not held while the feed is called.
    if (row.destinationSpaceId && row.entityId && OrvUUID::parse(*row.entityId)) {
        std::lock_guard guard(source->lock);
        source->recordInTransit(OrvItemIdentity::itemId(*row.entityId), *row.destinationSpaceId);
    }
    // Capturing source keeps the builder alive until the answer arrives. On success the
    // destination's feed is asked for a snapshot, since the item now has to show up there; the
    // completion runs afterwards with the unchanged result.
    feed->retryWrite(row.id, [source, destination = row.destinationSpaceId,
                              completion = std::move(completion)](const OrvWriteResult& result) {
        if (result.isSuccess() && destination)
            if (auto arrival = OrvFacadeScope::feedOf(*source, *destination)) arrival->requestSnapshot();
        completion(result);
    });
}

void OrvPendingWrites::dismissWrite(const OrvFacadeScope& scope, const OrvPendingWrite& row,
                                    DismissCompletion completion) {
    using Answer = std::variant<bool, OrvWriteError>;
    // The kind is tested as well as the flag, so an upload row is refused even if it says it can
    // be dismissed.
    if (row.kind != OrvPendingWrite::Kind::write || !row.canDismiss)
        return completion(Answer(OrvWriteError::notSent("This change cannot be dismissed here")));
    const auto user = scope.signedInUserId();
    // A missing user falls through as a null builder and then a null feed, so the single check
    // below covers all three causes with one message.
    auto source = user ? scope.sourceOf(*user) : nullptr;
    auto feed = source ? OrvFacadeScope::syncFeedOf(*source, row.spaceId) : nullptr;
    if (!feed) return completion(Answer(OrvWriteError::notSent("Enable this space and sign in before dismissing")));

    feed->dismissWrite(row.id, row.attempts, [source, space = row.spaceId,
                                              completion = std::move(completion)](const Answer& answer) {
        // The answer holds either a bool or an error, so two tests are needed: get_if is null for
        // an error, and a false answer means nothing was closed. Only a true answer triggers the
        // follow-up; the caller receives the answer unchanged in each case.
        if (const bool* closed = std::get_if<bool>(&answer); closed && *closed) {
            OrvParkedWrites::postMayProceedIfParked();
            if (auto own = OrvFacadeScope::feedOf(*source, space)) own->requestSnapshot();
        }
        completion(answer);
    });
}
