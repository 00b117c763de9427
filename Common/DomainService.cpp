/*
 * Converts the stored simulated errors between typed map keys and the text keys of JSON objects.
 * decode() first reads maps keyed by text, then checks and converts the keys, and throws a
 * DecodeError naming the path of the first bad one.
 */
#include "Common/DomainService.h"

#include <charconv>

namespace DomainService {

SimulateErrorListReturn SimulateErrorListReturn::decode(const json::ObjectReader& in) {
    SimulateErrorListReturn out;
    const auto errors = in.required<std::map<std::string, std::map<std::string, SimulatedError>>>("errors");
    const std::string errorsPath = json::childPath(in.path(), "errors");
    for (const auto& [key, byAccess] : errors) {
        std::int64_t number = 0;
        const auto* end = key.data() + key.size();
        // The parse alone is too lenient, hence the comparison with the number's own text: "42"
        // passes, "042" parses as 42 but is refused, and "42x" stops before its end.
        const auto [ptr, ec] = std::from_chars(key.data(), end, number);
        // The key is exactly the decimal text of the identifier.
        if (key.empty() || ec != std::errc() || ptr != end || std::to_string(number) != key)
            throw json::DecodeError(json::childPath(errorsPath, key), "key is not a decimal item identifier");
        // Made before the inner loop, so an item whose inner object is empty still keeps an entry
        // in the result.
        auto& slot = out.errors[ItemIdentifier(number)];
        for (const auto& [accessText, error] : byAccess) {
            const auto access = json::enumFromWire<SimulatedError::AccessType>(accessText);
            if (!access)
                throw json::DecodeError(json::childPath(json::childPath(errorsPath, key), accessText),
                                        "unknown access type \"" + accessText + "\"");
            slot.emplace(*access, error);
        }
    }
    return out;
}

void SimulateErrorListReturn::encode(json::ObjectWriter& out) const {
    json::Json all = json::Json::object();
    for (const auto& [item, byAccess] : errors) {
        json::Json inner = json::Json::object();
        for (const auto& [access, error] : byAccess)
            inner[std::string(json::enumToWire(access))] = json::encodeValue(error);
        // Keys are plain decimal identifiers, never the root/trash wire names.
        all[item.description()] = std::move(inner);
    }
    out.setRaw("errors", std::move(all));
}

}  // namespace DomainService
