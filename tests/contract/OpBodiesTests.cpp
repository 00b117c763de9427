/*
 * Pins the constants and the table of operation bodies that the sync contract is built on. The
 * table maps an operation to the keys its message needs, with an optional second set for the
 * nested data object, and admits checks a parsed message against that entry. The cases therefore
 * cover both the completeness of the table and its verdict on sample messages.
 */
#include "Server/contract/OrvContract.h"

#include <gtest/gtest.h>

using namespace OrvContract;
using json::Json;

TEST(SyncConstants, Values) {
    EXPECT_EQ(Sync::clientTooOldCode, "client_too_old");
    EXPECT_EQ(Sync::documentMarkdownByteBudget, 262144);
    EXPECT_EQ(Sync::opsResumeLimit, 1000);
    EXPECT_EQ(Sync::snapshotAttachmentBudget, 5000);
    EXPECT_EQ(Sync::snapshotFolderBudget, 2000);
    EXPECT_EQ(Sync::envelopeKeys.front(), "opId");
    EXPECT_EQ(Sync::envelopeKeys.back(), "v");
    EXPECT_EQ(Sync::durableAckRowKeys(),
              (std::map<Op, std::string>{{Op::attachmentRegister, "attachment"}, {Op::folderCreate, "folder"}}));
    EXPECT_EQ(Sync::durableAckOpEchoTypes(), (std::set<Op>{Op::attachmentRestore, Op::folderRestore}));
}

TEST(OpBodies, OneEntryPerOpFiveWithData) {
    const auto& bodies = Sync::opBodies();
    EXPECT_EQ(bodies.size(), 17u);
    int withData = 0;
    for (Op op : allCases<Op>()) {
        // ASSERT stops the test here, since the at() below would throw for a missing operation.
        // Together with the size check this means one entry per operation and no extras.
        ASSERT_TRUE(bodies.count(op)) << rawValue(op);
        withData += bodies.at(op).data ? 1 : 0;
    }
    EXPECT_EQ(withData, 5);
    EXPECT_TRUE(bodies.at(Op::spaceUpdate).body.required == std::vector<std::string>{"patch"});
    EXPECT_TRUE(bodies.at(Op::versionCreate).data.has_value());
}

TEST(OpBodies, Agreement) {
    struct Case {
        Op op;
        const char* message;
        bool agrees;
    };
    // A null value satisfies a required key but an absent key does not: attachmentMove passes with
    // folderId null and fails without folderId. The same holds inside data, where a new version
    // passes with a null contentType and fails when it is left out. Data must also be an object,
    // so the string "x" fails for folderCreate.
    const Case cases[] = {
        {Op::attachmentMove, R"({"entityId":"a","folderId":null})", true},
        {Op::attachmentMove, R"({"entityId":"a"})", false},
        {Op::attachmentMove, R"({"entityId":"a","folderId":"f","toSpaceId":null})", true},
        {Op::attachmentNewVersion,
         R"({"entityId":"a","versionId":"v","baseVersionId":null,"data":{"size":null,"contentType":null}})", true},
        {Op::attachmentNewVersion, R"({"entityId":"a","versionId":"v","data":{"size":1,"contentType":"t"}})", false},
        {Op::attachmentNewVersion, R"({"entityId":"a","versionId":"v","baseVersionId":null,"data":{"size":1}})",
         false},
        {Op::attachmentRestore, R"({"entityId":"a","folderId":null})", true},
        {Op::attachmentRestore, R"({"entityId":"a","fileName":null})", false},
        {Op::attachmentRestore, R"({"entityId":"a","expectedDeletedAt":null})", false},
        {Op::docDuplicate, R"({"sourceId":"s","newId":"n"})", true},
        {Op::docDuplicate, R"({"entityId":"s","newId":"n"})", false},
        {Op::folderCreate, R"({"entityId":"f","data":{"name":"x","position":1,"parentFolderId":null}})", true},
        {Op::folderCreate, R"({"entityId":"f","data":"x"})", false},
        {Op::folderDelete, R"({"entityId":"f","expectedName":"kept by the journal"})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sync::opBodies().at(c.op).admits(Json::parse(c.message)), c.agrees)
            << rawValue(c.op) << " " << c.message;
}
