/*
 * Checks how the settings in orvale-drive.json and orvale-spike.json are read from a container
 * folder. Each test writes a file into a temporary folder and reads it back through the config
 * types. For the drive settings, load answers with a config or nothing, while problem puts into
 * words what is at fault. The spike settings decide whether a domain belongs to the configured
 * space.
 */
#include <gtest/gtest.h>

#include "Server/session/OrvDriveConfig.h"
#include "Server/session/OrvSpikeConfig.h"
#include "tests/platform/TestFolder.h"

#include <fstream>

namespace {

using platform::testing::TestFolder;

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    // Truncating replaces the text of the row before. The stream is a temporary that closes at the
    // end of the statement, so the bytes are written before the config is read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(OrvDriveConfigTest, DecodingRules) {
    TestFolder dir;
    struct Row {
        std::string text;
        std::optional<OrvDriveConfig> expected;
    };
    const OrvDriveConfig withDefaults{"https://a", "pk", std::string(OrvDriveConfig::defaultAppOrigin),
                                      std::string(OrvDriveConfig::defaultSyncURL)};
    // A null appOrigin counts as absent and gets the default, but one of the wrong type, such as
    // 5, rejects the whole file. Unknown keys like x are ignored.
    const std::vector<Row> rows = {
        {R"({"supabaseURL":"https://a","supabasePublishableKey":"pk","appOrigin":null})", withDefaults},
        {R"({"supabaseURL":"https://a","supabasePublishableKey":"pk","appOrigin":"o","syncURL":"s","x":1})",
         OrvDriveConfig{"https://a", "pk", "o", "s"}},
        {R"({"supabasePublishableKey":"pk"})", std::nullopt},
        {R"({"supabaseURL":"https://a","supabasePublishableKey":"pk","appOrigin":5})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        writeFile(dir.path() / "orvale-drive.json", row.text);
        EXPECT_EQ(OrvDriveConfig::load(dir.path()), row.expected);
    }
    // No folder at all, and below it a folder without the file, both give no config and don't
    // throw.
    EXPECT_EQ(OrvDriveConfig::load(std::nullopt), std::nullopt);
    std::filesystem::remove(dir.path() / "orvale-drive.json");
    EXPECT_EQ(OrvDriveConfig::load(dir.path()), std::nullopt);
}

TEST(OrvDriveConfigTest, AProblemNamesTheFileAndTheKeyAtFault) {
    TestFolder dir;
    // Every message about a file starts with its full path, so the expected texts are built from
    // it.
    const std::string file = (dir.path() / "orvale-drive.json").string();
    struct Row {
        std::optional<std::string> text;  // none: no file
        std::optional<std::string> problem;
    };
    // A fragment without braces, for rows that are about one of the other keys; each row adds the
    // closing brace itself.
    const std::string good = R"("supabasePublishableKey":"pk")";
    const std::vector<Row> rows = {
        {std::nullopt, file + " does not exist"},
        {"not json", file + " is not JSON"},
        {"[1]", file + " is not a JSON object"},
        {R"({"supabasePublishableKey":"pk"})", file + ": \"supabaseURL\" is missing or not a string"},
        {R"({"supabaseURL":"https://a.test"})", file + ": \"supabasePublishableKey\" is missing or not a string"},
        {R"({"supabaseURL":"http://orvale.example",)" + good + "}",
         file + ": \"supabaseURL\" must be an https address (http only to this machine)"},
        {R"({"supabaseURL":"ftp://a.test",)" + good + "}",
         file + ": \"supabaseURL\" must be an https address (http only to this machine)"},
        {R"({"supabaseURL":"https://a.test","supabasePublishableKey":""})", file + ": \"supabasePublishableKey\" is empty"},
        {R"({"supabaseURL":"https://a.test","appOrigin":"http://a.test",)" + good + "}",
         file + ": \"appOrigin\" must be an https origin (\"https://\" and a host, no path)"},
        {R"({"supabaseURL":"https://a.test","syncURL":"ws://a.test/sync",)" + good + "}",
         file + ": \"syncURL\" must be a wss address (ws only to this machine)"},
        {R"({"supabaseURL":"https://a.test",)" + good + "}", std::nullopt},
        {R"({"supabaseURL":"http://127.0.0.1:9","appOrigin":"https://127.0.0.1:9","syncURL":"ws://127.0.0.1:9/s",)" +
             good + "}",
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.value_or("(no file)"));
        // The first row needs the file to be absent, and no row may see the text of the one
        // before. Removing a file that doesn't exist is no error.
        std::filesystem::remove(file);
        if (row.text) writeFile(file, *row.text);
        // No value means that nothing is wrong with the file.
        EXPECT_EQ(OrvDriveConfig::problem(dir.path()), row.problem);
    }
    // Without a folder there is no path to name, so the message has only the file name.
    EXPECT_EQ(OrvDriveConfig::problem(std::nullopt), "there is no container folder for orvale-drive.json");
}

TEST(OrvSpikeConfigTest, RecognisesItsSpaceIgnoringCase) {
    TestFolder dir;
    // Without a settings file no domain is recognised.
    EXPECT_FALSE(OrvSpikeConfig::isOrvDomain(dir.path(), "space"));
    writeFile(dir.path() / "orvale-spike.json",
              R"({"origin":"https://o","apiKey":"k","spaceId":"Space-1","spaceName":"Team"})");
    EXPECT_TRUE(OrvSpikeConfig::isOrvDomain(dir.path(), "SPACE-1"));
    EXPECT_FALSE(OrvSpikeConfig::isOrvDomain(dir.path(), "space-2"));
    // Dereferences the result of load unchecked, so it relies on the complete file written above.
    EXPECT_EQ(OrvSpikeConfig::load(dir.path())->domainDisplayName(), "Orvale \u2014 Team");
    // The key is left out this time. The settings then don't load, so even the matching space id
    // is not recognised.
    writeFile(dir.path() / "orvale-spike.json", R"({"origin":"https://o","spaceId":"Space-1","spaceName":"Team"})");
    EXPECT_FALSE(OrvSpikeConfig::isOrvDomain(dir.path(), "space-1"));
}

}  // namespace
