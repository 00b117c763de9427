// The frame reader: what it keeps of a frame, the snapshot rows it decodes while reading, the
// row limit of pages, and the text it refuses, whatever pieces the frame arrived in.
#include "Server/feed/OrvFrameReader.h"

#include "Server/contract/OrvContract.h"

#include <gtest/gtest.h>

namespace {

using json::Json;

// The message in pieces of `size` bytes (the last one shorter).
SyncSocket::Message inPieces(const std::string& text, std::size_t size) {
    // A `size` of 0 would never end the loop, so it must be at least 1. "abcde" with size 2 gives
    // "ab", "cd", "e"; an empty text gives a message without pieces, not one with an empty piece.
    SyncSocket::Message message;
    for (std::size_t at = 0; at < text.size(); at += size) message.pieces.push_back(text.substr(at, size));
    return message;
}

// The whole text as a single piece, so an empty text still arrives as one empty piece.
OrvFrame readWhole(const std::string& text) { return OrvFrameReader::read(SyncSocket::Message{{text}}); }

// A snapshot state with six buckets, each an empty array unless `buckets` gives another value for
// it. Passing {} leaves them all empty.
Json snapshotState(Json buckets) {
    Json state = {{"episodes", Json::array()}, {"folders", Json::array()}, {"attachments", Json::array()},
                  {"versions", Json::array()}, {"docs", Json::array()},    {"docFolders", Json::array()}};
    // Replaces by key, so a misspelt bucket name would add a seventh member and leave the intended
    // bucket empty.
    for (auto& [key, value] : buckets.items()) state[key] = value;
    return state;
}

TEST(FrameReader, KeepsTheMembersTheFeedReadsWhateverThePieces) {
    const std::string text =
        R"({"type":"delta","syncId":12,"lastSyncId":11.0,"resumeOutcome":"delta_resumed","ok":true,"none":null,)"
        R"("ops":[{"syncId":12,"op":{"type":"attachment.rename","fileName":"caf\u00e9 \u2603.txt"}}],)"
        R"("meta":{"attachmentsTruncated":false},"extra":{"deep":[1,2,3]},"list":[1],"name":"r\u00e9sum\u00e9 \ud83c\udfb5"})";
    // "extra" and "list" are missing here because the reader drops them, while the object "meta"
    // is kept. "ops" is missing too, since it comes back in `frame.ops`. The escaped surrogate
    // pair in "name" must become the one character U+1F3B5.
    const Json expected = {{"type", "delta"},          {"syncId", 12},     {"lastSyncId", 11.0},
                           {"resumeOutcome", "delta_resumed"}, {"ok", true}, {"none", nullptr},
                           {"meta", {{"attachmentsTruncated", false}}},
                           {"name", "r\u00e9sum\u00e9 \U0001F3B5"}};
    // Pieces of every size, and with empty pieces before, between and after them.
    const auto withEmptyPieces = [](SyncSocket::Message message) {
        // Pieces "ab", "c" become "", "ab", "", "c", "". An empty piece must not be taken for the
        // end of the text, nor break a token that runs across it.
        SyncSocket::Message spaced{{""}};
        for (auto& piece : message.pieces) {
            spaced.pieces.push_back(std::move(piece));
            spaced.pieces.emplace_back();
        }
        return spaced;
    };
    std::vector<std::pair<std::string, SyncSocket::Message>> messages;
    // Size 1 cuts inside each escape, number and keyword; the full size gives the uncut message to
    // compare with.
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size()})
        messages.emplace_back("pieces of " + std::to_string(size), inPieces(text, size));
    messages.emplace_back("empty pieces around pieces of 5", withEmptyPieces(inPieces(text, 5)));
    for (auto& [name, message] : messages) {
        SCOPED_TRACE(name);
        auto frame = OrvFrameReader::read(std::move(message));
        EXPECT_EQ(frame.members, expected);
        EXPECT_FALSE(frame.state.present);
        // Asserted, not just expected, because the lines below dereference the optional and its
        // first element.
        ASSERT_TRUE(frame.ops);
        ASSERT_EQ(frame.ops->size(), 1u);
        // The record holds the operation's object as text; `expand` parses it, so the escapes in
        // "fileName" are checked against a parse of the whole frame.
        const auto op = frame.ops->front().expand();
        EXPECT_EQ(op.syncId, 12);
        EXPECT_EQ(op.type, "attachment.rename");
        EXPECT_EQ(op.op, json::parse(text)["ops"][0]["op"]);
        EXPECT_FALSE(op.serverTs);
    }
}

// A delta's operations are held as records with their objects as text, read from any pieces into
// what the same frame gives when it is decoded whole; an operation the cursor cannot read leaves
// the frame without operations.
TEST(FrameReader, HoldsADeltasOperationsAsTheyAreRead) {
    struct Case {
        const char* name;
        std::string ops;  // the text of "ops"
        // Whether "ops" yields a list at all. One bad entry voids the whole list, including the
        // good entries before it.
        bool readable;
    };
    // Escaped quotes, a unicode escape, a fraction and a nested null: values that would change if
    // the object's text were held with a byte lost or an escape altered.
    const std::string rename = R"({"type":"attachment.rename","entityId":"a","fileName":"x \"y\" \u00e9","n":[1,2.50,{"k":null}],"f":false})";
    // 6.0 counts as a whole syncId but 5.5 does not. For a repeated member the later one decides
    // both ways: "5" then 5 is readable, while a good op followed by {} is not.
    const std::vector<Case> cases = {
        {"none", "[]", true},
        {"one with a serverTs text", R"([{"syncId":5,"serverTs":"2026-01-01T00:00:00Z","op":)" + rename + "}]", true},
        {"a serverTs number and one in an object",
         R"([{"syncId":5,"serverTs":1.7e9,"op":)" + rename + R"(},{"syncId":6.0,"serverTs":{"at":[1]},"op":{"type":"chat.post"}}])",
         true},
        {"members the cursor does not read", R"([{"x":[{"y":1}],"syncId":5,"op":{"type":"t","deep":{"a":{"b":[[]]}}},"z":"w"}])", true},
        {"a member given twice: the later", R"([{"syncId":"5","syncId":5,"op":3,"op":{"type":4,"type":"t"}}])", true},
        {"an entry that is no object", R"([{"syncId":5,"op":{"type":"t"}},7])", false},
        {"no syncId", R"([{"op":{"type":"t"}}])", false},
        {"a syncId with a fraction", R"([{"syncId":5.5,"op":{"type":"t"}}])", false},
        {"a syncId in an array", R"([{"syncId":[5],"op":{"type":"t"}}])", false},
        {"an op that is no object", R"([{"syncId":5,"op":["type","t"]}])", false},
        {"an op whose type is no text", R"([{"syncId":5,"op":{"type":{"t":1}}}])", false},
        {"a later op without a type", R"([{"syncId":5,"op":{"type":"t"},"op":{}}])", false},
        {"not an array", R"({"syncId":5})", false},
        {"a text", R"("ops")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = R"({"type":"delta","syncId":9,"lastSyncId":4,"ops":)" + c.ops + "}";
        // The same text decoded in one go is the reference. Both results are checked against
        // `readable`, so the reader and the cursor cannot drift apart in what they accept.
        const OrvResumeCursor::DeltaFrame whole(json::parse(text));
        for (std::size_t size : {std::size_t{1}, std::size_t{3}, text.size()}) {
            SCOPED_TRACE(size);
            auto read = OrvFrameReader::read(inPieces(text, size));
            // Holds for unreadable operations as well: they are not handed back as a plain member.
            EXPECT_FALSE(read.members.contains("ops"));
            ASSERT_EQ(read.ops.has_value(), c.readable);
            ASSERT_EQ(whole.ops.has_value(), c.readable);
            // Without operations there is nothing to dereference below.
            if (!c.readable) continue;
            ASSERT_EQ(read.ops->size(), whole.ops->size());
            for (std::size_t i = 0; i < read.ops->size(); ++i) {
                const auto ours = (*read.ops)[i].expand();
                const auto theirs = (*whole.ops)[i].expand();
                EXPECT_EQ(ours.syncId, theirs.syncId);
                EXPECT_EQ(ours.type, theirs.type);
                EXPECT_EQ(ours.op, theirs.op);
                EXPECT_EQ(ours.serverTs, theirs.serverTs);
            }
        }
    }
    // A later "ops" replaces an earlier one, readable or not.
    EXPECT_FALSE(readWhole(R"({"ops":[{"syncId":1,"op":{"type":"t"}}],"ops":7})").ops);
    // The unreadable first "ops" must not stick: the later list is read afresh and holds just its
    // own entry.
    auto later = readWhole(R"({"ops":[1],"ops":[{"syncId":1,"op":{"type":"t"}}]})");
    ASSERT_TRUE(later.ops);
    EXPECT_EQ(later.ops->size(), 1u);
    // A missing "ops" gives the same empty optional as an unreadable one, so `ops` alone does not
    // tell the two apart.
    EXPECT_FALSE(readWhole(R"({"type":"delta"})").ops);
}

TEST(FrameReader, RefusesWhatTheStrictParserRefuses) {
    // "[1,2]" and "\"text\"" are valid JSON but refused because a frame must be an object. The NUL
    // bytes are appended as characters, since a std::string made from a literal would end at the
    // first NUL. 1e400 is beyond the range of a double.
    const std::vector<std::string> refused = {
        "",
        "not json",
        "[1,2]",
        "\"text\"",
        R"({"type":"x"} trailing)",
        std::string(R"({"type":"x"})") + '\0' + "junk",
        std::string(R"({"type":"x)") + '\0' + R"("})",
        "{\"type\":\"\xff\"}",
        "{\"ops\":" + std::string(600, '[') + std::string(600, ']') + "}",
        R"({"a":1e400})",
        R"({"type":"x",})",
    };
    for (const auto& text : refused) {
        // Cut to 40 bytes so that the text with 1200 brackets does not flood the trace.
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_THROW(readWhole(text), json::DecodeError);
        // For the empty text this is a message with no pieces, which must throw just as the single
        // empty piece does.
        EXPECT_THROW(OrvFrameReader::read(inPieces(text, 1)), json::DecodeError);
    }
    // Nested just deep enough is read.
    const std::string deep = "{\"ops\":" + std::string(511, '[') + std::string(511, ']') + "}";
    // 511 arrays inside the frame's object make 512 levels, which pass; the 601 levels above are
    // refused. An array is no operation, yet this does not throw: only bad text does, a wrong
    // shape just leaves `ops` empty.
    EXPECT_NO_THROW(readWhole(deep));
}

TEST(FrameReader, DecodesASnapshotsRowsAsItReadsThem) {
    // The three attachments differ on purpose: a1 is complete, a2 lacks "fileSize", and a3 is
    // complete but carries "deletedAt".
    Json frame = {{"type", "snapshot"},
                  {"syncId", 9},
                  {"state", snapshotState({{"episodes", {{{"id", "p1"}, {"title", "Album"}, {"parentId", nullptr}}}},
                                           {"attachments",
                                            {{{"id", "a1"}, {"itemId", "p1"}, {"fileName", "a.wav"}, {"fileSize", 3}},
                                             {{"id", "a2"}, {"itemId", "p1"}, {"fileName", "b.wav"}},
                                             {{"id", "a3"}, {"itemId", "p1"}, {"fileName", "c"}, {"fileSize", 1},
                                              {"deletedAt", "2024-01-01T00:00:00Z"}}}}})}};
    for (std::size_t size : {std::size_t{5}, frame.dump().size()}) {
        auto read = OrvFrameReader::read(inPieces(frame.dump(), size));
        EXPECT_TRUE(read.state.present && read.state.object);
        EXPECT_FALSE(read.state.invalidBucket);
        EXPECT_FALSE(read.members.contains("state"));
        EXPECT_EQ(read.members["syncId"], 9);
        // Decoding the parsed state in one go is the reference for the rows decoded during
        // reading.
        const auto same = OrvRowStore::decodeRowStore(frame["state"]);
        EXPECT_EQ(read.state.decoded.rows.items, same.rows.items);
        EXPECT_EQ(read.state.decoded.rows.files, same.rows.files);
        // Only a1 remains. The deleted a3 yields no file but is not counted as dropped either,
        // which is why `dropped` is 1 and not 2.
        EXPECT_EQ(read.state.decoded.rows.files.size(), 1u);
        EXPECT_EQ(read.state.decoded.dropped, 1);  // a2 has no size
        EXPECT_EQ(read.state.decoded.legacy, 0);
    }
}

TEST(FrameReader, NamesTheFirstBucketThatCannotBeRead) {
    struct Case {
        const char* name;
        std::string state;  // the text of "state"
        bool object;
        // The expected `invalidBucket`; empty when all buckets are fine and also when the state is
        // no object.
        std::optional<std::string> invalid;
    };
    // Edits the dumped text, which must hold the bucket as an empty array. The opening quote in
    // the key keeps "folders" from matching inside "docFolders".
    auto with = [](const std::string& bucket, const std::string& value) {
        Json state = snapshotState({});
        std::string text = state.dump();
        const std::string key = "\"" + bucket + "\":[]";
        return text.replace(text.find(key), key.size(), "\"" + bucket + "\":" + value);
    };
    const std::string all = snapshotState({}).dump();
    // The "one missing" case cuts the bytes right after the brace, so it relies on the dump
    // writing "attachments" first. Unlike "ops", a repeated bucket is invalid even if both values
    // are good arrays.
    const std::vector<Case> cases = {
        {"all buckets", all, true, std::nullopt},
        {"one missing", Json(snapshotState({})).dump().replace(1, std::string(R"("attachments":[],)").size(), ""), true,
         "attachments"},
        {"an object", with("docs", "{}"), true, "docs"},
        {"a text", with("versions", "\"rows\""), true, "versions"},
        {"a row that is no object", with("folders", "[{\"id\":\"f\"},3]"), true, "folders"},
        {"an array in the rows", with("episodes", "[[]]"), true, "episodes"},
        {"two buckets wrong: the first in bucket order", with("docFolders", "1").replace(1, 0, "\"folders\":2,"), true,
         "folders"},
        {"a bucket given twice", all.substr(0, all.size() - 1) + ",\"docs\":[]}", true, "docs"},
        {"not an object", "[]", false, std::nullopt},
        {"null", "null", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = readWhole(R"({"type":"snapshot","state":)" + c.state + "}");
        // Present even for null and [], where `object` is false.
        EXPECT_TRUE(read.state.present);
        EXPECT_EQ(read.state.object, c.object);
        EXPECT_EQ(read.state.invalidBucket, c.invalid);
    }
    // Given twice, "state" is no one state.
    auto twice = readWhole(R"({"state":)" + all + R"(,"state":)" + all + "}");
    // Both copies are good by themselves; the repetition alone makes the state unusable.
    EXPECT_FALSE(twice.state.object);
    EXPECT_FALSE(readWhole(R"({"type":"snapshot"})").state.present);
}

TEST(FrameReader, KeepsAPagesRowsUpToTheRowLimit) {
    const auto limit = static_cast<std::size_t>(OrvContract::Sync::snapshotAttachmentBudget);
    std::string rows;
    // Ids count up from "0", three rows past the limit.
    for (std::size_t i = 0; i < limit + 3; ++i) rows += (i ? ",{\"id\":\"" : "{\"id\":\"") + std::to_string(i) + "\"}";
    auto read = readWhole(R"({"type":"attachments.page","itemId":"p","attachments":[)" + rows + R"(],"folders":[{"id":"f"}]})");
    ASSERT_TRUE(read.members["attachments"].is_array());
    // Rows past the limit are left out without an error.
    EXPECT_EQ(read.members["attachments"].size(), limit);
    EXPECT_EQ(read.members["attachments"][0]["id"], "0");
    EXPECT_EQ(read.members["folders"], Json::array({{{"id", "f"}}}));
    // An element that is no object, kept or not, makes the array unreadable.
    auto broken = readWhole(R"({"attachments":[)" + rows + R"(,7],"folders":[{"id":"f"},"g"]})");
    // The 7 stands behind limit + 3 rows, so elements that would not be kept must still be
    // checked. The member becomes null rather than a shortened array, and reading does not throw.
    EXPECT_TRUE(broken.members["attachments"].is_null());
    EXPECT_TRUE(broken.members["folders"].is_null());
}

// A stop sets the flag while a frame waits or is being read: the rest of it is left unread.
TEST(FrameReader, LeavesAFrameUnreadOnceAbandoned) {
    const std::string text = R"({"type":"snapshot","syncId":3,"state":{}})";
    std::atomic<bool> abandoned{false};
    // A flag that is given but not set changes nothing.
    EXPECT_EQ(OrvFrameReader::read(inPieces(text, 4), &abandoned).members["syncId"], 3);
    abandoned = true;
    // Abandoning throws its own type and returns no partial frame.
    EXPECT_THROW(OrvFrameReader::read(inPieces(text, 4), &abandoned), OrvFrameReader::Abandoned);
    // With a single piece there is no boundary between pieces to stop at, yet the flag must still
    // be noticed.
    EXPECT_THROW(OrvFrameReader::read(SyncSocket::Message{{text}}, &abandoned), OrvFrameReader::Abandoned);
}

TEST(FrameReader, TellsUtf8AcrossPieces) {
    // Sequences of one to four bytes, 11 bytes in all. Size 3 leaves the last byte of the
    // four-byte character, B5, to the next piece, so the check must carry its state across pieces.
    const std::string valid = "a\xC3\xA9\xE2\x98\x83\xF0\x9F\x8E\xB5z";
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, valid.size()})
        EXPECT_TRUE(OrvFrameReader::isUtf8(inPieces(valid, size))) << size;
    // In order: a lead byte alone, two overlong forms, a surrogate, a value above U+10FFFF, a byte
    // UTF-8 never uses, a continuation byte alone, and a three-byte character cut short. The "y"
    // behind them means a cut character is met by a wrong next byte, not by the end of the text.
    for (const std::string bad : {"\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                                  "\x80", "\xE2\x98"})
        EXPECT_FALSE(OrvFrameReader::isUtf8(inPieces("x" + bad + "y", 1)));
}

}  // namespace
