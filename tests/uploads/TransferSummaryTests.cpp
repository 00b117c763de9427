// The transfer summary of the menu bar.
#include "Server/uploads/OrvTransferSummary.h"

#include "tests/uploads/UploadTesting.h"

namespace {

using namespace uploadtest;
using namespace std::chrono_literals;
using Phase = OrvMultipartCoordinator::Phase;
using History = OrvMultipartCoordinator::History;

// A fixed present, so that every age and elapsed time below is exact.
const platform::WallTime kNow{std::chrono::seconds(1'800'000'000)};

// Both times are given as ages before kNow. With a version the plan becomes a save over an
// existing file, and the name passed in is dropped.
History history(std::string key, Phase phase, std::string name, std::chrono::seconds changedAgo,
                std::chrono::seconds startedAgo, std::optional<std::string> version = std::nullopt) {
    History h;
    h.key = std::move(key);
    h.plan = newFile();
    // A two-digit key fills the last group up to its twelve digits, so different keys give
    // different attachment ids, by which the proofs below tell uploads apart.
    h.plan.attachmentId = "0b7c2f1e-0000-4a4a-8b8b-0000000000" + h.key;
    h.plan.fileName = std::move(name);
    if (version) {
        h.plan.versionId = version;
        h.plan.fileName.reset();
    }
    h.phase = phase;
    h.modified = kNow - changedAgo;
    h.started = kNow - startedAgo;
    return h;
}

TEST(TransferSummaryTests, nothingToShow) {
    OrvTransferSummary none({}, 0, {}, kNow);
    EXPECT_EQ(none, OrvTransferSummary());
    EXPECT_EQ(none.menuDetail(), std::nullopt);
    EXPECT_EQ(none.progressDetail(kNow), std::nullopt);
    // Unreadable uploads are counted but don't bring up a menu line by themselves; they are only
    // added to one that has something else to tell.
    OrvTransferSummary onlyUnreadable({}, 3, {}, kNow);
    EXPECT_EQ(onlyUnreadable.unreadable, 3);
    EXPECT_EQ(onlyUnreadable.menuDetail(), std::nullopt);
}

TEST(TransferSummaryTests, texts) {
    OrvTransferSummary one({history("01", Phase::uploading, "a.pdf", 1s, 300s)}, 0, {}, kNow);
    EXPECT_EQ(one.menuDetail(), "0 confirmed online so far · 1 uploading");
    EXPECT_EQ(one.progressDetail(kNow), "Sending “a.pdf” · 5 min so far");
    // The elapsed time follows the time passed in, not the one the summary was built with: 300 s
    // less 299 s leaves 1 s.
    EXPECT_EQ(one.progressDetail(kNow - 299s), "Sending “a.pdf” · under a minute so far");

    // The file changed last is named, here the second in the list at 1 s, while the time runs from
    // the earliest start: 3660 s is 1 h 1 min. Creating and completing count as uploading too.
    OrvTransferSummary three({history("01", Phase::uploading, "b.pdf", 60s, 3660s),
                              history("02", Phase::creating, "a.pdf", 1s, 100s),
                              history("03", Phase::completing, "c.pdf", 30s, 100s)},
                             2, {}, kNow);
    EXPECT_EQ(three.sending, 3);
    EXPECT_EQ(three.progressDetail(kNow), "Sending “a.pdf” and 2 more · 1 h 1 min so far");
    EXPECT_EQ(three.menuDetail(), "0 confirmed online so far · 3 uploading · 2 uploads can't be read");

    // With equal change times the earlier entry in the list is named.
    OrvTransferSummary tie({history("01", Phase::uploading, "first", 5s, 5s), history("02", Phase::uploading, "second", 5s, 5s)},
                           1, {}, kNow);
    EXPECT_EQ(tie.currentFile, "first");
    EXPECT_EQ(tie.menuDetail(), "0 confirmed online so far · 2 uploading · 1 upload can't be read");

    OrvTransferSummary save({history("01", Phase::uploading, "", 5s, 5s, kVersion)}, 0, {}, kNow);
    EXPECT_EQ(save.progressDetail(kNow), "Sending a saved file · under a minute so far");

    // A prepared upload counts in the menu line, yet gives no progress line as nothing is being
    // sent.
    OrvTransferSummary waiting({history("01", Phase::prepared, "a.pdf", 5s, 5s)}, 0, {}, kNow);
    EXPECT_EQ(waiting.menuDetail(), "0 confirmed online so far · 1 uploading");
    EXPECT_EQ(waiting.progressDetail(kNow), std::nullopt);
}

TEST(TransferSummaryTests, proofAndTheHour) {
    OrvTransferSummary::Proof proof;
    auto saved = history("01", Phase::completed, "", 10s, 10s, kVersion);
    // The proof for a save names the version that is now current for its attachment, written with
    // a "version:" prefix.
    proof.current[saved.plan.attachmentId] = "version:" + kVersion;
    auto registered = history("02", Phase::completed, "b.pdf", 10s, 10s);
    proof.acknowledgedAttachments.insert(registered.plan.attachmentId);
    // Completed with no proof at all, so it is the one left waiting to be confirmed.
    auto unconfirmed = history("03", Phase::completed, "c.pdf", 10s, 10s);
    // Has its proof like "02", but finished 400 s ago, while the running batch began with "05" 60
    // s ago.
    auto before = history("04", Phase::completed, "d.pdf", 400s, 400s);
    proof.acknowledgedAttachments.insert(before.plan.attachmentId);
    auto sending = history("05", Phase::uploading, "e.pdf", 5s, 60s);
    auto old = history("06", Phase::uploading, "f.pdf", 3600s, 3600s);  // changed an hour ago: out
    // Recent, but an aborted upload adds to none of the counts.
    auto recentEnough = history("07", Phase::aborted, "g.pdf", 1s, 1s);

    OrvTransferSummary s({saved, registered, unconfirmed, before, sending, old, recentEnough}, 0, proof, kNow);
    EXPECT_EQ(s.confirmed, 2);  // "before" completed before the batch started
    EXPECT_EQ(s.awaitingConfirmation, 1);
    EXPECT_EQ(s.sending, 1);
    // The start comes from "05". Had "06" counted, the batch would reach back 3600 s and take in
    // "04" as a third confirmed upload.
    EXPECT_EQ(s.startedAt, kNow - 60s);
    EXPECT_EQ(s.menuDetail(), "2 confirmed online so far · 1 uploading · 1 waiting to be confirmed");

    // One second inside the hour is enough to count again; the limit looks at the last change, as
    // the start is still 3600 s back.
    old.modified = kNow - 3599s;
    OrvTransferSummary withOld({old}, 0, proof, kNow);
    EXPECT_EQ(withOld.sending, 1);

    OrvTransferSummary::Proof former;
    // A version that has since been replaced still proves its upload arrived. These entries are
    // bare version ids, without the prefix used in current.
    former.former[saved.plan.attachmentId] = {kVersion};
    EXPECT_TRUE(former.confirms(saved.plan));
    OrvTransferSummary::Proof versions;
    versions.acknowledgedVersions.insert(kVersion);
    EXPECT_TRUE(versions.confirms(saved.plan));
    // A new file has no version id in its plan, so acknowledged versions can't confirm it.
    EXPECT_FALSE(versions.confirms(registered.plan));
}

}  // namespace
