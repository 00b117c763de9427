// How much of the drive is downloaded on this computer, how much of it lies in the spaces kept
// downloaded, and the freeing of the rest (the rules are OrvStorageScan's). One model for the
// process, on the main thread; the scans and evictions run on the background executor.
//
// Every measurement and freeing takes a ticket; a result is applied only while its ticket is the
// latest, so a freeing hides a measurement that was running, and a change of account hides both
// and stops a freeing between two files. stop() (the application quits) does the same: each file
// is then either evicted with its record gone, or kept with its record.
#pragma once

#include "app/settings/OrvSettingsExecutors.h"
#include "app/settings/OrvStorageScan.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

class OrvLocalStorageModel : public QObject {
    Q_OBJECT
public:
    OrvLocalStorageModel(OrvStorageScan::Drive drive, OrvSettingsExecutors executors, std::set<std::string> kept,
                         QObject* parent = nullptr);
    ~OrvLocalStorageModel() override;

    // Lower-cased ids of the spaces kept downloaded; the owner sets it before it asks to measure.
    const std::set<std::string>& kept() const { return kept_; }
    void setKept(std::set<std::string> kept) { kept_ = std::move(kept); }

    const std::optional<std::int64_t>& downloadedBytes() const { return downloadedBytes_; }
    std::int64_t keptBytes() const { return keptBytes_; }
    std::int64_t unmeasured() const { return unmeasured_; }
    const std::optional<std::string>& measureError() const { return measureError_; }
    bool measuring() const { return measuring_; }
    bool freeing() const { return freeing_; }
    const std::string& result() const { return result_; }
    OrvStorageScan::State state() const;

    // Starts a measurement unless one or a freeing runs.
    void measure();
    // Evicts every downloaded file outside the kept spaces, unless a freeing runs.
    void makeOnlineOnly();
    // The signed-in account changed: the totals are forgotten, results on their way are dropped and
    // a freeing stops before its next file.
    void accountChanged();
    // The application quits: a freeing stops before its next file.
    void stop();

    // The text of a byte count, as the storage section shows it (decimal units).
    static std::string byteText(std::int64_t bytes);

Q_SIGNALS:
    // Any of the values above changed.
    void changed();

private:
    void apply(const OrvStorageScan::Scan& scan);

    OrvStorageScan::Drive drive_;
    OrvSettingsExecutors executors_;
    std::set<std::string> kept_;
    std::optional<std::int64_t> downloadedBytes_;
    std::int64_t keptBytes_ = 0;
    std::int64_t unmeasured_ = 0;
    std::optional<std::string> measureError_;
    bool measuring_ = false;
    bool freeing_ = false;
    std::string result_;
    std::int64_t generation_ = 0;
    // Set to end the freeing that runs; each freeing gets its own flag.
    std::shared_ptr<std::atomic<bool>> stopFreeing_;
    // Outlives the model in the tasks, so a result that comes back after it is dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
