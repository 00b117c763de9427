// UUIDs as the write side sends them: checked, lower-case text; and the source of fresh ones.
#pragma once

#include "platform/AsciiText.h"

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

// A checked UUID (8-4-4-4-12 hexadecimal digits), held as lower-case text.
class OrvUUID {
public:
    // The UUID of `text` in either letter case; none for any other text.
    static std::optional<OrvUUID> parse(std::string_view text);
    // Throws std::invalid_argument when `text` is not a UUID.
    explicit OrvUUID(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    std::string upperText() const;

    friend auto operator<=>(const OrvUUID&, const OrvUUID&) = default;
    friend bool operator==(const OrvUUID&, const OrvUUID&) = default;

private:
    struct Checked {};
    OrvUUID(Checked, std::string lower) : text_(std::move(lower)) {}
    std::string text_;
};

// The write side folds identifiers and hexadecimal digits with the platform's ASCII helper.
using platform::asciiLowercased;

// Where fresh random UUIDs come from: the system's random source, or for tests a seeded generator
// that gives the same sequence for the same seed. Safe to share between threads.
class OrvUUIDSource {
public:
    static std::shared_ptr<OrvUUIDSource> system();
    static std::shared_ptr<OrvUUIDSource> seeded(std::uint64_t seed);

    // A new version 4 UUID.
    OrvUUID next();

private:
    explicit OrvUUIDSource(std::optional<std::uint64_t> seed);

    std::mutex mutex_;
    std::optional<std::mt19937_64> generator_;  // guarded by mutex_; none for the system's source
};
