// The upload settings kept in a container's shared defaults (the pause, the speed limit, the names
// never uploaded), as the application and the extension's uploads read them.
#pragma once

#include "Common/OrvIgnoreList.h"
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

// The list of names never uploaded, kept in `defaults` (kept alive by the store).
OrvIgnoreList::Store sharedIgnoreList(std::shared_ptr<platform::SharedDefaults> defaults);
