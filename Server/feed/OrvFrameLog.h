// Log lines caused by what a server sent. A server that sends the same bad thing thousands of
// times a second must not fill the log (and rotate its history away): lines are admitted per
// kind, at most `lines` of a kind per window of `windowSeconds`; the lines left out are counted,
// and the next line of that kind that is written says how many. Text the server chose is quoted
// through quote(), never more than 200 bytes of it.
//
// Thread-safe; one per feed (on the feed's clock) and one for the process (the row decoders).
#pragma once

#include "platform/Clock.h"
#include "platform/Log.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class OrvFrameLog {
public:
    static constexpr std::size_t quoteLimit = 200;

    struct Limits {
        std::int64_t lines = 10;
        double windowSeconds = 60;
    };

    explicit OrvFrameLog(std::shared_ptr<platform::MonotonicClock> clock);
    OrvFrameLog(std::shared_ptr<platform::MonotonicClock> clock, Limits limits);

    // The process's limiter, on the system clock.
    static OrvFrameLog& shared();

    // At most the first 200 bytes of `text` (never cutting a character in two), followed by "…"
    // when anything was cut.
    static std::string quote(std::string_view text);

    // Whether a line of `kind` may be written now; when it may, `leftOut` is the number of lines
    // of that kind left out since the last one written.
    bool admit(std::string_view kind, std::int64_t& leftOut);

    // Writes the line when its kind is admitted, with " (N more like it left out)" after it when
    // lines were left out.
    template <class... A>
    void write(platform::Logger& logger, platform::LogLevel level, std::string_view kind, std::string_view format,
               const A&... args) {
        std::int64_t leftOut = 0;
        if (!admit(kind, leftOut)) return;
        if (leftOut == 0) return logger.write(level, format, args...);
        logger.write(level, std::string(format) + " (%lld more like it left out)", args..., static_cast<long long>(leftOut));
    }

private:
    struct Window {
        platform::MonoTime start{};
        std::int64_t written = 0;
        std::int64_t leftOut = 0;
        bool started = false;
    };

    const std::shared_ptr<platform::MonotonicClock> clock_;
    const Limits limits_;
    std::mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;  // guarded by mutex_; kinds are the code's own
};
