/*
 * Holds the state of a problem report and turns it into text that is handed over, copied or
 * written to a file. readDiagnostics() refreshes the drive status and then stores the recent log,
 * while composeReport() joins that log with the status as it is at the moment of the call. The
 * deliveries all compose afresh and end in setOutcome(), which keeps one line of result and
 * signals the change. Callbacks that return later check the shared alive flag before they use the
 * model.
 */
#include "app/settings/OrvReportProblemModel.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"

#include <ctime>
#include <utility>

OrvReportProblemModel::OrvReportProblemModel(Context context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {}

OrvReportProblemModel::~OrvReportProblemModel() { *alive_ = false; }

void OrvReportProblemModel::setText(std::string text) {
    // An equal text must neither clear sent_ nor signal a change.
    if (text == text_) return;
    text_ = std::move(text);
    sent_ = false;
    Q_EMIT changed();
}

void OrvReportProblemModel::setIncludeDiagnostics(bool on) {
    includeDiagnostics_ = on;
    Q_EMIT changed();
}

void OrvReportProblemModel::reset() {
    text_.clear();
    includeDiagnostics_ = true;
    sent_ = false;
    outcome_.clear();
    outcomeIsError_ = false;
    Q_EMIT changed();
}

void OrvReportProblemModel::setOutcome(std::string text, bool isError) {
    outcome_ = std::move(text);
    outcomeIsError_ = isError;
    Q_EMIT changed();
}

// Runs in two steps: the status refresh, if there is one, and then the log read as its
// continuation. reading_ stays set across both and is cleared only when the log read comes back,
// so refreshStatus has to run its argument even if the refresh fails, or every later call returns
// at the first line.
void OrvReportProblemModel::readDiagnostics() {
    if (reading_) return;
    reading_ = true;
    Q_EMIT changed();
    auto readLog = [this, alive = alive_] {
        // The refresh can outlast the model, and context_ goes with it.
        if (!*alive) return;
        context_.executors.run(
            [folder = context_.logFolder, now = context_.now()] { return OrvProblemReport::recentLog(folder, now); },
            [this, alive](std::optional<OrvProblemReport::Log> log, std::exception_ptr error) {
                if (!*alive) return;
                if (error) {
                    // A failed read still leaves a log, empty but for its note, so the report can
                    // tell a failure from a log that was never read.
                    log = OrvProblemReport::Log{};
                    log->note = "The log could not be read.";
                }
                log_ = std::move(log);
                reading_ = false;
                Q_EMIT changed();
            });
    };
    if (context_.refreshStatus)
        context_.refreshStatus(std::move(readLog));
    else
        readLog();
}

std::vector<OrvProblemReport::Line> OrvReportProblemModel::driveLines(const OrvDriveState& state) {
    auto yesNo = [](bool yes) { return std::string(yes ? "yes" : "no"); };
    std::string domain = "not added";
    // Three cases: no value means the domain was not added, while true and false tell whether it
    // is switched on.
    if (state.domainEnabled) domain = *state.domainEnabled ? "on" : "off in the desktop's settings";
    std::string batch = "none";
    // Without a transfer the line reads "none"; with one, all five counts are written, zeros
    // included, as in "waiting 2, sending 1, awaiting confirmation 0, confirmed 5, unreadable 0".
    if (const auto& t = state.transfer)
        batch = "waiting " + std::to_string(t->waiting) + ", sending " + std::to_string(t->sending) +
                ", awaiting confirmation " + std::to_string(t->awaitingConfirmation) + ", confirmed " +
                std::to_string(t->confirmed) + ", unreadable " + std::to_string(t->unreadable);
    return {
        {"Status", state.title()},
        {"Set up on this computer", yesNo(state.configured)},
        {"Signed in", yesNo(state.email.has_value())},
        {"Orvale in the file manager", domain},
        {"Changes needing attention", std::to_string(state.pendingCount)},
        {"Uploads in progress", std::to_string(state.uploads)},
        {"Downloads in progress", std::to_string(state.downloads)},
        {"Upload batch", batch},
        {"Crash reporting", canSend() ? "on" : "off in this build"},
    };
}

std::vector<OrvProblemReport::Line> OrvReportProblemModel::statusLines() const {
    auto lines = OrvProblemReport::versionLines(context_.version, context_.build);
    // Without a status source a default state stands in, so the report keeps the same set of
    // lines.
    const auto drive = driveLines(context_.status ? context_.status() : OrvDriveState{});
    lines.insert(lines.end(), drive.begin(), drive.end());
    return lines;
}

std::vector<std::string> OrvReportProblemModel::secretsOf(const std::vector<std::optional<std::string>>& named,
                                                          const std::filesystem::path& container) {
    std::vector<std::string> secrets;
    // Values that are absent, such as a token nobody holds, add nothing to the list.
    for (const auto& secret : named)
        if (secret) secrets.push_back(*secret);
    for (auto& secret : OrvProblemReport::containerSecrets(container)) secrets.push_back(std::move(secret));
    return secrets;
}

std::string OrvReportProblemModel::composeReport() const {
    // Both stay empty when diagnostics are switched off, even if a log has been read; with them
    // on, the log is still empty until the first read ends.
    std::optional<std::vector<OrvProblemReport::Line>> lines;
    std::optional<OrvProblemReport::Log> log;
    if (includeDiagnostics_) {
        lines = statusLines();
        log = log_;
    }
    return OrvProblemReport::compose(text_, lines, log, context_.knownSecrets ? context_.knownSecrets()
                                                                             : std::vector<std::string>{},
                                     context_.now());
}

void OrvReportProblemModel::send() {
    const auto secrets = context_.knownSecrets ? context_.knownSecrets() : std::vector<std::string>{};
    // The message travels beside the composed report and does not pass through compose(), so it
    // needs its own redaction.
    const auto message = OrvProblemReport::redactedMessage(text_, secrets);
    if (OrvProblemReport::send(message, composeReport())) {
        // Set before setOutcome(), whose signal then announces both changes at once.
        sent_ = true;
        return setOutcome("Report handed to Orvale's crash reporter. It goes out as soon as this computer is online.",
                          false);
    }
    setOutcome("This build can't send reports. Save or copy the report instead.", true);
}

void OrvReportProblemModel::copyReport() {
    if (context_.copy && context_.copy(composeReport()))
        return setOutcome("Report copied. Paste it into an email to the Orvale team.", false);
    setOutcome("The report could not be copied. Try Save Report\u2026 instead.", true);
}

std::string OrvReportProblemModel::reportFileName(Time now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The date takes ten characters and a terminator, 11 of the 16 bytes.
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return std::string("Orvale Report ") + date + ".txt";
}

void OrvReportProblemModel::saveReport() {
    if (!context_.savePanel) return;
    auto report = composeReport();  // as it is now, before the panel shows
    context_.savePanel(reportFileName(context_.now()), [this, alive = alive_, report = std::move(report)](
                                                           std::optional<std::filesystem::path> file) {
        // No file means the panel was cancelled, which leaves the previous outcome standing.
        if (!*alive || !file) return;
        context_.executors.run(
            [file = *file, report] {
                platform::AtomicFile::write(file, report);
                // The value carries nothing; success is judged by the absence of an exception.
                return true;
            },
            [this, alive, name = file->filename().string()](std::optional<bool>, std::exception_ptr error) {
                if (!*alive) return;
                if (!error) return setOutcome("Saved " + name + ". Attach it to an email to the Orvale team.", false);
                std::string why = "unknown error";
                try {
                    std::rethrow_exception(error);
                } catch (const std::system_error& e) {
                    why = e.code().message();
                } catch (const std::exception& e) {
                    why = e.what();
                } catch (...) {
                }
                setOutcome("The report could not be saved: " + why, true);
            });
    });
}
