// Scheduling of Recently Deleted reads: after each refresh, a read is due for a space that was
// never read, whose last read failed, whose files or folders changed, or whose rows have aged;
// reads are debounced so a burst of refreshes does not cause a burst of reads.
#include "Server/tree/OrvSource.h"

#include "Server/journal/OrvUUID.h"

#include "platform/Log.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace {

// A per-process seed: signatures only compare within one run and are never stored.
std::uint64_t signatureSeed() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    return seed;
}

std::uint64_t mixed(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

void absorb(std::uint64_t& state, std::string_view text) {
    // Length first, so that the boundaries between texts count.
    state = mixed(state ^ text.size());
    for (unsigned char c : text) state = (state ^ c) * 0x100000001b3ULL;
    state = mixed(state);
}

template <class Row>
std::vector<std::string> sortedIds(const std::vector<Row>& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(asciiLowercased(row.id));
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

std::int64_t OrvSource::trashSignature(const OrvSpaceRows& rows) {
    std::uint64_t state = signatureSeed();
    for (const auto& id : sortedIds(rows.files)) absorb(state, id);
    absorb(state, "|");
    for (const auto& id : sortedIds(rows.folders)) absorb(state, id);
    return static_cast<std::int64_t>(state);
}

void OrvSource::scheduleTrashReads(const RowsBySpace& rows) {
    if (!schedulesTrashReads) return;
    const auto now = wallClock_->now();
    for (const auto& [key, spaceRows] : rows) {
        const std::int64_t signature = trashSignature(spaceRows);
        double delay = 0;
        {
            std::lock_guard guard(lock);
            if (trashReadsScheduled.contains(key)) continue;
            if (auto state = trash.find(key); state != trash.end()) {
                const double age = std::chrono::duration<double>(now - state->second.attemptedAt).count();
                if (!state->second.rows || state->second.failed || state->second.signature != signature) {
                    delay = std::max(0.0, trashDebounce - age);
                } else if (age < trashMaxAge) {
                    continue;  // unchanged and fresh
                }
            }
            trashReadsScheduled.insert(key);
        }
        std::weak_ptr<OrvSource> weak = weak_from_this();
        const auto wait = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(delay));
        trashQueue.asyncAfter(wait, [weak, key = key, signature] { runTrashRead(weak, key, signature); });
    }
}
