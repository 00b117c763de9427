// A problem report as the user saves, copies or sends it: the user's description, optionally the
// status lines and the recent log of the application, with every secret removed.
//
// Removal: the secrets the application names (tokens, keys, the session's e-mail, the domain
// secrets and the local API key) wherever they stand, then by pattern e-mail addresses,
// "Bearer" values, three-part tokens beginning "eyJ", the values of parameters such as
// access_token, refresh_token, code, code_verifier, key, token, signature and "X-Amz-*". Each
// removal leaves "<redacted>"; secrets that overlap go together, under one mark. Blank secrets
// are skipped. Every pass is linear in the text, whatever the secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OrvProblemReport {
public:
    using Time = std::chrono::system_clock::time_point;

    static constexpr std::string_view redactedMark = "<redacted>";
    static constexpr std::chrono::minutes logSpan{30};
    static constexpr std::size_t maxLogBytes = 2 * 1024 * 1024;
    static constexpr std::string_view logFileName = "orvale-drive.log";

    // One diagnostics line.
    struct Line {
        std::string label;
        std::string value;
        friend bool operator==(const Line&, const Line&) = default;
    };

    // The recent log: its lines from the last logSpan, at most maxLogBytes (the newest kept), as
    // UTF-8 (ill-formed bytes as U+FFFD); `note` tells why there is none or what was cut.
    struct Log {
        std::string text;
        std::optional<std::string> note;
        friend bool operator==(const Log&, const Log&) = default;
    };

    // The lines that open the diagnostics: the application's version and build, the system.
    static std::vector<Line> versionLines(std::string_view version, std::string_view build);
    // The recent log of "orvale-drive.log" (and "orvale-drive.log.1" before it) in `folder`:
    // lines stamped within logSpan before `now` (local time, as the log writes them), the lines
    // without a stamp going with the stamped line before them.
    static Log recentLog(const std::filesystem::path& folder, Time now);

    // The whole report, secrets removed.
    static std::string compose(std::string_view description, const std::optional<std::vector<Line>>& diagnostics,
                               const std::optional<Log>& log, const std::vector<std::string>& knownSecrets,
                               Time created);
    // The description alone, secrets removed.
    static std::string redactedMessage(std::string_view description, const std::vector<std::string>& knownSecrets);
    // Hands the report to the crash reporter: false, as this build cannot send reports.
    static bool send(std::string_view message, std::string_view report);
    // Whether this build can send reports.
    static bool canSend();

    // The secrets the container holds: every file under "secrets" and "local-api.key" (links and
    // files past 64 KiB are not read). Missing files add nothing.
    static std::vector<std::string> containerSecrets(const std::filesystem::path& container);

    // `utf8` with every ill-formed sequence replaced by U+FFFD.
    static std::string wellFormed(std::string_view utf8);

    // Removes secrets, built once for a list of known secrets.
    class Redactor {
    public:
        explicit Redactor(const std::vector<std::string>& knownSecrets);
        ~Redactor();
        Redactor(Redactor&&) noexcept;
        Redactor& operator=(Redactor&&) noexcept;
        std::string operator()(std::string_view text) const;

    private:
        struct Automaton;
        std::unique_ptr<Automaton> automaton_;
    };

    OrvProblemReport() = delete;
};
