// Reading orvctl's folder listings: one line per entry, "<item number> <type> <size>  <name>",
// a folder's name ending in "/".
#pragma once

#include <optional>
#include <sstream>
#include <string>

namespace testsupport {

// The item number of the listing line whose name column is `name` (a folder's with its "/");
// none when no line has it.
inline std::optional<std::string> listedItem(const std::string& listing, const std::string& name) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream columns(line);
        std::string id, type, size, shown;
        columns >> id >> type >> size;
        std::getline(columns >> std::ws, shown);
        if (shown == name || shown == name + "/") return id;
    }
    return std::nullopt;
}

}  // namespace testsupport
