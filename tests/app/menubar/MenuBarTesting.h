// Helpers of the panel's tests: a fixed time zone, local times, and a drive state to start from.
#pragma once

#include "app/menubar/OrvDriveStatus.h"

#include "tests/support/FixedZone.h"

#include <chrono>

namespace menubartest {

using testsupport::FixedZone;
inline OrvDriveState::Time at(int year, int month, int day, int hour, int minute) {
    return testsupport::localTime(year, month, day, hour, minute);
}

// Signed in as Ada, the domain on, nothing else to say.
inline OrvDriveState signedIn(OrvDriveState::Time now) {
    OrvDriveState state;
    state.configured = true;
    state.email = "ada@example.com";
    state.domainEnabled = true;
    state.now = now;
    return state;
}

}  // namespace menubartest
