// The download ledger: "orvale-spike-downloads.log" in the application-group container, one
// record per line: the UTC time in whole seconds ("2026-03-01T09:15:02Z"), a tab, the record's
// fields separated by tabs, and a line feed. Tabs and line breaks inside a field (a file name)
// become spaces, so every record stays one line and no name can forge a field. Past 1,048,576 bytes the file moves to ".1" (replacing the older one)
// before the next record. Writing never fails the caller: a record that cannot be written is
// dropped.
#pragma once

#include "platform/Clock.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OrvDownloadLedger {
public:
    static constexpr const char* fileName = "orvale-spike-downloads.log";
    static constexpr std::uintmax_t rotationSize = 1'048'576;

    // Without a container nothing is written.
    OrvDownloadLedger(const std::optional<std::filesystem::path>& container, std::shared_ptr<platform::WallClock> clock);

    const std::optional<std::filesystem::path>& file() const { return file_; }

    // Appends one record: one open for appending and one write, so records of several writers
    // (threads or processes) never overwrite each other.
    void append(std::string_view text);
    // One record of several fields.
    void appendFields(const std::vector<std::string>& fields);

private:
    std::optional<std::filesystem::path> file_;
    std::shared_ptr<platform::WallClock> clock_;
    std::mutex rotationLock_;  // serialises the size check and the move to ".1" within the process
};
