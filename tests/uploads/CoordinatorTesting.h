// A coordinator over a real folder and a scripted service, and direct access to its record file.
#pragma once

#include "Server/uploads/OrvMultipartCoordinator.h"
#include "tests/support/TestFolder.h"
#include "tests/uploads/UploadTesting.h"

#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace uploadtest {

// The order of the members matters: root is built from folder, so folder has to be declared first.
// Coordinators made here call back into the fixture and must not outlive it.
struct CoordinatorFixture : ::testing::Test {
    testsupport::TestFolder folder{"orvale-uploads", testsupport::memoryBackedRoot()};
    std::filesystem::path root = folder / "upload-control";
    ScriptedService service;
    int authorizations = 0;
    std::function<void(const OrvMultipartPlan&)> authorizeHook;

    OrvMultipartCoordinator coordinator(const OrvMultipartPlan& plan = newFile()) {
        // The callback counts before it runs the hook, so a refused authorization is counted too.
        // It looks the hook up at each call, so a test may set it after making the coordinator.
        return OrvMultipartCoordinator(root, plan, service.client(), [this](const OrvMultipartPlan& p) {
            ++authorizations;
            if (authorizeHook) authorizeHook(p);
        });
    }
    std::filesystem::path recordFile(const OrvMultipartPlan& plan = newFile()) const {
        return OrvMultipartCoordinator::directoryFor(root, plan) / "control.json";
    }
    // Gives nullopt when the read yields no bytes, but throws when the bytes do not decode.
    std::optional<OrvMultipartCoordinator::Record> stored(const OrvMultipartPlan& plan = newFile()) const {
        auto bytes = platform::AtomicFile::read(recordFile(plan));
        if (!bytes) return std::nullopt;
        return json::decode<OrvMultipartCoordinator::Record>(*bytes);
    }
    // Writes `record` as it is (no checks), making the folders.
    void store(const OrvMultipartCoordinator::Record& record) { storeText(json::encode(record), record.plan); }
    void storeText(const std::string& text, const OrvMultipartPlan& plan = newFile()) {
        std::filesystem::create_directories(recordFile(plan).parent_path());
        // The stream is a temporary that closes at the end of the statement, so the bytes are
        // written out before the next read.
        std::ofstream(recordFile(plan), std::ios::binary | std::ios::trunc) << text;
    }
    // Builds a record that fits its phase, for tests to break on purpose. Prepared gets only a
    // digest, uploading adds the id "up-1", and completed has the id, the digest and all parts.
    OrvMultipartCoordinator::Record record(OrvMultipartCoordinator::Phase phase, const OrvMultipartPlan& plan = newFile()) {
        OrvMultipartCoordinator::Record r;
        r.plan = plan;
        r.phase = phase;
        using P = OrvMultipartCoordinator::Phase;
        if (phase != P::prepared && phase != P::creating) r.uploadId = "up-1";
        if (phase == P::completing || phase == P::completed) r.completion = allParts(plan);
        r.digest = kDigest;
        return r;
    }
};

}  // namespace uploadtest
