// The seeded mutations of the crash test. The child program runs them against a journal on disk
// and reports each one done; the test replays the same seed in memory to know every state the file
// may hold. Everything the script does follows from the seed: its choices, the journal's UUIDs and
// the clock, which moves one second per step.
#pragma once

#include "Common/Json.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournal.h"
#include "platform/Clock.h"
#include "platform/HolderMark.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace crash_script {

inline const std::string kAccount = "0b7c2f3a-4d5e-4f60-8a71-92b3c4d5e6f7";
inline const std::string kSpace = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f70812";

// How the script reaches the journal file: through one journal object; through two, taking turns
// as the seed says, so that each finds the other's changes; or through a new object for every
// step, which reads the file afresh each time and keeps nothing between steps. All three give the
// same states, UUIDs and bytes.
enum class Writers { one, two, freshEachStep };

class Script {
public:
    Script(const std::filesystem::path& folder, std::uint64_t seed, Writers writers = Writers::one)
        : clock_(std::make_shared<platform::ManualWallClock>(platform::WallTime(std::chrono::seconds(1740000000)))),
          uuids_(OrvUUIDSource::seeded(seed)),
          choices_(seed * 2654435761u + 17),
          turns_(seed ^ 0x5bd1e995u),
          url_(OrvWriteJournal::fileURL(folder, kAccount, kSpace)),
          writers_(writers) {
        journals_.push_back(openJournal());
        if (writers_ == Writers::two) journals_.push_back(openJournal());
        // One process writes through all of them: while it lives, what it submitted stays
        // submitted, as its objects' marks keep it in one or two writers.
        if (writers_ == Writers::freshEachStep) liveProcess_ = std::make_unique<platform::HolderMark>(url_);
    }

    const std::filesystem::path& url() const { return url_; }

    // One seeded mutation. Refusals the journal gives (a completion of a removed record, a
    // dismissal that does not apply) are part of the script: they change nothing.
    void step(int index) {
        clock_->advance(std::chrono::seconds(1));
        if (writers_ == Writers::freshEachStep) journals_.front() = openJournal();
        const OrvWriteJournal& journal = *journals_[writers_ == Writers::two ? turns_() % 2 : 0];
        const auto pick = choices_() % 100;
        try {
            if (pick < 35 || operations_.empty()) {
                prepareNew(journal, index);
            } else if (pick < 45) {
                const auto& [requestId, body] = bodies_[choices_() % bodies_.size()];
                journal.prepare(requestId, body, json::canonical(body), body);
            } else if (pick < 70) {
                journal.beginSubmission(anyOperation(), choices_() % 3 == 0);
            } else if (pick < 92) {
                const auto& op = anyOperation();
                journal.complete(op, resultFor(op));
            } else if (pick < 96) {
                journal.dismiss(anyOperation().opId, static_cast<std::int64_t>(choices_() % 3), clock_->now());
            } else {
                const auto revision = static_cast<std::int64_t>(choices_() % 4);
                journal.fenceSaveBase("save:" + std::to_string(choices_() % 8), fileId(choices_() % 4), revision,
                                       revision, revision, std::nullopt, {}, [](const std::string&) { return 0; });
            }
        } catch (const OrvWriteError&) {
        }
    }

private:
    static std::string fileId(std::uint64_t n) {
        return "aaaaaaaa-1111-4222-8333-00000000000" + std::to_string(n % 10);
    }

    // Opening a journal whose file exists draws nothing from the seeded sources.
    std::unique_ptr<OrvWriteJournal> openJournal() const {
        return std::make_unique<OrvWriteJournal>(url_, kAccount, kSpace, 1024, 256,
                                                 OrvWriteJournalEnvironment{clock_, uuids_});
    }

    void prepareNew(const OrvWriteJournal& journal, int index) {
        const std::string id = fileId(choices_());
        json::Json body;
        switch (choices_() % 5) {
        case 0:
            body = {{"type", "attachment.delete"}, {"entityId", id}};
            break;
        case 1:
            body = {{"type", "attachment.rename"}, {"entityId", id}, {"fileName", "name " + std::to_string(index)}};
            break;
        case 2:
            body = {{"type", "folder.move"}, {"entityId", id}, {"parentFolderId", nullptr}};
            break;
        case 3:
            body = {{"type", "attachment.restore"}, {"entityId", id}};
            break;
        default:
            body = {{"type", "doc.create"}, {"entityId", id}, {"data", {{"title", "Notes " + std::to_string(index)}}}};
            break;
        }
        const std::string requestId = "req:" + std::to_string(index);
        operations_.push_back(journal.prepare(requestId, body, json::canonical(body), body));
        bodies_.emplace_back(requestId, body);
    }

    const OrvWriteOperation& anyOperation() { return operations_[choices_() % operations_.size()]; }

    OrvWriteResult resultFor(const OrvWriteOperation& op) {
        switch (choices_() % 6) {
        case 0:
        case 1:
            return OrvWriteResult::success({op.opId, static_cast<std::int64_t>(choices_() % 1000)});
        case 2:
            return OrvWriteResult::failure(OrvWriteError::outcomeUnknown(op.opId));
        case 3:
            return OrvWriteResult::failure(OrvWriteError::notApplied(op.opId, "gone"));
        case 4:
            return OrvWriteResult::failure(OrvWriteError::rejected(choices_() % 2 ? "forbidden" : "bad_op"));
        default:
            return OrvWriteResult::failure(OrvWriteError::deferred("later"));
        }
    }

    std::shared_ptr<platform::ManualWallClock> clock_;
    std::shared_ptr<OrvUUIDSource> uuids_;
    std::mt19937_64 choices_;
    std::mt19937_64 turns_;
    std::filesystem::path url_;
    Writers writers_;
    std::vector<std::unique_ptr<OrvWriteJournal>> journals_;
    std::unique_ptr<platform::HolderMark> liveProcess_;
    std::vector<OrvWriteOperation> operations_;
    std::vector<std::pair<std::string, json::Json>> bodies_;
};

}  // namespace crash_script
