/*
 * Measures how much of a drive is downloaded and evicts what lies outside the kept spaces, passing
 * both jobs to the executor and taking their results back in callbacks. Each job works on its own
 * copy of the drive and the kept set, and its callback compares the ticket it took with
 * generation_ before it touches the totals. A finished freeing either brings a new scan with it or
 * starts a measurement.
 */
#include "app/settings/OrvLocalStorageModel.h"

#include "platform/Log.h"

#include <QLocale>

namespace {

platform::Logger& storageLog() { return platform::Log::logger("storage"); }

}  // namespace

OrvLocalStorageModel::OrvLocalStorageModel(OrvStorageScan::Drive drive, OrvSettingsExecutors executors,
                                           std::set<std::string> kept, QObject* parent)
    : QObject(parent), drive_(std::move(drive)), executors_(std::move(executors)), kept_(std::move(kept)) {}

// Clearing the flag makes callbacks that are still on their way return before they touch a member;
// stop() then ends a running freeing through the flag its task shares.
OrvLocalStorageModel::~OrvLocalStorageModel() {
    *alive_ = false;
    stop();
}

OrvStorageScan::State OrvLocalStorageModel::state() const {
    OrvStorageScan::State s;
    s.downloadedBytes = downloadedBytes_;
    s.keptBytes = keptBytes_;
    s.unmeasured = unmeasured_;
    s.measureError = measureError_;
    s.measuring = measuring_;
    return s;
}

std::string OrvLocalStorageModel::byteText(std::int64_t bytes) {
    // One decimal and steps of 1000, in the default locale: 1500000 becomes "1.5 MB" in an English
    // one.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat).toStdString();
}

void OrvLocalStorageModel::apply(const OrvStorageScan::Scan& scan) {
    const auto totals = OrvStorageScan::totals(scan);
    downloadedBytes_ = totals.downloadedBytes;
    keptBytes_ = totals.keptBytes;
    unmeasured_ = totals.unmeasured;
    measureError_.reset();
}

void OrvLocalStorageModel::measure() {
    if (measuring_ || freeing_) return;
    measuring_ = true;
    const auto ticket = ++generation_;
    Q_EMIT changed();
    executors_.run([drive = drive_, kept = kept_] { return OrvStorageScan::scan(drive, kept); },
                   [this, alive = alive_, ticket](std::optional<OrvStorageScan::Scan> scan, std::exception_ptr error) {
                       if (!*alive) return;
                       // A freeing or an account change since the start has raised generation_, so
                       // this scan is dropped; measuring_ is still cleared below, or no later
                       // measurement could start.
                       if (ticket == generation_) {
                           if (scan) {
                               apply(*scan);
                           } else {
                               // A failed scan yields no total, so the old one must not stand
                               // beside the error.
                               downloadedBytes_.reset();
                               measureError_ = OrvStorageScan::message(error);
                           }
                       }
                       measuring_ = false;
                       Q_EMIT changed();
                   });
}

void OrvLocalStorageModel::makeOnlineOnly() {
    if (freeing_) return;
    freeing_ = true;
    const auto ticket = ++generation_;
    result_ = "Removing downloads…";
    stopFreeing_ = std::make_shared<std::atomic<bool>>(false);
    Q_EMIT changed();
    auto drive = drive_;
    // Either the drive's own test or this freeing's flag ends the work. The lambda shares
    // ownership of the flag, so it stays valid after the model is gone.
    drive.stopped = [stop = stopFreeing_, before = drive_.stopped] { return (before && before()) || stop->load(); };
    executors_.run(
        [drive = std::move(drive), kept = kept_] { return OrvStorageScan::removeDownloads(drive, kept); },
        [this, alive = alive_, ticket](std::optional<OrvStorageScan::Outcome> outcome, std::exception_ptr error) {
            if (!*alive) return;
            // Cleared before the ticket is compared, so that a freeing can be started again after
            // an account change.
            freeing_ = false;
            if (ticket != generation_) {
                // The account changed meanwhile: what this freeing found belongs to the one before.
                Q_EMIT changed();
                return;
            }
            if (outcome) {
                result_ = OrvStorageScan::summary(*outcome, byteText);
                storageLog().error("make online-only: %s", result_);
                if (outcome->after) {
                    apply(*outcome->after);
                    Q_EMIT changed();
                    return;
                }
            } else {
                result_ = OrvStorageScan::message(error);
                storageLog().error("make online-only failed: %s", result_);
            }
            Q_EMIT changed();
            measure();
        });
}

void OrvLocalStorageModel::accountChanged() {
    ++generation_;
    if (stopFreeing_) *stopFreeing_ = true;
    downloadedBytes_.reset();
    keptBytes_ = 0;
    unmeasured_ = 0;
    measureError_.reset();
    result_.clear();
    Q_EMIT changed();
}

void OrvLocalStorageModel::stop() {
    if (stopFreeing_) *stopFreeing_ = true;
}
