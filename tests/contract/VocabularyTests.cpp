/*
 * Guards the enumerations whose values travel as strings: their spelling, their order, how they
 * are parsed, hashed and put into JSON, and the rules attached to them. The templates walk
 * allCases and turn a value into its wire string with rawValue, and fromRawValue leads back.
 * Literal lists pin the strings themselves, since a round trip alone would still pass if a
 * spelling changed on both sides. Further tests cover which ops are durable and what roles and
 * levels permit.
 */
#include "Server/contract/OrvContract.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace OrvContract;

namespace {

template <class E>
std::vector<std::string> wires() {
    std::vector<std::string> out;
    // Collects in the order of allCases, so one vector comparison checks spelling, order and
    // number of cases together.
    for (E e : allCases<E>()) out.emplace_back(rawValue(e));
    return out;
}

// Every vocabulary: each wire string maps back to its own case, and near misses give nothing.
template <class E>
void expectStrictRoundTrip() {
    for (E e : allCases<E>()) {
        const std::string wire(rawValue(e));
        EXPECT_EQ(fromRawValue<E>(wire), e) << wire;
        std::string upper = wire;
        // The cast to unsigned char is needed because toupper has undefined behaviour for negative
        // values other than EOF.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Codes such as FILE_TOO_LARGE are already upper case; without this guard the check would
        // demand that a valid wire string be refused.
        if (upper != wire) {
            EXPECT_FALSE(fromRawValue<E>(upper)) << upper;
        }
        // Surrounding spaces are not trimmed, so a caller has to pass the bare wire string.
        EXPECT_FALSE(fromRawValue<E>(" " + wire)) << wire;
        EXPECT_FALSE(fromRawValue<E>(wire + " ")) << wire;
    }
    EXPECT_FALSE(fromRawValue<E>(""));
}

}  // namespace

TEST(Vocabulary, OpsInDeclarationOrder) {
    // A new op has to be added here at its place in allCases, and the durable count in DurableOps
    // may change with it.
    EXPECT_EQ(wires<Op>(),
              (std::vector<std::string>{"attachment.delete", "attachment.move", "attachment.newVersion",
                                        "attachment.register", "attachment.rename", "attachment.restore", "doc.create",
                                        "doc.duplicate", "doc.moveScope", "doc.update", "folder.create",
                                        "folder.delete", "folder.move", "folder.rename", "folder.restore",
                                        "space.update", "version.create"}));
}

TEST(Vocabulary, OtherOrders) {
    EXPECT_EQ(wires<Role>(), (std::vector<std::string>{"owner", "admin", "member", "guest"}));
    // The order runs from least to most access, and RolesAndLevels relies on it when it compares
    // rank with the index. The first wire string is none, while its enumerator is called noAccess.
    EXPECT_EQ(wires<ProjectLevel>(), (std::vector<std::string>{"none", "view", "comment", "edit", "full"}));
    // Two spellings live side by side, upper case and lower case with underscores, so no rule can
    // derive one code from another.
    EXPECT_EQ(wires<ErrorCode>(),
              (std::vector<std::string>{"FILE_TOO_LARGE", "SINGLE_PUT_TOO_LARGE", "STORAGE_LIMIT", "UPGRADE_REQUIRED",
                                        "attachment_version_changed", "render_required"}));
    EXPECT_EQ(wires<Documents::SaveOutcome>(), (std::vector<std::string>{"applied", "conflict_copy"}));
    EXPECT_EQ(wires<Sync::ResumeOutcome>(), (std::vector<std::string>{"fresh", "delta_resumed", "fallback_full"}));
    EXPECT_EQ(wires<Sync::DurableWriteErrorCode>(),
              (std::vector<std::string>{"write_outcome_unknown", "write_not_applied", "write_conflicted_copy",
                                        "write_identity_conflict", "write_expired"}));
    EXPECT_EQ(wires<Sync::SnapshotBucket>(),
              (std::vector<std::string>{"episodes", "folders", "attachments", "versions", "docs", "docFolders"}));
    EXPECT_EQ(wires<Sync::FrameType>(),
              (std::vector<std::string>{
                  "read.begin",     "read.retry",          "read.reset",       "view.request",
                  "view.cancel",    "view.page",           "view.total",       "view.ids",
                  "view.groups",    "view.retry",          "view.error",       "bucket.request",
                  "bucket.rows",    "bucket.page",         "hello",            "welcome",
                  "snapshot",       "dispatch",            "ack",              "delta",
                  "err",            "ping",                "pong",             "transcript.request",
                  "transcript.page", "transcript.complete", "transcript.part", "attachments.request",
                  "editMode",       "attachments.page",    "publish",          "presence"}));
    // Counting from 0, editMode is entry 28, between attachments.request at 27 and
    // attachments.page at 29. It breaks up the attachments frames, so sorting or grouping the
    // enumerators would fail here.
    EXPECT_EQ(allCases<Sync::FrameType>()[28], Sync::FrameType::editMode);
}

TEST(Vocabulary, CapabilitiesIncludeMetadataCompareAndSwap) {
    EXPECT_EQ(wires<Sync::Capability>(),
              (std::vector<std::string>{"progressiveReads", "durableFileWrites", "durableAttachmentWrites",
                                        "durableDocRenames", "durableDocWrites", "crossSpaceAttachmentMove",
                                        "durableWriteVerdicts", "attachmentClientModified",
                                        "attachmentNewVersionExpectedOwner", "editModeFrames", "timelineChainFence",
                                        "timedInstants", "transcriptPages", "transcriptParts",
                                        "metadataCompareAndSwap"}));
    EXPECT_EQ(fromRawValue<Sync::Capability>("metadataCompareAndSwap"), Sync::Capability::metadataCompareAndSwap);
}

TEST(Vocabulary, ParsingIsExact) {
    expectStrictRoundTrip<Op>();
    expectStrictRoundTrip<Role>();
    expectStrictRoundTrip<ProjectLevel>();
    expectStrictRoundTrip<ErrorCode>();
    expectStrictRoundTrip<Documents::SaveOutcome>();
    expectStrictRoundTrip<Sync::FrameType>();
    expectStrictRoundTrip<Sync::Capability>();
    expectStrictRoundTrip<Sync::ResumeOutcome>();
    expectStrictRoundTrip<Sync::DurableWriteErrorCode>();
    expectStrictRoundTrip<Sync::SnapshotBucket>();
    EXPECT_FALSE(fromRawValue<Sync::DurableWriteErrorCode>("write_stale_base"));
    // A capital letter is enough for a refusal.
    EXPECT_FALSE(fromRawValue<Role>("Owner"));
    // The enumerator's own name is no wire string; the accepted text is none.
    EXPECT_FALSE(fromRawValue<ProjectLevel>("noAccess"));
}

TEST(Vocabulary, DurableOps) {
    struct Row {
        Op op;
        bool durable;
        std::optional<std::string_view> flag;
    };
    // Ops of one family need not share a flag: docUpdate carries durableDocRename, while docCreate
    // and docMoveScope carry durableDocWrite. The flags are singular and so differ from capability
    // strings such as durableDocWrites. An op that is not durable has no flag at all.
    const Row rows[] = {
        {Op::attachmentDelete, true, "durableAttachmentWrite"}, {Op::attachmentRestore, true, "durableAttachmentWrite"},
        {Op::docCreate, true, "durableDocWrite"},               {Op::docMoveScope, true, "durableDocWrite"},
        {Op::docUpdate, true, "durableDocRename"},              {Op::folderCreate, true, "durableFileWrite"},
        {Op::folderRestore, true, "durableFileWrite"},          {Op::spaceUpdate, false, std::nullopt},
        {Op::versionCreate, false, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isDurable(row.op), row.durable) << rawValue(row.op);
        EXPECT_EQ(durableFlag(row.op), row.flag) << rawValue(row.op);
    }
    int durable = 0;
    for (Op op : allCases<Op>()) durable += isDurable(op) ? 1 : 0;
    // Of the 17 ops, spaceUpdate and versionCreate are shown above not to be durable, so a count
    // of 15 proves that all the others are, including those without a row in the table.
    EXPECT_EQ(durable, 15);
}

TEST(Vocabulary, RolesAndLevels) {
    // The ceiling falls with the role: owner and admin reach full, a member edit and a guest
    // comment.
    EXPECT_EQ(levelCeiling(Role::owner), ProjectLevel::full);
    EXPECT_EQ(levelCeiling(Role::admin), ProjectLevel::full);
    EXPECT_EQ(levelCeiling(Role::member), ProjectLevel::edit);
    EXPECT_EQ(levelCeiling(Role::guest), ProjectLevel::comment);
    const auto levels = allCases<ProjectLevel>();
    // Rank equals the position in allCases, from 0 for noAccess to 4 for full, so moving an
    // enumerator changes its rank or fails here.
    for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(rank(levels[i]), static_cast<int>(i));
    EXPECT_FALSE(canRead(ProjectLevel::noAccess));
    EXPECT_TRUE(canRead(ProjectLevel::view));
    // Writing starts at edit; comment, one rank lower, is not enough.
    EXPECT_FALSE(canWrite(ProjectLevel::comment));
    EXPECT_TRUE(canWrite(ProjectLevel::edit));
    EXPECT_TRUE(canWrite(ProjectLevel::full));
}

namespace {
template <class E>
void expectHashesLikeWire() {
    // Equal hashes for a value and its wire string have to hold for each case, so a hash of the
    // underlying number would fail.
    for (E e : allCases<E>()) EXPECT_EQ(std::hash<E>{}(e), std::hash<std::string_view>{}(rawValue(e))) << rawValue(e);
}
}  // namespace

TEST(Vocabulary, HashesLikeWireString) {
    EXPECT_EQ(std::hash<Op>{}(Op::docUpdate), std::hash<std::string_view>{}("doc.update"));
    expectHashesLikeWire<Op>();
    expectHashesLikeWire<Role>();
    expectHashesLikeWire<ProjectLevel>();
    expectHashesLikeWire<ErrorCode>();
    expectHashesLikeWire<Documents::SaveOutcome>();
    expectHashesLikeWire<Sync::FrameType>();
    expectHashesLikeWire<Sync::Capability>();
    expectHashesLikeWire<Sync::ResumeOutcome>();
    expectHashesLikeWire<Sync::DurableWriteErrorCode>();
    expectHashesLikeWire<Sync::SnapshotBucket>();
    const auto frames = allCases<Sync::FrameType>();
    // The set uses its default hasher, which puts the std::hash specialisation to work inside a
    // real container.
    std::unordered_set<Sync::FrameType> seen(frames.begin(), frames.end());
    EXPECT_TRUE(seen.count(Sync::FrameType::presence));
}

TEST(Vocabulary, JsonOfCodedVocabularies) {
    EXPECT_EQ(json::encode(Role::admin), "\"admin\"");
    EXPECT_EQ(json::decode<ProjectLevel>("\"none\""), ProjectLevel::noAccess);
    EXPECT_EQ(json::decode<Sync::ResumeOutcome>("\"delta_resumed\""), Sync::ResumeOutcome::deltaResumed);
    EXPECT_EQ(json::decode<Documents::SaveOutcome>("\"conflict_copy\""), Documents::SaveOutcome::conflictCopy);
    // JSON decoding is as strict as fromRawValue but reports a refusal by throwing DecodeError,
    // where fromRawValue gives an empty result.
    EXPECT_THROW(json::decode<Role>("\"Owner\""), json::DecodeError);
    EXPECT_THROW(json::decode<Role>("1"), json::DecodeError);
    // Null is an error and does not fall back to noAccess.
    EXPECT_THROW(json::decode<ProjectLevel>("null"), json::DecodeError);
}
