/*
 * Applies single server operations to a small fixed tree of items, folders and files. An operation
 * either changes the rows or throws Force with a reason, and a refused one must leave files and
 * folders exactly as they were. The limits tested are about identity (space, item, version), about
 * the shape of the folder tree (nine levels, no cycles, no equal names side by side) and about
 * payload types. The last test runs a chain of operations on one cursor, where later steps rely on
 * the rows left by earlier ones.
 */
#include "Server/feed/OrvResumeCursor.h"

#include <gtest/gtest.h>

namespace {

using json::Json;

constexpr const char* kSpace = "6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a";
// Version ids have to be real UUIDs, as anything else is refused. The first is the version that
// file "a" holds in the fixture; the second stands for one it does not hold.
constexpr const char* kV1 = "0b8d5e4c-1111-4a2b-9c3d-000000000001";
constexpr const char* kV2 = "0b8d5e4c-1111-4a2b-9c3d-000000000002";
constexpr const char* kActor = "7a7a7a7a-1111-4a2b-9c3d-000000000009";

// The dates 10 and 20 are far from the server time used below, so a test can tell a kept date from
// a newly set one.
OrvFolder folder(const std::string& id, const std::string& item, std::optional<std::string> parent,
                 const std::string& name) {
    return OrvFolder{id, item, std::move(parent), name, 10.0, 20.0};
}

// Project "p" holds a chain of folders f1 > f2 > ... > f9 and a file "a" in f1; project "q"
// holds "g" with a child "h"; "x" has a file "b" at its top level.
OrvResumeCursor cursor() {
    OrvResumeCursor c(kSpace);
    OrvRowStore& rows = c.rows;
    for (const char* id : {"p", "q", "x"}) rows.items[id] = OrvItem{id, id, std::nullopt, id};
    // Starts without a value, so f1 is at the top level. Each folder then becomes the parent of
    // the next, which makes the depth of fN equal to N.
    std::optional<std::string> parent;
    for (int i = 1; i <= 9; ++i) {
        std::string id = "f" + std::to_string(i);
        rows.folders[id] = folder(id, "p", parent, "Folder " + std::to_string(i));
        parent = id;
    }
    // These three form a chain, g > h > k, used for subtree height and for moves that would create
    // a cycle.
    rows.folders["g"] = folder("g", "q", std::nullopt, "Café");
    rows.folders["h"] = folder("h", "q", "g", "H");
    rows.folders["k"] = folder("k", "q", "h", "K");
    rows.files["a"] = OrvFile{"a", "p", "f1", "a.txt", 3, "upload", 1.0, 2.0, kV1};
    rows.files["b"] = OrvFile{"b", "x", std::nullopt, "b.txt", 3, "upload"};
    // The rows are filled in directly, without a snapshot, so the position is set by hand;
    // serverOp() uses the next id, 2.
    c.cursor = 1;
    return c;
}

Json envelope(const std::string& type, const std::string& entity, Json extra = Json::object()) {
    Json op = {{"type", type}, {"spaceId", kSpace}, {"entityId", entity}};
    // Extras are written after the basic keys and replace them if they share a name.
    for (auto& [key, value] : extra.items()) op[key] = value;
    return op;
}

OrvResumeCursor::ServerOp serverOp(Json op, Json serverTs = 1700000000.0) {
    OrvResumeCursor::ServerOp out;
    out.syncId = 2;
    // The type has to be read before the next line moves op away.
    out.type = op["type"].get<std::string>();
    out.op = std::move(op);
    // A null time leaves serverTs unset, which is how a test leaves out the server's time.
    if (!serverTs.is_null()) out.serverTs = std::move(serverTs);
    return out;
}

// The refusal of `op`, or "" when it was applied.
std::string refusal(OrvResumeCursor& c, Json op) {
    // Catches only Force, so another kind of exception still fails the test. The return value is
    // ignored: an operation that returns false because it concerns no rows also ends up as
    // "applied" here.
    try {
        c.applyServerOp(serverOp(std::move(op)));
        return "";
    } catch (const OrvResumeCursor::Force& force) {
        return force.reason();
    }
}

}  // namespace

TEST(ServerOps, RefusalsLeaveTheRowsAsTheyWere) {
    struct Case {
        Json op;
        const char* reason;
    };
    // The same space id in upper case has to be accepted, since ids are compared without regard to
    // case.
    Json upper = envelope("attachment.rename", "a", {{"fileName", "n"}});
    upper["spaceId"] = "6F1C2B8E-0D4A-4C53-9A77-1F2E3D4C5B6A";
    Json noSpace = envelope("attachment.rename", "a", {{"fileName", "n"}});
    noSpace.erase("spaceId");
    // Absent and null differ: a move with a null folderId goes to the top level, one without the
    // key is refused, and toSpaceId is refused by its mere presence, even as null. Payload types
    // are strict as well: a size of "12" or 4.5 is refused, not converted. For newVersion, a null
    // baseVersionId claims that the file has no version yet, but "a" holds one, hence the
    // mismatch. A folder.create does not accept subtaskId as the item, while attachment.register
    // does.
    const Case cases[] = {
        {upper, ""},
        {noSpace, "envelope spaceId missing or for another space"},
        {{{"type", "doc.update"}}, "not applied locally"},
        {{{"type", "space.update"}}, "not applied locally"},
        {envelope("attachment.rename", "", {{"fileName", "n"}}), "no entityId"},
        {envelope("attachment.delete", "zz"), "attachment the feed does not hold"},
        {envelope("attachment.move", "a", {{"toSpaceId", nullptr}, {"folderId", nullptr}}), "cross-space move"},
        {envelope("attachment.move", "a", {{"itemId", "q"}, {"folderId", nullptr}}), "cross-item move"},
        {envelope("attachment.move", "a", {{"itemId", 4}, {"folderId", nullptr}}), "itemId is not a string"},
        {envelope("attachment.move", "a"), "move without folderId"},
        {envelope("attachment.move", "a", {{"folderId", "nope"}}), "target folder the feed does not hold"},
        {envelope("attachment.move", "a", {{"folderId", "g"}}), "target folder on another item"},
        {envelope("attachment.rename", "a", {{"fileName", ""}}), "fileName missing or empty"},
        {envelope("attachment.register", "n"), "register without data"},
        {envelope("attachment.register", "n", {{"data", {{"fileName", "f"}}}}), "register without an item"},
        {envelope("attachment.register", "n", {{"data", {{"itemId", "zz"}, {"fileName", "f"}}}}),
         "register into an item the feed does not hold"},
        {envelope("attachment.register", "n", {{"data", {{"itemId", "p"}, {"fileName", "f"}, {"versionId", "v"}}}}),
         "register versionId is not a UUID"},
        {envelope("attachment.register", "n", {{"data", {{"itemId", "p"}, {"fileName", "f"}, {"fileSize", "12"}}}}),
         "register fileSize is not an integer"},
        {envelope("attachment.register", "n", {{"data", {{"itemId", "p"}, {"fileName", "f"}}}}),
         "register payload failed row decoding"},
        {envelope("attachment.register", "a", {{"data", {{"itemId", "p"}, {"fileName", "a"}, {"fileSize", 1},
                                                         {"versionId", kV2}}}}),
         "register of a held row with different content"},
        {envelope("attachment.newVersion", "a", {{"baseVersionId", nullptr}, {"data", {{"size", 4}}}}),
         "newVersion versionId missing or not a UUID"},
        {envelope("attachment.newVersion", "a", {{"versionId", kV2}, {"data", {{"size", 4}}}}),
         "newVersion without baseVersionId"},
        {envelope("attachment.newVersion", "a", {{"versionId", kV2}, {"baseVersionId", kV1}, {"data", {{"size", 4.5}}}}),
         "newVersion without data.size"},
        {envelope("attachment.newVersion", "a",
                  {{"versionId", kV2}, {"baseVersionId", kV1}, {"data", {{"size", 4}, {"clientModifiedAt", "x"}}}}),
         "newVersion clientModifiedAt unreadable"},
        {envelope("attachment.newVersion", "a", {{"versionId", kV2}, {"baseVersionId", nullptr}, {"data", {{"size", 4}}}}),
         "base version mismatch"},
        {envelope("folder.create", "n"), "folder.create without data"},
        {envelope("folder.create", "n", {{"data", {{"subtaskId", "p"}, {"name", "N"}}}}), "folder.create without an item"},
        {envelope("folder.create", "n", {{"data", {{"itemId", "zz"}, {"name", "N"}}}}),
         "folder.create in an item the feed does not hold"},
        {envelope("folder.create", "g", {{"data", {{"itemId", "p"}, {"name", "N"}}}}),
         "folder.create of a held folder on another item"},
        {envelope("folder.create", "f1", {{"data", {{"itemId", "p"}, {"name", "N"}, {"parentFolderId", "f1"}}}}),
         "folder parented to itself"},
        {envelope("folder.create", "n", {{"data", {{"itemId", "p"}, {"name", "N"}, {"parentFolderId", "f9"}}}}),
         "folder depth limit"},
        {envelope("folder.create", "n", {{"data", {{"itemId", "q"}, {"name", "CAFE\xCC\x81"}}}}), "folder name collision"},
        {envelope("folder.move", "g"), "folder.move without parentFolderId"},
        {envelope("folder.move", "g", {{"parentFolderId", "k"}}), "folder move into its own subtree"},
        {envelope("folder.move", "g", {{"parentFolderId", "g"}}), "folder move into its own subtree"},
        {envelope("folder.rename", "zz", {{"name", "N"}}), "folder the feed does not hold"},
        {envelope("folder.rename", "h", {{"name", "x"}}), ""},
    };
    // On the folder cases: a child of f9 would sit at depth 10, one past the limit. "CAFE"
    // followed by the combining accent U+0301 collides with "Café" at the top level of "q", so
    // names are compared without regard to case or to how the accent is encoded. Moving g under k,
    // its own grandchild, or under itself would close a loop and cut the branch off from the root.
    for (const auto& c : cases) {
        // A fresh cursor for each case, since those that are expected to succeed change the rows.
        auto cur = cursor();
        const OrvRowStore before = cur.rows;
        const std::string got = refusal(cur, c.op);
        EXPECT_EQ(got, c.reason) << c.op.dump();
        if (!got.empty()) {
            // Guards against half-done work: the checks in an operation must come before its first
            // change to the rows.
            EXPECT_EQ(cur.rows.files, before.files) << c.op.dump();
            EXPECT_EQ(cur.rows.folders, before.folders) << c.op.dump();
        }
    }
    auto cur = cursor();
    // The same create with a server time would be valid, so the missing time alone causes the
    // refusal.
    EXPECT_THROW(cur.applyServerOp(serverOp(envelope("folder.create", "n", {{"data", {{"itemId", "p"}, {"name", "N"}}}}),
                                            nullptr)),
                 OrvResumeCursor::Force);
    // false means that the operation does not concern these rows. It differs from doc.update
    // above, which is refused because it cannot be applied locally.
    EXPECT_FALSE(cur.applyServerOp(serverOp({{"type", "chat.post"}})));
}

TEST(ServerOps, FolderDepthAndSubtreeHeight) {
    auto c = cursor();
    // Depth counts the folder itself, so a top-level folder has depth 1.
    EXPECT_EQ(c.folderDepth(std::string("f9")), 9);
    // Height counts the folder itself too: g, h and k make three.
    EXPECT_EQ(c.subtreeHeight("g"), 3);
    // f6 has depth 6: a subtree three high fits below it, not below f7.
    EXPECT_EQ(refusal(c, envelope("folder.create", "m1", {{"data", {{"itemId", "q"}, {"name", "M"}}}})), "");
    // A null parent is a valid target, and g being at the top level already is no reason for a
    // refusal.
    EXPECT_EQ(refusal(c, envelope("folder.move", "g", {{"parentFolderId", nullptr}})), "");
    auto moved = cursor();
    // The whole branch is put in "p" by hand, so that a move below f6 or f7 stays within one item
    // and the depth limit is what decides.
    moved.rows.folders["g"].itemId = "p";
    moved.rows.folders["h"].itemId = "p";
    moved.rows.folders["k"].itemId = "p";
    // 7 + 3 = 10 exceeds nine levels. The refusal changes nothing, so the same cursor serves the
    // next attempt, where 6 + 3 = 9 just fits.
    EXPECT_EQ(refusal(moved, envelope("folder.move", "g", {{"parentFolderId", "f7"}})), "folder depth limit");
    EXPECT_EQ(refusal(moved, envelope("folder.move", "g", {{"parentFolderId", "f6"}})), "");
    EXPECT_EQ(moved.rows.folders.at("g").parentFolderId, "f6");
    // A move changes the parent and keeps the creation date.
    EXPECT_EQ(moved.rows.folders.at("g").createdAt, 10.0);
}

TEST(ServerOps, AppliedEffects) {
    auto c = cursor();
    // A register naming the item under "subtaskId", with a source other than upload.
    ASSERT_EQ(refusal(c, envelope("attachment.register", "n",
                                  {{"actorId", kActor},
                                   {"data", {{"subtaskId", "p"}, {"fileName", "link"}, {"source", "url"},
                                             {"versionId", kV2}, {"fileSize", 7.0}}}})),
              "");
    // Copied, so that the checks below are made on the row as it was before the second register.
    const OrvFile registered = c.rows.files.at("n");
    EXPECT_EQ(registered.itemId, "p");
    // The payload does carry a versionId, but with the source "url" it is not taken over as the
    // file's version.
    EXPECT_EQ(registered.currentVersionId, std::nullopt);
    EXPECT_EQ(registered.size, 7);
    EXPECT_EQ(registered.uploadedBy, kActor);
    // The creation date comes from the server time in the envelope, not from the local clock.
    EXPECT_EQ(registered.createdAt, 1700000000.0);
    // The same register again keeps the first dates.
    auto again = serverOp(envelope("attachment.register", "n",
                                   {{"data", {{"subtaskId", "p"}, {"fileName", "link"}, {"source", "url"}}}}),
                          1800000000.0);
    // The repeat comes with a later time and without actor, version or size, and is still accepted
    // as the same content. The first creation date stays, so a repeated register does not make a
    // file look newer.
    EXPECT_TRUE(c.applyServerOp(again));
    EXPECT_EQ(c.rows.files.at("n").createdAt, 1700000000.0);

    // newVersion: the version already in place passes; no contentHash clears it.
    c.rows.files["a"].contentHash = "old";
    // The versionId is the current one of "a" in upper case. The base, kV2, does not match what
    // the file holds, but that is not held against a version already in place.
    ASSERT_EQ(refusal(c, envelope("attachment.newVersion", "a",
                                  {{"versionId", "0B8D5E4C-1111-4A2B-9C3D-000000000001"},
                                   {"baseVersionId", kV2},
                                   {"data", {{"size", 9}}}})),
              "");
    // The payload is still applied in that case: the size goes from 3 to 9.
    EXPECT_EQ(c.rows.files.at("a").size, 9);
    EXPECT_EQ(c.rows.files.at("a").contentHash, std::nullopt);
    // The payload has no clientModifiedAt, so the date stays at 2.0 and does not become the server
    // time.
    EXPECT_EQ(c.rows.files.at("a").updatedAt, 2.0);

    ASSERT_EQ(refusal(c, envelope("attachment.move", "a", {{"folderId", nullptr}})), "");
    EXPECT_EQ(c.rows.files.at("a").folderId, std::nullopt);
    // Puts "a" below f2, as the delete that follows is expected to remove it along with the
    // folders.
    ASSERT_EQ(refusal(c, envelope("attachment.move", "a", {{"folderId", "f3"}})), "");

    // Deleting f2 takes f3..f9 and the file in f3, not f1 or its files.
    c.rows.files["top"] = OrvFile{"top", "p", "f1", "t", 1, "upload"};
    ASSERT_EQ(refusal(c, envelope("folder.delete", "f2")), "");
    EXPECT_TRUE(c.rows.folders.contains("f1"));
    // The delete follows the parent links all the way down, from f2 to f9.
    for (int i = 2; i <= 9; ++i) EXPECT_FALSE(c.rows.folders.contains("f" + std::to_string(i)));
    EXPECT_FALSE(c.rows.files.contains("a"));
    EXPECT_TRUE(c.rows.files.contains("top"));

    // A create of a held id in the same item replaces it and keeps its dates.
    ASSERT_EQ(refusal(c, envelope("folder.create", "h", {{"data", {{"projectId", "q"}, {"name", "New"}}}})), "");
    // The create names no parent, so h moves from below g to the top level; only the dates of the
    // old row survive. projectId serves as the item here.
    EXPECT_EQ(c.rows.folders.at("h").parentFolderId, std::nullopt);
    EXPECT_EQ(c.rows.folders.at("h").createdAt, 10.0);
    // The same name under another parent or item is free.
    EXPECT_EQ(refusal(c, envelope("folder.create", "c2", {{"data", {{"itemId", "p"}, {"name", "café"}}}})), "");
}
