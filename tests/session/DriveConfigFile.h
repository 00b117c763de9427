#pragma once

// The drive configuration that points the engine at an emulator, and the file the engine reads it
// from. Needs no test framework, so benchmarks use it too.

#include "Server/session/OrvDriveConfig.h"
#include "tests/emulator/EmulatorTestSupport.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace sessiontest {

// The service's auth, REST API and web origin at the emulator's origin, its sync feed at the
// emulator's socket.
inline OrvDriveConfig emulatorDriveConfig(const emulatortest::EmulatorHarness& emulator) {
    OrvDriveConfig config;
    config.supabaseURL = emulator.origin();
    config.supabasePublishableKey = emulatortest::kPublishableKey;
    config.appOrigin = emulator.origin();
    config.syncURL = emulator.syncURL();
    return config;
}

// Writes `config` as "orvale-drive.json" in `container`, replacing what was there.
inline void writeDriveConfig(const std::filesystem::path& container, const OrvDriveConfig& config) {
    std::ofstream(container / std::string(OrvDriveConfig::fileName), std::ios::trunc) << json::encode(config);
}

}  // namespace sessiontest
