// The sync socket over wss: the upgrade's checks, hello with welcome and snapshot, resumes and
// their fallbacks, attachment pages of a large space, durable writes (echo then ack, idempotent
// by opId, refusals) and membership revocation.

#include "tests/emulator/EmulatorTestSupport.h"

#include "Server/contract/OrvContractSyncRows.h"
#include "Server/contract/OrvContractUploads.h"
#include "emulator/EmulatorService.h"
#include "tests/support/WebSocketTestClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <variant>

namespace emulatortest {
namespace {

using ::testing::HasSubstr;
using json::Json;
using testsupport::WebSocketTestClient;

// GoogleTest builds a new fixture, and so a new emulator, for each test: sync ids start again at 0
// and one op id can serve in several tests. The helpers read frames strictly in order of arrival,
// so a test has to take the delta and the ack of one write before it can read the reply to the
// next.
class EmulatorSync : public ::testing::Test {
protected:
    // A derived fixture passes the JSON text of one more space here. It has to go through the
    // constructor because the harness takes it when emu is built, before a test body runs.
    explicit EmulatorSync(const std::string& extraSpaces = "") : emu(extraSpaces) {}

    // The token is looked up by email and the origin is the emulator's own, so the upgrade's
    // checks pass. The client's constructor does the handshake and throws HandshakeError when it
    // is refused, so a returned client is past the upgrade.
    std::unique_ptr<WebSocketTestClient> connect(const std::string& email, const std::string& space = kSpace) {
        return std::make_unique<WebSocketTestClient>(
            socketURL(space), testsupport::WebSocketOptions{{{"Authorization", "Bearer " + emu.tokenOf(email)},
                                                             {"Origin", emu.origin()}},
                                                            emu.certificates.caFile()});
    }
    // Cuts the last path segment off the sync URL and puts the space in its place: a path ending
    // in /a/b becomes /a/space/<id>. The clientId in the query is the same one that hello and
    // dispatch write into their frames.
    std::string socketURL(const std::string& space) const {
        std::string base = emu.syncURL();
        return base.substr(0, base.rfind('/')) + "/space/" + space + "?clientId=c11e0000-0000-4000-8000-000000000001";
    }
    // Takes whichever frame comes next, waiting up to 20 seconds. It throws when none arrives,
    // because a helper that returns a value cannot use the fatal ASSERT macros; GoogleTest reports
    // the exception as a failure of the test.
    static Json next(WebSocketTestClient& client) {
        auto text = client.receive(std::chrono::seconds(20));
        if (!text) throw std::runtime_error("no frame arrived");
        return json::parse(*text);
    }
    // Sends a hello and reads the welcome; answers the reply that follows it.
    static Json hello(WebSocketTestClient& client, std::int64_t lastSyncId) {
        // lastSyncId decides the reply: 0 brings a snapshot in these tests, while 1 against a log
        // that stands at 3 brings a delta with ops 2 and 3. It can be sent again on an open
        // socket, provided no earlier frame is still unread, as that one would be taken for the
        // welcome.
        client.send(json::dump({{"type", "hello"}, {"clientId", "c11e0000-0000-4000-8000-000000000001"},
                                {"lastSyncId", lastSyncId}}));
        Json welcome = next(client);
        EXPECT_EQ(welcome["type"], "welcome");
        return next(client);
    }
    // Wraps an op in its envelope and in a dispatch frame. The contract gives the name of the
    // durable flag for the op's type, and that name becomes a key of the frame with the value 1.
    // The type must be one the contract knows and has a flag for, since both optionals are
    // dereferenced unchecked. The spaceId is overwritten with kSpace, so a test that needs another
    // space changes the finished frame.
    static std::string dispatch(const Json& op) {
        auto flag = OrvContract::durableFlag(*OrvContract::fromRawValue<OrvContract::Op>(op["type"].get<std::string>()));
        Json full = op;
        full["clientId"] = "c11e0000-0000-4000-8000-000000000001";
        // The same number goes into each frame, so it does not tell writes apart; the opId does
        // that.
        full["clientSeq"] = 1;
        full["spaceId"] = kSpace;
        full["timestamp"] = 1700000000000;
        full["v"] = 1;
        return json::dump({{"type", "dispatch"}, {std::string(*flag), 1}, {"op", full}});
    }
    // Carries no expectedFileName, so the rename is unconditional. A test that wants
    // compare-and-swap adds that key itself.
    static Json renameOp(const std::string& opId, const std::string& name) {
        return {{"type", "attachment.rename"}, {"opId", opId}, {"entityId", kFile}, {"fileName", name}};
    }

    EmulatorHarness emu;
};

TEST_F(EmulatorSync, TheUpgradeRefusesBadTokensAndForeignOrigins) {
    // Turns both outcomes into one number: 101 when the constructor completes the upgrade,
    // otherwise the HTTP status that the refusal carried.
    auto tryConnect = [&](const std::string& token, const std::string& origin) {
        try {
            WebSocketTestClient client(socketURL(kSpace), {{{"Authorization", "Bearer " + token}, {"Origin", origin}},
                                                           emu.certificates.caFile()});
            return 101;
        } catch (const WebSocketTestClient::HandshakeError& e) {
            return e.status;
        }
    };
    const std::string token = emu.tokenOf("ada@example.com");
    // Each refused attempt has one bad value and one good one, so the status points at a single
    // check: 401 for the token, 403 for the origin. The third attempt shows that the same good
    // values pass together.
    EXPECT_EQ(tryConnect("not-a-token", emu.origin()), 401);
    EXPECT_EQ(tryConnect(token, "https://evil.example"), 403);
    EXPECT_EQ(tryConnect(token, emu.origin()), 101);
    try {
        // No token or origin is needed here: the server's certificate does not verify against the
        // foreign authority, so TLS fails before an HTTP request is sent. With no response there
        // is no HTTP status, which the client reports as 0.
        WebSocketTestClient client(socketURL(kSpace), {{}, emu.certificates.foreignCaFile()});
        FAIL() << "a foreign authority was trusted";
    } catch (const WebSocketTestClient::HandshakeError& e) {
        EXPECT_EQ(e.status, 0);
    }
}

TEST_F(EmulatorSync, HelloAnswersWelcomeAndASnapshotOfDecodableRows) {
    auto client = connect("ada@example.com");
    Json snapshot = hello(*client, 0);
    ASSERT_EQ(snapshot["type"], "snapshot");
    // Loading the fixture leaves the sync id at 0, so the first write of a test gets id 1.
    EXPECT_EQ(snapshot["syncId"], 0);
    EXPECT_EQ(snapshot["meta"]["attachmentsTruncated"], false);
    const Json& state = snapshot["state"];
    for (const char* bucket : {"episodes", "folders", "attachments", "versions", "docs", "docFolders"})
        EXPECT_TRUE(state[bucket].is_array()) << bucket;
    // Decoding into the contract's row type checks the shape of the row along with the value
    // compared below.
    auto item = json::decodeValue<OrvContract::Sync::ItemRow>(state["episodes"][0], "");
    EXPECT_EQ(item.title, "Album");
    // The key itself has to be there: contains is also true for a key whose value is null, so this
    // holds for an item without a parent.
    EXPECT_TRUE(state["episodes"][0].contains("parentId"));
    auto file = json::decodeValue<OrvContract::Sync::AttachmentRow>(state["attachments"][0], "");
    EXPECT_EQ(file.fileName, "notes.txt");
    EXPECT_EQ(file.currentVersionId, std::optional<std::string>(kFileVersion));
    EXPECT_TRUE(state["docs"][0].contains("content"));

    client->send(R"({"type":"ping","ts":1234})");
    EXPECT_EQ(next(*client), Json::parse(R"({"type":"pong","ts":1234})"));
}

TEST_F(EmulatorSync, AWriteIsEchoedToEverySocketThenAcknowledgedAndAppliesOnce) {
    auto writer = connect("ada@example.com");
    auto watcher = connect("ben@example.com");
    hello(*writer, 0);
    hello(*watcher, 0);

    // The frame is kept as text so that the retry further down sends exactly the same bytes.
    const std::string frame = dispatch(renameOp("0e000000-0000-4000-8000-000000000001", "lyrics.txt"));
    writer->send(frame);
    Json echo = next(*writer);
    ASSERT_EQ(echo["type"], "delta") << echo;
    // A delta names the span it covers: lastSyncId is the id before its ops and syncId the id
    // after them, here 0 and 1 for a single op.
    EXPECT_EQ(echo["lastSyncId"], 0);
    EXPECT_EQ(echo["syncId"], 1);
    EXPECT_EQ(echo["ops"][0]["op"]["fileName"], "lyrics.txt");
    // The dispatched op names no actor. The server fills it in from the user whose token opened
    // the socket.
    EXPECT_EQ(echo["ops"][0]["op"]["actorId"], kAda);
    Json ack = next(*writer);
    EXPECT_EQ(ack, Json::parse(R"({"type":"ack","opId":"0e000000-0000-4000-8000-000000000001","syncId":1})"));
    EXPECT_EQ(next(*watcher), echo);

    writer->send(frame);
    // The retry gets the first ack again, still with syncId 1. No delta comes before it; a second
    // application would have put one there, and this read would have returned it.
    EXPECT_EQ(next(*writer), ack) << "the same op again is answered, not applied again";
    // Same opId but another file name: an op id stands for one content, so reusing it for a
    // different write is a conflict and not a retry.
    writer->send(dispatch(renameOp("0e000000-0000-4000-8000-000000000001", "other.txt")));
    EXPECT_EQ(next(*writer)["code"], "write_identity_conflict");
    // Read last, after the writer has both answers, so a broadcast caused by the retry or by the
    // conflicting write would show up here.
    EXPECT_FALSE(watcher->receive(std::chrono::milliseconds(200))) << "nothing more was broadcast";
}

TEST_F(EmulatorSync, RefusedWritesAnswerTheirCodes) {
    auto ada = connect("ada@example.com");
    hello(*ada, 0);
    struct Case {
        const char* name;
        std::string frame;
        const char* code;
    };
    // The rename is fine apart from its expectation, which does not match the file's current name.
    Json cas = renameOp("0e000000-0000-4000-8000-000000000010", "x.txt");
    cas["expectedFileName"] = "not the name.txt";
    Json otherSpace = renameOp("0e000000-0000-4000-8000-000000000011", "x.txt");
    Json missingKey = {{"type", "attachment.rename"}, {"opId", "0e000000-0000-4000-8000-000000000012"}, {"entityId", kFile}};
    Json unknownRow = renameOp("0e000000-0000-4000-8000-000000000013", "x.txt");
    unknownRow["entityId"] = "e9000000-0000-4000-8000-000000000009";
    // The base names a version other than the file's current one. Unlike a failed name check, this
    // does not discard the upload: the server keeps it as a conflicted copy and returns that
    // copy's id with the error.
    Json staleBase = {{"type", "attachment.newVersion"}, {"opId", "0e000000-0000-4000-8000-000000000014"},
                      {"entityId", kFile}, {"versionId", "e3000000-0000-4000-8000-000000000001"},
                      {"baseVersionId", "e4000000-0000-4000-8000-000000000001"},
                      {"data", {{"size", 3}, {"contentType", "text/plain"}}}};
    // dispatch always stamps kSpace, so the space id is exchanged in the finished text. The socket
    // stays on kSpace, and the op then names a space that is not the socket's.
    std::string mismatch = dispatch(otherSpace);
    mismatch.replace(mismatch.find(kSpace), std::string(kSpace).size(), "5ace0000-0000-4000-8000-00000000000f");
    // The cases share one socket and run in this order, so a refusal, even of a frame that is not
    // JSON, has to leave the connection usable for the next case.
    std::vector<Case> cases = {
        {"compare-and-swap mismatch", dispatch(cas), "write_stale_base"},
        {"another space", mismatch, "space_mismatch"},
        {"missing body key", dispatch(missingKey), "invalid_op"},
        {"unknown row", dispatch(unknownRow), "invalid_op"},
        {"unparsable", "{not json", "bad_op"},
        {"superseded base", dispatch(staleBase), "write_conflicted_copy"},
    };
    for (const auto& c : cases) {
        ada->send(c.frame);
        Json reply = next(*ada);
        if (reply["type"] == "delta") reply = next(*ada);  // the conflicted copy is announced first
        EXPECT_EQ(reply["type"], "err") << c.name;
        EXPECT_EQ(reply["code"], c.code) << c.name << ": " << reply;
        // The code is wrapped in std::string because comparing two const char pointers would
        // compare addresses and not text.
        if (std::string(c.code) == "write_conflicted_copy") {
            EXPECT_TRUE(reply["conflictedCopyId"].is_string());
        }
    }

    // This user gets a welcome and a reply to the hello like the others, so reading is allowed; it
    // is the write that is forbidden.
    auto gus = connect("gus@example.com");
    hello(*gus, 0);
    gus->send(dispatch(renameOp("0e000000-0000-4000-8000-000000000020", "guest.txt")));
    EXPECT_EQ(next(*gus)["code"], "forbidden");
}

TEST_F(EmulatorSync, ResumesAnswerMissedOpsOrFallBackToASnapshot) {
    auto ada = connect("ada@example.com");
    hello(*ada, 0);
    // Three renames bring the sync id to 3. Both frames of each, the delta and the ack, are read
    // here so that the next hello finds its welcome first.
    for (int i = 1; i <= 3; ++i) {
        ada->send(dispatch(renameOp("0e000000-0000-4000-8000-00000000010" + std::to_string(i), "v" + std::to_string(i) + ".txt")));
        next(*ada);
        next(*ada);
    }
    // The client says it has seen op 1, so the delta runs from 1 to 3 and holds two ops, numbers 2
    // and 3.
    Json resumed = hello(*ada, 1);
    EXPECT_EQ(resumed["type"], "delta");
    EXPECT_EQ(resumed["resumeOutcome"], "delta_resumed");
    EXPECT_EQ(resumed["lastSyncId"], 1);
    EXPECT_EQ(resumed["syncId"], 3);
    EXPECT_EQ(resumed["ops"].size(), 2u);
    // The log stands at 3, so a client claiming 9 has a position this log never reached. No list
    // of missed ops can serve it, and it gets the full state.
    EXPECT_EQ(hello(*ada, 9)["resumeOutcome"], "fallback_full") << "above the current sync id";

    // Appending straight to the model avoids 1,001 round trips. These ops do not reach the open
    // socket; otherwise the hello below would read a delta in place of its welcome.
    emu.model->locked([&](emulator::State& state) {
        auto& space = *state.space(kSpace);
        for (int i = 0; i < 1001; ++i) emu.model->appendOp(state, space, {{"type", "space.update"}, {"patch", Json::object()}}, kAda, false);
    });
    // From 3 the client has missed 1,001 ops, one more than a resume will carry. The snapshot's
    // syncId is 3 + 1,001 = 1,004.
    Json overflow = hello(*ada, 3);
    EXPECT_EQ(overflow["type"], "snapshot");
    EXPECT_EQ(overflow["resumeOutcome"], "fallback_full") << "over 1,000 ops";
    EXPECT_EQ(overflow["syncId"], 1004);
}

TEST_F(EmulatorSync, RevokingAMembershipClosesTheSocketWith4001) {
    auto ben = connect("ben@example.com");
    hello(*ben, 0);
    ASSERT_EQ(emu.control("POST", "revoke", {{"spaceId", kSpace}, {"userId", kBen}}).status, 200);
    // The socket that is already open is closed by the revocation itself; the client sends nothing
    // to bring it about.
    EXPECT_EQ(ben->waitForClose(), 4001);
    // connect would throw if the upgrade were refused, so the handshake still succeeds for a
    // former member. The refusal comes as close code 4001, the same one an open socket gets.
    auto again = connect("ben@example.com");
    EXPECT_EQ(again->waitForClose(), 4001) << "a non-member is accepted and closed";
}

TEST_F(EmulatorSync, ATeammatesFileIsAnnouncedAsARegistration) {
    auto ada = connect("ada@example.com");
    hello(*ada, 0);
    // The control route acts for another member without a socket of theirs. Ada's socket still
    // gets the change as an ordinary delta with that member as its actor.
    ASSERT_EQ(emu.control("POST", "teammate-file",
                          {{"spaceId", kSpace}, {"actorId", kBen}, {"itemId", kProject}, {"fileName", "take2.wav"}, {"content", "abc"}})
                  .status,
              200);
    Json delta = next(*ada);
    EXPECT_EQ(delta["ops"][0]["op"]["type"], "attachment.register");
    EXPECT_EQ(delta["ops"][0]["op"]["actorId"], kBen);
    EXPECT_EQ(delta["ops"][0]["op"]["data"]["fileName"], "take2.wav");
}

// A clock that moves a millisecond on every reading, as a busy service's does between two steps.
class TickingClock final : public platform::WallClock {
public:
    // The n-th reading is the start plus n milliseconds, so no two readings are equal, however
    // quickly they follow each other.
    platform::WallTime now() const override { return start_ + std::chrono::milliseconds(++readings_); }

private:
    // Fixed once at construction; real time passing during the test does not change the readings.
    const platform::WallTime start_ = std::chrono::system_clock::now();
    // Mutable because now() is const and still has to count, and atomic so that readings from
    // several threads each get their own number.
    mutable std::atomic<int> readings_{0};
};

// A client that learns a new row from its op dates it by the op's "serverTs": a row the op creates
// carries that same instant, or the row read later looks changed.
TEST(EmulatorOpTime, AnOpIsStampedWithTheInstantOfTheRowItCreates) {
    testsupport::SoftwarePasskey passkey;
    // The model and service are built by hand, without the harness, because the test needs its own
    // clock inside the model. No socket is involved: the call goes directly to the service.
    auto model = std::make_shared<emulator::EmulatorModel>(std::make_shared<TickingClock>());
    model->loadFixture(fixtureText(passkey));
    emulator::ServiceSettings settings;
    // Has to equal the x-emulator-key header of the call below, which the control route needs.
    settings.controlKey = "control";
    emulator::EmulatorService service(model, settings);

    emulator::HttpCall call{"POST", "/_emulator/teammate-file", {}, {{"x-emulator-key", "control"}},
                            json::dump(Json{{"spaceId", kSpace}, {"actorId", kBen}, {"itemId", kProject},
                                            {"fileName", "take3.wav"}, {"content", "abc"}})};
    const auto answer = service.handle(call);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string file = json::parse(answer.body)["attachmentId"].get<std::string>();
    const std::string folder = "f0000000-0000-4000-8000-0000000000aa";
    model->locked([&](emulator::State& state) {
        // The answer is a variant, and holding an int64 means the op was applied. The ASSERT below
        // leaves just this lambda, not the test; a refused op would also be caught by the log size
        // check that follows.
        auto made = service.applyAs(state, *state.space(kSpace), kBen,
                                    {{"type", "folder.create"},
                                     {"entityId", folder},
                                     {"data", {{"itemId", kProject}, {"parentFolderId", nullptr}, {"name", "Takes"}, {"position", 0}}}});
        ASSERT_TRUE(std::holds_alternative<std::int64_t>(made));
    });

    model->locked([&](emulator::State& state) {
        const auto& space = *state.space(kSpace);
        // Two writes make two log entries in order: the file's registration first, then the
        // folder's creation. The indexes below depend on that.
        ASSERT_EQ(space.log.size(), 2u);
        const Json registered = json::parse(space.log[0].entry);
        const Json created = json::parse(space.log[1].entry);
        // With a clock that moves on each reading, these times are equal only if the op and its
        // row were stamped from one reading. Two readings would differ by at least a millisecond.
        EXPECT_EQ(registered["serverTs"], *space.attachments.at(file).row.createdAt);
        EXPECT_EQ(registered["serverTs"], *space.attachments.at(file).row.updatedAt);
        EXPECT_EQ(created["serverTs"], *space.folders.at(folder).createdAt);
        EXPECT_EQ(created["serverTs"], *space.folders.at(folder).updatedAt);
    });
}

TEST_F(EmulatorSync, DocumentWritesCheckTheirExpectationsAndMoveTheChangeTimeStrictlyForward) {
    auto ada = connect("ada@example.com");
    hello(*ada, 0);
    // Copies the time out under the model's lock, so the caller compares strings without holding
    // it. The comparisons are of text, which follows time order because the timestamps have a
    // fixed width.
    auto updatedAt = [&](const char* doc) {
        std::string at;
        emu.model->locked([&](emulator::State& state) { at = *state.space(kSpace)->docs.at(doc).row.updatedAt; });
        return at;
    };
    // The same four fields serve as a destination, spread into the op, and as an expectation,
    // nested under expectedPlacement. kDoc starts at this space-level placement; kProjectDoc sits
    // in the project one.
    const Json placement = {{"scopeType", "space"}, {"scopeId", nullptr}, {"folderId", nullptr}, {"isPrivate", false}};
    const Json project = {{"scopeType", "episode"}, {"scopeId", kProject}, {"folderId", nullptr}, {"isPrivate", false}};
    auto move = [&](const std::string& opId, const Json& to, const Json& expected) {
        Json op = to;
        op["type"] = "doc.moveScope";
        op["opId"] = opId;
        op["entityId"] = kDoc;
        op["expectedPlacement"] = expected;
        return dispatch(op);
    };
    // A successful write sends its delta before the ack, while a refusal sends one frame. Skipping
    // a leading delta returns the verdict in both cases and leaves nothing unread.
    auto answer = [&](const std::string& frame) {
        ada->send(frame);
        Json reply = next(*ada);
        return reply["type"] == "delta" ? next(*ada) : reply;
    };

    // The clock does not move: each change still moves the document's time forward.
    std::string before = updatedAt(kDoc);
    EXPECT_EQ(answer(move("0e000000-0000-4000-8000-000000000031", project, placement))["type"], "ack");
    EXPECT_GT(updatedAt(kDoc), before);
    before = updatedAt(kDoc);
    // The document has just moved to the project, so expecting it at the space level is out of
    // date. The refused move must also leave the change time as it was.
    Json stale = answer(move("0e000000-0000-4000-8000-000000000032", placement, placement));
    EXPECT_EQ(stale["code"], "write_stale_base") << stale;
    EXPECT_EQ(updatedAt(kDoc), before);
    EXPECT_EQ(answer(move("0e000000-0000-4000-8000-000000000033", placement, project))["type"], "ack");
    EXPECT_GT(updatedAt(kDoc), before);
    before = updatedAt(kDoc);
    Json rename = {{"type", "doc.update"}, {"opId", "0e000000-0000-4000-8000-000000000034"}, {"entityId", kDoc},
                   {"field", {{"kind", "title"}, {"value", "Words"}}}, {"expectedTitle", "Lyrics"}};
    EXPECT_EQ(answer(dispatch(rename))["type"], "ack");
    EXPECT_GT(updatedAt(kDoc), before);
    // A new opId is needed, since the old one would be taken as a retry or a conflict. The title
    // is now Words, so the unchanged expectation of Lyrics fails.
    rename["opId"] = "0e000000-0000-4000-8000-000000000035";
    EXPECT_EQ(answer(dispatch(rename))["code"], "write_stale_base");

    // A duplicate expects its source where it is.
    Json duplicate = {{"type", "doc.duplicate"}, {"opId", "0e000000-0000-4000-8000-000000000036"}, {"sourceId", kProjectDoc},
                      {"newId", "d0c00000-0000-4000-8000-0000000000c1"}, {"title", "Setlist 2"}, {"liveSource", true},
                      {"expectedPlacement", placement}};
    // The source document lies in the project, but the op expects it at the space level. The
    // second try corrects the expectation and takes a fresh opId.
    EXPECT_EQ(answer(dispatch(duplicate))["code"], "write_stale_base");
    duplicate["opId"] = "0e000000-0000-4000-8000-000000000037";
    duplicate["expectedPlacement"] = project;
    EXPECT_EQ(answer(dispatch(duplicate))["type"], "ack");

    // A teammate's edit: new text, revision and token, a later time, and the change broadcast.
    Json exportBefore = emu.get(std::string("/api/exports/doc?docId=") + kProjectDoc + "&external=1",
                                emu.userHeaders(emu.tokenOf("ada@example.com"))).json();
    auto edited = emu.control("POST", "teammate-doc-edit",
                              {{"spaceId", kSpace}, {"actorId", kBen}, {"docId", kProjectDoc}, {"markdown", "# Setlist\n\nOpener\n"}});
    ASSERT_EQ(edited.status, 200) << edited.body;
    Json delta = next(*ada);
    EXPECT_EQ(delta["ops"][0]["op"]["type"], "doc.update");
    EXPECT_EQ(delta["ops"][0]["op"]["actorId"], kBen);
    Json exportAfter = emu.get(std::string("/api/exports/doc?docId=") + kProjectDoc + "&external=1",
                               emu.userHeaders(emu.tokenOf("ada@example.com"))).json();
    EXPECT_EQ(exportAfter["externalMarkdown"], "# Setlist\n\nOpener\n");
    // One edit raises the content revision by exactly one. The token must change too, so that an
    // editor holding the old one can be told apart.
    EXPECT_EQ(exportAfter["baseContentRev"], exportBefore["baseContentRev"].get<std::int64_t>() + 1);
    EXPECT_NE(exportAfter["baseToken"], exportBefore["baseToken"]);
    EXPECT_GT(exportAfter["updatedAt"].get<std::string>(), exportBefore["updatedAt"].get<std::string>());
    // kFile is the id of an attachment and not of a document, so the edit has nothing to act on
    // and the request is refused.
    EXPECT_EQ(emu.control("POST", "teammate-doc-edit", {{"spaceId", kSpace}, {"actorId", kBen}, {"docId", kFile}, {"markdown", ""}})
                  .status,
              400);
}

TEST_F(EmulatorSync, ATeammatesOpRunsUnderTheRulesOfDispatchedWrites) {
    auto ada = connect("ada@example.com");
    hello(*ada, 0);
    // The op is passed bare, without opId, clientId or the other envelope fields that dispatch
    // adds, and is run as the given actor.
    auto teammateOp = [&](const char* actor, const Json& op) {
        return emu.control("POST", "teammate-op", {{"spaceId", kSpace}, {"actorId", actor}, {"op", op}});
    };
    auto done = teammateOp(kBen, {{"type", "attachment.rename"}, {"entityId", kFile}, {"fileName", "bens.txt"}});
    ASSERT_EQ(done.status, 200) << done.body;
    Json delta = next(*ada);
    EXPECT_EQ(delta["ops"][0]["op"]["actorId"], kBen);
    EXPECT_EQ(delta["ops"][0]["op"]["fileName"], "bens.txt");

    auto guest = teammateOp(kGus, {{"type", "attachment.rename"}, {"entityId", kFile}, {"fileName", "gus.txt"}});
    // An op refused by the write rules answers 409 with the code a socket would get. A request
    // whose op is not even an object, as in the last call below, answers 400.
    EXPECT_EQ(guest.status, 409);
    EXPECT_EQ(json::parse(guest.body)["code"], "forbidden");
    auto missingKey = teammateOp(kBen, {{"type", "attachment.rename"}, {"entityId", kFile}});
    EXPECT_EQ(json::parse(missingKey.body)["code"], "invalid_op");
    EXPECT_EQ(teammateOp(kBen, {{"type", "space.update"}, {"patch", Json::object()}}).status, 409);
    EXPECT_EQ(emu.control("POST", "teammate-op", {{"spaceId", kSpace}, {"actorId", kBen}, {"op", "rename"}}).status, 400);

    // The state lists the op log: the one op applied.
    Json state = json::parse(emu.control("GET", "state").body);
    const Json& ops = state["spaces"][0]["ops"];
    // The refused ops above left no trace in the log: one entry, with sync id 1.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["op"]["type"], "attachment.rename");
    EXPECT_EQ(ops[0]["syncId"], 1);
}

TEST_F(EmulatorSync, AnExpectationOfTheItemsTopIsNullAndChecked) {
    auto ada = connect("ada@example.com");
    hello(*ada, 0);
    // Reduces the reply to one word, ack or the error code, after skipping the delta that a
    // successful move sends first.
    auto move = [&](const char* opId, const Json& to, const Json& expected) {
        ada->send(dispatch({{"type", "attachment.move"}, {"opId", opId}, {"entityId", kFile}, {"folderId", to},
                            {"expectedFolderId", expected}}));
        Json reply = next(*ada);
        if (reply["type"] == "delta") reply = next(*ada);
        return reply["type"] == "ack" ? std::string("ack") : reply["code"].get<std::string>();
    };
    EXPECT_EQ(move("0e000000-0000-4000-8000-000000000301", nullptr, kFolder), "ack");  // to the item's top
    EXPECT_EQ(move("0e000000-0000-4000-8000-000000000302", kFolder, nullptr), "ack");  // and back from it
    // The file is back in kFolder, so expecting null is wrong. If a null expectation were treated
    // as no expectation, this move would be acknowledged.
    EXPECT_EQ(move("0e000000-0000-4000-8000-000000000303", nullptr, nullptr), "write_stale_base");
}

TEST_F(EmulatorSync, ADroppedDispatchIsNeitherAppliedNorAnswered) {
    auto ada = connect("ada@example.com");
    hello(*ada, 0);
    // The fault covers a single dispatch: the second send below goes through although nothing
    // removes the fault.
    ASSERT_EQ(emu.control("POST", "faults", {{"frame", "dispatch"}, {"spaceId", kSpace}, {"drop", true}}).status, 200);
    const std::string frame = dispatch(renameOp("0e000000-0000-4000-8000-000000000201", "lost.txt"));
    ada->send(frame);
    EXPECT_FALSE(ada->receive(std::chrono::milliseconds(300)));
    emu.model->locked([&](emulator::State& state) { EXPECT_EQ(state.space(kSpace)->syncId, 0); });
    // The identical frame, opId included, now gives a delta and an ack. Had the dropped one been
    // recorded, the answer would be the ack alone, as for any repeated op.
    ada->send(frame);
    EXPECT_EQ(next(*ada)["type"], "delta");
    EXPECT_EQ(next(*ada)["type"], "ack");
}

TEST_F(EmulatorSync, AFolderDeleteTakesOnlyItsOwnItemsFilesAndARestoreKnowsADeletionAgain) {
    const std::string otherItem = "d0000000-0000-4000-8000-000000000002";
    const std::string otherFile = "e0000000-0000-4000-8000-000000000002";
    // Clones the fixture's item and file under new ids. The cloned file keeps its folderId, so
    // kFolder is named by files of two different items, and a delete that matched on the folder id
    // alone would take both.
    emu.model->locked([&](emulator::State& state) {
        auto& space = *state.space(kSpace);
        auto item = space.items.at(kProject);
        item.id = otherItem;
        space.items[otherItem] = item;
        auto file = space.attachments.at(kFile);
        file.row.id = otherFile;
        file.row.itemId = otherItem;  // names the same folder id from another item
        space.attachments[otherFile] = file;
    });
    auto ada = connect("ada@example.com");
    hello(*ada, 0);
    ada->send(dispatch({{"type", "folder.delete"}, {"opId", "0e000000-0000-4000-8000-000000000301"}, {"entityId", kFolder}}));
    next(*ada);
    ASSERT_EQ(next(*ada)["type"], "ack");
    emu.model->locked([&](emulator::State& state) {
        auto& space = *state.space(kSpace);
        EXPECT_TRUE(space.attachments.at(kFile).row.deletedAt);
        EXPECT_FALSE(space.attachments.at(otherFile).row.deletedAt);
    });
    // A restore sent before the current deletion, expecting an earlier one: deleted again.
    ada->send(dispatch({{"type", "folder.restore"},
                        {"opId", "0e000000-0000-4000-8000-000000000302"},
                        {"entityId", kFolder},
                        {"expectedDeletedAt", "2023-01-01T00:00:00.000000Z"}}));
    Json refused = next(*ada);
    // The expectation is compared with the folder's present deletion time, set by the delete just
    // above. The mismatch has its own code and a message for the user, not the general
    // write_stale_base.
    EXPECT_EQ(refused["code"], "write_not_applied");
    EXPECT_THAT(refused["message"].get<std::string>(), HasSubstr("deleted again since the restore was requested"));
}

TEST_F(EmulatorSync, ARegistrationMustDescribeTheStoredBytes) {
    auto ada = connect("ada@example.com");
    hello(*ada, 0);
    auto headers = emu.userHeaders(emu.tokenOf("ada@example.com"));
    const std::string attachment = "ab000000-0000-4000-8000-00000000000a";
    // The storage path is made of the item's id and the attachment's id. The registration has to
    // repeat it, as that is how the op is tied to the uploaded bytes.
    const std::string path = std::string("attachments/") + kProject + "/" + attachment;
    Reply asked = emu.post("/api/storage/upload-url",
                           json::encode(OrvContract::StorageUploadURLRequest{"attachments", path, "text/plain", kSpace, 5}), headers);
    ASSERT_EQ(asked.status, 200) << asked.body;
    const auto url = json::decode<OrvContract::UploadUrlResponse>(asked.body).uploadUrl;
    // The upload URL carries its own permission, so a request that also brings the user's token is
    // refused. That refusal does not use the URL up: the plain PUT after it succeeds.
    EXPECT_EQ(emu.fetch("PUT", url, std::string("hello"), headers).status, 400) << "storage takes no user token";
    ASSERT_EQ(emu.fetch("PUT", url, std::string("hello")).status, 200);

    // n ends the opId, giving each attempt its own, because three different bodies under one opId
    // would conflict. The attachment id stays the same throughout.
    auto registration = [&](int n, std::int64_t size, const std::string& hash) {
        return dispatch({{"type", "attachment.register"},
                         {"opId", "0e000000-0000-4000-8000-00000000030" + std::to_string(n)},
                         {"entityId", attachment},
                         {"data",
                          {{"itemId", kProject}, {"fileName", "h.txt"}, {"fileType", "text/plain"}, {"fileSize", size},
                           {"storagePath", path}, {"source", "upload"}, {"contentHash", hash}}}});
    };
    const std::string helloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    // Five bytes are stored. This attempt has the right hash with size 6, the next has size 5 with
    // a wrong hash, and the third has both right. That the third succeeds shows that the refused
    // ones did not claim the attachment id.
    ada->send(registration(1, 6, helloHash));
    Json wrongSize = next(*ada);
    EXPECT_EQ(wrongSize["code"], "invalid_op") << wrongSize;
    ada->send(registration(2, 5, std::string(64, '0')));
    Json wrongHash = next(*ada);
    EXPECT_EQ(wrongHash["code"], "invalid_op") << wrongHash;
    ada->send(registration(3, 5, helloHash));
    Json registered = next(*ada);
    if (registered["type"] == "delta") registered = next(*ada);
    EXPECT_EQ(registered["type"], "ack") << registered;
}

// A space of Ada's whose projects the emulator makes on load, each with so many files and folders.
std::string generatedSpace(const std::string& id, const std::string& name, int projects, int filesPerProject,
                           int foldersPerProject) {
    // The result is JSON text for the fixture's extraSpaces. The member list is spelled out as an
    // array so that its single entry stays a list of one object.
    return json::dump({{"id", id},
                       {"name", name},
                       {"members", Json::array({{{"userId", kAda}, {"role", "owner"}}})},
                       {"generate",
                        {{"projects", projects}, {"filesPerProject", filesPerProject}, {"foldersPerProject", foldersPerProject}}}});
}

// A large space: its snapshot is cut at the row limits, and each project's page holds that
// project's rows, itself cut at the limits of a page.
struct LargeSpaceCase {
    // Used as the suffix of the test's name, so it must be unique among the cases and hold only
    // characters GoogleTest accepts there: letters, digits and underscores.
    const char* name;
    int projects;
    int filesPerProject;
    int foldersPerProject;
    // Whether the snapshot leaves out folders. It depends on the space's total: 3 projects with 2
    // folders each make 6 and fit, while 2,100 do not.
    bool snapshotFoldersCut;
    // Rows expected on one project's page, after the page's own limits of 5,000 files and 2,000
    // folders.
    std::size_t pageFiles;
    std::size_t pageFolders;
};

class EmulatorLargeSpace : public EmulatorSync, public ::testing::WithParamInterface<LargeSpaceCase> {
protected:
    static constexpr const char* kLarge = "5ace0000-0000-4000-8000-000000000006";
    // GetParam can be used this early because GoogleTest sets the parameter before it constructs
    // the fixture.
    EmulatorLargeSpace()
        : EmulatorSync(generatedSpace(kLarge, "Archive", GetParam().projects, GetParam().filesPerProject,
                                      GetParam().foldersPerProject)) {}
};

TEST_P(EmulatorLargeSpace, TheSnapshotIsCutAndEachProjectIsPaged) {
    const auto& param = GetParam();
    auto ada = connect("ada@example.com", kLarge);
    Json snapshot = hello(*ada, 0);
    EXPECT_EQ(snapshot["meta"]["attachmentsTruncated"], true);
    EXPECT_EQ(snapshot["meta"]["foldersTruncated"], param.snapshotFoldersCut);
    // Both cases exceed the file limit, with 3 x 2,000 = 6,000 and 1 x 6,100 files, so the same
    // cut count holds for both.
    EXPECT_EQ(snapshot["state"]["attachments"].size(), 4999u);
    ASSERT_EQ(snapshot["state"]["episodes"].size(), static_cast<std::size_t>(param.projects));
    for (const auto& project : snapshot["state"]["episodes"]) {
        ada->send(json::dump({{"type", "attachments.request"}, {"itemId", project["id"]}}));
        Json page = next(*ada);
        ASSERT_EQ(page["type"], "attachments.page");
        EXPECT_EQ(page["itemId"], project["id"]);
        EXPECT_EQ(page["attachments"].size(), param.pageFiles);
        EXPECT_EQ(page["folders"].size(), param.pageFolders);
        for (const auto& row : page["attachments"]) EXPECT_EQ(row["itemId"], project["id"]);
        for (const auto& row : page["folders"]) EXPECT_EQ(row["itemId"], project["id"]);
    }
}

// The first case has a space over the limit whose projects each fit on a page. In the second a
// single project is itself too large, so its page is cut as well: 6,100 files to 5,000 and 2,100
// folders to 2,000.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorLargeSpace,
    ::testing::Values(LargeSpaceCase{"ThreeProjectsOf2000Files", 3, 2000, 2, false, 2000, 2},
                      LargeSpaceCase{"OneProjectOver5000FilesAnd2000Folders", 1, 6100, 2100, true, 5000, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// Pages come from an index by project that is built again after changes: after each change, each
// project's page holds exactly the live rows the REST tables list for it.
class EmulatorPagedSpace : public EmulatorSync {
protected:
    static constexpr const char* kPaged = "5ace0000-0000-4000-8000-000000000008";
    // Two projects with 3 files and 2 folders each stay far below the limits, so a page that
    // differs from the tables is a wrong page and not a shortened one.
    EmulatorPagedSpace() : EmulatorSync(generatedSpace(kPaged, "Paged", 2, 3, 2)) {}

    // Builds the frame with the shared helper and then replaces the kSpace it stamped, because
    // this fixture's socket is on another space.
    static std::string dispatchIn(Json op) {
        Json frame = json::parse(dispatch(op));
        frame["op"]["spaceId"] = kPaged;
        return json::dump(frame);
    }
    // A set, because the page and the REST tables need not list their rows in the same order.
    static std::set<std::string> ids(const Json& rows) {
        std::set<std::string> out;
        for (const auto& row : rows) out.insert(row["id"].get<std::string>());
        return out;
    }
    // Checks each project's page against the REST tables' live rows of that project.
    void expectPagesMatchTheTables(WebSocketTestClient& client, const std::vector<std::string>& projects) {
        auto headers = emu.userHeaders(emu.tokenOf("ada@example.com"));
        for (const auto& project : projects) {
            SCOPED_TRACE(project);
            client.send(json::dump({{"type", "attachments.request"}, {"itemId", project}}));
            Json page = next(client);
            ASSERT_EQ(page["type"], "attachments.page");
            // Live means not deleted: the filter asks for rows of this space and project whose
            // deleted_at is null, the rows a page should hold.
            const std::string filter = std::string("&space_id=eq.") + kPaged + "&item_id=eq." + project + "&deleted_at=is.null";
            EXPECT_EQ(ids(page["attachments"]), ids(emu.get("/rest/v1/task_attachments?select=id" + filter, headers).json()));
            EXPECT_EQ(ids(page["folders"]), ids(emu.get("/rest/v1/attachment_folders?select=id" + filter, headers).json()));
        }
    }
};

TEST_F(EmulatorPagedSpace, EachPageFollowsTheChangesOfItsProject) {
    auto ada = connect("ada@example.com", kPaged);
    Json snapshot = hello(*ada, 0);
    std::vector<std::string> projects;
    for (const auto& project : snapshot["state"]["episodes"]) projects.push_back(project["id"]);
    ASSERT_EQ(projects.size(), 2u);
    std::map<std::string, std::vector<std::string>> files;
    for (const auto& row : snapshot["state"]["attachments"]) files[row["itemId"]].push_back(row["id"]);
    ASSERT_EQ(files[projects[0]].size(), 3u);
    expectPagesMatchTheTables(*ada, projects);  // builds the index

    // A prefix two digits short of a full id. The counter starts at 10 and reaches 14 over the
    // five changes, so it always supplies exactly two.
    const std::string opId = "0e000000-0000-4000-8000-0000000003";
    struct Change {
        const char* what;
        Json op;
    };
    // The order matters: the restore needs the delete before it, and the folder's delete needs its
    // creation. The first file moves, the second is deleted and restored, and the third is left
    // alone for the final check.
    const std::vector<Change> changes{
        {"a file moved to the other project",
         {{"type", "attachment.move"}, {"entityId", files[projects[0]][0]}, {"folderId", nullptr}, {"itemId", projects[1]}}},
        {"a file deleted", {{"type", "attachment.delete"}, {"entityId", files[projects[0]][1]}}},
        {"a file restored", {{"type", "attachment.restore"}, {"entityId", files[projects[0]][1]}}},
        {"a folder created",
         {{"type", "folder.create"},
          {"entityId", "f0000000-0000-4000-8000-000000000301"},
          {"data", {{"name", "New"}, {"position", 0}, {"itemId", projects[1]}, {"parentFolderId", nullptr}}}}},
        {"a folder deleted", {{"type", "folder.delete"}, {"entityId", "f0000000-0000-4000-8000-000000000301"}}},
    };
    int n = 10;
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        Json op = change.op;
        op["opId"] = opId + std::to_string(n++);
        ada->send(dispatchIn(op));
        Json echo = next(*ada);
        ASSERT_EQ(echo["type"], "delta") << echo.dump();
        Json ack = next(*ada);
        ASSERT_EQ(ack["type"], "ack") << ack.dump();
        // Checking both projects after each change, and not once at the end, catches a page that
        // is out of date in between, such as one still listing the deleted file before its
        // restore.
        expectPagesMatchTheTables(*ada, projects);
    }
    // The moved file is on the other project's page now, the restored one back on its own.
    ada->send(json::dump({{"type", "attachments.request"}, {"itemId", projects[1]}}));
    EXPECT_TRUE(ids(next(*ada)["attachments"]).contains(files[projects[0]][0]));
    ada->send(json::dump({{"type", "attachments.request"}, {"itemId", projects[0]}}));
    EXPECT_EQ(ids(next(*ada)["attachments"]), (std::set<std::string>{files[projects[0]][1], files[projects[0]][2]}));
}

// One project over the row limits: its rows are read in pages of at most 1,000 from the REST
// tables, each after the last id of the one before.
class EmulatorBigProject : public EmulatorSync {
protected:
    static constexpr const char* kArchive = "5ace0000-0000-4000-8000-000000000006";
    EmulatorBigProject() : EmulatorSync(generatedSpace(kArchive, "Archive", 1, 6100, 2100)) {}
};

TEST_F(EmulatorBigProject, ItsRowsAreReadInPages) {
    auto ada = connect("ada@example.com", kArchive);
    Json snapshot = hello(*ada, 0);
    ASSERT_EQ(snapshot["state"]["episodes"].size(), 1u);
    const std::string project = snapshot["state"]["episodes"][0]["id"];

    auto headers = emu.userHeaders(emu.tokenOf("ada@example.com"));
    // Reads one page by position: rows with an id greater than after, in id order. For the first
    // page after is empty and the id filter is left out.
    auto read = [&](const std::string& table, const std::string& select, const std::string& after) {
        std::string path = "/rest/v1/" + table + "?select=" + select + "&space_id=eq." + kArchive + "&item_id=eq." + project +
                           "&deleted_at=is.null" + (after.empty() ? "" : "&id=gt." + after) + "&order=id.asc&limit=1000";
        Reply reply = emu.get(path, headers);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    };
    std::size_t files = 0;
    std::string after;
    for (;;) {
        Json rows = read("task_attachments", "id,itemId:item_id,fileName:file_name,fileSize:file_size", after);
        ASSERT_LE(rows.size(), 1000u);
        for (const auto& row : rows) {
            // Ids must rise strictly, also across pages, which rules out a row being returned
            // twice. The last id read becomes the start of the next page.
            ASSERT_GT(row["id"].get<std::string>(), after);
            after = row["id"].get<std::string>();
            EXPECT_EQ(row["itemId"], project);
            EXPECT_TRUE(row["fileName"].is_string());
            EXPECT_TRUE(row["fileSize"].is_number());
            // The select renames the columns, so a row has fileName and no longer the column's own
            // name.
            EXPECT_FALSE(row.contains("file_name"));
        }
        files += rows.size();
        // A page that is not full is the last. With 6,100 files that means six pages of 1,000 and
        // a seventh of 100; an exact multiple would end on an empty page.
        if (rows.size() < 1000) break;
    }
    EXPECT_EQ(files, 6100u);
    // A longer answer is cut at 1,000 rows, whatever the limit asked for.
    Reply all = emu.get(std::string("/rest/v1/attachment_folders?select=id,name&item_id=eq.") + project + "&limit=5000", headers);
    EXPECT_EQ(all.json().size(), 1000u);
}

}  // namespace
}  // namespace emulatortest

namespace emulatortest {
namespace {

class EmulatorTwoSpaces : public EmulatorSync {
protected:
    static constexpr const char* kOther = "5ace0000-0000-4000-8000-000000000007";
    static constexpr const char* kOtherProject = "d0000000-0000-4000-8000-000000000007";
    // Describes the second space by hand: Ada is its sole member, as owner, and it has one item
    // and no files. The file count at the end of the test below rests on that.
    EmulatorTwoSpaces()
        : EmulatorSync(std::string(R"({"id":")") + kOther + R"(","name":"Other","members":[{"userId":")" + kAda +
                       R"(","role":"owner"}],"items":[{"id":")" + kOtherProject + R"(","title":"Elsewhere"}]})") {}
};

TEST_F(EmulatorTwoSpaces, AMoveIntoAnotherSpaceRegistersTheFileThere) {
    auto here = connect("ada@example.com");
    auto there = connect("ada@example.com", kOther);
    hello(*here, 0);
    hello(*there, 0);
    // Sent on the first space's socket, whose id dispatch stamps as spaceId; toSpaceId names the
    // target. The destination item must belong to that target space.
    Json move = {{"type", "attachment.move"}, {"opId", "0e000000-0000-4000-8000-000000000200"}, {"entityId", kFile},
                 {"folderId", nullptr}, {"itemId", kOtherProject}, {"toSpaceId", kOther}};
    here->send(dispatch(move));
    EXPECT_EQ(next(*here)["type"], "delta");
    EXPECT_EQ(next(*here)["type"], "ack");
    // The target space never had the file, so its sockets get a registration with the new item id,
    // while the source's socket gets a delta and the ack.
    Json registered = next(*there);
    EXPECT_EQ(registered["ops"][0]["op"]["type"], "attachment.register");
    EXPECT_EQ(registered["ops"][0]["op"]["data"]["itemId"], kOtherProject);
    // A fresh hello from 0 returns a snapshot, which shows the file in the target's stored state
    // and not just in the broadcast.
    EXPECT_EQ(hello(*there, 0)["state"]["attachments"].size(), 1u);
}

}  // namespace
}  // namespace emulatortest
