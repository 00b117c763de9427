/*
 * Checks the pure encoding and decoding of a document edit, with no network or disk: an exported
 * answer becomes an edit base, a service answer becomes a save receipt, and a base plus markdown
 * becomes a save request with its key and digests. The first two tests start from valid answers
 * and spoil one part at a time, comparing the exact error text. The last builds one complete
 * request, then breaks copies of it to test its consistency with the base.
 */
#include <gtest/gtest.h>

#include "Common/Json.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentEdit.h"
#include "tests/documents/DocumentTesting.h"

#include <cctype>
#include <functional>

namespace {

using json::Json;
// The four ids differ only in their first eight digits, so a comparison that ignored the start
// would confuse them.
const std::string doc = "0b7e1a52-9a38-4d5b-8e31-0c2d9b7a6e11", space = "1c2d9b7a-9a38-4d5b-8e31-0c2d9b7a6e11",
                  account = "2d3e9b7a-9a38-4d5b-8e31-0c2d9b7a6e11", copy = "3e4f9b7a-9a38-4d5b-8e31-0c2d9b7a6e11";

// A valid answer: both revisions are 7 and must agree. Tests alter a copy of it.
Json exportAnswer() {
    return {{"docId", doc},       {"spaceId", space},         {"title", "Plan"},      {"updatedAt", "2024-01-02T03:04:05Z"},
            {"contentRev", 7},    {"externalMarkdown", "# P"}, {"baseContentRev", 7}, {"baseToken", "tok"}};
}

// Turns a refusal into its text. A normal return gives "(accepted)", so a missing refusal shows up
// as a plain string mismatch; other exception types pass through and fail the test.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const OrvFeedError& e) {
        return e.text();
    }
    return "(accepted)";
}

TEST(OrvDocumentEditBase, DecodeExport) {
    // The id is asked for in upper case while the answer has it in lower case: the two must count
    // as equal, and the base carries the lower-case form.
    auto base = OrvDocumentEditBase::decodeExport(json::dump(exportAnswer()), account, space, "0B7E1A52-9A38-4D5B-8E31-0C2D9B7A6E11");
    EXPECT_EQ(base.docId, doc);
    EXPECT_EQ(base.baseContentRev, 7);
    EXPECT_EQ(base.updatedAt, "2024-01-02T03:04:05Z");
    EXPECT_EQ(base.markdown, "# P");
    // The export has no Finder revision; it is attached later, once the base is known.
    EXPECT_EQ(base.finderContentRevision, std::nullopt);

    auto with = [](const char* key, Json value) {
        Json answer = exportAnswer();
        answer[key] = std::move(value);
        return json::dump(answer);
    };
    const std::string mismatch = "Edit base identity or revision mismatch";
    EXPECT_EQ(failureOf([&] { OrvDocumentEditBase::decodeExport(with("baseContentRev", 6), account, space, doc); }), mismatch);
    EXPECT_EQ(failureOf([&] { OrvDocumentEditBase::decodeExport(with("baseToken", ""), account, space, doc); }), mismatch);
    EXPECT_EQ(failureOf([&] { OrvDocumentEditBase::decodeExport(with("updatedAt", nullptr), account, space, doc); }), mismatch);
    // The answer is valid here and names no account, so the refusal comes from the caller's
    // argument.
    EXPECT_EQ(failureOf([&] { OrvDocumentEditBase::decodeExport(json::dump(exportAnswer()), "not-a-uuid", space, doc); }), mismatch);
    EXPECT_EQ(failureOf([&] { OrvDocumentEditBase::decodeExport(json::dump(exportAnswer()), account, copy, doc); }), mismatch);
    // An array is valid JSON but no object, so it fails with its own text instead of the mismatch
    // text.
    EXPECT_EQ(failureOf([&] { OrvDocumentEditBase::decodeExport("[]", account, space, doc); }), "Invalid edit base");
}

TEST(OrvDocumentSaveReceipt, Decode) {
    OrvDocumentSaveRequest request{"r", account, space, doc, "v", "s", "{}", "d"};
    // An explicit null sequence reads as absent, and a copy link on an applied save is dropped,
    // not checked.
    auto applied = OrvDocumentSaveReceipt::decode(
        R"({"outcome":"applied","docId":")" + doc + R"(","seq":null,"conflictCopyUrl":"/x"})", request);
    EXPECT_EQ(applied.seq, std::nullopt);
    EXPECT_EQ(applied.conflictCopyUrl, std::nullopt);
    // 9007199254740991 is 2^53 - 1, the last integer up to which a double represents every integer
    // exactly. It is accepted, and one more is refused below.
    EXPECT_EQ(OrvDocumentSaveReceipt::decode(R"({"outcome":"applied","docId":")" + doc + R"(","seq":9007199254740991})", request).seq,
              9007199254740991);
    for (const char* seq : {"9007199254740992", "-1", "1.5", "false"})
        EXPECT_EQ(failureOf([&] {
                      OrvDocumentSaveReceipt::decode(R"({"outcome":"applied","docId":")" + doc + R"(","seq":)" + seq + "}", request);
                  }),
                  "Invalid save sequence")
            << seq;
    const std::string copyLink = "/spaces/" + space + "/docs/" + copy, original = "/spaces/" + space + "/docs/" + doc;
    // In a conflict the receipt's docId names the new copy, while originalDocUrl must lead to the
    // document of the request.
    auto conflict = OrvDocumentSaveReceipt::decode(R"({"outcome":"conflict_copy","docId":")" + copy + R"(","conflictCopyUrl":")" +
                                                       copyLink + R"(","originalDocUrl":")" + original + R"("})",
                                                   request);
    EXPECT_EQ(conflict.outcome, OrvContract::Documents::SaveOutcome::conflictCopy);
    EXPECT_EQ(conflict.conflictCopyUrl, copyLink);
    std::string upperCopy = copy;
    for (char& c : upperCopy) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Links are exact paths on the website: not absolute, without a query, ids in lower case.
    for (const std::string& link : {"https://app.example.test" + copyLink, copyLink + "?view=1",
                                    "/spaces/" + space + "/docs/" + upperCopy})
        EXPECT_EQ(failureOf([&] {
                      OrvDocumentSaveReceipt::decode(R"({"outcome":"conflict_copy","docId":")" + copy +
                                                         R"(","conflictCopyUrl":")" + link + R"(","originalDocUrl":")" +
                                                         original + R"("})",
                                                     request);
                  }),
                  "Conflict receipt identity mismatch")
            << link;
    // The copy's id is accepted only with a conflict outcome; an applied save must name the
    // requested document.
    EXPECT_EQ(failureOf([&] { OrvDocumentSaveReceipt::decode(R"({"outcome":"applied","docId":")" + copy + R"("})", request); }),
              "Save receipt identity mismatch");
    EXPECT_EQ(failureOf([&] { OrvDocumentSaveReceipt::decode(R"({"outcome":"merged","docId":")" + doc + R"("})", request); }),
              "Invalid document save receipt");
    // Trailing spaces are legal JSON, so the padding changes nothing but the length: 64000 bytes
    // pass and 64001 do not.
    const std::string padded = R"({"outcome":"applied","docId":")" + doc + "\"}";
    EXPECT_EQ(OrvDocumentSaveReceipt::decode(padded + std::string(64000 - padded.size(), ' '), request).docId, doc);
    EXPECT_EQ(failureOf([&] { OrvDocumentSaveReceipt::decode(padded + std::string(64001 - padded.size(), ' '), request); }),
              "Invalid document save receipt");
}

// Bytes computed apart from this code: the service's encoder writes "/" as "\/" and control
// characters as \t or \u00xx, and the digests are over exactly those bytes.
TEST(OrvDocumentSaveRequest, BodyKeyAndDigestsArePinnedToTheirBytes) {
    OrvDocumentEditBase base = documenttest::exported();
    base.baseToken = "tok/1";
    EXPECT_EQ(base.journalKey(), "9bfbb4e69dd13eb6a3d9a91a500315f66fa9bee95b30a3626bf857de45c8e908");
    // Title, token and Finder revision all change, yet the key stays the same: none of them takes
    // part in it.
    base.title = "Other title";
    base.baseToken = "another token";
    base.finderContentRevision = 3;
    EXPECT_EQ(base.journalKey(), "9bfbb4e69dd13eb6a3d9a91a500315f66fa9bee95b30a3626bf857de45c8e908");
    // The body pinned below contains this token, so it has to be restored. The changed title and
    // Finder revision can stay, as the body holds neither.
    base.baseToken = "tok/1";

    const std::string saveId = "5f0c7d1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5";
    OrvDocumentSaveRequest request;
    request.requestIdentifier = "doc-save:a/b";
    request.accountId = account;
    request.spaceId = space;
    request.docId = doc;
    request.contentVersion = base.journalKey();
    request.saveId = saveId;
    // The text covers each escaping case. The three question marks force a "/" into the Base64
    // wherever its three-byte groups fall: one of them ends a group, and its low six bits, 111111,
    // encode as "/".
    request.body = OrvDocumentSaveRequest::saveBody(base, "x/y\n\"\xC3\xA9\t\x01???", saveId);
    // Keys are in alphabetical order and the two bytes of the accented letter stay raw. Another
    // order or escaping would be equal JSON but give another digest.
    EXPECT_EQ(request.body, "{\"baseContentRev\":7,\"baseToken\":\"tok\\/1\",\"docId\":\"" + doc +
                                "\",\"markdown\":\"x\\/y\\n\\\"\xC3\xA9\\t\\u0001???\",\"saveId\":\"" + saveId +
                                "\",\"spaceId\":\"" + space + "\"}");
    request.bodyDigest = OrvText::sha256Hex(request.body);
    EXPECT_EQ(request.bodyDigest, "e9b9868c9baad531d45693681adb264df58fd301fa5c966d23377d709babb86e");
    // The Base64 of this body holds a "/", written "\/" too.
    EXPECT_EQ(request.requestDigest(), "c584716462f158c158a83ec419b14d9ec934eb07b0784ec4a55614623c1f0f4d");
    EXPECT_TRUE(request.matches(base));

    // Each rule of the consistency test, broken alone.
    struct Case {
        const char* name;
        std::function<void(OrvDocumentSaveRequest&)> change;
    };
    const std::vector<Case> cases = {
        {"empty identifier", [](auto& r) { r.requestIdentifier.clear(); }},
        {"513-byte identifier", [](auto& r) { r.requestIdentifier = std::string(513, 'i'); }},
        {"other account", [](auto& r) { r.accountId = copy; }},
        {"saveId no UUID", [](auto& r) { r.saveId = "save-1"; }},
        {"other base", [](auto& r) { r.contentVersion = std::string(64, '0'); }},
        {"digest of other bytes", [](auto& r) { r.bodyDigest = OrvText::sha256Hex("{}"); }},
        {"body of another save", [&](auto& r) {
             r.body = OrvDocumentSaveRequest::saveBody(base, "x", "6f0c7d1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5");
             // The digest is renewed so that it fits the new body; only the saveId inside the body
             // is then wrong.
             r.bodyDigest = OrvText::sha256Hex(r.body);
         }},
    };
    for (const auto& c : cases) {
        OrvDocumentSaveRequest changed = request;
        c.change(changed);
        EXPECT_FALSE(changed.matches(base)) << c.name;
    }
    // The limit is inclusive: 512 bytes match, while the 513 in the table do not.
    OrvDocumentSaveRequest longest = request;
    longest.requestIdentifier = std::string(512, 'i');
    EXPECT_TRUE(longest.matches(base));
    // With a fitting digest the check gets as far as reading the body, and a body that is no
    // object throws instead of returning false.
    OrvDocumentSaveRequest notABody = request;
    notABody.body = "[]";
    notABody.bodyDigest = OrvText::sha256Hex(notABody.body);
    EXPECT_THROW(notABody.matches(base), json::DecodeError);
}

}  // namespace
