#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "tests/platform/TestFolder.h"

namespace platform {
namespace {

using detail::LogArg;
using detail::toLogArg;

struct FormatCase {
    std::string format;
    std::vector<LogArg> args;
    std::string expected;
};

TEST(LogFormat, PrintfConversionsWithCheckedArguments) {
    const std::vector<FormatCase> cases = {
        {"serving from %s:%hu...", {toLogArg(std::string("127.0.0.1")), toLogArg(std::uint16_t{49152})},
         "serving from 127.0.0.1:49152..."},
        {"%02hhx%02hhx", {toLogArg(std::uint8_t{0x0a}), toLogArg(std::uint8_t{0xff})}, "0aff"},
        {"new database, creating version %ld", {toLogArg(std::int64_t{38})}, "new database, creating version 38"},
        {"failed to remove contents of item %lld: %@", {toLogArg(std::int64_t{-5}), toLogArg(std::runtime_error("gone"))},
         "failed to remove contents of item -5: gone"},
        {"🥝 domain %{public}s (%{public}s)", {toLogArg("a"), toLogArg(std::string_view("b"))}, "🥝 domain a (b)"},
        {"⏰ next lock expiry is in %fs for %s", {toLogArg(1.5), toLogArg("d")}, "⏰ next lock expiry is in 1.500000s for d"},
        {"100%% done, %5.1f left", {toLogArg(2.25)}, "100% done,   2.2 left"},
        {"%x", {toLogArg(-1)}, "ffffffff"},
        {"%d and %s", {toLogArg(std::string("text")), toLogArg(12)}, "text and 12"},  // mismatches print the value
        {"%s%s", {toLogArg("only one")}, "only one<missing>"},
        {"%-4s|%4d|", {toLogArg("ab"), toLogArg(7)}, "ab  |   7|"},
        {"odd %y stays", {}, "odd %y stays"},
        {"trailing %", {}, "trailing %"},
        {"%s", {toLogArg(std::optional<std::string>())}, "(none)"},
        {"%d %d", {toLogArg(true), toLogArg(std::uint64_t{18446744073709551615ULL})}, "1 18446744073709551615"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::formatLog(c.format, c.args, false), c.expected) << c.format;
    }
}

TEST(LogFormat, PrivateValuesAreRedactedUnlessRevealed) {
    const std::vector<LogArg> marked = {toLogArg(Private{std::string("ann@example.com")}), toLogArg("public")};
    EXPECT_EQ(detail::formatLog("signed in as %s (%s)", marked, false), "signed in as <private> (public)");
    EXPECT_EQ(detail::formatLog("signed in as %s (%s)", marked, true), "signed in as ann@example.com (public)");

    const std::vector<LogArg> plain = {toLogArg("ann@example.com")};
    EXPECT_EQ(detail::formatLog("signed in as %{private}s", plain, false), "signed in as <private>");
    EXPECT_EQ(detail::formatLog("signed in as %{private}s", plain, true), "signed in as ann@example.com");
    // The wrapper wins over a public modifier: the caller said the value is private.
    EXPECT_EQ(detail::formatLog("%{public}s", marked, false), "<private>");
    EXPECT_EQ(detail::formatLog("%{private}d", std::vector<LogArg>{toLogArg(42)}, false), "<private>");
}

TEST(Log, CaptureRecordsLevelCategoryAndRedactedMessage) {
    ASSERT_FALSE(Log::revealPrivate());
    LogCapture capture;
    auto& auth = Log::logger("auth");
    EXPECT_EQ(&auth, &Log::logger("auth"));
    EXPECT_EQ(auth.category(), "auth");

    auth.info("signed in as %{private}s", std::string("ann@example.com"));
    auth.error("❌ token refresh failed: %s", Private{std::string("secret-token")});
    Log::logger("db").log("db version changed (%ld to %ld)", 37L, 38L);
    Log::logger("db").fault("cannot open %s", "files.db");
    Log::logger("db").debug("debug lines are captured even below the threshold");

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].level, LogLevel::info);
    EXPECT_EQ(records[0].category, "auth");
    EXPECT_EQ(records[0].message, "signed in as <private>");
    EXPECT_EQ(records[1].message, "❌ token refresh failed: <private>");
    EXPECT_EQ(records[2].level, LogLevel::defaultLevel);
    EXPECT_EQ(records[3].level, LogLevel::fault);
    EXPECT_TRUE(capture.contains(LogLevel::debug, "below the threshold"));
    EXPECT_FALSE(capture.contains("ann@example.com"));
    EXPECT_FALSE(capture.contains("secret-token"));
    EXPECT_EQ(capture.count("db version changed (37 to 38)"), 1u);

    Log::setRevealPrivate(true);
    auth.info("signed in as %{private}s", std::string("ann@example.com"));
    Log::setRevealPrivate(false);
    EXPECT_TRUE(capture.contains("signed in as ann@example.com"));

    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}

TEST(Log, LevelNames) {
    const std::vector<std::pair<LogLevel, std::string>> names = {
        {LogLevel::debug, "debug"}, {LogLevel::info, "info"}, {LogLevel::defaultLevel, "default"},
        {LogLevel::error, "error"}, {LogLevel::fault, "fault"}};
    for (const auto& [level, name] : names) {
        EXPECT_EQ(logLevelName(level), name);
        EXPECT_EQ(logLevelNamed(name), level);
    }
    for (const char* other : {"", "Info", "warning", "debug "}) EXPECT_EQ(logLevelNamed(other), std::nullopt) << other;
}

TEST(Log, FileLogIsPrivateToTheUserAndKeepsTheLevelName) {
    testing::TestFolder folder;
    Log::enableFileLog(folder.path());
    const auto file = folder / std::string(Log::fileName);
    ASSERT_EQ(Log::fileLogPath(), file);
    Log::logger("server").log("🌅 serving from %s:%hu...", "127.0.0.1", std::uint16_t{8080});
    Log::logger("server").info("user %s", Private{std::string("ann@example.com")});
    Log::logger("server").debug("not written: below the threshold");
    Log::disableFileLog();
    Log::logger("server").error("not written: file log off");

    EXPECT_EQ(testing::modeOf(file), 0600u);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const auto contents = text.str();
    EXPECT_NE(contents.find("io.orvale.drive:server default: 🌅 serving from 127.0.0.1:8080..."), std::string::npos)
        << contents;
    EXPECT_NE(contents.find("info: user <private>"), std::string::npos) << contents;
    EXPECT_EQ(contents.find("ann@example.com"), std::string::npos);
    EXPECT_EQ(contents.find("not written"), std::string::npos);
}

}  // namespace
}  // namespace platform
