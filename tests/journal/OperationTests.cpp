// The dispatch frame, the op body builders and the name and timestamp rules.
#include <gtest/gtest.h>

#include "Server/contract/OrvContract.h"
#include "Server/journal/OrvAttachmentMutation.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvWireRules.h"
#include "Server/journal/OrvWriteOperation.h"
#include "tests/journal/JournalTesting.h"

#include <cmath>

using namespace journal_testing;
using std::chrono::duration_cast;
using std::chrono::microseconds;

namespace {

// Fixed rather than random, so the tests can spell out the exact frame text and compare it as a
// string.
const OrvUUID kOpId("11111111-2222-4333-8444-555555555555");
const std::string kClient = "99999999-8888-4777-8666-555555555555";

// The cast truncates toward zero, so any part of `seconds` finer than the clock's tick is dropped
// before the builder sees it.
platform::WallTime at(double seconds) {
    return platform::WallTime(duration_cast<platform::WallTime::duration>(std::chrono::duration<double>(seconds)));
}

// Wraps the real builder with fixed defaults so a test names only the argument it varies. The
// order differs from the wrapped call: the sequence comes right after the body here, but after the
// client id there. The default time of 1.9999 s becomes the timestamp 1999.
OrvWriteOperation build(const json::Json& body, std::int64_t seq = 1, const std::string& space = kSpace,
                        const std::string& client = kClient, double seconds = 1.9999) {
    return OrvWriteOperation::build(body, space, client, seq, kOpId, at(seconds));
}

// `count` is the number of repeats, not a length: one emoji unit adds 4 UTF-8 bytes and 2 UTF-16
// units, which is what the name limits below turn on.
std::string repeat(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// ---- the frame ---------------------------------------------------------------------------

TEST(WriteOperation, FolderRenameFrameIsPinnedByteForByte) {
    const auto op = build(folderRenameBody(kFolder, "Plans"));
    // Comparing the whole text, not the parsed JSON, also fixes what a parser would forgive: keys
    // in alphabetical order at both levels, no spaces, and plain integers. A change in any of
    // these fails here even when the meaning is the same.
    EXPECT_EQ(op.message,
              "{\"durableFileWrite\":1,\"op\":{\"clientId\":\"" + kClient + "\",\"clientSeq\":1,\"entityId\":\"" +
                  kFolder + "\",\"name\":\"Plans\",\"opId\":\"" + kOpId.text() + "\",\"spaceId\":\"" + kSpace +
                  "\",\"timestamp\":1999,\"type\":\"folder.rename\",\"v\":1},\"type\":\"dispatch\"}");
    EXPECT_EQ(op.opId, kOpId.text());
    EXPECT_EQ(op.clientSeq, 1);
    EXPECT_EQ(op.spaceId, kSpace);
}

TEST(WriteOperation, EnvelopeKeysReplaceTheBodysOwn) {
    json::Json body = folderRenameBody(kFolder, "Plans");
    // The body brings its own values for two envelope keys. The envelope must win, or a caller
    // could send an operation under an id other than the one recorded in `op.opId`; `name` is no
    // envelope key and passes through.
    body["v"] = 7;
    body["opId"] = "mine";
    const auto op = build(body);
    const auto sent = json::parse(op.message)["op"];
    EXPECT_EQ(sent["v"], 1);
    EXPECT_EQ(sent["opId"], kOpId.text());
    EXPECT_EQ(sent["name"], "Plans");
}

TEST(WriteOperation, DurableFlagFollowsTheOpFamily) {
    // The flag depends on more than the prefix before the dot: `doc.update` and `doc.duplicate`
    // share it and still get different flags.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"doc.update", "durableDocRename"},
        {"doc.duplicate", "durableDocWrite"},
        {"attachment.newVersion", "durableAttachmentWrite"},
        {"folder.delete", "durableFileWrite"},
    };
    for (const auto& [type, flag] : cases) {
        const auto op = build({{"type", type}, {"entityId", kFile}});
        // A prefix test is enough because the keys are sorted and each of these flags, starting
        // with "d", comes before "op".
        EXPECT_TRUE(op.message.starts_with("{\"" + flag + "\":1,\"op\":")) << type;
    }
    // These readers answer from the built operation alone, without the body it came from.
    EXPECT_TRUE(build(deleteBody(kFile)).isDurableAttachmentWrite());
    EXPECT_FALSE(build(deleteBody(kFile)).isDurableDocWrite());
    EXPECT_TRUE(build({{"type", "doc.update"}, {"entityId", kFile}}).isDurableDocRename());
}

TEST(WriteOperation, RefusesWhatIsNoDurableOperationOrIdentity) {
    // The cases are two well-formed types outside the durable set, an unknown type with a familiar
    // prefix, a type that is a number, an object without a type, and a body that is no object.
    // They all end in the same error, so a caller can't tell them apart.
    for (const json::Json& body : {json::Json{{"type", "space.update"}}, json::Json{{"type", "version.create"}},
                                   json::Json{{"type", "folder.paint"}}, json::Json{{"type", 3}},
                                   json::Json::object(), json::Json::array()}) {
        const auto error = writeErrorOf([&] { build(body); });
        // Equality of errors covers the kind as well as the text, so a different kind of error
        // with the same words would fail here.
        EXPECT_EQ(error, OrvWriteError::notSent("Not a durable operation")) << body.dump();
    }
    const auto body = deleteBody(kFile);
    // One error covers a sequence outside 0 to `maxClientSeq` and a client or space id that is no
    // UUID.
    const auto invalid = OrvWriteError::notSent("Invalid operation identity");
    EXPECT_EQ(writeErrorOf([&] { build(body, OrvWriteOperation::maxClientSeq + 1); }), invalid);
    EXPECT_EQ(writeErrorOf([&] { build(body, -1); }), invalid);
    EXPECT_EQ(writeErrorOf([&] { build(body, 1, kSpace, "client"); }), invalid);
    EXPECT_EQ(writeErrorOf([&] { build(body, 1, "space"); }), invalid);

    // Both ends of the sequence range are allowed. The upper one, 9007199254740991, is 2^53 - 1;
    // up to there a reader that keeps JSON numbers as doubles still tells neighbouring integers
    // apart.
    EXPECT_EQ(build(body, 0).clientSeq, 0);
    const auto last = build(body, OrvWriteOperation::maxClientSeq);
    EXPECT_EQ(json::parse(last.message)["op"]["clientSeq"], 9007199254740991LL);
}

TEST(WriteOperation, UpperCaseIdsAreSentLowerCase) {
    std::string upper = kSpace;
    // `std::toupper` is undefined for negative values other than EOF, and plain `char` may be
    // signed, hence the cast to `unsigned char` first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto op = build(deleteBody(kFile), 1, upper);
    // The lower-case form must reach both the field and the message; if only one were changed, the
    // operation would disagree with its own frame.
    EXPECT_EQ(op.spaceId, kSpace);
    EXPECT_EQ(json::parse(op.message)["op"]["spaceId"], kSpace);
}

TEST(WriteOperation, TimestampIsMillisecondsTruncatedTowardZero) {
    // 1.9999 s is 1999.9 ms and gives 1999, where rounding would give 2000. -0.0015 s is -1.5 ms
    // and gives -1, where rounding down would give -2.
    EXPECT_EQ(json::parse(build(deleteBody(kFile), 1, kSpace, kClient, 1.9999).message)["op"]["timestamp"], 1999);
    EXPECT_EQ(json::parse(build(deleteBody(kFile), 1, kSpace, kClient, -0.0015).message)["op"]["timestamp"], -1);
}

TEST(WriteOperation, CodecAndReaders) {
    const auto op = build(deleteBody(kFile));
    EXPECT_EQ(json::decode<OrvWriteOperation>(json::encode(op)), op);
    // The text has ids and a sequence but no message. Decoding must throw rather than yield an
    // operation with nothing to send.
    EXPECT_THROW(json::decode<OrvWriteOperation>(R"({"opId":"a","clientId":"b","spaceId":"c","clientSeq":1})"),
                 json::DecodeError);
    EXPECT_EQ(OrvWriteOperation::opType(deleteBody(kFile)), OrvContract::Op::attachmentDelete);
    // `opType` answers nothing for an unknown type, a type that is no string, or a null body. It
    // doesn't throw, unlike `build`, which refuses `folder.paint` with an error.
    EXPECT_EQ(OrvWriteOperation::opType(json::Json{{"type", "folder.paint"}}), std::nullopt);
    EXPECT_EQ(OrvWriteOperation::opType(json::Json{{"type", 1}}), std::nullopt);
    EXPECT_EQ(OrvWriteOperation::opType(json::Json()), std::nullopt);

    // No file name is an ordinary answer for an operation that registers nothing, but a message
    // that can't be parsed throws. Callers of `registeredFileName` must handle both, while
    // `isDurableAttachmentWrite` just answers false for the same broken message.
    EXPECT_EQ(OrvWriteOperation::registeredFileName(op), std::nullopt);
    OrvWriteOperation garbled = op;
    garbled.message = "{";
    EXPECT_THROW(OrvWriteOperation::registeredFileName(garbled), json::DecodeError);
    EXPECT_FALSE(garbled.isDurableAttachmentWrite());

    EXPECT_EQ(OrvWriteOperation::docTitleUpdate(OrvUUID(kFile), "Notes"),
              (json::Json{{"type", "doc.update"}, {"entityId", kFile}, {"field", {{"kind", "title"}, {"value", "Notes"}}}}));
}

TEST(WriteError, DescriptionsAndEquality) {
    EXPECT_EQ(OrvWriteError::notSent("Invalid folder name").description(), "Invalid folder name");
    // The reason given by the server and the operation id stay out of the description, so errors
    // that read alike may still differ. Equality does take the reason into account, as the
    // inequality check further down shows.
    EXPECT_EQ(OrvWriteError::notApplied("a", "why").description(), OrvWriteError::notApplied("a", std::nullopt).description());
    EXPECT_EQ(OrvWriteError::staleBase("a", "why").description(), OrvWriteError::staleBase("b", std::nullopt).description());
    EXPECT_EQ(std::string(OrvWriteError::outcomeUnknown("a").what()),
              "This change may already be saved online. Refresh and check before trying again.");
    EXPECT_NE(OrvWriteError::notApplied("a", "why"), OrvWriteError::notApplied("a", std::nullopt));
    // The same text under another kind is another error.
    EXPECT_NE(OrvWriteError::notSent("x"), OrvWriteError::deferred("x"));
    EXPECT_EQ(OrvWriteError::conflictedCopy("a", "b").siblingId(), "b");
}

// ---- op bodies -----------------------------------------------------------------------------

TEST(OpBodies, EveryBuilderIsAdmittedByTheContract) {
    const OrvUUID id(kFile), item(kItem), folder(kFolder), version("dddddddd-1111-4222-8333-444444444444");
    const std::string digest(64, 'a');
    // Folder creation and attachment moves appear twice, with different optional ids filled in,
    // because an absent id may be written as null or left out and the contract must admit either
    // result.
    std::vector<json::Json> bodies{
        OrvFolderMutation{OrvFolderMutation::Create{folder, item, std::nullopt, "Plans"}}.opBody(),
        OrvFolderMutation{OrvFolderMutation::Create{folder, item, OrvUUID(kFile), "Plans"}}.opBody(),
        OrvFolderMutation{OrvFolderMutation::Rename{folder, "Plans"}}.opBody(),
        OrvFolderMutation{OrvFolderMutation::Move{folder, std::nullopt}}.opBody(),
        OrvFolderMutation{OrvFolderMutation::Delete{folder}}.opBody(),
        OrvFolderMutation{OrvFolderMutation::Restore{folder, "2025-03-01T10:00:00.123Z"}}.opBody(),
        OrvAttachmentMutation{OrvAttachmentMutation::Rename{id, "a.txt"}}.opBody(),
        OrvAttachmentMutation{OrvAttachmentMutation::Move{id, std::nullopt, item, OrvUUID(kOtherSpace)}}.opBody(),
        OrvAttachmentMutation{OrvAttachmentMutation::Move{id, folder, std::nullopt, std::nullopt}}.opBody(),
        OrvAttachmentMutation{OrvAttachmentMutation::Delete{id}}.opBody(),
        OrvAttachmentMutation{OrvAttachmentMutation::Restore{id, std::nullopt}}.opBody(),
        OrvAttachmentRegistration{id, item, std::nullopt, version, "a.txt", "text/plain", 3,
                                  "attachments/" + kItem + "/" + kFile, digest, "2025-03-01 10:00:00+02"}
            .registerBody(),
        OrvAttachmentNewVersion{id, version, std::nullopt, "text/plain", 3, digest, std::nullopt,
                                OrvNewVersionOwner{item, true}}
            .newVersionBody(),
        OrvWriteOperation::docTitleUpdate(id, "Notes"),
    };
    const auto& table = OrvContract::Sync::opBodies();
    for (const auto& body : bodies) {
        const auto op = OrvWriteOperation::opType(body);
        // The assertion guards the `*op` below, since dereferencing an empty optional is
        // undefined. It also ends the test at the first body whose type is unknown.
        ASSERT_TRUE(op.has_value()) << body.dump();
        // `at` throws when the table has no entry for the type, so a missing contract entry fails
        // the test too.
        EXPECT_TRUE(table.at(*op).admits(body)) << body.dump();
    }
}

TEST(OpBodies, FolderBodies) {
    const OrvUUID folder(kFolder), item(kItem);
    // Spaces around a folder name are trimmed before sending. A folder at the top level still
    // sends `parentFolderId`, as an explicit null.
    const auto create = OrvFolderMutation{OrvFolderMutation::Create{folder, item, std::nullopt, "  Plans  "}}.opBody();
    EXPECT_EQ(create["data"], (json::Json{{"itemId", kItem}, {"parentFolderId", nullptr}, {"name", "Plans"}, {"position", 0}}));
    // The first letter is "e" plus a combining accent, the last one a single code point. Both come
    // out as the single code point, so two spellings that look the same are sent as the same name.
    const auto rename = OrvFolderMutation{OrvFolderMutation::Rename{folder, "e\u0301t\u00e9"}}.opBody();
    EXPECT_EQ(rename["name"], "\u00e9t\u00e9");

    const auto plain = OrvFolderMutation{OrvFolderMutation::Restore{folder, std::nullopt}}.opBody();
    // Comparing the whole body shows that an absent deletion time leaves the key out, in contrast
    // to the null sent for an absent parent folder.
    EXPECT_EQ(plain, (json::Json{{"type", "folder.restore"}, {"entityId", kFolder}}));
    const auto timed = OrvFolderMutation{OrvFolderMutation::Restore{folder, "2025-03-01T10:00:00.123Z"}}.opBody();
    EXPECT_EQ(timed["expectedDeletedAt"], "2025-03-01T10:00:00.123Z");
    // A space instead of "T" and an offset of hours only are both outside the strict form for
    // deletion times, though `parseWireTimestamp` reads such text.
    EXPECT_EQ(writeErrorOf([&] { OrvFolderMutation{OrvFolderMutation::Restore{folder, "2025-03-01 10:00:00+00"}}.opBody(); }),
              OrvWriteError::notSent("Invalid deletion time"));
}

TEST(OpBodies, FolderNameRule) {
    EXPECT_EQ(folderNameForSending(std::string(100, 'a')), std::string(100, 'a'));
    // 50 emoji are 100 UTF-16 units.
    EXPECT_NO_THROW(folderNameForSending(repeat("\U0001F600", 50)));
    // The second name has only 51 characters but 50 * 2 + 1 = 101 UTF-16 units, one over the
    // limit. The three spaces fail because nothing is left after trimming.
    for (const std::string& bad : {std::string(101, 'a'), repeat("\U0001F600", 50) + "a", std::string("a/b"),
                                   std::string("."), std::string(".."), std::string("   "), std::string("a\x07"),
                                   std::string()})
        EXPECT_EQ(writeErrorOf([&] { folderNameForSending(bad); }), OrvWriteError::notSent("Invalid folder name"))
            << bad;
}

TEST(OpBodies, AttachmentNameRule) {
    EXPECT_TRUE(isValidAttachmentName(std::string(255, 'a')));
    // 127 emoji and one letter are 127 * 2 + 1 = 255 UTF-16 units, exactly the limit; the 128
    // emoji refused below are 256.
    EXPECT_TRUE(isValidAttachmentName(repeat("\U0001F600", 127) + "a"));
    EXPECT_TRUE(isValidAttachmentName("e\u0301.txt"));
    // A trailing space makes an attachment name invalid, whereas a folder name would be trimmed
    // and accepted.
    for (const std::string& bad : {std::string(256, 'a'), repeat("\U0001F600", 128), std::string("a.txt "),
                                   std::string("."), std::string("a/b"), std::string("a\x1f"), std::string()})
        EXPECT_FALSE(isValidAttachmentName(bad)) << bad;

    const OrvUUID id(kFile);
    const auto decomposed = OrvAttachmentMutation{OrvAttachmentMutation::Rename{id, "e\u0301.txt"}}.opBody();
    EXPECT_EQ(decomposed["fileName"], "e\u0301.txt");  // sent unchanged
    EXPECT_EQ(writeErrorOf([&] { OrvAttachmentMutation{OrvAttachmentMutation::Rename{id, "a.txt "}}.opBody(); }),
              OrvWriteError::notSent("Invalid attachment name"));
}

TEST(OpBodies, AttachmentMoves) {
    const OrvUUID id(kFile), item(kItem), space(kOtherSpace);
    const auto across = OrvAttachmentMutation{OrvAttachmentMutation::Move{id, std::nullopt, item, space}}.opBody();
    EXPECT_EQ(across["toSpaceId"], kOtherSpace);
    EXPECT_EQ(across["itemId"], kItem);
    // Without a destination space the key is left out, not sent as null.
    const auto within = OrvAttachmentMutation{OrvAttachmentMutation::Move{id, std::nullopt, item, std::nullopt}}.opBody();
    EXPECT_FALSE(within.contains("toSpaceId"));
    const auto bare = OrvAttachmentMutation{OrvAttachmentMutation::Move{id, std::nullopt, std::nullopt, std::nullopt}}.opBody();
    // The two absent ids are treated differently: a null `folderId` is sent, while the absent item
    // leaves no key.
    EXPECT_EQ(bare, (json::Json{{"type", "attachment.move"}, {"entityId", kFile}, {"folderId", nullptr}}));
    // The missing item is fine in the move just above; only together with a destination space is
    // it refused.
    EXPECT_EQ(writeErrorOf([&] { OrvAttachmentMutation{OrvAttachmentMutation::Move{id, std::nullopt, std::nullopt, space}}.opBody(); }),
              OrvWriteError::notSent("A cross-space move must name its destination work item"));
}

TEST(OpBodies, RegistrationChecks) {
    const OrvUUID id(kFile), item(kItem), version("dddddddd-1111-4222-8333-444444444444");
    // Each call gives a fresh, valid registration. A breaker therefore spoils a single property,
    // and the error can be put down to that one.
    const auto make = [&] {
        return OrvAttachmentRegistration{id, item, std::nullopt, version, "a.txt", "text/plain", 3,
                                         "attachments/" + kItem + "/" + kFile, std::string(64, 'f'), std::nullopt};
    };
    const auto body = make().registerBody();
    // The absent folder is sent as null and the absent modification time is left out. `source`
    // isn't among the values given above; the builder adds it.
    EXPECT_EQ(body["data"]["folderId"], nullptr);
    EXPECT_FALSE(body["data"].contains("clientModifiedAt"));
    EXPECT_EQ(body["data"]["source"], "upload");
    auto subtask = make();
    // A second path form is accepted, with "subtasks" before the item id.
    subtask.path = "attachments/subtasks/" + kItem + "/" + kFile;
    EXPECT_NO_THROW(subtask.registerBody());

    const auto invalid = OrvWriteError::notSent("Invalid attachment registration");
    // The path must match the registration's own ids exactly: upper case, another id in the item's
    // place or missing parts are all refused. The digest must be 64 lower-case hex digits, so 64
    // capitals fail as well as 63 valid digits.
    std::vector<std::function<void(OrvAttachmentRegistration&)>> breakers{
        [](auto& r) { for (char& c : r.path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); },
        [](auto& r) { r.path = "attachments/" + kFolder + "/" + kFile; },
        [](auto& r) { r.path = "attachments/subtasks"; },
        [](auto& r) { r.digest = std::string(64, 'F'); },
        [](auto& r) { r.digest = std::string(63, 'f'); },
        [](auto& r) { r.size = -1; },
        [](auto& r) { r.contentType = ""; },
        [](auto& r) { r.name = "a/b"; },
    };
    for (const auto& breaker : breakers) {
        auto r = make();
        breaker(r);
        EXPECT_EQ(writeErrorOf([&] { r.registerBody(); }), invalid);
    }
    auto late = make();
    late.clientModifiedAt = "yesterday";
    late.digest = "bad";  // the time is checked first
    EXPECT_EQ(writeErrorOf([&] { late.registerBody(); }), OrvWriteError::notSent("Invalid attachment modified time"));
}

TEST(OpBodies, NewVersionChecks) {
    const OrvUUID id(kFile), version("dddddddd-1111-4222-8333-444444444444");
    const auto make = [&] {
        return OrvAttachmentNewVersion{id, version, std::nullopt, "text/plain", 3, std::string(64, 'a'), std::nullopt,
                                       std::nullopt};
    };
    const auto body = make().newVersionBody();
    // A version without a base says so with an explicit null, whereas an absent owner leaves its
    // keys out.
    EXPECT_EQ(body["baseVersionId"], nullptr);
    EXPECT_FALSE(body["data"].contains("expectedItemId"));
    auto owned = make();
    owned.expectedOwner = OrvNewVersionOwner{OrvUUID(kItem), false};
    const auto ownedBody = owned.newVersionBody();
    EXPECT_EQ(ownedBody["data"]["expectedItemId"], kItem);
    // False must still be written: it says that the owner is expected not to be a subtask, which
    // leaving the key out would not say.
    EXPECT_EQ(ownedBody["data"]["expectedIsSubtask"], false);
    // The owner fields belong inside `data`, unlike `baseVersionId`, which sits at the top level.
    EXPECT_FALSE(ownedBody.contains("expectedItemId"));

    const auto invalid = OrvWriteError::notSent("Invalid attachment version");
    // U+2028 is no control character by `containsControlCharacter`, as the test of that function
    // below shows, so the content type has a rule of its own against it. A version also can't name
    // itself as its base.
    std::vector<std::function<void(OrvAttachmentNewVersion&)>> breakers{
        [](auto& v) { v.contentType = "text/plain\nx"; },
        [](auto& v) { v.contentType = "text/plain\u2028"; },
        [](auto& v) { v.contentType = std::string(201, 'a'); },
        [](auto& v) { v.contentType = std::string(100, 'a') + std::string(51, '\0') ; },
        [&](auto& v) { v.baseVersionId = version; },
        [](auto& v) { v.size = -1; },
    };
    for (const auto& breaker : breakers) {
        auto v = make();
        breaker(v);
        EXPECT_EQ(writeErrorOf([&] { v.newVersionBody(); }), invalid);
    }
    auto exact = make();
    // These are 150 characters but 100 + 50 * 2 = 200 bytes. The limit counts bytes and includes
    // 200, while the 201 letters above are refused.
    exact.contentType = std::string(100, 'a') + repeat("\u00e9", 50);  // 200 bytes
    EXPECT_NO_THROW(exact.newVersionBody());
}

TEST(OpBodies, ExpectationFields) {
    using B = OrvMetadataBase;
    const auto fields = [](std::string_view type, B base) { return B::expectationFields(type, base); };
    // A base name that isn't already in the form a folder name is sent in gives no expectation at
    // all; it isn't trimmed to fit.
    EXPECT_EQ(fields("folder.rename", {B::Name{"Plans "}}), std::nullopt);
    EXPECT_EQ(fields("folder.rename", {B::Name{"Plans"}}), (json::Json{{"expectedName", "Plans"}}));
    // The limit depends on the operation: 101 letters are too many for a folder, while 255 are
    // fine for an attachment.
    EXPECT_EQ(fields("folder.rename", {B::Name{std::string(101, 'a')}}), std::nullopt);
    EXPECT_EQ(fields("attachment.rename", {B::Name{std::string(255, 'a')}}),
              (json::Json{{"expectedFileName", std::string(255, 'a')}}));
    // `isValidAttachmentName` accepts a decomposed name, so the rule for expectations is stricter
    // than the rule for sending.
    EXPECT_EQ(fields("attachment.rename", {B::Name{"e\u0301"}}), std::nullopt);  // not in form C
    // "item" is no UUID, so only the item's expectation is dropped. The null folder is kept, since
    // having no folder is itself a state that can be expected.
    EXPECT_EQ(fields("attachment.move", {B::Placement{std::nullopt, "item"}}),
              (json::Json{{"expectedFolderId", nullptr}}));
    std::string upperFolder = kFolder;
    for (char& c : upperFolder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(fields("attachment.move", {B::Placement{upperFolder, kItem}}),
              (json::Json{{"expectedFolderId", kFolder}, {"expectedItemId", kItem}}));
    // A malformed folder id drops the whole expectation, even though the item id beside it is
    // valid.
    EXPECT_EQ(fields("attachment.move", {B::Placement{"folder", kItem}}), std::nullopt);
    EXPECT_EQ(fields("folder.move", {B::Parent{std::nullopt}}), (json::Json{{"expectedParentFolderId", nullptr}}));
    EXPECT_EQ(fields("folder.move", {B::Parent{"x"}}), std::nullopt);
    // The kind of base must suit the operation: a name says nothing about a move, and a deletion
    // takes no expectation here.
    EXPECT_EQ(fields("folder.move", {B::Name{"Plans"}}), std::nullopt);
    EXPECT_EQ(fields("folder.delete", {B::Parent{kFolder}}), std::nullopt);
    // The five keys are the ones seen above: the expected name, file name, folder, item and parent
    // folder.
    EXPECT_EQ(B::expectationKeys().size(), 5u);
}

TEST(OpBodies, RestoreRejectionKinds) {
    EXPECT_EQ(restoreRejectionKind(std::nullopt), OrvRestoreRejectionKind::other);
    // The phrase is found inside a longer text, so whatever comes before it doesn't matter.
    EXPECT_EQ(restoreRejectionKind("row: folder not found in space"), OrvRestoreRejectionKind::notFound);
    // This text contains both phrases. Being deleted again must win over not being found, so the
    // order of the checks matters.
    EXPECT_EQ(restoreRejectionKind("deleted again since the restore was requested; folder not found in space"),
              OrvRestoreRejectionKind::deletedAgain);
    EXPECT_EQ(restoreRejectionKind("expectedDeletedAt does not match the row's deleted_at"),
              OrvRestoreRejectionKind::deletionTimeMismatch);
    EXPECT_EQ(restoreRejectionKind("nope"), OrvRestoreRejectionKind::other);
}

// ---- name and timestamp rules ----------------------------------------------------------------

TEST(WireRules, ControlCharacters) {
    EXPECT_FALSE(containsControlCharacter(""));
    // U+2028 is the bytes E2 80 A8 in UTF-8. A check of single bytes would take the 80 for a
    // control character, so the text has to be read by code points.
    EXPECT_FALSE(containsControlCharacter("a\u00a0b\u2028"));
    // The NUL is built with a count because a string made from a literal would end before it.
    // U+009F is the last control character of the upper range, just below the accepted U+00A0.
    for (const std::string& text : {std::string(1, '\0'), std::string("\t"), std::string("\x7f"), std::string("\u009f")})
        EXPECT_TRUE(containsControlCharacter("a" + text)) << static_cast<int>(text[0]);
}

TEST(WireRules, EqualInstants) {
    const auto base = parseWireTimestamp("2025-03-01T10:00:00Z");
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(*base, 1740823200.0);
    // The offset is subtracted to reach UTC: 12:00 at +02 is 10:00, and 05:30 at -04:30 is 5:30 +
    // 4:30 = 10:00.
    for (const char* text : {"2025-03-01 10:00:00Z", "2025-03-01T12:00:00+02", "2025-03-01T12:00:00+0200",
                             "2025-03-01T12:00:00+02:00", "2025-03-01T05:30:00-04:30"})
        EXPECT_EQ(parseWireTimestamp(text), base) << text;
    EXPECT_EQ(parseWireTimestamp("2025-03-01T10:00:00.5Z"), *base + 0.5);
    // Near this instant neighbouring doubles are about 2.4e-7 s apart, so nanoseconds can't
    // survive and a tolerance is needed. The half second above is exact in binary and can be
    // compared for equality.
    EXPECT_NEAR(*parseWireTimestamp("2025-03-01T10:00:00.123456789Z") - *base, 0.123456789, 1e-6);
    EXPECT_TRUE(parseWireTimestamp("2024-02-29T00:00:00Z").has_value());
}

TEST(WireRules, RefusedTimestamps) {
    // Days are checked against the month and the leap year, and second 60 is refused even though
    // leap seconds exist. An offset is required and must be complete, a point needs digits after
    // it, and only ASCII digits count: the Arabic digit two at the start of one year is refused.
    for (const char* text : {"2025-02-30T10:00:00Z", "2025-13-01T10:00:00Z", "2025-03-01T24:00:00Z",
                             "2025-03-01T10:00:60Z", "0000-03-01T10:00:00Z", "2025-03-01T10:00:00+24:00",
                             "2025-03-01T10:00:00+02:60", "2025-03-01T10:00:00", "2025-3-1T10:00:00Z",
                             "2023-02-29T00:00:00Z", "2025-03-01T10:00:00+02:", "2025-03-01T10:00:00.Z",
                             "\u0662025-03-01T10:00:00Z", "2025-03-01T10:00:00Z "})
        EXPECT_EQ(parseWireTimestamp(text), std::nullopt) << text;
}

TEST(WireRules, StrictDeletionTimes) {
    EXPECT_TRUE(isValidDeletionTime("2025-03-01T10:00:00Z"));
    EXPECT_TRUE(isValidDeletionTime("2025-03-01T10:00:00.123+05:30"));
    // The first three are real instants that `parseWireTimestamp` accepts; they fail only on form,
    // lacking the "T" or the colon in the offset. The last has the right form but names no real
    // day.
    for (const char* text : {"2025-03-01 10:00:00Z", "2025-03-01T10:00:00+05", "2025-03-01T10:00:00+0530",
                             "2025-02-30T10:00:00Z"})
        EXPECT_FALSE(isValidDeletionTime(text)) << text;
}

TEST(WireRules, WritingRoundsToMicroseconds) {
    // 999999.6 microseconds round to 1000000, which must carry into the seconds instead of
    // printing a seven-digit fraction.
    EXPECT_EQ(wireTimestamp(0.9999996), "1970-01-01T00:00:01.000000Z");
    EXPECT_EQ(wireTimestamp(1.0000004), "1970-01-01T00:00:01.000000Z");
    // Half a microsecond before the epoch gives zero and doesn't slip back into 1969.
    EXPECT_EQ(wireTimestamp(-0.0000005), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(wireTimestamp(1740820107.00025), "2025-03-01T09:08:27.000250Z");
    EXPECT_EQ(wireTimestamp(253402300800.0), std::nullopt);  // year 10000
    EXPECT_EQ(wireTimestamp(-62135596801.0), std::nullopt);  // year 0
    EXPECT_EQ(wireTimestamp(NAN), std::nullopt);
    EXPECT_EQ(wireTimestamp(INFINITY), std::nullopt);
    // Converting a double to an integer type that can't hold it is undefined, so the range has to
    // be checked before any such conversion.
    EXPECT_EQ(wireTimestamp(1e300), std::nullopt);
    // What is written must read back as the same instant and also pass the strict form. The values
    // include one before the epoch and the last whole second of year 9999, one below the value
    // refused above.
    for (const double instant : {0.0, 1740823200.123456, -1234567.5, 253402300799.0}) {
        const auto text = wireTimestamp(instant);
        ASSERT_TRUE(text.has_value());
        EXPECT_NEAR(*parseWireTimestamp(*text), instant, 1e-6) << *text;
        EXPECT_TRUE(isValidDeletionTime(*text)) << *text;
    }
}

TEST(WireRules, DocumentTitles) {
    EXPECT_EQ(documentTitle("Notes.md"), "Notes");
    // The extension comes off first and the rest is trimmed after that, so the space before ".md"
    // goes too.
    EXPECT_EQ(documentTitle(" Notes .md"), "Notes");
    EXPECT_EQ(documentTitle("e\u0301.md"), "\u00e9");
    const auto mustEnd = OrvWriteError::notSent("Document names must end in .md");
    // This error covers more than a wrong ending: a slash, a colon, a control character and a name
    // of 253 + 3 = 256 characters get the same text. The ending is also matched by case, so ".MD"
    // fails.
    for (const std::string& name : {std::string("Notes.MD"), std::string("Notes.txt"), std::string("a/b.md"),
                                    std::string("a:b.md"), std::string(253, 'a') + ".md", std::string("a\t.md")})
        EXPECT_EQ(writeErrorOf([&] { documentTitle(name); }), mustEnd) << name;
    // The ending is right in these names, but what is left of it is no title: nothing, only
    // spaces, or "..", which remains when ".md" is taken off "...md".
    for (const std::string& name : {std::string(".md"), std::string("  .md"), std::string("...md")})
        EXPECT_EQ(writeErrorOf([&] { documentTitle(name); }), OrvWriteError::notSent("Invalid document title")) << name;
}

}  // namespace
