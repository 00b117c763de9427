/*
 * Holds a map from version id to the exact modification date saved for it, and mirrors it in a
 * JSON file. The constructor fills the map from that file; afterwards recordSave adds entries and
 * prune drops old ones, and both rewrite the whole file while the lock is held. Ids and spaces are
 * lower-cased on the way in, so lookups ignore ASCII case. Read, parse and write errors end in a
 * log line and do not reach the caller.
 */
#include "Server/tree/OrvLocalSaveTimes.h"

#include "Common/Json.h"
#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"

#include <bit>

namespace {

platform::Logger& saveTimesLogger() { return platform::Log::logger("orv-source"); }

// Seconds between 1970-01-01 and 2001-01-01.
constexpr double saveTimesReferenceDate = 978'307'200;

// Shifts a clock time to seconds since 2001, the form kept in the file: 978,307,260 s after 1970
// becomes 60. recordedTime is the inverse and cuts the result to the clock's tick.
double recordedSeconds(platform::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - saveTimesReferenceDate;
}

platform::WallTime recordedTime(double seconds) {
    return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
        std::chrono::duration<double>(seconds + saveTimesReferenceDate)));
}

OrvLocalSaveTimes::Record decodeSaveRecord(const json::ObjectReader& in) {
    OrvLocalSaveTimes::Record record;
    record.space = in.required<std::string>("space");
    record.bits = in.required<std::uint64_t>("bits");
    record.recorded = recordedTime(in.required<double>("recorded"));
    return record;
}

std::map<std::string, OrvLocalSaveTimes::Record> decodeSaveRecords(const json::Json& object, const std::string& path) {
    // The path is passed along so that an error can name the failing entry. One bad entry ends the
    // whole decode, so the caller gets every record or none.
    if (!object.is_object()) json::throwType(path, "an object", object);
    std::map<std::string, OrvLocalSaveTimes::Record> out;
    for (const auto& [key, value] : object.items()) {
        const std::string at = json::childPath(path, key);
        if (!value.is_object()) json::throwType(at, "an object", value);
        out.emplace(key, decodeSaveRecord(json::ObjectReader(value, at)));
    }
    return out;
}

}  // namespace

OrvLocalSaveTimes::OrvLocalSaveTimes(std::optional<std::filesystem::path> file, std::shared_ptr<platform::WallClock> clock)
    : url(std::move(file)), clock_(std::move(clock)) {
    // Runs without the lock, because no other thread can reach the object before its constructor
    // returns.
    load();
}

std::uint64_t OrvLocalSaveTimes::bitsOf(DomainService::Date date) {
    return std::bit_cast<std::uint64_t>(date.secondsSinceReferenceDate);
}

DomainService::Date OrvLocalSaveTimes::dateOf(std::uint64_t bits) {
    return DomainService::Date{std::bit_cast<double>(bits)};
}

void OrvLocalSaveTimes::load() {
    if (!url) return;
    const std::string name = url->filename().string();
    std::optional<std::string> text;
    try {
        text = platform::AtomicFile::read(*url);
    } catch (const std::exception& e) {
        saveTimesLogger().error("saved save times %{public}s unreadable, discarded: %{public}s", name, e.what());
        return;
    }
    if (!text) return;
    json::Json value;
    try {
        value = json::parse(*text);
    } catch (const std::exception& e) {
        saveTimesLogger().error("saved save times %{public}s discarded: %{public}s", name, e.what());
        return;
    }
    // The wrapped form {"format", "records"}, else the older bare records object. A file that is
    // neither is left on disk until the next persist replaces it.
    std::string wrappedError;
    try {
        const json::ObjectReader in(value, "");
        // A value without "records" is passed on as null, which decodeSaveRecords refuses; that
        // DecodeError is what leads to the older form below.
        auto loaded = decodeSaveRecords(in.raw().is_object() && in.has("records") ? value.at("records") : json::Json(),
                                    "records");
        const auto found = in.optional<std::int64_t>("format");
        // A missing format number is accepted. A number other than 1 discards the file at once,
        // without trying the bare form.
        if (found && *found != format) {
            saveTimesLogger().error("saved save times %{public}s are format %ld, this build reads %ld; discarded", name, *found,
                           format);
            return;
        }
        // Assigned once everything is decoded and checked, so a failure leaves the map empty
        // rather than half filled.
        records = std::move(loaded);
        return;
    } catch (const json::DecodeError& e) {
        wrappedError = e.what();
    }
    try {
        // An empty object fails the wrapped form but is valid here and gives no records. If this
        // form fails too, the log shows the error of the wrapped one.
        records = decodeSaveRecords(value, "");
    } catch (const json::DecodeError&) {
        saveTimesLogger().error("saved save times %{public}s discarded: %{public}s", name, wrappedError);
    }
}

void OrvLocalSaveTimes::persist() {
    if (!url) return;
    try {
        json::Json list = json::Json::object();
        for (const auto& [key, record] : records)
            list[key] = json::Json{{"space", record.space},
                                   {"bits", record.bits},
                                   {"recorded", recordedSeconds(record.recorded)}};
        platform::AtomicFile::write(*url, json::dump(json::Json{{"format", format}, {"records", list}}));
    } catch (const std::exception& e) {
        saveTimesLogger().error("save times persist failed: %{public}s", e.what());
    }
}

void OrvLocalSaveTimes::prune(const std::string& space, const std::set<std::string>& keeping, platform::WallTime now) {
    const std::string key = platform::asciiLowercased(space);
    bool removed = false;
    for (auto it = records.begin(); it != records.end();) {
        // Keys in `keeping` are compared as they stand, so the caller must pass them lower-cased.
        // The age must exceed the limit: a record of exactly 600 s stays, one of 601 s goes. If
        // the wall clock was set back, the age is negative and the record stays.
        const bool stale = it->second.space == key && !keeping.count(it->first) &&
                           std::chrono::duration<double>(now - it->second.recorded).count() > keepSeconds;
        if (stale) {
            it = records.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) persist();
}

std::optional<DomainService::Date> OrvLocalSaveTimes::savedModificationDate(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    std::lock_guard guard(lock);
    auto it = records.find(platform::asciiLowercased(*key));
    if (it == records.end()) return std::nullopt;
    return dateOf(it->second.bits);
}

void OrvLocalSaveTimes::pruneLocked(const std::string& space, const std::set<std::string>& keeping,
                                    platform::WallTime now) {
    std::lock_guard guard(lock);
    prune(space, keeping, now);
}

void OrvLocalSaveTimes::recordSave(const std::string& versionId, const std::string& space, DomainService::Date modified) {
    std::lock_guard guard(lock);
    // A second save of the same version replaces its record and restarts its age.
    records.insert_or_assign(platform::asciiLowercased(versionId),
                             Record{platform::asciiLowercased(space), bitsOf(modified), clock_->now()});
    persist();
}
