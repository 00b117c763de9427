// Shared pieces of the journal tests: a journal in a temporary container with a manual clock and
// seeded UUIDs, op bodies, and a catcher for write errors.
#pragma once

#include <gtest/gtest.h>

#include "Common/Json.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournal.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "tests/platform/TestFolder.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace journal_testing {

inline const std::string kAccount = "0b7c2f3a-4d5e-4f60-8a71-92b3c4d5e6f7";
inline const std::string kSpace = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f70812";
inline const std::string kOtherSpace = "6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d";
inline const std::string kFile = "aaaaaaaa-1111-4222-8333-444444444444";
inline const std::string kFolder = "bbbbbbbb-1111-4222-8333-444444444444";
inline const std::string kItem = "cccccccc-1111-4222-8333-444444444444";

// 2025-02-19T21:20:00Z
inline constexpr std::chrono::seconds kStart{1740000000};

// The error `f` throws as an OrvWriteError; a test failure when it throws nothing or another type.
template <class F>
OrvWriteError writeErrorOf(F&& f) {
    try {
        f();
    } catch (const OrvWriteError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected an OrvWriteError, got: " << e.what();
        return OrvWriteError::notSent("<other exception>");
    }
    ADD_FAILURE() << "expected an OrvWriteError, nothing was thrown";
    return OrvWriteError::notSent("<nothing thrown>");
}

inline std::string bytesOf(const std::filesystem::path& file) {
    return platform::AtomicFile::read(file).value_or("<missing>");
}

inline json::Json renameBody(const std::string& entity, const std::string& name) {
    return {{"type", "attachment.rename"}, {"entityId", entity}, {"fileName", name}};
}
inline json::Json folderRenameBody(const std::string& entity, const std::string& name) {
    return {{"type", "folder.rename"}, {"entityId", entity}, {"name", name}};
}
inline json::Json deleteBody(const std::string& entity) { return {{"type", "attachment.delete"}, {"entityId", entity}}; }

// An id derived from a number, for bulk records.
inline std::string uuidFor(std::uint64_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(n >> 48),
                  static_cast<unsigned long long>(n & 0xFFFFFFFFFFFFull));
    return text;
}

class JournalTest : public ::testing::Test {
public:
    platform::testing::TestFolder container;
    std::shared_ptr<platform::ManualWallClock> clock =
        std::make_shared<platform::ManualWallClock>(platform::WallTime(kStart));
    std::uint64_t seed = 7;
    std::shared_ptr<OrvUUIDSource> uuids = OrvUUIDSource::seeded(seed);

    std::filesystem::path folder() const { return container.path() / "write-recovery"; }
    std::filesystem::path url(const std::string& space = kSpace) const {
        return OrvWriteJournal::fileURL(folder(), kAccount, space);
    }
    OrvWriteJournal open(const std::string& space = kSpace, std::int64_t capacity = 1024,
                         std::int64_t retention = 256) {
        return OrvWriteJournal(url(space), kAccount, space, capacity, retention, {clock, uuids});
    }

    // Prepares `body` as the feed does: the mutation is its canonical text, the message body the
    // body itself.
    static OrvWriteOperation prepare(const OrvWriteJournal& journal, const std::string& requestId,
                                     const json::Json& body) {
        return journal.prepare(requestId, body, json::canonical(body), body);
    }

    // Prepares, submits and completes one write with `result` (built from the operation).
    static OrvWriteOperation settle(const OrvWriteJournal& journal, const std::string& requestId, const json::Json& body,
                                    const std::function<OrvWriteResult(const OrvWriteOperation&)>& result) {
        auto op = prepare(journal, requestId, body);
        journal.beginSubmission(op, false);
        journal.complete(op, result(op));
        return op;
    }

    static OrvWriteResult ack(const OrvWriteOperation& op, std::int64_t syncId = 10) {
        return OrvWriteResult::success({op.opId, syncId});
    }
    static OrvWriteResult unknown(const OrvWriteOperation& op) {
        return OrvWriteResult::failure(OrvWriteError::outcomeUnknown(op.opId));
    }

    OrvWriteJournal::State stateOf(const OrvWriteJournal& journal) const {
        return journal.read([](const OrvWriteJournal::State& s) { return s; });
    }
};

}  // namespace journal_testing
