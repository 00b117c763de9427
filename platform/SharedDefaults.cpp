/*
 * Keeps named values in one JSON file that several processes may share. Getters go through load(),
 * which reads and parses the file again under a shared lock, so no value is cached between calls.
 * Changes go through apply(), which holds an exclusive lock from the read to the write and tells
 * whether it wrote; only then do set(), remove() and modify() post a notification. SecretFile
 * stands apart from the JSON object: it builds a path for one domain and writes, reads or removes
 * that file.
 */
#include "platform/SharedDefaults.h"

#include <limits>
#include <stdexcept>

#include "platform/AtomicFile.h"
#include "platform/Container.h"
#include "platform/FileLock.h"
#include "platform/Log.h"

namespace platform {

namespace {

Logger& defaultsLog() { return Log::logger("defaults"); }

// Parses the defaults file; std::nullopt when it is not a JSON object.
std::optional<nlohmann::json> parseObject(const std::string& bytes) {
    // With exceptions off, a syntax error comes back as a discarded value, so broken text and
    // valid JSON of another kind, such as `[1]`, both end as nullopt.
    auto parsed = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace

SharedDefaults::SharedDefaults(std::filesystem::path file, NotificationCenter* center)
    : file_(std::move(file)), center_(center) {
    // Either way center_ is non-null afterwards, so notify() and observe() use it without a check.
    if (!center_) {
        ownCenter_ = std::make_unique<NotificationCenter>(std::nullopt);
        center_ = ownCenter_.get();
    }
}

SharedDefaults SharedDefaults::inContainer(const std::filesystem::path& container, NotificationCenter* center) {
    return SharedDefaults(container / fileName, center);
}

nlohmann::json SharedDefaults::load() const {
    std::optional<std::string> bytes;
    {
        // The lock covers only the read. Parsing works on a private copy of the bytes, so it does
        // not hold up writers.
        auto lock = FileLock::acquire(file_, FileLock::Mode::shared);
        bytes = AtomicFile::read(file_);
    }
    if (!bytes) return nlohmann::json::object();
    auto object = parseObject(*bytes);
    if (!object) {
        defaultsLog().error("❌ shared defaults %s are not a JSON object; reading them as empty", file_);
        return nlohmann::json::object();
    }
    return *object;
}

nlohmann::json SharedDefaults::dictionary() const { return load(); }

// Reads the file on its own, so contains() followed by a getter may see two different states;
// testing the getter's optional avoids that. A key that holds JSON null counts as present.
bool SharedDefaults::contains(std::string_view key) const { return load().contains(key); }

std::optional<nlohmann::json> SharedDefaults::jsonValue(std::string_view key) const {
    auto object = load();
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return *it;
}

std::optional<bool> SharedDefaults::boolValue(std::string_view key) const {
    auto value = jsonValue(key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) {
        defaultsLog().error("❌ shared default %s is not a truth value", key);
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<std::int64_t> SharedDefaults::int64Value(std::string_view key) const {
    auto value = jsonValue(key);
    if (!value) return std::nullopt;
    // The parser stores whole numbers without a sign as unsigned, and is_number_integer() is true
    // for those as well, so this test must come first. Otherwise 9223372036854775808 would wrap to
    // a negative number; here it fails the range check and ends in the log line below. So does
    // 3.0, which is stored as a floating-point value.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    } else if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    defaultsLog().error("❌ shared default %s is not a whole number in range", key);
    return std::nullopt;
}

std::optional<double> SharedDefaults::doubleValue(std::string_view key) const {
    auto value = jsonValue(key);
    if (!value) return std::nullopt;
    if (!value->is_number()) {
        defaultsLog().error("❌ shared default %s is not a number", key);
        return std::nullopt;
    }
    // Whole numbers pass the check too, so a stored 3 reads as 3.0; integers beyond 2^53 may be
    // rounded.
    return value->get<double>();
}

std::optional<std::string> SharedDefaults::stringValue(std::string_view key) const {
    auto value = jsonValue(key);
    if (!value) return std::nullopt;
    if (!value->is_string()) {
        defaultsLog().error("❌ shared default %s is not text", key);
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::vector<std::string>> SharedDefaults::stringListValue(std::string_view key) const {
    auto value = jsonValue(key);
    if (!value) return std::nullopt;
    if (value->is_array()) {
        std::vector<std::string> list;
        // One element of another type rejects the whole list instead of being skipped: `["a", 1]`
        // gives nullopt, while `[]` gives an empty list.
        bool allText = true;
        for (const auto& element : *value) {
            if (!element.is_string()) {
                allText = false;
                break;
            }
            list.push_back(element.get<std::string>());
        }
        if (allText) return list;
    }
    defaultsLog().error("❌ shared default %s is not a list of texts", key);
    return std::nullopt;
}

bool SharedDefaults::apply(const std::function<void(nlohmann::json& object)>& change) {
    // Held until the return, so no other writer that takes this lock can slip in between the read
    // and the write and have its change overwritten. `change` runs under it too: keep it short,
    // and do not call the getters from it, since they ask for a lock on the same file.
    auto lock = FileLock::acquire(file_, FileLock::Mode::exclusive);
    auto bytes = AtomicFile::read(file_);
    nlohmann::json object = nlohmann::json::object();
    if (bytes) {
        if (auto parsed = parseObject(*bytes)) {
            object = std::move(*parsed);
        } else {
            // Set aside before anything is written, so the unparsed content is not overwritten;
            // `change` then starts from an empty object.
            const auto aside = AtomicFile::moveAside(file_);
            defaultsLog().error("❌ shared defaults %s were not a JSON object; kept aside as %s", file_, aside);
        }
    }
    // The copy shows whether anything really changed. Setting a key to the value it has, or
    // removing a missing key, leaves the two equal and skips both the write and the notification.
    const nlohmann::json before = object;
    change(object);
    // The callback holds the root by reference and could assign an array to it, for example.
    // Checking before the write keeps such a value off the disk.
    if (!object.is_object()) throw std::invalid_argument("shared defaults must stay a JSON object");
    if (object == before) return false;
    AtomicFile::write(file_, object.dump(2) + "\n");
    return true;
}

void SharedDefaults::modify(const std::function<void(nlohmann::json& object)>& change) {
    // The lock ended with apply(), so an observer called from here may itself read or change the
    // defaults.
    if (apply(change)) notify("");
}

void SharedDefaults::set(std::string_view key, nlohmann::json value) {
    if (apply([&](nlohmann::json& object) { object[std::string(key)] = std::move(value); })) notify(std::string(key));
}

void SharedDefaults::remove(std::string_view key) {
    if (apply([&](nlohmann::json& object) { object.erase(std::string(key)); })) notify(std::string(key));
}

void SharedDefaults::notify(const std::string& key) { center_->post(didChangeNotification, key); }

// A notification that carries no object reaches the observer as an empty key, just like one from
// modify().
ObserverToken SharedDefaults::observe(std::function<void(const std::string& key)> observer) {
    return center_->addObserver(didChangeNotification, std::nullopt,
                                [observer = std::move(observer)](const Notification& n) { observer(n.object.value_or("")); });
}

// MARK: - SecretFile

namespace SecretFile {

std::filesystem::path pathFor(const std::filesystem::path& container, std::string_view domainIdentifier) {
    if (domainIdentifier.empty() || domainIdentifier == "." || domainIdentifier == ".." ||
        domainIdentifier.find('/') != std::string_view::npos || domainIdentifier.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("not a usable domain identifier for a secret file");
    }
    // Container `/c` and identifier `work` give `/c/secrets/work.secret`.
    return container / "secrets" / (std::string(domainIdentifier) + ".secret");
}

void write(const std::filesystem::path& file, std::string_view secret) {
    Container::ensureFolder(file.parent_path());
    AtomicFile::write(file, secret);
}

std::optional<std::string> read(const std::filesystem::path& file) { return AtomicFile::read(file); }

void remove(const std::filesystem::path& file) {
    std::error_code error;
    // A missing file also makes this call return false, but without setting `error`, so removing
    // an absent secret succeeds quietly and only a real failure throws.
    if (!std::filesystem::remove(file, error) && error) {
        throw std::system_error(error, "cannot remove secret file " + file.string());
    }
}

}  // namespace SecretFile

}  // namespace platform
