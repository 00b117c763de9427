// What the facade's reports read, made as the engine makes it: write journals of open records and
// the records of unfinished uploads of one account.
#pragma once

#include "Common/Json.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/journal/OrvWriteOperation.h"
#include "Server/uploads/OrvMultipartCoordinator.h"
#include "platform/AtomicFile.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace bench {

namespace fs = std::filesystem;

// The journals and upload records are written under this id, and busyAccount signs in with it, so
// the written records belong to the signed-in account.
inline const std::string kAccount = "0b7c2f3a-4d5e-4f60-8a71-92b3c4d5e6f7";

// The same arguments give the same id: uuid(0xaaaaaaaa, 10) is
// "aaaaaaaa-0000-4000-8000-00000000000a". Different groups keep entities with equal numbers apart.
// `n` should fit in 48 bits, since a larger one widens the last part beyond 12 digits.
inline std::string uuid(unsigned group, unsigned long long n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx", group, n);
    return id;
}

// `open` uncertain renames in the journal of `space`, written in one change.
inline void fillJournal(const fs::path& folder, const std::string& space, int open) {
    const OrvWriteJournal journal(OrvWriteJournal::fileURL(folder, kAccount, space), kAccount, space);
    // One mutate call covers the whole loop, so the journal is changed once rather than once per
    // record.
    journal.mutate([&](OrvWriteJournal::State& s) {
        for (int i = 0; i < open; ++i) {
            const json::Json body = {{"type", "attachment.rename"},
                                     {"entityId", uuid(0xaaaaaaaa, static_cast<unsigned long long>(i))},
                                     {"fileName", "Quarterly report " + std::to_string(i) + ".pdf"}};
            OrvWriteJournal::Record record;
            // Also the key the record is stored under, so it differs for each `i`.
            record.requestId = "rename:" + std::to_string(i);
            record.mutation = json::canonical(body);
            // The sequence is raised before use, so each operation gets its own number, following
            // on from the one the journal holds.
            record.operation = OrvWriteOperation::build(body, space, s.clientId, ++s.sequence,
                                                        OrvUUIDSource::system()->next(), std::chrono::system_clock::now());
            record.attempts = 2;
            record.state = "uncertain";
            s.records.emplace(record.requestId, record);
        }
    });
}

// The record of one upload of the account, saved as the coordinator saves it.
inline void saveUpload(const fs::path& root, const std::string& space, unsigned long long n,
                       OrvMultipartCoordinator::Phase phase) {
    using Phase = OrvMultipartCoordinator::Phase;
    OrvMultipartPlan plan;
    plan.ownerDomain = kAccount;
    plan.spaceId = space;
    plan.itemId = uuid(0xdddddddd, n);
    plan.attachmentId = uuid(0xeeeeeeee, n);
    plan.size = 100'000'000;
    plan.contentType = "application/pdf";
    plan.fileName = "Scan " + std::to_string(n) + ".pdf";
    OrvMultipartCoordinator::Record record;
    record.plan = plan;
    record.phase = phase;
    // A prepared upload has no upload id yet; the other phases get one made from `n`.
    if (phase != Phase::prepared) record.uploadId = "upload-" + std::to_string(n);
    // A completed upload lists its parts, numbered from 1 up to the plan's own count. The quotes
    // are part of the tag: part 3 has "e3" with its quotation marks. The sizes come from the plan,
    // so they agree with its total size.
    if (phase == Phase::completed) {
        record.completion.emplace();
        for (std::int64_t part = 1; part <= plan.partCount(); ++part)
            record.completion->push_back({part, "\"e" + std::to_string(part) + "\"", plan.partBytes(part)});
    }
    record.digest = std::string(64, 'a');
    // The folder is derived from the plan, so the plan must be filled in first. It is created
    // before the write, which puts a file inside it.
    const fs::path folder = OrvMultipartCoordinator::directoryFor(root, plan);
    fs::create_directories(folder);
    platform::AtomicFile::write(folder / OrvMultipartCoordinator::recordName, json::encode(record));
}

}  // namespace bench
