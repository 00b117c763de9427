/*
 * Turns a key missing from the shared defaults into a neutral value, so an unset debug option
 * changes nothing.
 */
#include "Server/api/DispatchSettings.h"

#include "platform/SharedDefaults.h"

namespace api {

double SharedDefaultsDispatchSettings::responseDelay() const {
    return defaults_->doubleValue(DefaultsKeys::responseDelay).value_or(0);
}

float SharedDefaultsDispatchSettings::errorRate() const {
    // The stored double is narrowed to float: 12.5 stays exact, 0.1 is rounded.
    return static_cast<float>(defaults_->doubleValue(DefaultsKeys::errorRate).value_or(0));
}

std::optional<SimulatedErrorType> SharedDefaultsDispatchSettings::errorType() const {
    auto text = defaults_->stringValue(DefaultsKeys::errorType);
    if (!text) return std::nullopt;
    return json::enumFromWire<SimulatedErrorType>(*text);
}

std::vector<std::string> SharedDefaultsDispatchSettings::ignoreLoggingForEndpoints() const {
    return defaults_->stringListValue(DefaultsKeys::ignoreLoggingForEndpoints).value_or(std::vector<std::string>{});
}

std::optional<std::int64_t> SharedDefaultsDispatchSettings::outgoingBandwidth() const {
    // Passed on without a default: absence itself means no limit, so a number put in its place
    // would read as one.
    return defaults_->int64Value(DefaultsKeys::outgoingBandwidth);
}

}  // namespace api
