/*
 * Prints a report on one account's uploads from the files in a container folder. The session
 * supplies the account, the write journals are gathered into a proof, and the coordinator then
 * lists the histories and the parked uploads. The proof has to come first, because it decides
 * whether a completed history is printed as confirmed and it also feeds the closing summary. An
 * unreadable journal costs a printed line and its own evidence, whereas a missing session or a
 * failed listing ends the command with 1.
 */
#include "tools/orvale-server/UploadCommands.h"

#include "Server/journal/OrvWriteJournal.h"
#include "Server/session/OrvAuth.h"
#include "Server/uploads/OrvMultipartCoordinator.h"
#include "Server/uploads/OrvTransferSummary.h"
#include "platform/AsciiText.h"
#include "platform/Container.h"
#include "tools/support/CommandLine.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace uploadcommands {
namespace {

std::string isoTime(platform::WallTime time) {
    const auto seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The fields are in UTC, as the literal Z in the format claims. A four-digit year gives 20
    // characters, which leaves room to spare in the 32.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string phaseText(OrvMultipartCoordinator::Phase phase) { return std::string(json::enumToWire(phase)); }

const char* causeText(OrvMultipartCoordinator::Unreadable::Cause cause) {
    switch (cause) {
        case OrvMultipartCoordinator::Unreadable::Cause::newer: return "newer";
        case OrvMultipartCoordinator::Unreadable::Cause::damaged: return "damaged";
        case OrvMultipartCoordinator::Unreadable::Cause::transient: return "transient";
    }
    return "?";
}

std::string nameOf(const OrvMultipartPlan& plan) {
    // The file name decides the form: a plan that has one shows it in quotes, and one without is
    // shown as a save under its version id.
    return plan.fileName ? "\"" + *plan.fileName + "\"" : std::string("(a save, version ") + *plan.versionId + ")";
}

}  // namespace

// Names, keys, reasons and errors come from the records and journals in the container, which
// anything may have written: every line goes out through printLine, no byte of it a control.
int showUploads(const std::optional<std::filesystem::path>& container) {
    using toolsupport::printLine;
    const std::filesystem::path folder = container ? *container : platform::Container::path();
    auto options = OrvAuth::systemOptions();
    // The session is looked up in the same container as the uploads, so the account and the
    // records reported belong together.
    options.container = folder;
    OrvAuth auth(std::move(options));
    const auto session = auth.session();
    if (!session || session->userId.empty()) {
        toolsupport::printError("orvale-server", "not signed in; sign in first to see the account's uploads");
        return 1;
    }
    // Ids are lowercased here and before they enter the proof, so differences in letter case do
    // not split one id into two.
    const std::string account = platform::asciiLowercased(session->userId);
    const auto root = folder / "upload-control";

    // What the write journals prove: the registrations and new versions the service acknowledged.
    // (The application adds what the live trees show.)
    OrvTransferSummary::Proof proof;
    // The inner try gives up one journal and goes on with the next; the outer one catches a
    // failure to list them. Neither ends the command, and the proof keeps what was gathered until
    // then.
    try {
        for (const auto& journal : OrvWriteJournal::journalFiles(folder / "write-recovery", account)) {
            try {
                const auto acknowledged = OrvWriteJournal(journal.url, account, journal.spaceId).acknowledgedAttachmentWrites();
                for (const auto& id : acknowledged.registeredAttachmentIds)
                    proof.acknowledgedAttachments.insert(platform::asciiLowercased(id));
                for (const auto& id : acknowledged.newVersionIds)
                    proof.acknowledgedVersions.insert(platform::asciiLowercased(id));
            } catch (const std::exception& e) {
                printLine("journal " + journal.spaceId + " unreadable: " + e.what());
            }
        }
    } catch (const std::exception& e) {
        printLine(std::string("write journals unreadable: ") + e.what());
    }

    OrvMultipartCoordinator::Histories histories;
    OrvMultipartCoordinator::ParkedUploads parked;
    try {
        // Both lists are fetched before either is printed, so a failure in the second does not
        // leave half a report on the output.
        histories = OrvMultipartCoordinator::histories(root, account);
        parked = OrvMultipartCoordinator::parkedUploads(root, account);
    } catch (const std::exception& e) {
        // Lines about journals may still be buffered; flushing puts them ahead of the error line.
        std::fflush(stdout);
        toolsupport::printError("orvale-server", std::string("upload histories could not be listed: ") + e.what());
        return 1;
    }
    for (const auto& h : histories.histories) {
        std::string line = "history " + h.key + " " + phaseText(h.phase) + " " + nameOf(h.plan) + " " +
                           std::to_string(h.plan.size) + " bytes, changed " + isoTime(h.modified);
        // Only a completed history is checked against the proof. The suffixes are independent, so
        // one line can carry the confirmation, the missing fingerprint and the abort error, in
        // that order.
        if (h.phase == OrvMultipartCoordinator::Phase::completed)
            line += proof.confirms(h.plan) ? ", confirmed online" : ", not yet confirmed";
        if (!h.hasDigest) line += ", no fingerprint";
        if (h.abortError) line += ", " + *h.abortError;
        printLine(line);
    }
    for (const auto& p : parked.parked)
        printLine("parked " + p.key + " " + phaseText(p.phase) + " " + nameOf(p.plan) +
                  (p.canDiscard() ? ", can be discarded" : ""));
    for (const auto& u : histories.unreadable)
        printLine("unreadable " + u.key + " " + causeText(u.cause) + ": " + u.reason);

    // One reading of the clock serves the summary and its progress detail, so both describe the
    // same moment.
    const auto now = std::chrono::system_clock::now();
    const OrvTransferSummary summary(histories.histories, static_cast<std::int64_t>(histories.unreadable.size()), proof, now);
    // The fallback text keeps the summary line in the report even when there is no menu detail.
    printLine("summary: " + summary.menuDetail().value_or("no uploads under way"));
    if (auto progress = summary.progressDetail(now)) printLine("progress: " + *progress);
    return 0;
}

}  // namespace uploadcommands
