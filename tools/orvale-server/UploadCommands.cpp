#include "tools/orvale-server/UploadCommands.h"

#include "Server/journal/OrvWriteJournal.h"
#include "Server/session/OrvAuth.h"
#include "Server/uploads/OrvMultipartCoordinator.h"
#include "Server/uploads/OrvTransferSummary.h"
#include "platform/AsciiText.h"
#include "platform/Container.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace uploadcommands {
namespace {

std::string isoTime(platform::WallTime time) {
    const auto seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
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
    return plan.fileName ? "\"" + *plan.fileName + "\"" : std::string("(a save, version ") + *plan.versionId + ")";
}

}  // namespace

int showUploads(const std::optional<std::filesystem::path>& container) {
    const std::filesystem::path folder = container ? *container : platform::Container::path();
    auto options = OrvAuth::systemOptions();
    options.container = folder;
    OrvAuth auth(std::move(options));
    const auto session = auth.session();
    if (!session || session->userId.empty()) {
        std::fprintf(stderr, "orvale-server: not signed in; sign in first to see the account's uploads\n");
        return 1;
    }
    const std::string account = platform::asciiLowercased(session->userId);
    const auto root = folder / "upload-control";

    // What the write journals prove: the registrations and new versions the service acknowledged.
    // (The application adds what the live trees show.)
    OrvTransferSummary::Proof proof;
    try {
        for (const auto& journal : OrvWriteJournal::journalFiles(folder / "write-recovery", account)) {
            try {
                const auto acknowledged = OrvWriteJournal(journal.url, account, journal.spaceId).acknowledgedAttachmentWrites();
                for (const auto& id : acknowledged.registeredAttachmentIds)
                    proof.acknowledgedAttachments.insert(platform::asciiLowercased(id));
                for (const auto& id : acknowledged.newVersionIds)
                    proof.acknowledgedVersions.insert(platform::asciiLowercased(id));
            } catch (const std::exception& e) {
                std::printf("journal %s unreadable: %s\n", journal.spaceId.c_str(), e.what());
            }
        }
    } catch (const std::exception& e) {
        std::printf("write journals unreadable: %s\n", e.what());
    }

    OrvMultipartCoordinator::Histories histories;
    OrvMultipartCoordinator::ParkedUploads parked;
    try {
        histories = OrvMultipartCoordinator::histories(root, account);
        parked = OrvMultipartCoordinator::parkedUploads(root, account);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvale-server: upload histories could not be listed: %s\n", e.what());
        return 1;
    }
    for (const auto& h : histories.histories) {
        std::string line = "history " + h.key + " " + phaseText(h.phase) + " " + nameOf(h.plan) + " " +
                           std::to_string(h.plan.size) + " bytes, changed " + isoTime(h.modified);
        if (h.phase == OrvMultipartCoordinator::Phase::completed)
            line += proof.confirms(h.plan) ? ", confirmed online" : ", not yet confirmed";
        if (!h.hasDigest) line += ", no fingerprint";
        if (h.abortError) line += ", " + *h.abortError;
        std::printf("%s\n", line.c_str());
    }
    for (const auto& p : parked.parked)
        std::printf("parked %s %s %s%s\n", p.key.c_str(), phaseText(p.phase).c_str(), nameOf(p.plan).c_str(),
                    p.canDiscard() ? ", can be discarded" : "");
    for (const auto& u : histories.unreadable)
        std::printf("unreadable %s %s: %s\n", u.key.c_str(), causeText(u.cause), u.reason.c_str());

    const auto now = std::chrono::system_clock::now();
    const OrvTransferSummary summary(histories.histories, static_cast<std::int64_t>(histories.unreadable.size()), proof, now);
    std::printf("summary: %s\n", summary.menuDetail().value_or("no uploads under way").c_str());
    if (auto progress = summary.progressDetail(now)) std::printf("progress: %s\n", progress->c_str());
    return 0;
}

}  // namespace uploadcommands
