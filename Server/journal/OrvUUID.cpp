/*
 * Turns text into checked lower-case UUIDs and makes fresh version 4 ones. Parsing and
 * construction share one check and one folding step, so the same UUID in either letter case
 * compares equal. A source asks the system or draws from its seeded generator under the mutex, and
 * both ways end in the checking constructor.
 */
#include "Server/journal/OrvUUID.h"

#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvText.h"

#include <array>
#include <stdexcept>


std::optional<OrvUUID> OrvUUID::parse(std::string_view text) {
    if (!OrvContract::isUUID(text)) return std::nullopt;
    return OrvUUID(Checked{}, asciiLowercased(text));
}

OrvUUID::OrvUUID(std::string_view text) {
    if (!OrvContract::isUUID(text)) throw std::invalid_argument("not a UUID: " + std::string(text));
    text_ = asciiLowercased(text);
}

std::string OrvUUID::upperText() const {
    std::string out = text_;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::shared_ptr<OrvUUIDSource> OrvUUIDSource::system() {
    // The constructor is private, so std::make_shared could not reach it; the static gives every
    // caller the same source.
    static const std::shared_ptr<OrvUUIDSource> shared(new OrvUUIDSource(std::nullopt));
    return shared;
}

std::shared_ptr<OrvUUIDSource> OrvUUIDSource::seeded(std::uint64_t seed) {
    return std::shared_ptr<OrvUUIDSource>(new OrvUUIDSource(seed));
}

OrvUUIDSource::OrvUUIDSource(std::optional<std::uint64_t> seed) {
    if (seed) generator_.emplace(*seed);
}

OrvUUID OrvUUIDSource::next() {
    std::array<std::uint8_t, 16> bytes{};
    {
        std::lock_guard lock(mutex_);
        if (!generator_) return OrvUUID(OrvText::randomUUID());
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const std::uint64_t word = (*generator_)();
            // Shifts put the lowest byte first whatever the machine's byte order, so a seed gives
            // the same UUIDs everywhere.
            for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = platform::hexEncoded(bytes.data(), bytes.size());
    return OrvUUID(hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
                   hex.substr(20));
}
