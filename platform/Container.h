#pragma once

// The application-group container: the folder shared by the application, the engine and the tools
// ("files.db", its "contents" folder, the configuration, the shared defaults, journals, logs).
//
// Its path: $ORVALE_CONTAINER when set (and not empty), else $XDG_DATA_HOME/io.orvale.drive when
// XDG_DATA_HOME is an absolute path, else $HOME/.local/share/io.orvale.drive. It is created 0700,
// with any missing parent folders.

#include <filesystem>
#include <map>
#include <string>

namespace platform::Container {

inline constexpr const char* folderName = "io.orvale.drive";
// The environment variable that names the container outright.
inline constexpr const char* variable = "ORVALE_CONTAINER";

using Environment = std::map<std::string, std::string>;

// The container path the environment names. Throws std::runtime_error when nothing names a folder
// (no ORVALE_CONTAINER, no absolute XDG_DATA_HOME and no HOME).
std::filesystem::path resolve(const Environment& environment);

// The environment variables resolve() reads, from this process (HOME falls back to the password
// database when unset).
Environment processEnvironment();

// Creates `folder` 0700 with its missing parents (also 0700) and tightens an existing `folder` to
// 0700. Throws std::system_error, or when `folder` exists but is not a folder.
void ensureFolder(const std::filesystem::path& folder);

// resolve(processEnvironment()), created. Throws like resolve() and ensureFolder().
std::filesystem::path path();

}  // namespace platform::Container
