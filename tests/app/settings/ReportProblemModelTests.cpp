// The report-a-problem model, its background and main thread stepped by hand: one diagnostics read
// at a time, what the report holds with diagnostics on and off, and each delivery's line; a saved
// report holds none of the secrets the application knows of.
#include "app/settings/OrvReportProblemModel.h"

#include "tests/app/settings/SettingsTesting.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

namespace {

namespace fs = std::filesystem;

using settingstest::SteppedExecutors;

// A file that cannot be opened reads as an empty string, so checks for absent text need a check
// for present text beside them.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plants secrets in two files and in the log, then builds the model on callbacks the tests steer
// through the members. Queued work runs only when a test calls steps.settle().
class ReportProblem : public ::testing::Test {
protected:
    ReportProblem() {
        fs::create_directories(container / "secrets");
        std::ofstream(container / "secrets" / "domain") << "domain-secret-0123";
        std::ofstream(container / "local-api.key") << "local-key-4567";
        // Both lines mix ordinary words with a secret, which lets the tests see whether the words
        // survive when the secret goes.
        std::ofstream(container / "orvale-drive.log")
            << stamp() << " [auth] info: refreshed access-tok-1 for ada@example.com\n"
            << stamp() << " [api] info: Authorization: Bearer eyJh.eyJi.c2ln\n";
        OrvReportProblemModel::Context context;
        context.executors = steps.executors();
        context.logFolder = container;
        context.now = [] { return std::chrono::system_clock::now(); };
        context.version = "1.4";
        context.build = "212";
        // Continues at once on the calling thread, and counts the calls so a test can tell how
        // many reads really started.
        context.refreshStatus = [this](std::function<void()> then) {
            ++refreshes;
            then();
        };
        context.status = [] {
            OrvDriveState state;
            state.configured = true;
            state.email = "ada@example.com";
            return state;
        };
        // The list also carries an empty and an absent entry; the report must stay readable with
        // them there. The container is passed for the secrets kept in files, such as the local
        // key.
        context.knownSecrets = [this] {
            return OrvReportProblemModel::secretsOf({"access-tok-1", "refresh-tok-2", "ada@example.com", "",
                                                     std::nullopt},
                                                    container);
        };
        context.copy = [this](const std::string& text) {
            copied = text;
            return clipboardTakes;
        };
        // Answers immediately with whatever the test put in chosen; an empty value stands for a
        // cancelled panel.
        context.savePanel = [this](const std::string& name, auto answer) {
            proposed = name;
            answer(chosen);
        };
        model = std::make_unique<OrvReportProblemModel>(std::move(context));
    }

    // Local time in the layout of the log lines, with the milliseconds fixed at 000.
    static std::string stamp() {
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm local{};
        localtime_r(&now, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.000", &local);
        return text;
    }

    testsupport::TestFolder folder;
    // Built from folder, so it must be declared after it: members are initialised in declaration
    // order.
    fs::path container = folder.path() / "container";
    SteppedExecutors steps;
    int refreshes = 0;
    std::string copied;
    bool clipboardTakes = true;
    std::string proposed;
    std::optional<fs::path> chosen;
    // Declared last, so it is destroyed first, while the members its callbacks refer to still
    // exist.
    std::unique_ptr<OrvReportProblemModel> model;
};

TEST_F(ReportProblem, ASavedReportHoldsNoSecret) {
    // The description itself contains the e-mail and the local key, so the user's own words have
    // to be redacted as well as the log.
    model->setText("It stopped after I signed in as ada@example.com with key local-key-4567");
    model->readDiagnostics();
    model->readDiagnostics();  // one read at a time
    // Nothing has been stepped yet, so the read is still pending, and a report that includes
    // diagnostics cannot be composed until it ends.
    EXPECT_TRUE(model->reading());
    EXPECT_FALSE(model->canCompose());
    steps.settle();
    // Two requests led to one refresh: the second came while the first was pending and was
    // dropped.
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(model->reading());
    ASSERT_TRUE(model->log());
    EXPECT_NE(model->log()->text.find("refreshed"), std::string::npos);

    chosen = folder.path() / "report.txt";
    model->saveReport();
    steps.settle();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(proposed.rfind("Orvale Report ", 0), 0u);
    EXPECT_EQ(proposed.substr(proposed.size() - 4), ".txt");
    EXPECT_EQ(model->outcome(), "Saved report.txt. Attach it to an email to the Orvale team.");
    EXPECT_FALSE(model->outcomeIsError());
    const auto saved = readAll(*chosen);
    // The last entry is just the first part of the bearer token, so a token cut short would also
    // be caught.
    for (const char* secret : {"ada@example.com", "access-tok-1", "local-key-4567", "domain-secret-0123", "eyJh.eyJi"})
        EXPECT_EQ(saved.find(secret), std::string::npos) << secret;
    // These must survive, which rules out an empty file or a dropped log. "refreshed" shares its
    // line with the access token, so only the secret may be taken out of that line.
    for (const char* kept : {"It stopped after I signed in", "Set up on this computer: yes", "Signed in: yes",
                             "Orvale in the file manager: not added", "Upload batch: none",
                             "Crash reporting: off in this build", "refreshed"})
        EXPECT_NE(saved.find(kept), std::string::npos) << kept;

    // Without diagnostics: no status lines and no log; the buttons stay usable during a read.
    model->setIncludeDiagnostics(false);
    // Left unstepped on purpose, so that canCompose is asked while a read is pending.
    model->readDiagnostics();
    EXPECT_TRUE(model->canCompose());
    const auto bare = model->composeReport();
    EXPECT_EQ(bare.find("Signed in:"), std::string::npos);
    EXPECT_EQ(bare.find("refreshed"), std::string::npos);
    // Runs the work still queued by the read before the fixture goes away.
    steps.settle();
}

TEST_F(ReportProblem, EachDeliverySaysHowItWent) {
    model->setText("  \n");
    // This build cannot send: said so, and the report stays unsent.
    EXPECT_FALSE(OrvReportProblemModel::canSend());
    model->send();
    EXPECT_EQ(model->outcome(), "This build can't send reports. Save or copy the report instead.");
    EXPECT_TRUE(model->outcomeIsError());
    EXPECT_FALSE(model->sent());

    model->copyReport();
    EXPECT_EQ(model->outcome(), "Report copied. Paste it into an email to the Orvale team.");
    EXPECT_NE(copied.find("Version"), std::string::npos);
    // From here the clipboard callback reports failure, and the outcome must turn from the success
    // line to advice.
    clipboardTakes = false;
    model->copyReport();
    EXPECT_EQ(model->outcome(), "The report could not be copied. Try Save Report\u2026 instead.");

    // A cancelled panel changes nothing; a folder that is not there says why, and leaves no file.
    const auto before = model->outcome();
    chosen.reset();
    model->saveReport();
    steps.settle();
    EXPECT_EQ(model->outcome(), before);
    // The parent folder does not exist, so the write fails with the system's own error text, which
    // the outcome repeats after its opening.
    chosen = folder.path() / "missing" / "report.txt";
    model->saveReport();
    steps.settle();
    EXPECT_EQ(model->outcome(), "The report could not be saved: No such file or directory");
    EXPECT_TRUE(model->outcomeIsError());
    EXPECT_FALSE(fs::exists(*chosen));

    model->reset();
    EXPECT_EQ(model->text(), "");
    EXPECT_EQ(model->outcome(), "");
    EXPECT_TRUE(model->includeDiagnostics());
}

TEST(ReportProblemLines, TheDriveStatusAsLines) {
    OrvDriveState state;
    // An explicit false reads as "off"; the test above leaves the field unset and gets "not
    // added".
    state.domainEnabled = false;
    state.pendingCount = 3;
    // Once a summary exists all five counts are printed, with the untouched ones as 0. Without a
    // summary the line reads "none".
    state.transfer = OrvTransferSummary{};
    state.transfer->waiting = 1;
    state.transfer->sending = 2;
    const auto lines = OrvReportProblemModel::driveLines(state);
    // Returns the first line with this label. The brackets in "(none)" keep a missing line apart
    // from the real value "none".
    auto value = [&](const std::string& label) {
        for (const auto& line : lines)
            if (line.label == label) return line.value;
        return std::string("(none)");
    };
    EXPECT_EQ(value("Orvale in the file manager"), "off in the desktop's settings");
    EXPECT_EQ(value("Changes needing attention"), "3");
    EXPECT_EQ(value("Upload batch"), "waiting 1, sending 2, awaiting confirmation 0, confirmed 0, unreadable 0");
    EXPECT_EQ(value("Signed in"), "no");
    // Compared with the state's own title, so a change of that wording does not break this test.
    EXPECT_EQ(value("Status"), state.title());
}

}  // namespace
