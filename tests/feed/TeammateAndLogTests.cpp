/*
 * Covers two separate helpers of the feed. The first picks the uploads by other users out of a
 * delta frame, for announcing them together with the project they belong to. The second writes one
 * tab-separated line per event to a log file, which is moved aside once it has grown past a size
 * limit.
 */
#include "Server/feed/OrvResumeLog.h"
#include "Server/feed/OrvTeammateFile.h"
#include "tests/platform/TestFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

using json::Json;

constexpr const char* kSpace = "6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a";
constexpr const char* kMe = "aaaaaaaa-1111-4a2b-9c3d-000000000001";
constexpr const char* kMate = "bbbbbbbb-1111-4a2b-9c3d-000000000002";

// Ids are in upper case so that the expected results show them being lowered. changes overrides
// the envelope and data the payload, so a test states only how its operation differs from a valid
// upload.
Json registration(std::int64_t syncId, Json changes = Json::object(), Json data = Json::object()) {
    Json op = {{"type", "attachment.register"}, {"spaceId", kSpace}, {"entityId", "F1"}, {"actorId", kMate},
               {"data", {{"itemId", "ITEM"}, {"fileName", "take 3.wav"}}}};
    for (auto& [key, value] : changes.items()) op[key] = value;
    for (auto& [key, value] : data.items()) op["data"][key] = value;
    return {{"syncId", syncId}, {"op", op}};
}

Json frame(Json ops) { return {{"type", "delta"}, {"lastSyncId", 10}, {"syncId", 20}, {"ops", std::move(ops)}}; }

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

TEST(TeammateFiles, OnlyOtherUsersUploadsNewerThanTheCursor) {
    OrvRowStore rows;
    // The item sits below project "P1", which has an archive date of 5.0; the announcement must
    // therefore follow the root and report the project as archived.
    rows.items["item"] = OrvItem{"item", "Sub", "P1", "P1"};
    rows.items["P1"] = OrvItem{"P1", "Album", std::nullopt, "P1", 5.0};
    auto projectOf = [&rows](const std::string& id) { return OrvTeammateFile::projectOfItem(rows, id); };
    auto announce = [&](Json ops, std::optional<std::int64_t> cursor = 10) {
        return OrvTeammateFile::announcements(frame(std::move(ops)), cursor, std::string(kMe), kSpace, projectOf);
    };

    // The second upload goes to an item that is not held. It is still announced, only without a
    // project.
    auto files = announce({registration(11), registration(12, {{"entityId", "f2"}}, {{"itemId", "elsewhere"}})});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], (OrvTeammateFile{"f1", kSpace, "item", "p1", "Album", true, "take 3.wav"}));
    EXPECT_EQ(files[1].projectId, std::nullopt);
    EXPECT_FALSE(files[1].projectArchived);

    // Each differs in one point from an announced upload. Id 10 is not above the cursor. The
    // user's own id is recognised in upper case, and also in onBehalfOf when someone else is the
    // actor.
    const Json skipped[] = {
        registration(10),
        registration(11, {{"actorId", "AAAAAAAA-1111-4A2B-9C3D-000000000001"}}),
        registration(11, {{"onBehalfOf", kMe}}),
        registration(11, {{"actorId", ""}}),
        registration(11, {{"type", "attachment.rename"}}),
        registration(11, {{"spaceId", "other"}}),
        registration(11, {}, {{"source", "link"}}),
        registration(11, {}, {{"fileName", ""}}),
    };
    for (const auto& op : skipped) EXPECT_TRUE(announce({op}).empty()) << op.dump();
    // A source that is not a string is treated as absent, and such a registration counts as an
    // upload.
    EXPECT_EQ(announce({registration(11, {}, {{"source", 5}})}).size(), 1u);
    // Without a cursor, new and old cannot be told apart; without the user's id, neither can own
    // and foreign uploads. Both cases announce nothing.
    EXPECT_TRUE(announce({registration(11)}, std::nullopt).empty());
    EXPECT_TRUE(OrvTeammateFile::announcements(frame({registration(11)}), 10, std::nullopt, kSpace, projectOf).empty());
}

TEST(ResumeLog, ElevenColumnsWithoutTabsOrNewlines) {
    // The tab and the newline in the note would break the table, so each becomes a space.
    OrvResumeLog::Event event{"reply-delta", 57, 60, "delta_resumed", OrvResumeLog::Counts{3, 2, 1}, 4,
                              "a\tb\nc"};
    const auto time = std::chrono::system_clock::from_time_t(1772356502);  // 2026-03-01T09:15:02Z
    EXPECT_EQ(OrvResumeLog::line(time, kSpace, event),
              "2026-03-01T09:15:02Z\t6f1c2b8e\treply-delta\t57\t60\tdelta_resumed\t3\t2\t1\t4\ta b c\n");
    // The space id is cut to eight characters, and a shorter one is printed whole. Fields that are
    // not set print a dash, which keeps the count at 3 + 8 = 11 columns.
    EXPECT_EQ(OrvResumeLog::line(time, "ab", {"revoked"}), "2026-03-01T09:15:02Z\tab\trevoked\t-\t-\t-\t-\t-\t-\t-\t-\n");
}

TEST(ResumeLog, AppendsAndRotatesPastOneMebibyte) {
    platform::testing::TestFolder folder;
    const auto file = OrvResumeLog::fileIn(folder.path());
    std::filesystem::path older = file;
    // Adds the suffix to the file name itself; the / operator would make it a child path.
    older += ".1";
    OrvResumeLog::appendNow(file, "one\n");
    // appendNow has written the line by the time it returns, whereas append below needs a flush
    // before the file can be read.
    OrvResumeLog::appendNow(file, "two\n");
    EXPECT_EQ(readFile(file), "one\ntwo\n");
    EXPECT_EQ(platform::testing::modeOf(file), 0600u);

    std::ofstream(older) << "oldest";
    // Exactly at the limit, rotation does not start yet. The five bytes of "kept\n" still go into
    // this file and bring it over.
    std::filesystem::resize_file(file, OrvResumeLog::rotationBytes);
    OrvResumeLog::append(file, "kept\n");
    OrvResumeLog::flush();
    EXPECT_EQ(std::filesystem::file_size(file), OrvResumeLog::rotationBytes + 5);  // not past the limit yet
    // The size is checked before writing: the file is now past the limit, so it replaces the older
    // one, and the line starts a new file.
    OrvResumeLog::append(file, "new\n");
    OrvResumeLog::flush();
    EXPECT_EQ(readFile(file), "new\n");
    EXPECT_EQ(std::filesystem::file_size(older), OrvResumeLog::rotationBytes + 5);

    // A file that cannot be opened loses the line and nothing else.
    OrvResumeLog::appendNow(folder.path() / "missing" / "log", "x\n");
    // The absent folder is not created on the way.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}
