// The scans of an account's upload records and the two quick reads of one record.
#include "tests/uploads/CoordinatorTesting.h"

#include "platform/Log.h"

namespace {

using namespace uploadtest;
using Phase = OrvMultipartCoordinator::Phase;
using Record = OrvMultipartCoordinator::Record;
using Coordinator = OrvMultipartCoordinator;
using Cause = Coordinator::Unreadable::Cause;

// Records are placed by folder name here, not by their plan, so a test can put one where its plan
// does not belong.
struct HistoryTests : CoordinatorFixture {
    std::filesystem::path accountFolder() const { return root / kAccount; }
    // Writes `text` as the record of folder object/version.
    void place(const std::string& object, const std::string& version, const std::string& text) {
        std::filesystem::create_directories(accountFolder() / object / version);
        std::ofstream(accountFolder() / object / version / "control.json", std::ios::binary) << text;
    }
    // Edits the encoded JSON, which allows values the typed record cannot hold, such as an unknown
    // phase. The record is taken by value, so the caller's copy stays as it was.
    std::string with(Record r, const std::function<void(json::Json&)>& change) {
        auto value = json::parse(json::encode(r));
        change(value);
        return json::dump(value);
    }
};

TEST_F(HistoryTests, nothingStoredAndIgnoredNames) {
    // Nothing has created root yet, so a missing folder counts as an empty history and not as an
    // error.
    auto none = Coordinator::histories(root, kAccount);
    EXPECT_TRUE(none.histories.empty() && none.unreadable.empty());
    EXPECT_TRUE(Coordinator::histories(root, "not-an-account").histories.empty());

    std::filesystem::create_directories(accountFolder() / "not-a-uuid");
    std::ofstream(accountFolder() / ".hidden") << "x";
    // Both names are valid, yet a folder without a control.json is reported neither as a history
    // nor as unreadable.
    std::filesystem::create_directories(accountFolder() / kAttachment / kVersion);  // no record in it
    // Folder names that are not lower-case UUIDs (nor "v1") are never read.
    place(kAttachment, "V1", json::encode(record(Phase::uploading)));
    // The content is a good record, so if this name were accepted it would turn up in one of the
    // two lists checked below.
    place(platform::asciiUppercased(kOther), "v1", json::encode(record(Phase::uploading)));
    auto scanned = Coordinator::histories(root, kAccount);
    EXPECT_TRUE(scanned.histories.empty());
    EXPECT_TRUE(scanned.unreadable.empty());
}

TEST_F(HistoryTests, skipTable) {
    // Has to exist before the scans, since the test checks both that one scan stays silent and
    // that the other logs.
    platform::LogCapture log;
    auto r = record(Phase::uploading);
    place(kAttachment, "v1", json::encode(r));
    // An object folder that is a file cannot be listed.
    std::ofstream(accountFolder() / kOther) << "x";

    // The ids differ only in their last digit and rise from a to f, in the same order as the
    // expected table, which is compared by position.
    const std::string o1 = "0b7c2f1e-0000-4a4a-8b8b-00000000000a", o2 = "0b7c2f1e-0000-4a4a-8b8b-00000000000b",
                      o3 = "0b7c2f1e-0000-4a4a-8b8b-00000000000c", o4 = "0b7c2f1e-0000-4a4a-8b8b-00000000000d",
                      o5 = "0b7c2f1e-0000-4a4a-8b8b-00000000000e", o6 = "0b7c2f1e-0000-4a4a-8b8b-00000000000f";
    // Sets the attachment id to the folder's name, so the plan matches its place and only the
    // edited field is wrong.
    auto own = [&](const std::string& object) {
        auto plan = newFile();
        plan.attachmentId = object;
        return record(Phase::uploading, plan);
    };
    place(o1, "v1", with(own(o1), [](json::Json& v) { v["version"] = 2; }));
    // Version 0 is below the known version 1 and counts as damaged, while version 2 above is taken
    // as written by a newer program.
    place(o2, "v1", with(own(o2), [](json::Json& v) { v["version"] = 0; }));
    place(o3, "v1", with(own(o3), [](json::Json& v) { v["minReader"] = 3; }));
    place(o4, "v1", with(own(o4), [](json::Json& v) { v["phase"] = "paused"; }));
    place(o5, "v1", json::encode(own(o1)));  // copied into another object folder
    // A folder stands where the record file belongs, so there is nothing to decode and no file
    // name to report.
    std::filesystem::create_directories(accountFolder() / o6 / "v1" / "control.json");

    auto scanned = Coordinator::histories(root, kAccount);
    // One good record among seven bad entries still comes through. The ASSERT guards the indexing
    // below.
    ASSERT_EQ(scanned.histories.size(), 1u);
    EXPECT_EQ(scanned.histories[0].key, kAttachment + "/v1");
    EXPECT_EQ(scanned.histories[0].phase, Phase::uploading);
    EXPECT_TRUE(scanned.histories[0].hasDigest);
    EXPECT_LE(scanned.histories[0].started, scanned.histories[0].modified);

    struct Expected {
        std::string key;
        Cause cause;
        std::string reason;  // a prefix
        std::optional<std::string> fileName;
    };
    // The empty reason for the unknown phase matches any text, because every string starts with an
    // empty prefix. Where the JSON could be read, the file name is given even though the record is
    // refused.
    const std::vector<Expected> expected{
        {o1 + "/v1", Cause::newer, "unknown version 2", "a.pdf"},
        {o2 + "/v1", Cause::damaged, "unknown version 0", "a.pdf"},
        {o3 + "/v1", Cause::newer, "saved for format 3 and newer", "a.pdf"},
        {o4 + "/v1", Cause::newer, "", "a.pdf"},
        {o5 + "/v1", Cause::damaged, "its plan does not match where it is stored", "a.pdf"},
        {o6 + "/v1", Cause::damaged, "not a regular file", std::nullopt},
        {kOther, Cause::transient, "its directory could not be read: ", std::nullopt},
    };
    // Stops the test on a size mismatch, so the loop cannot index past the end of the scanned
    // list.
    ASSERT_EQ(scanned.unreadable.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& u = scanned.unreadable[i];
        EXPECT_EQ(u.key, expected[i].key);
        EXPECT_EQ(u.cause, expected[i].cause) << u.key;
        EXPECT_TRUE(u.reason.starts_with(expected[i].reason)) << u.key << ": " << u.reason;
        EXPECT_EQ(u.fileName, expected[i].fileName) << u.key;
        if (expected[i].fileName) {
            EXPECT_EQ(u.spaceId, kSpace);
        }
    }
    // The whole object folder failed, so its key has no version part and equals the object id.
    EXPECT_EQ(scanned.unreadable.back().objectId, kOther);
    // Must come before parkedUploads, which does log the skipped records.
    EXPECT_EQ(log.count("upload history"), 0u);  // histories writes no line

    auto parked = Coordinator::parkedUploads(root, kAccount);
    EXPECT_EQ(parked.unreadable.size(), expected.size());
    EXPECT_TRUE(log.contains(platform::LogLevel::error, "upload history " + o3 + "/v1 skipped: saved for format 3 and newer"));
}

TEST_F(HistoryTests, parkedAndPlanReads) {
    struct Case {
        Phase phase;
        bool digest;
        bool parked;
    };
    // A completed upload is parked only while its digest is missing: completed with a digest gives
    // 0 entries, without one 1. Prepared and aborted records are not parked, and the phases in
    // between are.
    const Case cases[] = {{Phase::prepared, true, false},  {Phase::creating, true, true},  {Phase::uploading, true, true},
                          {Phase::completing, true, true}, {Phase::completed, true, false}, {Phase::completed, false, true},
                          {Phase::aborting, true, true},   {Phase::aborted, true, false}};
    for (const auto& c : cases) {
        auto r = record(c.phase);
        if (!c.digest) r.digest.reset();
        if (c.phase == Phase::aborted) r.uploadId.reset();
        // Each round overwrites the same record file, so the scan finds at most one parked upload.
        store(r);
        auto parked = Coordinator::parkedUploads(root, kAccount);
        EXPECT_EQ(parked.parked.size(), c.parked ? 1u : 0u) << json::enumToWire(c.phase) << c.digest;
    }

    store(record(Phase::completed));
    EXPECT_EQ(Coordinator::completedPlan(newFile(), root), newFile());
    EXPECT_EQ(Coordinator::unstartedPlan(newFile(), root), std::nullopt);
    // The phase and the parts are still there, so the missing upload id alone makes the result
    // empty.
    auto noId = record(Phase::completed);
    noId.uploadId.reset();
    store(noId);
    EXPECT_EQ(Coordinator::completedPlan(newFile(), root), std::nullopt);
    store(record(Phase::prepared));
    EXPECT_EQ(Coordinator::unstartedPlan(newFile(), root), newFile());
    // A prepared record that already carries parts does not count as unstarted, although its phase
    // says so.
    auto withParts = record(Phase::prepared);
    withParts.completion = allParts(newFile());
    store(withParts);
    EXPECT_EQ(Coordinator::unstartedPlan(newFile(), root), std::nullopt);

    // A plan that fails its checks forms no path at all.
    auto escaping = newFile();
    // As a path part this would lead out of root. The read answers nullopt here, whereas making a
    // coordinator from a bad plan throws.
    escaping.ownerDomain = "..";
    EXPECT_EQ(Coordinator::completedPlan(escaping, root), std::nullopt);
}

}  // namespace
