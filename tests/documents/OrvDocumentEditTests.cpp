#include <gtest/gtest.h>

#include "Common/Json.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/documents/OrvDocumentEdit.h"

namespace {

using json::Json;
const std::string doc = "0b7e1a52-9a38-4d5b-8e31-0c2d9b7a6e11", space = "1c2d9b7a-9a38-4d5b-8e31-0c2d9b7a6e11",
                  account = "2d3e9b7a-9a38-4d5b-8e31-0c2d9b7a6e11", copy = "3e4f9b7a-9a38-4d5b-8e31-0c2d9b7a6e11";

Json exportAnswer() {
    return {{"docId", doc},       {"spaceId", space},         {"title", "Plan"},      {"updatedAt", "2024-01-02T03:04:05Z"},
            {"contentRev", 7},    {"externalMarkdown", "# P"}, {"baseContentRev", 7}, {"baseToken", "tok"}};
}

std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const OrvFeedError& e) {
        return e.text();
    }
    return "(accepted)";
}

TEST(OrvDocumentEditBase, DecodeExport) {
    auto base = OrvDocumentEditBase::decodeExport(json::dump(exportAnswer()), account, space, "0B7E1A52-9A38-4D5B-8E31-0C2D9B7A6E11");
    EXPECT_EQ(base.docId, doc);
    EXPECT_EQ(base.baseContentRev, 7);
    EXPECT_EQ(base.updatedAt, "2024-01-02T03:04:05Z");
    EXPECT_EQ(base.markdown, "# P");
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
    EXPECT_EQ(failureOf([&] { OrvDocumentEditBase::decodeExport(json::dump(exportAnswer()), "not-a-uuid", space, doc); }), mismatch);
    EXPECT_EQ(failureOf([&] { OrvDocumentEditBase::decodeExport(json::dump(exportAnswer()), account, copy, doc); }), mismatch);
    EXPECT_EQ(failureOf([&] { OrvDocumentEditBase::decodeExport("[]", account, space, doc); }), "Invalid edit base");
}

TEST(OrvDocumentSaveReceipt, Decode) {
    OrvDocumentSaveRequest request{"r", account, space, doc, "v", "s", "{}", "d"};
    auto applied = OrvDocumentSaveReceipt::decode(
        R"({"outcome":"applied","docId":")" + doc + R"(","seq":null,"conflictCopyUrl":"/x"})", request);
    EXPECT_EQ(applied.seq, std::nullopt);
    EXPECT_EQ(applied.conflictCopyUrl, std::nullopt);
    EXPECT_EQ(OrvDocumentSaveReceipt::decode(R"({"outcome":"applied","docId":")" + doc + R"(","seq":9007199254740991})", request).seq,
              9007199254740991);
    for (const char* seq : {"9007199254740992", "-1", "1.5", "false"})
        EXPECT_EQ(failureOf([&] {
                      OrvDocumentSaveReceipt::decode(R"({"outcome":"applied","docId":")" + doc + R"(","seq":)" + seq + "}", request);
                  }),
                  "Invalid save sequence")
            << seq;
    const std::string copyLink = "/spaces/" + space + "/docs/" + copy, original = "/spaces/" + space + "/docs/" + doc;
    auto conflict = OrvDocumentSaveReceipt::decode(R"({"outcome":"conflict_copy","docId":")" + copy + R"(","conflictCopyUrl":")" +
                                                       copyLink + R"(","originalDocUrl":")" + original + R"("})",
                                                   request);
    EXPECT_EQ(conflict.outcome, OrvContract::Documents::SaveOutcome::conflictCopy);
    EXPECT_EQ(conflict.conflictCopyUrl, copyLink);
    EXPECT_EQ(failureOf([&] {
                  OrvDocumentSaveReceipt::decode(R"({"outcome":"conflict_copy","docId":")" + copy +
                                                     R"(","conflictCopyUrl":"https://app.example.test)" + copyLink +
                                                     R"(","originalDocUrl":")" + original + R"("})",
                                                 request);
              }),
              "Conflict receipt identity mismatch");
    EXPECT_EQ(failureOf([&] { OrvDocumentSaveReceipt::decode(R"({"outcome":"applied","docId":")" + copy + R"("})", request); }),
              "Save receipt identity mismatch");
    EXPECT_EQ(failureOf([&] { OrvDocumentSaveReceipt::decode(R"({"outcome":"merged","docId":")" + doc + R"("})", request); }),
              "Invalid document save receipt");
    const std::string padded = R"({"outcome":"applied","docId":")" + doc + "\"}";
    EXPECT_EQ(OrvDocumentSaveReceipt::decode(padded + std::string(64000 - padded.size(), ' '), request).docId, doc);
    EXPECT_EQ(failureOf([&] { OrvDocumentSaveReceipt::decode(padded + std::string(64001 - padded.size(), ' '), request); }),
              "Invalid document save receipt");
}

}  // namespace
