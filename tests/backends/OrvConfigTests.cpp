/*
 * Covers decoding of two JSON config files, the paths derived for snapshot and rank floor files,
 * and opening a web address through an external command. The config tests write a file into a
 * temporary directory and load it back, so each write replaces the case before it. The opener
 * tests run ordinary commands in place of a browser: exit status 0 means opened, another status or
 * a failed start means refused, and a wait that runs out is its own outcome.
 */
#include "BackendTestSupport.h"

#include "Server/backends/OrvDriveConfig.h"
#include "Server/backends/OrvSpikeConfig.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace backendtest {
namespace {

TEST(OrvDriveConfigTest, DecodingRules) {
    TempDir dir;
    struct Row {
        std::string text;
        std::optional<OrvDriveConfig> expected;
    };
    const OrvDriveConfig withDefaults{"https://a", "pk", std::string(OrvDriveConfig::defaultAppOrigin),
                                      std::string(OrvDriveConfig::defaultSyncURL)};
    // A null appOrigin and an absent syncURL both fall back to the defaults, and the unknown key
    // "x" is ignored. A required key left out or a value of the wrong type rejects the whole
    // config instead of falling back.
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
    // No directory and no file are ordinary cases: both give nullopt, as bad content does.
    EXPECT_EQ(OrvDriveConfig::load(std::nullopt), std::nullopt);
    std::filesystem::remove(dir.path() / "orvale-drive.json");
    EXPECT_EQ(OrvDriveConfig::load(dir.path()), std::nullopt);
}

TEST(OrvSpikeConfigTest, RecognisesItsSpaceIgnoringCase) {
    TempDir dir;
    EXPECT_FALSE(OrvSpikeConfig::isOrvDomain(dir.path(), "space"));
    writeFile(dir.path() / "orvale-spike.json",
              R"({"origin":"https://o","apiKey":"k","spaceId":"Space-1","spaceName":"Team"})");
    // The file says "Space-1", so "SPACE-1" matches while "space-2" does not.
    EXPECT_TRUE(OrvSpikeConfig::isOrvDomain(dir.path(), "SPACE-1"));
    EXPECT_FALSE(OrvSpikeConfig::isOrvDomain(dir.path(), "space-2"));
    EXPECT_EQ(OrvSpikeConfig::load(dir.path())->domainDisplayName(), "Orvale \u2014 Team");
    // Without apiKey the file no longer counts as a config, so even the matching space is not
    // recognised.
    writeFile(dir.path() / "orvale-spike.json", R"({"origin":"https://o","spaceId":"Space-1","spaceName":"Team"})");
    EXPECT_FALSE(OrvSpikeConfig::isOrvDomain(dir.path(), "space-1"));
}

TEST(OrvTreeBuilderFilesTest, SnapshotAndRankFloorLocations) {
    // The identifier is lowercased for the file name: "AbC" becomes "abc".
    EXPECT_EQ(OrvTreeBuilder::snapshotFileURL(std::filesystem::path("/c"), "AbC"),
              std::filesystem::path("/c/orv-snapshot-abc.json"));
    EXPECT_EQ(OrvTreeBuilder::snapshotFileURL(std::nullopt, "AbC"), std::nullopt);
    EXPECT_EQ(OrvTreeBuilder::rankFloorURL("/c/orv-snapshot-abc.json"), std::filesystem::path("/c/orv-rank-floor-abc.json"));
    // A name without the orv-snapshot- prefix has nothing to swap, so the suffix is appended to
    // the full file name.
    EXPECT_EQ(OrvTreeBuilder::rankFloorURL("/c/custom.json"), std::filesystem::path("/c/custom.json.rank-floor"));
}

TEST(BrowserOpenerTest, OnlyWebAddressesAreOpened) {
    // The scheme is compared ignoring case and a host must follow it. "-h" could be read as an
    // option by the command that receives it, and a line break spoils an otherwise good address.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"https://app.example.test/p", true}, {"HTTP://app.example.test", true}, {"https://", false},
        {"file:///etc/passwd", false},        {"-h", false},                     {"https://x.test/\nrm", false},
        {"mailto:a@b", false},
    };
    for (const auto& [url, web] : rows) EXPECT_EQ(BrowserOpener::isWebAddress(url), web) << url;
}

TEST(BrowserOpenerTest, XdgOpenExitStatusDecides) {
    const std::string url = "https://app.example.test/p";
    EXPECT_EQ(XdgOpenBrowser({"true"}).open(url, std::chrono::seconds(20)), BrowserOpener::Outcome::opened);
    EXPECT_EQ(XdgOpenBrowser({"false"}).open(url, std::chrono::seconds(20)), BrowserOpener::Outcome::refused);
    EXPECT_EQ(XdgOpenBrowser({"/nonexistent/opener"}).open(url, std::chrono::seconds(20)),
              BrowserOpener::Outcome::refused);
    // A program that has not answered when the wait ends counts as no answer.
    EXPECT_EQ(XdgOpenBrowser({"sh", "-c", "sleep 3", "sh"}).open(url, std::chrono::milliseconds(50)), BrowserOpener::Outcome::noAnswer);
}

// The opener (and a browser it starts, which may outlive the engine) must not inherit the engine's
// descriptors: the local API's listening socket and open connections are not close-on-exec.
TEST(BrowserOpenerTest, TheOpenerInheritsNoDescriptors) {
    const int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
    // Numbers 0 to 2 are the standard streams, which a child normally has anyway, so finding one
    // of those would prove nothing.
    ASSERT_GE(inheritable, 3);
    // The shell looks itself up in /proc: if the socket is number 7 and /proc/self/fd/7 exists, it
    // exits 1 and the outcome is refused. The last "sh" of the command fills $0, leaving the
    // address as a plain argument.
    const std::string check = "[ -e /proc/self/fd/" + std::to_string(inheritable) + " ] && exit 1; exit 0";
    const auto outcome =
        XdgOpenBrowser({"sh", "-c", check, "sh"}).open("https://app.example.test/p", std::chrono::seconds(20));
    ::close(inheritable);
    EXPECT_EQ(outcome, BrowserOpener::Outcome::opened);
}

// Nor the signals the engine blocks: the headless runner blocks SIGINT and SIGTERM in every thread.
TEST(BrowserOpenerTest, TheOpenerStartsWithNoBlockedSignals) {
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A signal mask survives both fork and exec, so blocking here reaches the child unless the
    // opener clears it. The old mask is put back before the expectation, so later tests run
    // unaffected.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stopSignals, &previous), 0);
    // grep itself reads its mask (a shell would reset it); the address is a further file it skips.
    const auto outcome = XdgOpenBrowser({"grep", "-qs", "^SigBlk:[[:space:]]*0*$", "/proc/self/status"})
                             .open("https://app.example.test/p", std::chrono::seconds(20));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // With both signals still blocked the line would end in 4002 (bit 1 for SIGINT, bit 14 for
    // SIGTERM), the all-zero pattern would not match, and grep would exit non-zero.
    EXPECT_EQ(outcome, BrowserOpener::Outcome::opened);
}

}  // namespace
}  // namespace backendtest
