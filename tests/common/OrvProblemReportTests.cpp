#include "Common/OrvProblemReport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string redact(std::string_view text, const std::vector<std::string>& secrets = {}) {
    return OrvProblemReport::Redactor(secrets)(text);
}

TEST(OrvProblemReport, RemovesEveryKindOfSecret) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2lnbmF0dXJl-_x";
    struct Case {
        std::string text, expected;
    };
    const std::vector<Case> cases{
        // Known secrets, wherever they stand; the longest of two at one place.
        {"key sk_live_123 and sk_live_12345 end", "key <redacted> and <redacted> end"},
        {"refresh=rt-abc inside", "refresh=<redacted> inside"},
        {"domain secret 0123456789abcdef in a line", "domain secret <redacted> in a line"},
        // Patterns.
        {"mail ada.lovelace+drive@example.co.uk now", "mail <redacted> now"},
        {"to Ada <ada@exämple.org>", "to Ada <<redacted>>"},
        {"not an address: a@b or @home or x@y.z", "not an address: a@b or @home or x@y.z"},
        {"Authorization: Bearer abc.def-123/+=", "Authorization: Bearer <redacted>"},
        {"bearer\tXYZ", "bearer\t<redacted>"},
        {"token " + jwt + " end", "token <redacted> end"},
        {"https://x/cb?code=abc123&state=ok", "https://x/cb?code=<redacted>&state=ok"},
        {"grant access_token=aaa&refresh_token=bbb", "grant access_token=<redacted>&refresh_token=<redacted>"},
        {R"({"code_verifier":"v\"erifier","name":"n"})", R"({"code_verifier":"<redacted>","name":"n"})"},
        {R"({"token": "t0k"})", R"({"token": "<redacted>"})"},
        {"GET /o?X-Amz-Signature=f00d&X-Amz-Credential=AKIA%2F", "GET /o?X-Amz-Signature=<redacted>&X-Amz-Credential=<redacted>"},
        {"signature=zzz key=kkk", "signature=<redacted> key=<redacted>"},
        {"apikey: pk_live", "apikey: <redacted>"},
        // Not secrets: a code in prose, a key of another name, text around marks.
        {"HTTP error code: 500", "HTTP error code: 500"},
        {"monkey=banana", "monkey=banana"},
    };
    const std::vector<std::string> secrets{"sk_live_123", "sk_live_12345", "rt-abc", "0123456789abcdef", "", "  "};
    for (const auto& c : cases) EXPECT_EQ(redact(c.text, secrets), c.expected) << c.text;
}

TEST(OrvProblemReport, BlankSecretsAreSkippedAndNoneStaysWhole) {
    EXPECT_EQ(redact("plain text", {"", " ", "\n"}), "plain text");
    EXPECT_EQ(redact("", {"x"}), "");
    // Overlapping secrets go together, leaving nothing of either.
    EXPECT_EQ(redact("abcdef", {"abc", "bcdef", "ef"}), "<redacted>");
    EXPECT_EQ(redact("abc-def", {"abc", "def"}), "<redacted>-<redacted>");
    EXPECT_EQ(redact("xxabcdefxx", {"bcd", "abcdef"}), "xx<redacted>xx");
}

TEST(OrvProblemReport, RedactionStaysLinearOnHostileText) {
    // Each shape would make a backtracking or secret-by-secret removal take quadratic time.
    std::vector<std::string> secrets;
    for (int i = 1; i <= 200; ++i) secrets.push_back(std::string(static_cast<std::size_t>(i), 'a') + "b");
    const std::string text(1 << 20, 'a');
    const auto out = redact(text + "@" + text + "=" + text, secrets);
    EXPECT_EQ(out.size(), 3 * text.size() + 2);
    const auto markers = redact(std::string(1 << 20, '@'), {});
    EXPECT_EQ(markers.size(), std::size_t{1} << 20);
}

TEST(OrvProblemReport, ComposesTheReportWithSecretsRemovedEverywhere) {
    const auto created = std::chrono::system_clock::now();
    OrvProblemReport::Log log{"2026-01-01 00:00:00.000 [1] auth session for ada@example.com token=tk1\n", std::nullopt};
    const std::vector<OrvProblemReport::Line> lines{{"Status", "Ready"}, {"Signed in", "ada@example.com"}};
    const auto report = OrvProblemReport::compose("It broke after SECRET-1 was used", lines, log, {"SECRET-1"}, created);
    EXPECT_NE(report.find("What happened\nIt broke after <redacted> was used"), std::string::npos) << report;
    EXPECT_NE(report.find("Status: Ready\nSigned in: <redacted>\n"), std::string::npos) << report;
    EXPECT_NE(report.find("auth session for <redacted> token=<redacted>"), std::string::npos) << report;
    EXPECT_EQ(report.find("example.com"), std::string::npos);

    const auto bare = OrvProblemReport::compose("  \n", std::nullopt, log, {}, created);
    EXPECT_NE(bare.find("(no description)"), std::string::npos);
    EXPECT_NE(bare.find("Diagnostics\nNot included.\n"), std::string::npos);
    EXPECT_EQ(bare.find("Recent log"), std::string::npos);  // the log goes with the diagnostics

    EXPECT_EQ(OrvProblemReport::redactedMessage("from ada@example.com: k", {"k"}), "from <redacted>: <redacted>");
    EXPECT_FALSE(OrvProblemReport::canSend());
    EXPECT_FALSE(OrvProblemReport::send("m", "r"));
}

class RecentLog : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("orv-report-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    static std::string stamp(std::chrono::system_clock::time_point at) {
        const auto seconds = std::chrono::system_clock::to_time_t(at);
        std::tm local{};
        localtime_r(&seconds, &local);
        char text[64];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.000", &local);
        return text;
    }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(folder_ / name, std::ios::binary) << bytes;
    }

    fs::path folder_;
    const std::chrono::system_clock::time_point now_ =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
};

TEST_F(RecentLog, KeepsTheLastThirtyMinutesAcrossTheRotatedFile) {
    write("orvale-drive.log.1", stamp(now_ - 40min) + " [1] old line\n" + stamp(now_ - 29min) + " [1] rotated recent\n");
    write("orvale-drive.log", stamp(now_ - 10min) + " [1] current\ncontinued without a stamp\n");
    const auto log = OrvProblemReport::recentLog(folder_, now_);
    EXPECT_EQ(log.text, stamp(now_ - 29min) + " [1] rotated recent\n" + stamp(now_ - 10min) +
                            " [1] current\ncontinued without a stamp\n");
    EXPECT_FALSE(log.note);

    write("orvale-drive.log.1", stamp(now_ - 40min) + " [1] old line\n");
    write("orvale-drive.log", stamp(now_ - 31min) + " [1] also old\nits continuation\n");
    const auto quiet = OrvProblemReport::recentLog(folder_, now_);
    EXPECT_EQ(quiet.text, "");
    EXPECT_EQ(quiet.note, "Nothing was logged in the last 30 minutes.");
}

TEST_F(RecentLog, KeepsTheNewestTwoMebibytes) {
    const std::string line = stamp(now_ - 1min) + " [1] " + std::string(100, 'x') + "\n";
    std::string older, current;
    while (older.size() < 3 * 1024 * 1024) older += line;
    while (current.size() < 1024 * 1024) current += line;
    write("orvale-drive.log.1", older);
    write("orvale-drive.log", current + stamp(now_) + " [1] the newest\n");
    const auto log = OrvProblemReport::recentLog(folder_, now_);
    EXPECT_LE(log.text.size(), OrvProblemReport::maxLogBytes);
    EXPECT_GT(log.text.size(), OrvProblemReport::maxLogBytes - 2 * line.size());
    const std::string newest = stamp(now_) + " [1] the newest\n";
    ASSERT_GE(log.text.size(), newest.size());
    EXPECT_EQ(log.text.substr(log.text.size() - newest.size()), newest);
    EXPECT_EQ(log.text.substr(0, line.size()), line);  // the cut line went whole
    EXPECT_EQ(log.note, "Older lines were left out to keep the report small.");
}

TEST_F(RecentLog, MissingLinkedOrInvalidUtf8Logs) {
    EXPECT_EQ(OrvProblemReport::recentLog(folder_, now_).note, "No log file was found.");

    write("orvale-drive.log", stamp(now_) + " [1] bad \xff\xfe bytes \xE2\x82 end\n");
    const auto log = OrvProblemReport::recentLog(folder_, now_);
    EXPECT_EQ(log.text, stamp(now_) + " [1] bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD end\n");

    fs::remove(folder_ / "orvale-drive.log");
    write("elsewhere", stamp(now_) + " secret elsewhere\n");
    fs::create_symlink(folder_ / "elsewhere", folder_ / "orvale-drive.log");
    const auto linked = OrvProblemReport::recentLog(folder_, now_);
    EXPECT_EQ(linked.text, "");
    ASSERT_TRUE(linked.note);
    EXPECT_EQ(linked.note->rfind("The log could not be read: ", 0), 0u) << *linked.note;
}

TEST_F(RecentLog, ContainerSecretsAreTheDomainSecretsAndTheLocalKey) {
    fs::create_directories(folder_ / "secrets");
    write("secrets/domain-a", "secret-a\n");
    write("secrets/domain-b", "secret-b");
    write("local-api.key", "local-key");
    write("outside", "not a secret");
    fs::create_symlink(folder_ / "outside", folder_ / "secrets" / "link");
    auto secrets = OrvProblemReport::containerSecrets(folder_);
    std::sort(secrets.begin(), secrets.end());
    EXPECT_EQ(secrets, (std::vector<std::string>{"local-key", "secret-a", "secret-b"}));
    EXPECT_TRUE(OrvProblemReport::containerSecrets(folder_ / "none").empty());
}

TEST(OrvProblemReport, WellFormedReplacesIllFormedSequences) {
    EXPECT_EQ(OrvProblemReport::wellFormed("plain é €"), "plain é €");
    EXPECT_EQ(OrvProblemReport::wellFormed("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    EXPECT_EQ(OrvProblemReport::wellFormed("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(OrvProblemReport::wellFormed("\xF0\x9F\x98"), "\xEF\xBF\xBD");  // cut short
    const auto lines = OrvProblemReport::versionLines("1.4", "212");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].value, "Version 1.4 (212)");
    EXPECT_EQ(lines[1].label, "System");
}

}  // namespace
