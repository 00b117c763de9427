/*
 * Sends a body in order through the caller's writer, first holding it while the bandwidth setting
 * is zero, then pacing it chunk by chunk. The setting is read again before each chunk, so a change
 * takes effect in the middle of a body. All waiting goes through the given clock, which can also
 * end the hold.
 */
#include "Server/api/ThrottlingWriter.h"

#include "platform/Log.h"

#include <exception>
#include <limits>
#include <string>

namespace api {

namespace {

// A rate at or above this many KiB/s cannot be turned into bytes per second in 64 bits; it is
// treated as no limit.
constexpr std::int64_t largestPacedRate = std::numeric_limits<std::int64_t>::max() / 1024;

void send(platform::Logger& logger, const BodyWriter& writer, std::string_view bytes) {
    try {
        writer(bytes);
    } catch (const std::exception& e) {
        logger.error("Error sending message with throttlingWriter, error = %@", std::string(e.what()));
        throw;
    }
}

}  // namespace

void ThrottlingWriter::write(platform::Logger& logger, const DispatchSettings& settings, DispatchClock& clock,
                             const BodyWriter& writer, std::string_view bytes) {
    // Interrupting the clock ends the hold without dropping the body: if the setting is still 0,
    // the loop below sends everything at once.
    for (auto limit = settings.outgoingBandwidth(); limit && *limit == 0 && !clock.interrupted();
         limit = settings.outgoingBandwidth()) {
        clock.sleep(holdSeconds);
        logger.error("Throttling server response, outgoingBandwidth == 0");
    }
    if (bytes.empty()) return;

    std::size_t offset = 0;
    std::string lastProgress;
    while (offset < bytes.size()) {
        auto limit = settings.outgoingBandwidth();
        // The upper bound keeps `*limit * 1024` below from overflowing.
        if (!limit || *limit < 1 || *limit > largestPacedRate) {
            send(logger, writer, bytes.substr(offset));
            logger.debug("Sent remainder of data early, outgoing bandwidth was nil or <= 0");
            return;
        }
        double start = clock.now();
        std::size_t end = std::min(offset + chunkSize, bytes.size());
        send(logger, writer, bytes.substr(offset, end - offset));
        double finish = clock.now();

        auto tenths = static_cast<long long>(static_cast<double>(end) / static_cast<double>(bytes.size()) * 10.0);
        std::string progress = std::to_string(tenths * 10) + "% sent";
        if (progress != lastProgress) {
            lastProgress = progress;
            logger.debug("%s", progress);
        }
        // The time spent writing counts towards the slot: at 4 KiB/s a slot is 0.25 s, so a write
        // of 0.1 s is followed by a 0.15 s sleep. A write that overruns its slot gets no sleep,
        // and later slots are not shortened to catch up. A short last chunk still takes a full
        // slot.
        double pause = start - finish + static_cast<double>(chunkSize) / static_cast<double>(*limit * 1024);
        if (pause > 0) clock.sleep(pause);
        offset = end;
    }
}

}  // namespace api
