#pragma once

// The system log: one logger per category under the subsystem "io.orvale.drive", written through
// spdlog to stderr and, once enabled, to a log file in the container for problem reports.
//
// Messages use printf-style formats ("serving from %s:%hu...") with type-checked arguments:
// every argument is converted to a LogArg first, so a wrong conversion letter prints the value
// instead of reading garbage. "%@" prints any argument as text; "%{public}s" / "%{private}s" mark
// a value's privacy. Values marked private (the modifier, or wrapped in platform::Private{...}) are
// written as "<private>" unless Log::setRevealPrivate(true) is in force.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace spdlog {
class logger;
}

namespace platform {

enum class LogLevel { debug, info, defaultLevel, error, fault };

// "debug", "info", "default", "error", "fault".
std::string_view logLevelName(LogLevel level);
// The level of one of those names; nothing for any other text.
std::optional<LogLevel> logLevelNamed(std::string_view name);

// A value whose text is redacted in the log unless private values are revealed.
template <class T>
struct Private {
    T value;
};
template <class T>
Private(T) -> Private<T>;

namespace detail {

struct LogArg {
    enum class Kind { signedInt, unsignedInt, floating, text, pointer };
    Kind kind = Kind::text;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    const void* p = nullptr;
    std::string s;
    unsigned size = 0;  // byte size of the original integer type
    bool isPrivate = false;
};

template <class T>
LogArg toLogArg(const T& value) {
    using U = std::remove_cvref_t<T>;
    LogArg arg;
    if constexpr (std::is_same_v<U, bool>) {
        arg.kind = LogArg::Kind::signedInt;
        arg.i = value ? 1 : 0;
        arg.size = sizeof(int);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        arg.kind = LogArg::Kind::signedInt;
        arg.i = static_cast<long long>(value);
        arg.size = sizeof(U);
    } else if constexpr (std::is_integral_v<U>) {
        arg.kind = LogArg::Kind::unsignedInt;
        arg.u = static_cast<unsigned long long>(value);
        arg.size = sizeof(U);
    } else if constexpr (std::is_enum_v<U>) {
        return toLogArg(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_floating_point_v<U>) {
        arg.kind = LogArg::Kind::floating;
        arg.d = static_cast<double>(value);
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        arg.s = std::string(value);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        arg.s = value ? value : "(null)";
    } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
        arg.s = std::string(value);
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
        arg.s = value.string();
    } else if constexpr (std::is_same_v<U, std::error_code>) {
        arg.s = value.message();
    } else if constexpr (std::is_base_of_v<std::exception, U>) {
        arg.s = value.what();
    } else if constexpr (std::is_pointer_v<U>) {
        arg.kind = LogArg::Kind::pointer;
        arg.p = static_cast<const void*>(value);
    } else if constexpr (requires { value.has_value(); *value; }) {
        if (value.has_value()) return toLogArg(*value);
        arg.s = "(none)";
    } else {
        static_assert(sizeof(U) == 0, "this type cannot be logged; convert it to text first");
    }
    return arg;
}

template <class T>
LogArg toLogArg(const Private<T>& value) {
    LogArg arg = toLogArg(value.value);
    arg.isPrivate = true;
    return arg;
}

// Formats `format` with `args` (printf semantics, see the file comment).
std::string formatLog(std::string_view format, std::span<const LogArg> args, bool revealPrivate);

}  // namespace detail

class Logger {
public:
    const std::string& category() const { return category_; }

    template <class... A>
    void error(std::string_view format, const A&... args) {
        write(LogLevel::error, format, args...);
    }
    template <class... A>
    void info(std::string_view format, const A&... args) {
        write(LogLevel::info, format, args...);
    }
    template <class... A>
    void debug(std::string_view format, const A&... args) {
        write(LogLevel::debug, format, args...);
    }
    // The default level ("default" is a keyword in C++).
    template <class... A>
    void log(std::string_view format, const A&... args) {
        write(LogLevel::defaultLevel, format, args...);
    }
    template <class... A>
    void fault(std::string_view format, const A&... args) {
        write(LogLevel::fault, format, args...);
    }

    template <class... A>
    void write(LogLevel level, std::string_view format, const A&... args) {
        if (!wants(level)) return;
        if constexpr (sizeof...(A) == 0) {
            emit(level, format, {});
        } else {
            const std::array<detail::LogArg, sizeof...(A)> converted{detail::toLogArg(args)...};
            emit(level, format, converted);
        }
    }

    // Whether a line at `level` goes anywhere (a sink's threshold or an active capture).
    bool wants(LogLevel level) const;

    Logger(std::string category, std::shared_ptr<spdlog::logger> backend);

private:
    void emit(LogLevel level, std::string_view format, std::span<const detail::LogArg> args);

    std::string category_;
    std::shared_ptr<spdlog::logger> backend_;  // named "io.orvale.drive:<category>", shared sinks
};

class Log {
public:
    static constexpr std::string_view subsystem = "io.orvale.drive";
    static constexpr std::string_view fileName = "orvale-drive.log";
    // Past this size the log file becomes "orvale-drive.log.1" and a new one starts.
    static constexpr std::int64_t fileRotationBytes = 8 * 1024 * 1024;
    // The environment variable that sets the level of the tools' log (see orvale-server).
    static constexpr std::string_view levelVariable = "ORVALE_LOG_LEVEL";

    // The logger of `category`; the reference stays valid for the life of the process.
    static Logger& logger(std::string_view category);

    // Appends every line from now on to `dir`/"orvale-drive.log" (created 0600; the previous file is
    // kept as "orvale-drive.log.1" once it grows past a few megabytes). Throws std::system_error.
    static void enableFileLog(const std::filesystem::path& dir);
    static void disableFileLog();
    static std::optional<std::filesystem::path> fileLogPath();

    // Lowest level written to stderr and the log file (captures see every level). Default: info.
    static void setLevel(LogLevel minimum);
    static LogLevel level();
    // Lowest level written to stderr, of the lines setLevel lets through; none: nothing is
    // written to stderr. Default: every line setLevel lets through.
    static void setConsoleLevel(std::optional<LogLevel> minimum);

    // Debug switch: write private values in the clear. Off by default.
    static void setRevealPrivate(bool reveal);
    static bool revealPrivate();
};

struct LogRecord {
    LogLevel level;
    std::string category;
    std::string message;  // as written, private values already redacted
};

// Records every log line of the process (all levels) while it lives; for tests.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    bool contains(std::string_view text) const;
    bool contains(LogLevel level, std::string_view text) const;
    std::size_t count(std::string_view text) const;
    void clear();

    // Called by the log for each line; not for use by others.
    void record(const LogRecord& record);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
