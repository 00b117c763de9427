// A fixed local time zone for tests that read local times: Central European time with its
// daylight saving rule, written out so no time zone data is needed; and local times in it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace testsupport {

struct FixedZone {
    FixedZone() {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
};

inline std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

}  // namespace testsupport
