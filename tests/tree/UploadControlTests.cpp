// Upload control on the host: the plan each request derives, and the refusals of requests whose
// identity, size or carried plan must not reach a record folder or the service.
#include "tests/tree/WriteTestSupport.h"
#include "tests/platform/TestFolder.h"
#include "tests/uploads/UploadTesting.h"

#include "Server/session/OrvAuth.h"

#include <gtest/gtest.h>

namespace {

using namespace writetest;
using Step = OrvUploadRequest::Command::Step;

class UploadControl : public WriteSideTest {
protected:
    UploadControl() {
        source->uploadBridgeEnabled = [] { return true; };
        service.signedIn = uuid(900);  // the domain's account
    }

    OrvUploadRequest request(Step step, std::string identity = "upload-1", std::int64_t size = 10) {
        OrvUploadRequest r;
        r.identity = std::move(identity);
        r.parent = idOf(projectId);
        r.name = "song.wav";
        r.size = size;
        r.contentType = "audio/wav";
        r.command.step = step;
        return r;
    }

    OrvUploadResponse ask(const OrvUploadRequest& r) { return source->uploadControl(r, control.path(), service.client()); }

    // The refusal text of an answer; empty for any other answer.
    static std::string refusal(const OrvUploadResponse& answer) {
        if (answer.kind != OrvUploadResponse::Kind::failure || !answer.failure ||
            answer.failure->kind() != OrvMultipartError::Kind::failed)
            return {};
        return answer.failure->text();
    }

    bool controlFolderEmpty() const { return std::filesystem::is_empty(control.path()); }

    platform::testing::TestFolder control;
    uploadtest::ScriptedService service;
};

TEST_F(UploadControl, PrepareAnswersAValidPlanForTheParentsItem) {
    auto answer = ask(request(Step::prepare));
    ASSERT_EQ(answer.kind, OrvUploadResponse::Kind::plan) << json::encode(answer);
    const auto& plan = *answer.plan;
    EXPECT_NO_THROW(plan.validate());
    EXPECT_EQ(plan.ownerDomain, uuid(900));
    EXPECT_EQ(plan.itemId, projectId);
    EXPECT_EQ(plan.fileName, "song.wav");
    EXPECT_EQ(plan.size, 10);
    EXPECT_FALSE(plan.isSave());
    // The same identity derives the same plan (a repeat lands on the same record); another does not.
    EXPECT_EQ(*ask(request(Step::prepare)).plan, plan);
    EXPECT_NE(ask(request(Step::prepare, "upload-2")).plan->attachmentId, plan.attachmentId);
    // The record folder is the account's, the attachment's and "v1" for a new file.
    EXPECT_TRUE(std::filesystem::is_directory(control.path() / uuid(900) / plan.attachmentId / "v1"));
    EXPECT_TRUE(service.calls.empty());
}

TEST_F(UploadControl, RequestsOutsideTheLimitsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        OrvUploadRequest request;
        bool refused;
    };
    auto carrying = [&](std::function<void(OrvMultipartPlan&)> change) {
        auto r = request(Step::create);
        r.command.digest = std::string(64, 'a');
        OrvMultipartPlan plan = uploadtest::newFile();
        plan.ownerDomain = uuid(900);
        change(plan);
        r.command.plan = plan;
        return r;
    };
    const Case cases[] = {
        {"identity of 2048 bytes", request(Step::prepare, std::string(2048, 'i')), false},
        {"identity of 2049 bytes", request(Step::prepare, std::string(2049, 'i')), true},
        {"empty identity", request(Step::prepare, ""), true},
        {"size at the limit", request(Step::prepare, "u", OrvMultipartPlan::maximumSize), false},
        {"size over the limit", request(Step::prepare, "u", OrvMultipartPlan::maximumSize + 1), true},
        {"a carried plan with a path in its id",
         carrying([](OrvMultipartPlan& p) { p.attachmentId = "../../etc"; }), true},
        {"a carried plan with an upper-case id",
         carrying([](OrvMultipartPlan& p) { p.itemId = "0B7C2F1E-3333-4A4A-8B8B-000000000003"; }), true},
        {"a carried plan of another domain",
         carrying([](OrvMultipartPlan& p) { p.ownerDomain = "0b7c2f1e-9999-4a4a-8b8b-000000000009"; }), true},
        {"a carried plan for another destination", carrying([](OrvMultipartPlan&) {}), true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(control.path());
        std::filesystem::create_directories(control.path());
        const auto answer = ask(c.request);
        if (c.refused) {
            EXPECT_FALSE(refusal(answer).empty()) << c.name << ": " << json::encode(answer);
            EXPECT_TRUE(controlFolderEmpty()) << c.name;
        } else {
            EXPECT_EQ(answer.kind, OrvUploadResponse::Kind::plan) << c.name << ": " << json::encode(answer);
        }
    }
    EXPECT_TRUE(service.calls.empty());
}

TEST_F(UploadControl, AFileNameRefusedOrUploadsTurnedOffAnswerNoPlan) {
    auto badName = request(Step::prepare);
    badName.name = "a/b";
    EXPECT_EQ(refusal(ask(badName)), OrvMultipartError::fileNameRefusedMessage);

    source->uploadBridgeEnabled = [] { return false; };
    EXPECT_EQ(ask(request(Step::prepare)).kind, OrvUploadResponse::Kind::failure);
    EXPECT_TRUE(controlFolderEmpty());
}

TEST_F(UploadControl, ASignedOutSessionAnswersNotSignedInAndSendsNothing) {
    auto prepared = ask(request(Step::prepare));
    ASSERT_EQ(prepared.kind, OrvUploadResponse::Kind::plan);
    service.signedIn.reset();
    auto create = request(Step::create);
    create.command.digest = std::string(64, 'a');
    create.command.plan = prepared.plan;
    const auto answer = ask(create);
    ASSERT_EQ(answer.kind, OrvUploadResponse::Kind::failure) << json::encode(answer);
    EXPECT_EQ(answer.failure->kind(), OrvMultipartError::Kind::accountChanged);
    EXPECT_TRUE(service.calls.empty());
}

// The session's own failures on the way to a route: no session, or a renewal the service refused,
// is not being signed in; any other failure of the session leaves the extension waiting.
TEST_F(UploadControl, ASessionGoneOnTheWayToARouteAnswersNotSignedIn) {
    struct Case {
        const char* what;
        OrvAuth::AuthError error;
        OrvMultipartError::Kind kind;
    } cases[] = {
        {"renewal refused", OrvAuth::AuthError::sessionRevoked(), OrvMultipartError::Kind::accountChanged},
        {"no session", OrvAuth::AuthError::notSignedIn(), OrvMultipartError::Kind::accountChanged},
        {"no answer", OrvAuth::AuthError::transport("connection reset"), OrvMultipartError::Kind::wait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto prepare = request(Step::prepare, std::string("upload-") + c.what);
        auto prepared = ask(prepare);
        ASSERT_EQ(prepared.kind, OrvUploadResponse::Kind::plan) << json::encode(prepared);
        const auto error = c.error;
        service.then([error](const uploadtest::ScriptedService::Call&) -> platform::HttpResponse { throw error; });
        auto presign = request(Step::presign, std::string("upload-") + c.what);
        presign.command.plan = prepared.plan;
        const auto answer = ask(presign);
        ASSERT_EQ(answer.kind, OrvUploadResponse::Kind::failure) << json::encode(answer);
        EXPECT_EQ(answer.failure->kind(), c.kind) << answer.failure->what();
    }
    EXPECT_EQ(service.calls.size(), 3u);
}

// A save over a file: each check that keeps it from its record answers its own refusal, and rows
// that are not complete yet a wait; nothing reaches the service.
TEST_F(UploadControl, SavesThatCannotBePlannedAreRefusedOrWait) {
    source->fileSavesEnabled = [] { return true; };
    const auto save = [&](std::function<void(OrvUploadRequest&)> change) {
        const Entry file = entry(fileId);
        auto r = request(Step::prepare, "save-1");
        r.name = file.name;
        r.existingItem = file.identifier;
        r.saveRevision = file.version.content;
        change(r);
        return ask(r);
    };
    ASSERT_EQ(save([](OrvUploadRequest&) {}).kind, OrvUploadResponse::Kind::plan);
    EXPECT_EQ(refusal(save([](OrvUploadRequest& r) { r.saveRevision.reset(); })), "Missing save revision");
    EXPECT_EQ(refusal(save([&](OrvUploadRequest& r) { r.parent = idOf(specsId); })), "Invalid save destination");

    // The file's current version is the one this save would make, with other bytes: a save under
    // an identity that already landed something else.
    const std::string landed = OrvSource::nameBasedUUID(source->domainIdentifier, space, "save:save-2").text();
    teammate([&](OrvSpaceRows& rows) { rows.files[0].currentVersionId = landed; });
    EXPECT_EQ(refusal(save([](OrvUploadRequest& r) {
                  r.identity = "save-2";
                  r.size = 99;
              })),
              "Invalid save version identity");

    OrvSpaceRows incomplete = model.rows;
    incomplete.complete = false;
    feed->setRows(incomplete);
    const auto waiting = save([](OrvUploadRequest& r) { r.identity = "save-3"; });
    ASSERT_EQ(waiting.kind, OrvUploadResponse::Kind::failure) << json::encode(waiting);
    EXPECT_EQ(waiting.failure->kind(), OrvMultipartError::Kind::wait);
    feedCatchesUp();

    source->fileSavesEnabled = [] { return false; };
    EXPECT_EQ(refusal(save([](OrvUploadRequest&) {})), "Saving is turned off");
    EXPECT_TRUE(service.calls.empty());
}

// The extension holds a plan whose host record is gone while the rows show the file landed: the
// history that would finish it is lost, and the step is refused as such before any route.
TEST_F(UploadControl, AHeldPlanWhoseRecordIsGoneButWhoseFileLandedIsRefused) {
    const auto prepared = ask(request(Step::prepare));
    ASSERT_EQ(prepared.kind, OrvUploadResponse::Kind::plan);
    const OrvMultipartPlan plan = *prepared.plan;
    std::filesystem::remove_all(control.path());
    std::filesystem::create_directories(control.path());
    auto create = request(Step::create);
    create.command.digest = std::string(64, 'a');
    create.command.plan = plan;
    teammate([&](OrvSpaceRows& rows) { rows.files.push_back(file(plan.attachmentId, projectId, "song.wav")); });
    EXPECT_EQ(refusal(ask(create)), OrvMultipartError::historyLostRefusal(false));
    EXPECT_TRUE(service.calls.empty());
}

}  // namespace
