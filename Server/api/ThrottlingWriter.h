// Writes the body of a raw-data reply paced by the `outgoingBandwidth` setting.
#pragma once

#include "Server/api/DispatchSettings.h"
#include "Server/api/HttpMessage.h"

#include <string_view>

namespace platform {
class Logger;
}

namespace api {

struct ThrottlingWriter {
    static constexpr std::size_t chunkSize = 1024;
    static constexpr double holdSeconds = 5.0;

    // While the setting is exactly 0 the body is held (an error line every 5 s) until the clock is
    // interrupted. Then, per chunk of
    // 1024 bytes, the setting B (KiB/s) is read again: absent or below 1 sends the rest at once;
    // otherwise each chunk gets a slot of 1/B s from its start. Progress goes to the debug log in
    // steps of 10 %. A failed write is logged and rethrown; nothing is retried.
    static void write(platform::Logger& logger, const DispatchSettings& settings, DispatchClock& clock,
                      const BodyWriter& writer, std::string_view bytes);
};

}  // namespace api
