// orvale-server uploads: the signed-in account's upload histories, parked and unreadable uploads
// and the transfer summary, read from the container without the engine.
#pragma once

#include <filesystem>
#include <optional>

namespace uploadcommands {

// Prints the lines and answers the exit code (1 with one error line when nothing can be read).
int showUploads(const std::optional<std::filesystem::path>& container);

}  // namespace uploadcommands
