// The steps of an upload against a scripted service: each phase before and after its route, the
// answers that roll back, the ones that leave the outcome open, and the steps that send nothing.
#include "tests/uploads/CoordinatorTesting.h"

namespace {

using namespace uploadtest;
using Phase = OrvMultipartCoordinator::Phase;
using Record = OrvMultipartCoordinator::Record;
using Coordinator = OrvMultipartCoordinator;

struct StepsTests : CoordinatorFixture {
    // Answers with `response` after checking that the record on disk is in `phase` meanwhile.
    std::function<platform::HttpResponse(const ScriptedService::Call&)> whileIn(Phase phase,
                                                                                platform::HttpResponse response) {
        // Runs later, when the client calls the service, so the arguments are copied into it.
        // Reading the record at that moment proves that the phase was saved before the request
        // went out and not together with the answer.
        return [this, phase, response](const ScriptedService::Call&) {
            EXPECT_EQ(stored()->phase, phase);
            return response;
        };
    }
};

TEST_F(StepsTests, createSavesCreatingFirstAndSettlesByTheAnswer) {
    auto c = coordinator();
    // A missing digest and one of sixty-four capital letters are both refused before anything is
    // written under root.
    EXPECT_EQ(failure([&] { c.create(std::nullopt); }), OrvMultipartError::failed("Missing upload content identity"));
    EXPECT_EQ(failure([&] { c.create(std::string(64, 'A')); }), OrvMultipartError::failed("Missing upload content identity"));
    EXPECT_FALSE(std::filesystem::exists(root));

    service.then(whileIn(Phase::creating, created(newFile())));
    auto [id, urls] = c.create(kDigest);
    EXPECT_EQ(id, "up-1");
    EXPECT_EQ(urls.size(), 2u);
    EXPECT_EQ(stored()->phase, Phase::uploading);
    EXPECT_EQ(stored()->uploadId, "up-1");
    EXPECT_EQ(stored()->digest, kDigest);
    // The two refused creates at the top added nothing to this count.
    EXPECT_EQ(authorizations, 2);  // before the lock, and after the answer

    // Repeated with the same content: the saved upload, nothing sent; with other content: refused.
    auto again = c.create(kDigest);
    EXPECT_EQ(again.first, "up-1");
    // The repeat gives back the ID without addresses, so a caller that continues has to get them
    // through signParts.
    EXPECT_TRUE(again.second.empty());
    EXPECT_EQ(failure([&] { c.create(kOtherDigest); }), OrvMultipartError::contentMismatch());
    EXPECT_EQ(service.calls.size(), 1u);
}

TEST_F(StepsTests, createRefusedOrLost) {
    auto c = coordinator();
    // A definite refusal takes the record back from creating to prepared and drops the digest, so
    // the next create is sent as if it were the first. That is how the 403 queued below gets used.
    service.then(answer(413, R"({"code":"FILE_TOO_LARGE"})"));
    EXPECT_EQ(failure([&] { c.create(kDigest); }).kind(), OrvMultipartError::Kind::failed);
    EXPECT_EQ(stored()->phase, Phase::prepared);
    EXPECT_FALSE(stored()->digest);
    service.then(answer(403));
    EXPECT_EQ(failure([&] { c.create(kDigest); }), OrvMultipartError::http(403));
    EXPECT_EQ(stored()->phase, Phase::prepared);

    // A 500 does not tell whether the upload was opened, so there is no way back to prepared and
    // the record stays in creating.
    service.then(answer(500));
    EXPECT_EQ(failure([&] { c.create(kDigest); }), OrvMultipartError::unconfirmed("create"));
    EXPECT_EQ(stored()->phase, Phase::creating);
    // The outcome is open: the next create sends nothing, discard settles it here alone.
    EXPECT_EQ(failure([&] { c.create(kDigest); }), OrvMultipartError::unconfirmed("create"));
    c.discard(false);
    EXPECT_EQ(stored()->phase, Phase::aborted);
    EXPECT_EQ(stored()->abortError, "Discarded on this computer with nothing sent: its start was never confirmed online");
    EXPECT_EQ(service.calls.size(), 3u);
    EXPECT_EQ(failure([&] { c.create(kDigest); }), OrvMultipartError::failed("This upload was discarded"));
    c.discard(false);  // nothing to do
    EXPECT_EQ(service.calls.size(), 3u);
}

TEST_F(StepsTests, completeByPhaseAndAnswer) {
    const auto parts = allParts(newFile());
    auto c = coordinator();
    EXPECT_EQ(failure([&] { c.complete("up-1", {parts[0]}, kDigest); }), OrvMultipartError::failed("Upload is incomplete"));
    EXPECT_FALSE(std::filesystem::exists(root));  // refused before the lock

    // Without a saved digest there is nothing to compare kDigest with, so complete cannot show
    // that the parts came from this content and reports the outcome as open.
    auto older = record(Phase::uploading);
    older.digest.reset();  // written by an older version
    store(older);
    EXPECT_EQ(failure([&] { c.complete("up-1", parts, kDigest); }), OrvMultipartError::unconfirmed("complete"));

    store(record(Phase::uploading));
    EXPECT_EQ(failure([&] { c.complete("up-2", parts, kDigest); }),
              OrvMultipartError::failed("Upload identity does not match host history"));
    EXPECT_EQ(failure([&] { c.complete("up-1", parts, kOtherDigest); }), OrvMultipartError::contentMismatch());

    // A 409 is definite: the record is in completing only for the request and then returns to
    // uploading. The parts stay on record, though, and bind later attempts, so changing one ETag
    // is refused even though the phase is uploading again.
    service.then(whileIn(Phase::completing, answer(409)));
    EXPECT_EQ(failure([&] { c.complete("up-1", parts, kDigest); }), OrvMultipartError::http(409));
    EXPECT_EQ(stored()->phase, Phase::uploading);
    EXPECT_EQ(stored()->completion, parts);
    auto otherParts = parts;
    otherParts[0].etag = "\"x\"";
    EXPECT_EQ(failure([&] { c.complete("up-1", otherParts, kDigest); }),
              OrvMultipartError::failed("Completion parts do not match host history"));

    // After a 503 the complete may have gone through, so the phase stays completing. The repeat is
    // unconfirmed again with no answer queued for it; recover is the step that can settle this.
    service.then(answer(503));
    EXPECT_EQ(failure([&] { c.complete("up-1", parts, kDigest); }), OrvMultipartError::unconfirmed("complete"));
    EXPECT_EQ(stored()->phase, Phase::completing);
    EXPECT_EQ(failure([&] { c.complete("up-1", parts, kDigest); }), OrvMultipartError::unconfirmed("complete"));

    store(record(Phase::uploading));
    service.then(success());
    // The parts are given in reverse order, which must not matter to the check that they cover the
    // file.
    c.complete("up-1", {parts[1], parts[0]}, kDigest);
    EXPECT_EQ(stored()->phase, Phase::completed);
    const std::size_t sent = service.calls.size();
    c.complete("up-1", parts, kDigest);  // already completed: nothing sent
    EXPECT_EQ(service.calls.size(), sent);
}

TEST_F(StepsTests, completeRefusedForTheStorageLimit) {
    platform::LogCapture log;
    store(record(Phase::uploading));
    auto c = coordinator();
    // Unlike a 409, this refusal ends the upload: the record goes to aborted instead of back to
    // uploading, the saved parts are cleared, and the message shown to the caller is also kept as
    // abortError.
    service.then(answer(403, R"({"code":"STORAGE_LIMIT"})"));
    const std::string text(OrvMultipartError::storageLimitMessage);
    EXPECT_EQ(failure([&] { c.complete("up-1", allParts(newFile()), kDigest); }), OrvMultipartError::failed(text));
    EXPECT_EQ(stored()->phase, Phase::aborted);
    EXPECT_FALSE(stored()->completion);
    EXPECT_EQ(stored()->abortError, text);
    EXPECT_TRUE(log.contains("upload " + kAttachment + " refused at completion"));
    EXPECT_EQ(service.calls.size(), 1u);  // no abort
}

TEST_F(StepsTests, singleRequestUpload) {
    const auto plan = newFile(OrvMultipartPlan::singlePutMaximumSize);
    auto c = coordinator(plan);
    const OrvMultipartPart whole{1, "\"w\"", plan.size};
    // A 16 MiB plan in 5 MiB parts has four parts: a single part does not cover it.
    EXPECT_EQ(failure([&] { c.complete("single-put", {whole}, kDigest); }).kind(), OrvMultipartError::Kind::failed);

    // With the larger part size the same 16 MiB fit into one part, so whole now covers the plan.
    // Under the ID single-put there is no multipart upload to finish on the service, and complete
    // only writes the record.
    auto single = plan;
    single.partSize = OrvMultipartPlan::defaultPartSize;
    auto s = coordinator(single);
    s.complete("single-put", {whole}, kDigest);
    EXPECT_EQ(stored(single)->phase, Phase::completed);
    EXPECT_EQ(stored(single)->uploadId, "single-put");
    EXPECT_TRUE(service.calls.empty());
    s.complete("single-put", {whole}, kDigest);
    EXPECT_EQ(failure([&] { s.complete("single-put", {whole}, kOtherDigest); }), OrvMultipartError::contentMismatch());
    // A completed record answers presign by itself: no address is requested, and the digest lets
    // the caller compare its content with what was uploaded.
    auto offer = s.presign();
    EXPECT_TRUE(offer.alreadyCompleted);
    EXPECT_EQ(offer.digest, kDigest);
    EXPECT_TRUE(service.calls.empty());

    // The other attachment ID gives this plan a record of its own. One byte over the limit, a part
    // of the full size is refused by the single-request rule. A part one byte short fails too, and
    // there only the kind of error is checked.
    auto larger = single;
    larger.attachmentId = kOther;
    larger.size += 1;
    auto l = coordinator(larger);
    EXPECT_EQ(failure([&] { l.complete("single-put", {{1, "\"w\"", larger.size}}, kDigest); }),
              OrvMultipartError::failed(std::string(OrvMultipartError::singlePutUnavailableMessage)));
    EXPECT_EQ(failure([&] { l.complete("single-put", {{1, "\"w\"", larger.size - 1}}, kDigest); }).kind(),
              OrvMultipartError::Kind::failed);
}

TEST_F(StepsTests, recoverOfAnOpenCompletion) {
    auto c = coordinator();
    store(record(Phase::completing));
    service.then(answer(200, R"({"completed":true})"));
    EXPECT_EQ(c.recover().verdict, OrvMultipartRecovery::Verdict::completed);
    EXPECT_EQ(stored()->phase, Phase::completed);

    // Not completed, and the service lists the same parts (quotes and letter case aside).
    store(record(Phase::completing));
    auto listedParts = allParts(newFile());
    // Drops the first and last character, which are the quotes, and raises the rest, so "ab" in
    // quotes becomes a bare AB. The comparison in recover has to see through both changes.
    for (auto& p : listedParts) p.etag = platform::asciiUppercased(p.etag.substr(1, p.etag.size() - 2));
    // Recover asks twice: first whether the complete took effect, then, on false, which parts the
    // service holds. The record returns to uploading only after the second answer, as the failing
    // list further down shows.
    service.then(answer(200, R"({"completed":false})"));
    service.then(listed(listedParts));
    auto open = c.recover();
    EXPECT_EQ(open.verdict, OrvMultipartRecovery::Verdict::openForParts);
    EXPECT_EQ(open.uploadId, "up-1");
    EXPECT_EQ(stored()->phase, Phase::uploading);
    EXPECT_EQ(stored()->completion, listedParts);

    // Not completed, and list-parts fails: stays open.
    store(record(Phase::completing));
    service.then(answer(200, R"({"completed":false})"));
    service.then(answer(500));
    EXPECT_EQ(failure([&] { c.recover(); }), OrvMultipartError::unconfirmed("complete"));
    EXPECT_EQ(stored()->phase, Phase::completing);

    auto older = record(Phase::completing);
    older.digest.reset();
    store(older);
    EXPECT_EQ(failure([&] { c.recover(); }), OrvMultipartError::failed(OrvMultipartError::noDigestRefusal(false)));

    // The phase alone decides these two. In prepared there is no upload to ask about, which is a
    // verdict and not an error; in creating the open step is create, so the error names that one
    // and not complete.
    store(record(Phase::prepared));
    EXPECT_EQ(c.recover().verdict, OrvMultipartRecovery::Verdict::notStarted);
    store(record(Phase::creating));
    EXPECT_EQ(failure([&] { c.recover(); }), OrvMultipartError::unconfirmed("create"));
}

TEST_F(StepsTests, discardAndItsAttempts) {
    auto c = coordinator();
    store(record(Phase::uploading));
    // With aborting on disk before the DELETE goes out, a discard that is cut off leaves a record
    // that shows it was begun and can be repeated.
    service.then(whileIn(Phase::aborting, success()));
    c.discard(false);
    EXPECT_EQ(stored()->phase, Phase::aborted);
    EXPECT_EQ(stored()->abortAttempts, 1);
    EXPECT_FALSE(stored()->abortError);
    EXPECT_EQ(service.calls.back().method, "DELETE");

    store(record(Phase::uploading));
    // A failed abort leaves the record in aborting, from where discard may be called again. Each
    // try adds one to abortAttempts and replaces the reason, so after the 404 the count is 2 and
    // the text about the 500 is gone.
    service.then(answer(500));
    EXPECT_EQ(failure([&] { c.discard(false); }), OrvMultipartError::unconfirmed("abort"));
    EXPECT_EQ(stored()->phase, Phase::aborting);
    EXPECT_EQ(stored()->abortError, "it was not confirmed online");
    service.then(answer(404));
    EXPECT_THROW(c.discard(false), OrvMultipartError);
    EXPECT_EQ(stored()->abortAttempts, 2);
    EXPECT_EQ(stored()->abortError, "the server answered HTTP 404");

    // The count saturates.
    auto full = record(Phase::aborting);
    // Adding 1 to the int64 maximum would overflow, so one more failed try has to leave the count
    // where it is.
    full.abortAttempts = std::numeric_limits<std::int64_t>::max();
    store(full);
    service.then(answer(500));
    EXPECT_THROW(c.discard(false), OrvMultipartError);
    EXPECT_EQ(stored()->abortAttempts, std::numeric_limits<std::int64_t>::max());

    // A caller that expects a discard here alone gets one only where nothing needs sending.
    const std::size_t sent = service.calls.size();
    // An uploading record needs a DELETE, so discard(true) refuses it. A record still in creating,
    // or completed without a digest, is settled by writing the record alone, and the unchanged
    // call count confirms both.
    store(record(Phase::uploading));
    EXPECT_EQ(failure([&] { c.discard(true); }),
              OrvMultipartError::failed("This upload changed on this computer while it was being discarded. Nothing was sent: try again"));
    store(record(Phase::creating));
    c.discard(true);
    EXPECT_EQ(stored()->phase, Phase::aborted);
    auto noFingerprint = record(Phase::completed);
    noFingerprint.digest.reset();
    store(noFingerprint);
    c.discard(true);
    EXPECT_EQ(stored()->abortError,
              "Discarded on this computer with nothing sent: an older version of Orvale saved it without the file's fingerprint");
    EXPECT_EQ(service.calls.size(), sent);

    store(record(Phase::prepared));
    EXPECT_EQ(failure([&] { c.discard(false); }), OrvMultipartError::failed("Only an unfinished upload can be discarded"));
    // Saved parts mean that a complete was already tried, and they block the discard even though
    // the phase is uploading.
    auto finishing = record(Phase::uploading);
    finishing.completion = allParts(newFile());
    store(finishing);
    EXPECT_EQ(failure([&] { c.discard(false); }),
              OrvMultipartError::failed("This upload is already finishing and cannot be discarded"));
}

TEST_F(StepsTests, canDiscardTable) {
    struct Case {
        Phase phase;
        bool completion;
        bool save;
        bool digest;
        bool offered;
    };
    // Creating and aborting are offered. Uploading is offered until parts are saved, except that a
    // save with a digest is not, while a save without one is. Completed is offered here only
    // because the digest is missing, and prepared and aborted have nothing to discard.
    const Case cases[] = {
        {Phase::creating, false, false, true, true},   {Phase::aborting, false, false, true, true},
        {Phase::uploading, false, false, true, true},  {Phase::uploading, true, false, true, false},
        {Phase::uploading, false, true, true, false},  {Phase::uploading, false, true, false, true},
        {Phase::completing, true, false, true, false}, {Phase::completed, true, false, false, true},
        {Phase::prepared, false, false, false, false}, {Phase::aborted, false, false, false, false},
    };
    for (const auto& k : cases) {
        Coordinator::Parked parked{"k", k.save ? saveOver() : newFile(), k.phase, k.completion, std::nullopt, k.digest};
        EXPECT_EQ(parked.canDiscard(), k.offered) << json::enumToWire(k.phase) << k.completion << k.save << k.digest;
    }
}

TEST_F(StepsTests, markCompleted) {
    auto c = coordinator();
    auto open = record(Phase::completing);
    open.digest.reset();
    store(open);
    EXPECT_EQ(c.markCompleted(std::nullopt), "up-1");
    EXPECT_EQ(stored()->phase, Phase::completed);
    // The file time stands in for a write counter: a repeat that saved the same content again
    // would move it.
    const auto before = std::filesystem::last_write_time(recordFile());
    EXPECT_EQ(c.markCompleted(std::nullopt), "up-1");
    EXPECT_EQ(std::filesystem::last_write_time(recordFile()), before);  // nothing changed, nothing saved
    // The record had no digest, so this call fills it in and also sets provenRegistered. From then
    // on another digest contradicts the record and is answered as unconfirmed.
    c.markCompleted(kDigest);
    EXPECT_EQ(stored()->digest, kDigest);
    EXPECT_EQ(stored()->provenRegistered, true);
    EXPECT_EQ(failure([&] { c.markCompleted(kOtherDigest); }), OrvMultipartError::unconfirmed("complete"));
    // A matching digest is not enough: from uploading, where no complete is under way, the record
    // cannot be marked.
    store(record(Phase::uploading));
    EXPECT_EQ(failure([&] { c.markCompleted(kDigest); }), OrvMultipartError::unconfirmed("complete"));
}

TEST_F(StepsTests, listAndSignParts) {
    auto c = coordinator();
    EXPECT_EQ(failure([&] { c.listParts("up-1"); }),
              OrvMultipartError::failed("Upload identity does not match host history"));
    EXPECT_EQ(stored()->phase, Phase::prepared);  // made by the locked read

    store(record(Phase::creating));
    EXPECT_EQ(failure([&] { c.listParts("up-1"); }), OrvMultipartError::failed("Upload identity does not match host history"));
    // The digest decides what a completed record answers: with one, listing reports complete as
    // unconfirmed; without one, signing is told that no parts are accepted.
    auto completedWithDigest = record(Phase::completed);
    store(completedWithDigest);
    EXPECT_EQ(failure([&] { c.listParts("up-1"); }), OrvMultipartError::unconfirmed("complete"));
    completedWithDigest.digest.reset();
    store(completedWithDigest);
    EXPECT_EQ(failure([&] { c.signParts("up-1", {1}); }), OrvMultipartError::failed("Upload is not accepting parts"));
    auto older = record(Phase::uploading);
    older.digest.reset();
    store(older);
    EXPECT_EQ(failure([&] { c.listParts("up-1"); }), OrvMultipartError::failed(OrvMultipartError::noDigestRefusal(false)));
    EXPECT_TRUE(service.calls.empty());

    // A failed list while the parts of an earlier complete are on record: open unless definite.
    auto withCompletion = record(Phase::uploading);
    withCompletion.completion = allParts(newFile());
    store(withCompletion);
    service.then(answer(404));
    EXPECT_EQ(failure([&] { c.listParts("up-1"); }), OrvMultipartError::http(404));
    EXPECT_EQ(stored()->phase, Phase::uploading);
    service.then(answer(503));
    EXPECT_EQ(failure([&] { c.listParts("up-1"); }), OrvMultipartError::unconfirmed("complete"));
    EXPECT_EQ(stored()->phase, Phase::completing);

    store(record(Phase::uploading));
    service.then(answer(500));
    EXPECT_EQ(failure([&] { c.signParts("up-1", {1}); }), OrvMultipartError::http(500));
    EXPECT_EQ(stored()->phase, Phase::uploading);  // signing never changes the phase

    // A second step while the first waits for the service is busy.
    service.then([&](const ScriptedService::Call&) {
        auto second = coordinator();
        const auto busy = failure([&] { second.listParts("up-1"); });
        EXPECT_EQ(busy, OrvMultipartError::unconfirmed(std::string(OrvMultipartError::controlBusyStage)));
        EXPECT_EQ(Coordinator::abortReason(std::make_exception_ptr(busy)),
                  "this upload is busy on this computer; try again in a moment");
        return listed(allParts(newFile()));
    });
    EXPECT_EQ(c.listParts("up-1"), allParts(newFile()));
}

TEST(UploadChecksTests, definiteRefusalsPartListsAndReasons) {
    // The definite statuses are a fixed list and not the whole 4xx range: 402, 410, 412 and 428
    // lie between them and still leave the outcome open. The steps rely on this to choose between
    // rolling back and staying in the open phase.
    for (long status : {400, 401, 403, 404, 409, 413, 422, 429})
        EXPECT_TRUE(Coordinator::isDefiniteRefusal(std::make_exception_ptr(OrvMultipartError::http(status)))) << status;
    for (long status : {402, 410, 412, 428, 430, 500, 503})
        EXPECT_FALSE(Coordinator::isDefiniteRefusal(std::make_exception_ptr(OrvMultipartError::http(status)))) << status;
    // A changed account counts as a refusal, while an exception of a foreign type proves nothing
    // about the request and leaves the outcome open.
    EXPECT_TRUE(Coordinator::isDefiniteRefusal(std::make_exception_ptr(OrvMultipartError::accountChanged())));
    EXPECT_FALSE(Coordinator::isDefiniteRefusal(std::make_exception_ptr(OrvMultipartError::unconfirmed("create"))));
    EXPECT_FALSE(Coordinator::isDefiniteRefusal(std::make_exception_ptr(std::runtime_error("x"))));

    // The lists are matched by part number, with surrounding quotes and letter case of the ETag
    // ignored: part 2 is "AB" in quotes here and ab there. Sizes still count, so 6 in place of 5
    // fails, and so does a list with a part too few.
    const std::vector<OrvMultipartPart> a{{2, "\"AB\"", 5}, {1, "cd", 5}};
    EXPECT_TRUE(Coordinator::samePartLists(a, {{1, "\"CD\"", 5}, {2, "ab", 5}}));
    EXPECT_FALSE(Coordinator::samePartLists(a, {{1, "cd", 5}, {2, "ab", 6}}));
    EXPECT_FALSE(Coordinator::samePartLists(a, {{1, "cd", 5}}));
    EXPECT_TRUE(Coordinator::samePartLists({}, {}));
    // Quotes are removed only as a pair, so a single one is not reduced to an empty ETag.
    EXPECT_FALSE(Coordinator::samePartLists({{1, "\"", 5}}, {{1, "", 5}}));  // a lone quote is kept

    // The text of a failed error is passed on word for word, whereas a foreign exception gets a
    // general sentence and its own text is not shown.
    EXPECT_EQ(Coordinator::abortReason(std::make_exception_ptr(OrvMultipartError::failed("x"))), "x");
    EXPECT_EQ(Coordinator::abortReason(std::make_exception_ptr(OrvMultipartError::accountChanged())), "the account changed");
    EXPECT_EQ(Coordinator::abortReason(std::make_exception_ptr(std::runtime_error("x"))), "it could not be sent");
}

}  // namespace
