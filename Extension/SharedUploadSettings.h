// The upload settings kept in a container's shared defaults, as the application and the
// extension's uploads read them.
#pragma once

#include "Common/OrvUploadSettings.h"

#include <filesystem>
#include <memory>

namespace platform {
class SharedDefaults;
}

// Over `defaults`, which the settings keep alive.
OrvUploadSettings sharedUploadSettings(std::shared_ptr<platform::SharedDefaults> defaults);
// Over the shared defaults of `container`.
OrvUploadSettings sharedUploadSettings(const std::filesystem::path& container);
