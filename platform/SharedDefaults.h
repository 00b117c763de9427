#pragma once

// Shared-container defaults: one JSON object file in the container, read again on every get (another
// process may have changed it), changed by a locked read-modify-write and replaced atomically.
//
// Observers are called after a write that changed something (writing an equal value changes nothing), on the writing thread, with the changed key
// (an empty key after modify()). When a NotificationCenter is given, changes are posted there as
// `didChangeNotification` with the key as object, and observe() listens there, so every instance on the
// same center hears every change made in the process.
//
// Secrets never go in here; a domain's secret lives in its own 0600 file (SecretFile below).
//
// Readers take the shared and writers the exclusive FileLock on "<file>.lock". A file that is not a JSON
// object reads as empty (logged); the next write keeps it aside as "<file>.corrupt-<time>" and starts over.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/NotificationCenter.h"

namespace platform {

class SharedDefaults {
public:
    static constexpr const char* fileName = "shared-defaults.json";
    static constexpr const char* didChangeNotification = "io.orvale.drive.sharedDefaultsDidChange";

    // `center` (optional) must outlive this object.
    explicit SharedDefaults(std::filesystem::path file, NotificationCenter* center = nullptr);
    // The defaults file of `container`.
    static SharedDefaults inContainer(const std::filesystem::path& container, NotificationCenter* center = nullptr);

    const std::filesystem::path& file() const { return file_; }

    // The whole object as it is on disk now.
    nlohmann::json dictionary() const;
    bool contains(std::string_view key) const;

    // Absent when the key is missing or holds another type (logged).
    std::optional<nlohmann::json> jsonValue(std::string_view key) const;
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> int64Value(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
    std::optional<std::vector<std::string>> stringListValue(std::string_view key) const;

    // Throws std::system_error when the file cannot be written; then nothing changed.
    void set(std::string_view key, nlohmann::json value);
    void remove(std::string_view key);
    // Several changes in one locked read-modify-write; `change` gets the current object.
    void modify(const std::function<void(nlohmann::json& object)>& change);

    [[nodiscard]] ObserverToken observe(std::function<void(const std::string& key)> observer);

private:
    nlohmann::json load() const;
    bool apply(const std::function<void(nlohmann::json& object)>& change);  // true when it wrote
    void notify(const std::string& key);

    std::filesystem::path file_;
    NotificationCenter* center_;
    std::unique_ptr<NotificationCenter> ownCenter_;  // used when no center is given
};

// A domain's secret in its own 0600 file in "<container>/secrets" (folder 0700).
namespace SecretFile {

// Throws std::invalid_argument for an identifier that could leave the folder ("", ".", "..", '/', NUL).
std::filesystem::path pathFor(const std::filesystem::path& container, std::string_view domainIdentifier);
void write(const std::filesystem::path& file, std::string_view secret);
std::optional<std::string> read(const std::filesystem::path& file);
void remove(const std::filesystem::path& file);

}  // namespace SecretFile

}  // namespace platform
