/*
 * Joins two build-time macros into one string on the first call and returns that same string
 * afterwards.
 */
#include "Server/journal/OrvWriterVersion.h"

#include <string_view>

// ORVALE_VERSION and ORVALE_BUILD_NUMBER come from the build (Server/journal/CMakeLists.txt).
#ifndef ORVALE_VERSION
#define ORVALE_VERSION ""
#endif
#ifndef ORVALE_BUILD_NUMBER
#define ORVALE_BUILD_NUMBER ""
#endif

const std::string& writerVersionStamp() {
    static const std::string stamp = [] {
        // Each part falls back separately: version 0.1.0 with an empty build number gives "0.1.0
        // (unknown)".
        const auto part = [](std::string_view value) { return value.empty() ? std::string("unknown") : std::string(value); };
        return part(ORVALE_VERSION) + " (" + part(ORVALE_BUILD_NUMBER) + ")";
    }();
    return stamp;
}
