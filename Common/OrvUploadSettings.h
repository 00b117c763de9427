// Upload settings that the application and the file-provider extension share through the
// container's shared defaults: the upload pause and the upload speed limit.
//
// The limit is one whole number of bytes per second under "orv.uploadLimitBytesPerSecond"; below
// 1, missing, or a value that is no whole number the limit can be (another type, a fraction, past
// maxUploadLimit) reads as no limit. The extension's parts keep to it together.
//
// A pause is one number under "orv.uploadsPausedUntil": the end of the pause in seconds since
// 1970, to the millisecond. Uploads count as paused while that time lies ahead; a missing key, a value of another
// type, a number that is no time (not finite, or beyond what the clock holds) and a past end all
// read as not paused. The extension starts no new part of an upload while uploads are paused; a
// part already on its way finishes. Downloads are never paused.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

class OrvUploadSettings {
public:
    using Time = std::chrono::system_clock::time_point;

    static constexpr std::string_view pausedUntilKey = "orv.uploadsPausedUntil";
    static constexpr std::string_view uploadLimitKey = "orv.uploadLimitBytesPerSecond";
    // The highest limit kept: far beyond any connection, well inside what a double holds exactly.
    static constexpr std::int64_t maxUploadLimit = 1'000'000'000'000;
    // The end of a pause "until I resume": far enough that it never comes, near enough that every
    // clock holds it.
    static constexpr std::chrono::seconds openEndedPause{100LL * 365 * 24 * 3600};

    // Where the settings live: the caller's shared defaults, reached by key.
    struct Store {
        // The number under the key; none when it is missing or holds something else.
        std::function<std::optional<double>(std::string_view key)> number;
        // Throw when the value cannot be stored.
        std::function<void(std::string_view key, double value)> setNumber;
        std::function<void(std::string_view key)> remove;
    };

    // The lengths a pause can be chosen for, in the order they are offered.
    enum class PauseLength { fifteenMinutes, thirtyMinutes, oneHour, twoHours, untilTomorrow, untilResumed };
    static constexpr std::array<PauseLength, 6> allPauseLengths = {
        PauseLength::fifteenMinutes, PauseLength::thirtyMinutes, PauseLength::oneHour,
        PauseLength::twoHours,       PauseLength::untilTomorrow, PauseLength::untilResumed};

    // When a pause of `length` begun at `from` ends: 15, 30, 60 or 120 minutes later, the next
    // local midnight (the start of the next day in the process's time zone), or `from` plus
    // openEndedPause.
    static Time until(PauseLength length, Time from);
    // The start of the day after the one `time` falls on, in the process's time zone.
    static Time startOfNextDay(Time time);

    explicit OrvUploadSettings(Store store);

    // The end of the pause, or none when uploads are not paused at `now`.
    std::optional<Time> pausedUntil(Time now) const;
    // Pauses uploads until `end`, rounded to the millisecond (replacing an earlier pause). Throws
    // what the store throws.
    void pause(Time end);
    // Ends the pause. Throws what the store throws.
    void resume();

    // The limits offered, no limit (0) first, then 0.5, 1, 2, 5 and 10 MB/s.
    static const std::vector<std::int64_t>& uploadLimitChoices();
    // The stored limit in bytes per second; 0 for no limit.
    std::int64_t uploadLimitBytesPerSecond() const;
    // Stores `bytesPerSecond` (below 1: no limit, the key removed; above maxUploadLimit: that).
    // Throws what the store throws.
    void setUploadLimit(std::int64_t bytesPerSecond);

    // The stored number as a time; none when it is no time the clock can hold.
    static std::optional<Time> timeOf(double secondsSince1970);

private:
    Store store_;
};
