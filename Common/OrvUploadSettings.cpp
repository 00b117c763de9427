/*
 * Turns pauses and a speed limit into numbers in the caller's store and back, keeping no copy, so
 * each read sees what the store holds then. A pause runs from until through pause into the store;
 * pausedUntil reads it back through timeOf and compares it with the caller's now. Reads check the
 * number themselves, and an unusable one gives no pause or no limit.
 */
#include "Common/OrvUploadSettings.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace {

using namespace std::chrono_literals;

// The latest end a stored pause may name: well inside what the system clock holds (about the
// year 2262), well past openEndedPause.
constexpr double latestStoredSeconds = 9.0e9;

}  // namespace

OrvUploadSettings::OrvUploadSettings(Store store) : store_(std::move(store)) {
    if (!store_.number || !store_.setNumber || !store_.remove)
        throw std::invalid_argument("upload settings need a store that reads, writes and removes");
}

OrvUploadSettings::Time OrvUploadSettings::startOfNextDay(Time time) {
    // Floored first, so a fraction such as 23:59:59.9 can't round into the next day.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm local{};
    localtime_r(&seconds, &local);
    // mktime carries day 32 of January over to 1 February; adding 24 hours instead would miss
    // midnight when the clocks change.
    local.tm_mday += 1;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;  // whatever daylight saving time says for that day
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

OrvUploadSettings::Time OrvUploadSettings::until(PauseLength length, Time from) {
    switch (length) {
        case PauseLength::fifteenMinutes: return from + 15min;
        case PauseLength::thirtyMinutes: return from + 30min;
        case PauseLength::oneHour: return from + 1h;
        case PauseLength::twoHours: return from + 2h;
        case PauseLength::untilTomorrow: return startOfNextDay(from);
        case PauseLength::untilResumed: break;
    }
    return from + openEndedPause;
}

std::optional<OrvUploadSettings::Time> OrvUploadSettings::timeOf(double secondsSince1970) {
    // NaN passes both range comparisons, so isfinite must catch it; the range keeps the conversion
    // below from overflowing.
    if (!std::isfinite(secondsSince1970) || secondsSince1970 < 0 || secondsSince1970 > latestStoredSeconds)
        return std::nullopt;
    return Time(std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(secondsSince1970)));
}

std::optional<OrvUploadSettings::Time> OrvUploadSettings::pausedUntil(Time now) const {
    const auto stored = store_.number(pausedUntilKey);
    if (!stored) return std::nullopt;
    const auto end = timeOf(*stored);
    // An end equal to now is already over; the expired key stays in the store.
    if (!end || *end <= now) return std::nullopt;
    return end;
}

void OrvUploadSettings::pause(Time end) {
    // Whole milliseconds, which a number of seconds carries exactly back and forth.
    const auto milliseconds = std::chrono::round<std::chrono::milliseconds>(end.time_since_epoch()).count();
    store_.setNumber(pausedUntilKey, static_cast<double>(milliseconds) / 1000.0);
}

void OrvUploadSettings::resume() { store_.remove(pausedUntilKey); }

const std::vector<std::int64_t>& OrvUploadSettings::uploadLimitChoices() {
    static const std::vector<std::int64_t> choices{0, 500'000, 1'000'000, 2'000'000, 5'000'000, 10'000'000};
    return choices;
}

std::int64_t OrvUploadSettings::uploadLimitBytesPerSecond() const {
    const auto stored = store_.number(uploadLimitKey);
    // Checked before the cast, which is undefined for values out of range; 0.5 and 1500000.5 both
    // read as 0.
    if (!stored || !std::isfinite(*stored) || *stored < 1 || *stored > static_cast<double>(maxUploadLimit) ||
        std::trunc(*stored) != *stored)
        return 0;
    return static_cast<std::int64_t>(*stored);
}

void OrvUploadSettings::setUploadLimit(std::int64_t bytesPerSecond) {
    if (bytesPerSecond < 1) return store_.remove(uploadLimitKey);
    // Capped because the reader takes a larger number for no limit: 2'000'000'000'000 is stored as
    // 1'000'000'000'000.
    store_.setNumber(uploadLimitKey, static_cast<double>(std::min(bytesPerSecond, maxUploadLimit)));
}
