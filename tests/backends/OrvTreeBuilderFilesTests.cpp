/*
 * Fixes the file locations the tree builder derives: the snapshot name uses the lowercased
 * identifier, the rank floor path follows from the snapshot path, and no directory means no
 * snapshot.
 */
#include "BackendTestSupport.h"

namespace backendtest {
namespace {

TEST(OrvTreeBuilderFilesTest, SnapshotAndRankFloorLocations) {
    EXPECT_EQ(OrvTreeBuilder::snapshotFileURL(std::filesystem::path("/c"), "AbC"),
              std::filesystem::path("/c/orv-snapshot-abc.json"));
    EXPECT_EQ(OrvTreeBuilder::snapshotFileURL(std::nullopt, "AbC"), std::nullopt);
    EXPECT_EQ(OrvTreeBuilder::rankFloorURL("/c/orv-snapshot-abc.json"), std::filesystem::path("/c/orv-rank-floor-abc.json"));
    EXPECT_EQ(OrvTreeBuilder::rankFloorURL("/c/custom.json"), std::filesystem::path("/c/custom.json.rank-floor"));
}

}  // namespace
}  // namespace backendtest
