/*
 * Turns printf-style log calls into text and passes it to open captures, the console and an
 * optional private file. Logger::emit formats a message once, hides private arguments unless
 * revealing is on, gives the text to each registered LogCapture and, if the level reaches the
 * threshold, to the category's spdlog backend. All backends share one distributing sink, so
 * switching the file log on or off also reaches loggers that already exist. The shared state is a
 * single LogState made on first use: its atomics are read without a lock, its containers under a
 * mutex.
 */
#include "platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace platform {

// These names both head the written lines and are what logLevelNamed accepts, so changing one
// changes both. The return after the switch covers a value outside the enum.
std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::defaultLevel: return "default";
        case LogLevel::error: return "error";
        case LogLevel::fault: return "fault";
    }
    return "default";
}

// The comparison is exact, so "Error" gives nullopt. A new level has to be added to this list as
// well, or its name will not be recognised.
std::optional<LogLevel> logLevelNamed(std::string_view name) {
    for (LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::defaultLevel, LogLevel::error, LogLevel::fault})
        if (logLevelName(level) == name) return level;
    return std::nullopt;
}

namespace {

// Info and default share spdlog's info level, so a sink's own level cannot tell them apart; the
// name at the head of the line still does.
spdlog::level::level_enum spdlogLevel(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return spdlog::level::debug;
        case LogLevel::info: return spdlog::level::info;
        case LogLevel::defaultLevel: return spdlog::level::info;
        case LogLevel::error: return spdlog::level::err;
        case LogLevel::fault: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

// The order used for the threshold, where default ranks above info, which spdlogLevel cannot
// express. Log::level turns these numbers back into levels, so the two must be changed together.
int rank(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return 0;
        case LogLevel::info: return 1;
        case LogLevel::defaultLevel: return 2;
        case LogLevel::error: return 3;
        case LogLevel::fault: return 4;
    }
    return 2;
}

// Appends formatted lines to a 0600 file; when the file passes maxBytes it becomes "<name>.1"
// (replacing an older one) and a fresh 0600 file is started.
class PrivateFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr off_t maxBytes = Log::fileRotationBytes;

    explicit PrivateFileSink(std::filesystem::path path) : path_(std::move(path)) { open(); }
    ~PrivateFileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    const std::filesystem::path& path() const { return path_; }

protected:
    // Runs with the mutex of base_sink held, so fd_ and size_ need no lock of their own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        // The check comes before the write, so a line is not split between two files. With 10
        // bytes left below the limit, a 10-byte line still fits and an 11-byte one starts a new
        // file.
        if (size_ + static_cast<off_t>(formatted.size()) > maxBytes) rotate();
        // After a failed rotation lines are dropped here. size_ keeps its old value, so the next
        // line that would pass the limit tries to open the file again.
        if (fd_ < 0) return;
        const char* data = formatted.data();
        std::size_t left = formatted.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // nowhere left to report a failing log file
            }
            // write may accept only part of the line, so the loop goes on from the first unwritten
            // byte and counts what really reached the file.
            data += n;
            left -= static_cast<std::size_t>(n);
            size_ += n;
        }
    }
    void flush_() override {}

private:
    void open() {
        // O_NOFOLLOW makes the open fail when the path itself is a symbolic link. The mode given
        // here applies only to a newly created file and is narrowed by the umask, so fchmod below
        // sets it for an existing file too.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_.string());
        ::fchmod(fd_, 0600);
        struct stat st {};
        // Counting starts at the present size, so lines from earlier runs count towards the limit.
        size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
    }
    void rotate() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        std::error_code ec;
        // A failed rename is ignored: open() then appends to the same file and reads its size
        // again, so a later line retries the rotation.
        std::filesystem::rename(path_, path_.string() + ".1", ec);
        try {
            open();
        } catch (const std::system_error&) {
            // The exception stops here because rotation happens in the middle of a log call; only
            // the constructor lets a failed open reach its caller.
            fd_ = -1;
        }
    }

    std::filesystem::path path_;
    int fd_ = -1;
    off_t size_ = 0;
};

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e [%t] %n %v";

struct LogState {
    std::mutex mutex;
    // The unique_ptr keeps a Logger at a fixed address while the map grows, and no entry is
    // removed, so references given out by Log::logger stay valid. std::less<> lets a string_view
    // be looked up without building a string.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;        // guarded by mutex
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<PrivateFileSink> fileSink;  // guarded by mutex
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> console = std::make_shared<spdlog::sinks::stderr_sink_mt>();

    std::atomic<int> threshold{rank(LogLevel::info)};
    std::atomic<bool> revealPrivate{false};

    // Captures: lock order mutex -> captureMutex is never needed; captureMutex stands alone.
    std::mutex captureMutex;
    std::set<LogCapture*> captures;  // guarded by captureMutex
    // Follows the size of `captures`, so wants and emit can skip captureMutex while no capture is
    // open.
    std::atomic<int> captureCount{0};

    LogState() {
        console->set_pattern(kPattern);
        sinks->add_sink(console);
        sinks->set_level(spdlog::level::trace);
    }

    // mutex held
    std::shared_ptr<spdlog::logger> makeBackend(const std::string& category) {
        auto logger = std::make_shared<spdlog::logger>(std::string(Log::subsystem) + ":" + category, sinks);
        // Lets everything through, since emit has already compared the level with the threshold; a
        // stricter level here would drop lines that setLevel allows.
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::err);
        return logger;
    }
};

LogState& state() {
    static LogState* s = new LogState();  // never destroyed: loggers may be used during exit
    return *s;
}

}  // namespace

// MARK: - Formatting

namespace detail {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// `spec` must hold exactly one conversion that fits V; the compiler cannot check this, because the
// string is built at run time. A failed conversion appends nothing.
template <class V>
void appendFormatted(std::string& out, const std::string& spec, V value) {
    char buffer[256];
    const int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
    if (n < 0) return;
    // snprintf returns the full length even when it cuts the text. A result of 300 characters does
    // not fit 256 bytes, so it is formatted again into 301, and the final zero byte is then cut
    // off.
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    big.resize(static_cast<std::size_t>(n));
    out += big;
}
#pragma GCC diagnostic pop

std::string argAsText(const LogArg& arg) {
    switch (arg.kind) {
        case LogArg::Kind::signedInt: return std::to_string(arg.i);
        case LogArg::Kind::unsignedInt: return std::to_string(arg.u);
        case LogArg::Kind::floating: {
            std::string out;
            appendFormatted(out, "%g", arg.d);
            return out;
        }
        case LogArg::Kind::pointer: {
            std::string out;
            appendFormatted(out, "%p", arg.p);
            return out;
        }
        case LogArg::Kind::text: return arg.s;
    }
    return {};
}

// Cuts a value to its low bytes, so a negative int prints at its own width: -1 widened to 64 bits
// and masked to 4 bytes gives ffffffff. Zero or full width returns early, as shifting by 64 bits
// would be undefined.
unsigned long long maskTo(unsigned long long value, unsigned bytes) {
    if (bytes == 0 || bytes >= sizeof(unsigned long long)) return value;
    return value & ((1ULL << (bytes * 8)) - 1);
}

}  // namespace

// Walks the format once, copying plain text and matching each known conversion with the next
// argument. The argument's stored kind, not the conversion letter, decides how it is read, so a
// mismatch prints as text instead of reading the wrong type. Surplus arguments are ignored.
std::string formatLog(std::string_view format, std::span<const LogArg> args, bool revealPrivate) {
    std::string out;
    out.reserve(format.size() + 32);
    std::size_t nextArg = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        const std::size_t start = i;
        ++i;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        bool markedPrivate = false;
        if (i < format.size() && format[i] == '{') {
            const auto close = format.find('}', i);
            // An unclosed brace leaves no way to tell where the conversion ends, so the rest of
            // the format is copied as written.
            if (close == std::string_view::npos) {
                out.append(format.substr(start));
                break;
            }
            const auto modifiers = format.substr(i + 1, close - i - 1);
            markedPrivate = modifiers.find("private") != std::string_view::npos;
            i = close + 1;
        }
        std::string flags;
        while (i < format.size() && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos) {
            // The thousands flag is accepted but not passed on.
            if (format[i] != '\'') flags += format[i];
            ++i;
        }
        std::string width;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') width += format[i++];
        std::string precision;
        if (i < format.size() && format[i] == '.') {
            precision += format[i++];
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') precision += format[i++];
        }
        std::string length;
        while (i < format.size() && std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos) {
            length += format[i++];
        }
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        const char conversion = format[i++];
        if (std::string_view("diouxXcsfFeEgGaAp@").find(conversion) == std::string_view::npos) {
            // No argument is used up here, so the conversions that follow still get their own.
            out.append(format.substr(start, i - start));  // not a conversion we know: keep it as written
            continue;
        }
        if (nextArg >= args.size()) {
            out += "<missing>";
            continue;
        }
        const LogArg& arg = args[nextArg++];
        // Either mark is enough, the one on the argument or "private" in the braces. The argument
        // has already been taken, so hiding it does not shift the later ones.
        if ((arg.isPrivate || markedPrivate) && !revealPrivate) {
            out += "<private>";
            continue;
        }
        // The length modifier is left out because arguments are stored in their widest type; the
        // integer cases add "ll" themselves. "%-5.2hd" thus becomes "%-5.2" and then "%-5.2lld".
        const std::string head = "%" + flags + width + precision;
        switch (conversion) {
            case 'd':
            case 'i':
                if (arg.kind == LogArg::Kind::signedInt) {
                    long long v = arg.i;
                    // The narrowing that the modifier asks for is done by a cast before printing:
                    // 70000 with "%hd" becomes 4464.
                    if (length == "hh") v = static_cast<signed char>(v);
                    else if (length == "h") v = static_cast<short>(v);
                    appendFormatted(out, head + "lld", v);
                } else if (arg.kind == LogArg::Kind::unsignedInt) {
                    appendFormatted(out, head + "llu", arg.u);
                } else if (arg.kind == LogArg::Kind::floating) {
                    appendFormatted(out, head + "lld", static_cast<long long>(arg.d));
                } else {
                    // Text under a numeric conversion drops the precision, which for "%s" would
                    // cut the text short instead of setting digits.
                    appendFormatted(out, "%" + flags + width + "s", argAsText(arg).c_str());
                }
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X': {
                if (arg.kind == LogArg::Kind::signedInt || arg.kind == LogArg::Kind::unsignedInt) {
                    unsigned long long v =
                        arg.kind == LogArg::Kind::signedInt ? static_cast<unsigned long long>(arg.i) : arg.u;
                    // The argument's own size sets the width unless a modifier narrows it: -1 from
                    // a 4-byte int prints as ffffffff with "%x", ffff with "%hx" and ff with
                    // "%hhx".
                    unsigned bytes = arg.size;
                    if (length == "hh") bytes = 1;
                    else if (length == "h") bytes = std::min(bytes ? bytes : 2u, 2u);
                    v = maskTo(v, bytes);
                    appendFormatted(out, head + "ll" + conversion, v);
                } else if (arg.kind == LogArg::Kind::floating) {
                    appendFormatted(out, head + "ll" + conversion, static_cast<unsigned long long>(arg.d));
                } else {
                    appendFormatted(out, "%" + flags + width + "s", argAsText(arg).c_str());
                }
                break;
            }
            case 'c':
                if (arg.kind == LogArg::Kind::signedInt || arg.kind == LogArg::Kind::unsignedInt) {
                    const int ch = static_cast<int>(arg.kind == LogArg::Kind::signedInt ? arg.i : static_cast<long long>(arg.u));
                    appendFormatted(out, "%" + flags + width + "c", ch);
                } else {
                    appendFormatted(out, "%" + flags + width + "s", argAsText(arg).c_str());
                }
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (arg.kind == LogArg::Kind::floating) {
                    appendFormatted(out, head + conversion, arg.d);
                } else if (arg.kind == LogArg::Kind::signedInt) {
                    // An integer has to be converted first, since snprintf would read a double: 3
                    // with "%.1f" prints 3.0.
                    appendFormatted(out, head + conversion, static_cast<double>(arg.i));
                } else if (arg.kind == LogArg::Kind::unsignedInt) {
                    appendFormatted(out, head + conversion, static_cast<double>(arg.u));
                } else {
                    appendFormatted(out, "%" + flags + width + "s", argAsText(arg).c_str());
                }
                break;
            case 'p':
                if (arg.kind == LogArg::Kind::pointer) appendFormatted(out, "%" + flags + width + "p", arg.p);
                else appendFormatted(out, "%" + flags + width + "s", argAsText(arg).c_str());
                break;
            default:  // 's' and '@'
                // Precision is kept here, so "%.3s" with "abcdef" prints "abc". Numbers and
                // pointers arrive as text through argAsText.
                appendFormatted(out, head + "s", argAsText(arg).c_str());
                break;
        }
    }
    return out;
}

}  // namespace detail

// MARK: - Logger

Logger::Logger(std::string category, std::shared_ptr<spdlog::logger> backend)
    : category_(std::move(category)), backend_(std::move(backend)) {}

// An open capture wants every level, even one below the threshold. With the threshold at info and
// a capture open, a debug message is wanted, but emit gives it to the capture alone.
bool Logger::wants(LogLevel level) const {
    auto& s = state();
    return rank(level) >= s.threshold.load(std::memory_order_relaxed) ||
           s.captureCount.load(std::memory_order_relaxed) > 0;
}

void Logger::emit(LogLevel level, std::string_view format, std::span<const detail::LogArg> args) {
    auto& s = state();
    const std::string message = detail::formatLog(format, args, s.revealPrivate.load(std::memory_order_relaxed));
    if (s.captureCount.load(std::memory_order_relaxed) > 0) {
        const LogRecord record{level, category_, message};
        // Held while the captures are called, so a capture cannot be destroyed halfway through.
        // record takes the capture's own mutex inside this one, so code holding that mutex must
        // not log.
        std::lock_guard lock(s.captureMutex);
        for (LogCapture* capture : s.captures) capture->record(record);
    }
    // Checked again because wants may have said yes only for the sake of a capture.
    if (rank(level) >= s.threshold.load(std::memory_order_relaxed)) {
        const std::string line = std::string(logLevelName(level)) + ": " + message;
        backend_->log(spdlogLevel(level), spdlog::string_view_t(line.data(), line.size()));
    }
}

// MARK: - Log

Logger& Log::logger(std::string_view category) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Lookup and insertion share one lock, so two threads asking for a new category get the same
    // Logger.
    auto it = s.loggers.find(category);
    if (it == s.loggers.end()) {
        std::string name(category);
        auto backend = s.makeBackend(name);
        it = s.loggers.emplace(name, std::make_unique<Logger>(name, std::move(backend))).first;
    }
    return *it->second;
}

void Log::enableFileLog(const std::filesystem::path& dir) {
    auto& s = state();
    // The new file is opened before anything is changed: if that throws, the earlier file log goes
    // on as before. The pattern is set before the sink can receive a line.
    auto sink = std::make_shared<PrivateFileSink>(dir / fileName);
    sink->set_pattern(kPattern);
    std::shared_ptr<PrivateFileSink> old;
    {
        std::lock_guard lock(s.mutex);
        // Only the pointer swap needs this mutex; the distributing sink locks its own list, so the
        // changes below are made outside it.
        old = std::exchange(s.fileSink, sink);
    }
    if (old) s.sinks->remove_sink(old);
    s.sinks->add_sink(sink);
}

void Log::disableFileLog() {
    auto& s = state();
    std::shared_ptr<PrivateFileSink> old;
    {
        std::lock_guard lock(s.mutex);
        old = std::exchange(s.fileSink, nullptr);
    }
    if (old) {
        old->flush();
        s.sinks->remove_sink(old);
    }
}

std::optional<std::filesystem::path> Log::fileLogPath() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.fileSink) return std::nullopt;
    return s.fileSink->path();
}

void Log::setLevel(LogLevel minimum) { state().threshold.store(rank(minimum)); }

LogLevel Log::level() {
    // The inverse of rank, with fault as the default branch for 4.
    switch (state().threshold.load()) {
        case 0: return LogLevel::debug;
        case 1: return LogLevel::info;
        case 2: return LogLevel::defaultLevel;
        case 3: return LogLevel::error;
        default: return LogLevel::fault;
    }
}

void Log::setConsoleLevel(std::optional<LogLevel> minimum) {
    // Limits the console alone, on top of the threshold, which still applies first. As default and
    // info map to the same spdlog level, a minimum of default lets info lines through too.
    state().console->set_level(minimum ? spdlogLevel(*minimum) : spdlog::level::off);
}

void Log::setRevealPrivate(bool reveal) { state().revealPrivate.store(reveal); }

bool Log::revealPrivate() { return state().revealPrivate.load(); }

// MARK: - LogCapture

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;  // guarded by mutex
};

// state_ is ready before `this` is registered, because another thread may call record as soon as
// captureMutex is released.
LogCapture::LogCapture() : state_(std::make_unique<State>()) {
    auto& s = state();
    std::lock_guard lock(s.captureMutex);
    s.captures.insert(this);
    s.captureCount.fetch_add(1);
}

LogCapture::~LogCapture() {
    auto& s = state();
    // Waits for an emit that is going through the captures, so no thread calls record on this
    // object once it has been erased.
    std::lock_guard lock(s.captureMutex);
    s.captures.erase(this);
    s.captureCount.fetch_sub(1);
}

void LogCapture::record(const LogRecord& record) {
    std::lock_guard lock(state_->mutex);
    state_->records.push_back(record);
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so the caller can go through it while other threads keep logging.
    return state_->records;
}

// Takes no lock itself: count locks the same mutex, which is not recursive.
bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

bool LogCapture::contains(LogLevel level, std::string_view text) const {
    std::lock_guard lock(state_->mutex);
    // Level and text must match in the same record; an error and a separate info message with the
    // text do not add up to a match.
    return std::any_of(state_->records.begin(), state_->records.end(), [&](const LogRecord& r) {
        return r.level == level && r.message.find(text) != std::string::npos;
    });
}

// Counts records, not occurrences: a message that holds the text twice adds one.
std::size_t LogCapture::count(std::string_view text) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->records.begin(), state_->records.end(), [&](const LogRecord& r) {
        return r.message.find(text) != std::string::npos;
    }));
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace platform
