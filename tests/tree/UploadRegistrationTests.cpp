// Upload control on the host, from the first step to the registration or the saved version: a
// repeated register, a settled refusal of the registration, a save whose records are gone once it
// landed, a save whose file moved to another project meanwhile, and a save the service kept as a
// conflicted copy.
#include "tests/tree/WriteTestSupport.h"
#include "tests/platform/TestFolder.h"
#include "tests/uploads/UploadTesting.h"

#include <gtest/gtest.h>

namespace {

using namespace writetest;
using Step = OrvUploadRequest::Command::Step;

class UploadRegistration : public WriteSideTest {
protected:
    static inline const std::string otherProject = uuid(7);
    static inline const std::string copyId = uuid(60);

    UploadRegistration() {
        source->uploadBridgeEnabled = [] { return true; };
        source->fileSavesEnabled = [] { return true; };
        service.signedIn = uuid(900);  // the domain's account
        teammate([](OrvSpaceRows& rows) { rows.items.push_back(project(otherProject, "Beta")); });
        // The service registers uploaded files and applies new versions, as the model does folders.
        verdict = [this](const FakeWritingFeed::Write& write) -> std::optional<FakeWritingFeed::DispatchAnswer> {
            const auto type = write.body.value("type", "");
            if (type != "attachment.register" && type != "attachment.newVersion") return std::nullopt;
            std::lock_guard guard(modelMutex);
            const auto id = write.body.at("entityId").get<std::string>();
            auto row = std::find_if(model.rows.files.begin(), model.rows.files.end(), [&](auto& f) { return f.id == id; });
            if (type == "attachment.register") {
                ++registrations;
                if (row == model.rows.files.end()) {
                    const auto& data = write.body.at("data");
                    OrvFile added = file(id, data.at("itemId").get<std::string>(), data.at("fileName").get<std::string>());
                    if (!data.at("folderId").is_null()) added.folderId = data.at("folderId").get<std::string>();
                    added.size = data.at("fileSize").get<std::int64_t>();
                    added.currentVersionId = data.at("versionId").get<std::string>();
                    added.contentHash = data.at("contentHash").get<std::string>();
                    model.rows.files.push_back(added);
                }
            } else {
                ++newVersions;
                if (row == model.rows.files.end()) return OrvWriteError::rejected("invalid_op");
                if (onNewVersion) {
                    auto answer = onNewVersion(*row, write);
                    model.rows.syncId = ++model.syncId;
                    feed->setRows(model.rows);
                    return answer;
                }
                row->currentVersionId = write.body.at("versionId").get<std::string>();
                row->size = write.body.at("data").at("size").get<std::int64_t>();
                row->contentHash = write.body.at("data").at("contentHash").get<std::string>();
            }
            model.rows.syncId = ++model.syncId;
            feed->setRows(model.rows);
            if (loseAnswers) return OrvWriteError::outcomeUnknown(write.operation.opId);
            return model.syncId;
        };
    }

    OrvUploadRequest request(Step step, std::string identity, bool save) {
        OrvUploadRequest r;
        r.identity = std::move(identity);
        r.parent = idOf(projectId);
        r.name = "a.txt";
        r.size = 10;
        r.contentType = "text/plain";
        if (save) {
            r.existingItem = idOf(fileId);
            r.saveRevision = entry(fileId).version.content;
        } else {
            r.name = "song.wav";
        }
        r.command.step = step;
        return r;
    }

    OrvUploadResponse ask(const OrvUploadRequest& r) { return source->uploadControl(r, control.path(), service.client()); }

    // Prepares the upload, creates it and completes it online: the request of its register step.
    OrvUploadRequest uploaded(const std::string& identity, bool save) {
        auto prepared = ask(request(Step::prepare, identity, save));
        EXPECT_EQ(prepared.kind, OrvUploadResponse::Kind::plan) << json::encode(prepared);
        if (!prepared.plan) return {};
        const auto plan = *prepared.plan;
        auto step = [&](Step s) {
            auto r = request(s, identity, save);
            r.command.plan = plan;
            r.command.digest = uploadtest::kDigest;
            r.command.uploadId = "up-1";
            return r;
        };
        service.then(uploadtest::created(plan, "up-1"));
        auto create = step(Step::create);
        create.command.uploadId.reset();
        EXPECT_EQ(ask(create).kind, OrvUploadResponse::Kind::created);
        service.then(uploadtest::success());
        auto complete = step(Step::complete);
        complete.command.parts = uploadtest::allParts(plan);
        EXPECT_EQ(ask(complete).kind, OrvUploadResponse::Kind::completed);
        return step(Step::registerUpload);
    }

    static std::string describe(const OrvUploadResponse& answer) { return json::encode(answer); }
    static std::string refusal(const OrvUploadResponse& answer) {
        if (answer.kind != OrvUploadResponse::Kind::failure || !answer.failure ||
            answer.failure->kind() != OrvMultipartError::Kind::failed)
            return {};
        return answer.failure->text();
    }
    std::size_t filesNamed(const std::string& name) {
        std::lock_guard guard(modelMutex);
        return static_cast<std::size_t>(
            std::count_if(model.rows.files.begin(), model.rows.files.end(), [&](const OrvFile& f) { return f.name == name; }));
    }

    platform::testing::TestFolder control;
    uploadtest::ScriptedService service;
    std::atomic<bool> loseAnswers{false};  // the service applies writes, their answers are lost
    std::atomic<int> registrations{0};
    std::atomic<int> newVersions{0};
    // How the service answers a new version of `row` instead of applying it (with modelMutex held).
    std::function<FakeWritingFeed::DispatchAnswer(OrvFile& row, const FakeWritingFeed::Write&)> onNewVersion;
};

// The extension asks again after a lost answer: the same file, registered once.
TEST_F(UploadRegistration, RegisteringTwiceMakesOneAttachment) {
    const auto registerStep = uploaded("twice", false);
    const auto first = ask(registerStep);
    ASSERT_EQ(first.kind, OrvUploadResponse::Kind::item) << describe(first);
    const auto again = ask(registerStep);
    ASSERT_EQ(again.kind, OrvUploadResponse::Kind::item) << describe(again);
    EXPECT_EQ(again.entry->identifier, first.entry->identifier);
    EXPECT_EQ(again.entry->name, "song.wav");
    EXPECT_EQ(registrations.load(), 1);
    EXPECT_EQ(filesNamed("song.wav"), 1u);
}

// The service applied the registration but its answer was lost (the engine stopped before it came,
// and the journal cannot tell): the rows show this upload's own registration, which answers the
// step.
TEST_F(UploadRegistration, ARegistrationAppliedOnlineWhoseAnswerWasLostIsFoundInTheRows) {
    const auto registerStep = uploaded("lost", false);
    loseAnswers = true;
    const auto answer = ask(registerStep);
    ASSERT_EQ(answer.kind, OrvUploadResponse::Kind::item) << describe(answer);
    EXPECT_EQ(answer.entry->name, "song.wav");
    EXPECT_EQ(filesNamed("song.wav"), 1u);
    EXPECT_EQ(registrations.load(), 1);
}

// A save landed online, and its host record and journal record were pruned since: the late
// retry of its register step is answered from the rows with the saved file, and nothing is sent
// again.
TEST_F(UploadRegistration, ALandedSaveWhoseRecordsWerePrunedIsAnsweredFromTheRows) {
    const auto registerStep = uploaded("pruned", true);
    const auto first = ask(registerStep);
    ASSERT_EQ(first.kind, OrvUploadResponse::Kind::item) << describe(first);
    EXPECT_EQ(first.entry->identifier, idOf(fileId));
    ASSERT_EQ(newVersions.load(), 1);

    std::filesystem::remove_all(control.path());
    std::filesystem::create_directories(control.path());
    ASSERT_TRUE(feed->forget("save:pruned"));
    const auto late = ask(registerStep);
    ASSERT_EQ(late.kind, OrvUploadResponse::Kind::item) << describe(late);
    EXPECT_EQ(late.entry->identifier, idOf(fileId));
    EXPECT_EQ(late.entry->version.content, first.entry->version.content);
    EXPECT_EQ(newVersions.load(), 1);
    EXPECT_EQ(filesNamed("a.txt"), 1u);
}

// A teammate moved the file to another project while its save was uploading: the save is refused
// with the text the user sees, and no new version is sent.
TEST_F(UploadRegistration, ASaveWhoseFileMovedToAnotherProjectIsRefused) {
    const auto registerStep = uploaded("moved", true);
    teammate([](OrvSpaceRows& rows) { rows.files.at(0).itemId = otherProject; });
    const auto answer = ask(registerStep);
    EXPECT_EQ(refusal(answer), OrvMultipartError::saveOwnerMovedMessage) << describe(answer);
    EXPECT_EQ(newVersions.load(), 0);
}

// A registration the service settled as refused ends the upload with a refusal the extension
// shows; an open outcome and a forbidden write (which the journal keeps to retry) stay the wait.
TEST_F(UploadRegistration, ASettledRefusalOfTheRegistrationIsARefusalAndAnOpenOneAWait) {
    struct Case {
        const char* name;
        OrvWriteError verdict;
        bool refusal;
    };
    const Case cases[] = {
        {"rejected", OrvWriteError::rejected("invalid_op"), true},
        {"not applied", OrvWriteError::notApplied("op", std::string("gone")), true},
        {"rejected as forbidden", OrvWriteError::rejected(std::string(OrvWriteError::transientRejection)), false},
        {"outcome unknown", OrvWriteError::outcomeUnknown("op"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto registerStep = uploaded("registration-" + std::to_string(++n), false);
        {
            std::lock_guard guard(modelMutex);
            verdict = [&](const FakeWritingFeed::Write&) -> std::optional<FakeWritingFeed::DispatchAnswer> { return c.verdict; };
        }
        const auto answer = ask(registerStep);
        ASSERT_EQ(answer.kind, OrvUploadResponse::Kind::failure) << c.name << describe(answer);
        if (c.refusal)
            EXPECT_FALSE(refusal(answer).empty()) << c.name << describe(answer);
        else
            EXPECT_TRUE(answer.failure->isWait(OrvSource::waitHostUploadControl)) << c.name << describe(answer);
    }
}

// The file changed online while the save was uploading: the service keeps both, the save as a
// copy beside the file. The answer is the file's entry at the teammate's version with the copy's
// id, once the rows show both.
TEST_F(UploadRegistration, ASaveOverAChangedFileIsAnsweredAsItsConflictedCopy) {
    const auto registerStep = uploaded("conflict", true);
    onNewVersion = [this](OrvFile& row, const FakeWritingFeed::Write& write) -> FakeWritingFeed::DispatchAnswer {
        row.currentVersionId = uuid(41);  // the teammate's version
        row.size = 12;
        OrvFile copy = file(copyId, row.itemId, "a (conflicted copy).txt");
        copy.size = 10;
        copy.currentVersionId = uuid(61);
        copy.contentHash = uploadtest::kDigest;
        model.rows.files.push_back(copy);
        return OrvWriteError::conflictedCopy(write.operation.opId, copyId);
    };
    const auto answer = ask(registerStep);
    ASSERT_EQ(answer.kind, OrvUploadResponse::Kind::conflictedCopy) << describe(answer);
    EXPECT_EQ(answer.conflictedCopyId, copyId);
    EXPECT_EQ(answer.entry->identifier, idOf(fileId));
    EXPECT_EQ(answer.entry->size, 12);
    EXPECT_TRUE(maybeEntry(idOf(copyId)).has_value());
    EXPECT_EQ(newVersions.load(), 1);
}

}  // namespace
