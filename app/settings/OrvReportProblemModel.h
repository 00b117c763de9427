// The report-a-problem form: the user's description, whether diagnostics go with it, the recent
// log read for them, and the three deliveries (send, copy, save) with the one line that tells how
// each went. The report itself is OrvProblemReport's, with every secret the application knows of
// removed. This build cannot send: crash reporting is off, so "Send" is not offered.
//
// Main thread; the log is read on the background executor. The clipboard and the save panel are
// seams the window fills.
#pragma once

#include "app/menubar/OrvDriveStatus.h"
#include "app/settings/OrvSettingsExecutors.h"

#include "Common/OrvProblemReport.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class OrvReportProblemModel : public QObject {
    Q_OBJECT
public:
    using Time = OrvProblemReport::Time;

    struct Context {
        OrvSettingsExecutors executors;
        // Where "orvale-drive.log" lies.
        std::filesystem::path logFolder;
        std::function<Time()> now;
        // The application's version and build.
        std::string version;
        std::string build;
        // Brings the drive status up to date, then runs its argument (main thread); and reads it.
        std::function<void(std::function<void()>)> refreshStatus;
        std::function<OrvDriveState()> status;
        // The secrets to remove, read afresh at each use.
        std::function<std::vector<std::string>()> knownSecrets;
        // Puts text on the clipboard; false when it would not take it.
        std::function<bool(const std::string&)> copy;
        // The save panel: the proposed name, then the chosen file or none (main thread).
        std::function<void(const std::string&, std::function<void(std::optional<std::filesystem::path>)>)> savePanel;
    };

    explicit OrvReportProblemModel(Context context, QObject* parent = nullptr);
    ~OrvReportProblemModel() override;

    const std::string& text() const { return text_; }
    // A text that differs from the one held also makes the report unsent.
    void setText(std::string text);
    bool includeDiagnostics() const { return includeDiagnostics_; }
    void setIncludeDiagnostics(bool on);
    bool reading() const { return reading_; }
    const std::optional<OrvProblemReport::Log>& log() const { return log_; }
    bool sent() const { return sent_; }
    const std::string& outcome() const { return outcome_; }
    bool outcomeIsError() const { return outcomeIsError_; }
    // Whether the buttons that compose are usable now (not while diagnostics are read for them).
    bool canCompose() const { return !(reading_ && includeDiagnostics_); }
    // Whether this build can send reports (it cannot: crash reporting is off).
    static bool canSend() { return OrvProblemReport::canSend(); }

    void reset();
    // Reads the status and the recent log anew, unless a read runs.
    void readDiagnostics();
    std::string composeReport() const;
    void send();
    void copyReport();
    void saveReport();

    std::vector<OrvProblemReport::Line> statusLines() const;
    // The diagnostics lines of a drive state, after the version lines.
    static std::vector<OrvProblemReport::Line> driveLines(const OrvDriveState& state);
    // The secrets to remove: those named (tokens, the session's e-mail, keys; none skipped) and
    // those the container holds (the domain secrets, the local API key).
    static std::vector<std::string> secretsOf(const std::vector<std::optional<std::string>>& named,
                                              const std::filesystem::path& container);
    // "Orvale Report <yyyy-mm-dd>.txt" for the local date of `now`.
    static std::string reportFileName(Time now);

Q_SIGNALS:
    void changed();

private:
    void setOutcome(std::string text, bool isError);

    Context context_;
    std::string text_;
    bool includeDiagnostics_ = true;
    bool reading_ = false;
    std::optional<OrvProblemReport::Log> log_;
    bool sent_ = false;
    std::string outcome_;
    bool outcomeIsError_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
