/*
 * Keeps one process-wide flag behind a mutex, turns its clearing into a notification, and compares
 * two capability maps for growth.
 */
#include "Server/journal/OrvParkedWrites.h"

#include "platform/NotificationCenter.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

// The mark is guarded by the mutex; posts happen after it is released.
struct Parked {
    std::mutex mutex;
    bool parked = false;
};

// Built on first use; C++ makes that initialization safe when several threads arrive together.
Parked& parked() {
    static Parked instance;
    return instance;
}

void post() { platform::NotificationCenter::shared().post(OrvParkedWrites::mayProceed); }

}  // namespace

void OrvParkedWrites::park() {
    std::lock_guard lock(parked().mutex);
    parked().parked = true;
}

void OrvParkedWrites::postMayProceedIfParked() {
    bool was;
    {
        std::lock_guard lock(parked().mutex);
        // Reading and clearing under one lock means a second concurrent caller finds false and
        // stays silent.
        was = std::exchange(parked().parked, false);
    }
    if (was) post();
}

void OrvParkedWrites::releaseAll() {
    {
        std::lock_guard lock(parked().mutex);
        parked().parked = false;
    }
    post();
}

bool OrvWriteCapability::grew(const std::map<std::string, OrvWriteCapability>& from,
                              const std::map<std::string, OrvWriteCapability>& to) {
    static const OrvWriteCapability none;
    for (const auto& [space, now] : to) {
        const auto it = from.find(space);
        const OrvWriteCapability& before = it == from.end() ? none : it->second;
        // Keeps the bits that are new: from 3 to 5 leaves 4, so it grew; from 3 to 1 leaves 0.
        if ((now.switches & ~before.switches) != 0) return true;
        // std::includes needs sorted ranges, which std::set provides.
        if (!std::includes(before.writable.begin(), before.writable.end(), now.writable.begin(), now.writable.end()))
            return true;
    }
    return false;
}
