#include <gtest/gtest.h>

#include "Server/session/OrvDriveConfig.h"
#include "Server/session/OrvSpikeConfig.h"
#include "tests/platform/TestFolder.h"

#include <fstream>

namespace {

using platform::testing::TestFolder;

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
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
    EXPECT_EQ(OrvDriveConfig::load(std::nullopt), std::nullopt);
    std::filesystem::remove(dir.path() / "orvale-drive.json");
    EXPECT_EQ(OrvDriveConfig::load(dir.path()), std::nullopt);
}

TEST(OrvSpikeConfigTest, RecognisesItsSpaceIgnoringCase) {
    TestFolder dir;
    EXPECT_FALSE(OrvSpikeConfig::isOrvDomain(dir.path(), "space"));
    writeFile(dir.path() / "orvale-spike.json",
              R"({"origin":"https://o","apiKey":"k","spaceId":"Space-1","spaceName":"Team"})");
    EXPECT_TRUE(OrvSpikeConfig::isOrvDomain(dir.path(), "SPACE-1"));
    EXPECT_FALSE(OrvSpikeConfig::isOrvDomain(dir.path(), "space-2"));
    EXPECT_EQ(OrvSpikeConfig::load(dir.path())->domainDisplayName(), "Orvale \u2014 Team");
    writeFile(dir.path() / "orvale-spike.json", R"({"origin":"https://o","spaceId":"Space-1","spaceName":"Team"})");
    EXPECT_FALSE(OrvSpikeConfig::isOrvDomain(dir.path(), "space-1"));
}

}  // namespace
