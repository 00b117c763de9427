// The update check of a build record, where local state lies against the application's folder,
// and the domain state the crash reports carry.
#include "Common/OrvCrashReporting.h"
#include "Common/OrvLocalStateLocation.h"
#include "Common/OrvUpdateConfiguration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdlib.h>
#include <vector>

namespace {

using Off = OrvUpdateConfiguration::Off;

// The order of the checks matters as well as their result: the first case has a valid feed and
// key, yet the debug flag alone decides it. The later rows add one valid entry at a time, so each
// stops at the next check, and only the last gets through.
TEST(UpdateConfiguration, TheFirstReasonFoundSwitchesUpdatesOff) {
    const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";  // 32 bytes
    struct Case {
        OrvUpdateConfiguration::Info info;
        bool debug;
        // Empty means that no reason was found and evaluate must return a configuration.
        std::optional<Off> off;
    } cases[] = {
        {{{"version", "1.0"}, {"updateFeedURL", "https://u.test/feed"}, {"updatePublicKey", key}}, true, Off::debugBuild},
        {{{"version", "1.0"}, {"build", "42"}}, false, Off::missingFeedURL},  // the record the build makes
        {{{"updateFeedURL", ""}}, false, Off::missingFeedURL},
        {{{"updateFeedURL", "http://u.test/feed"}}, false, Off::insecureFeedURL},
        {{{"updateFeedURL", "https://"}}, false, Off::insecureFeedURL},
        {{{"updateFeedURL", "https://u.test/feed"}}, false, Off::missingPublicKey},
        {{{"updateFeedURL", "https://u.test/feed"}, {"updatePublicKey", "not base64!"}}, false, Off::invalidPublicKey},
        {{{"updateFeedURL", "https://u.test/feed"}, {"updatePublicKey", "AAAA"}}, false, Off::invalidPublicKey},
        {{{"updateFeedURL", "https://u.test/feed"}, {"updatePublicKey", key}}, false, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The result holds either a reason or a configuration, never both.
        auto result = OrvUpdateConfiguration::evaluate(cases[i].info, cases[i].debug);
        if (cases[i].off) {
            // ASSERT ends the test on the wrong alternative, where std::get would throw. The row
            // index names the failing case.
            ASSERT_TRUE(std::holds_alternative<Off>(result)) << i;
            EXPECT_EQ(std::get<Off>(result), *cases[i].off) << i;
        } else {
            ASSERT_TRUE(std::holds_alternative<OrvUpdateConfiguration>(result)) << i;
            EXPECT_EQ(std::get<OrvUpdateConfiguration>(result).feedURL, "https://u.test/feed");
        }
    }
    EXPECT_EQ(OrvUpdateConfiguration::text(Off::debugBuild), "Debug build (auto-update runs in Release builds only)");
    // Only part of this wording is pinned, so the rest of the sentence may change.
    EXPECT_NE(OrvUpdateConfiguration::text(Off::missingFeedURL).find("package manager"), std::string_view::npos);
}

TEST(LocalStateLocation, OnlyRootsAtOrBelowTheBundleAreInside) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvale-bundle-XXXXXX";
    const std::filesystem::path base = mkdtemp(pattern);
    const auto bundle = base / "app";
    std::filesystem::create_directories(bundle / "state");
    std::filesystem::create_directories(base / "app2");
    // By its path the link lies beside the bundle, but it resolves to a folder inside it. A
    // comparison of the path text alone would miss it.
    std::filesystem::create_directory_symlink(bundle / "state", base / "link");
    const std::vector<std::filesystem::path> roots = {
        base / "app2",                  // a sibling whose name starts like the bundle's
        bundle / "state",               // inside
        base / "link",                  // a link into the bundle
        bundle / "missing" / "..",      // the bundle itself, spelt long
        base / "elsewhere" / "deeper",  // not there at all
    };
    // The matches come back in the order given and spelt as given: neither the link nor the ".."
    // is resolved in the answer. "missing" does not exist on disk, so the check must cope with
    // paths it cannot fully resolve.
    EXPECT_EQ(OrvLocalStateLocation::insideBundle(bundle, roots),
              (std::vector<std::filesystem::path>{bundle / "state", base / "link", bundle / "missing" / ".."}));
    // The reverse relation does not count: a root that contains the bundle is not inside it.
    EXPECT_TRUE(OrvLocalStateLocation::insideBundle(bundle / "state", {base / "app", base}).empty());
    // remove_all deletes the link itself and does not follow it.
    std::filesystem::remove_all(base);
}

TEST(CrashReporting, TheDomainStateIsWrittenWhenItChanges) {
    std::vector<std::string> lines;
    // The writer is shared by the whole process and captures the local vector by reference, so it
    // must be taken out again before lines goes away.
    OrvCrashReporting::setWriter([&](const std::string& line) { lines.push_back(line); });
    OrvCrashReporting::setDomainState("none");
    OrvCrashReporting::setDomainState("enabled");
    OrvCrashReporting::setDomainState("enabled");
    OrvCrashReporting::setDomainState("disabled");
    OrvCrashReporting::setWriter(nullptr);
    // Four calls give three lines, because the second "enabled" changes nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{"domainState none", "domainState enabled", "domainState disabled"}));
    // Removing the writer leaves the state itself in place.
    EXPECT_EQ(OrvCrashReporting::domainState(), "disabled");
}

}  // namespace
