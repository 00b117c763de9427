// Debug settings of the local API server and the time source its debug hooks use.
//
// The settings are read afresh at every request (the bandwidth at every chunk), so a change takes
// effect with the next one. The engine supplies the source (the shared-container defaults); with
// no source, or a build without ORVALE_TEST_HOOKS, no delay, no simulated error, no ignored
// endpoint and no bandwidth limit apply.
#pragma once

#include "Common/DefaultsKeys.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class SharedDefaults;
}

namespace api {

class DispatchSettings {
public:
    virtual ~DispatchSettings() = default;

    // Seconds to sleep before every call of a backend without a tree builder; 0 means none.
    virtual double responseDelay() const { return 0; }
    // Chance in percent that such a call is replaced by a simulated error.
    virtual float errorRate() const { return 0; }
    // Which simulated error; absent or `random` picks one of the two at random.
    virtual std::optional<SimulatedErrorType> errorType() const { return std::nullopt; }
    // Request paths whose "⭕️" and "✅" debug lines are not written.
    virtual std::vector<std::string> ignoreLoggingForEndpoints() const { return {}; }
    // Kilobytes (1024 bytes) per second for raw-data replies of plain domains; absent: no limit.
    virtual std::optional<std::int64_t> outgoingBandwidth() const { return std::nullopt; }
};

// Elapsed time and sleeping for the debug hooks; tests inject a clock that advances on sleep.
class DispatchClock {
public:
    virtual ~DispatchClock() = default;
    virtual double now() = 0;               // seconds, monotonic
    virtual void sleep(double seconds) = 0;
    // Ends the sleep in progress and every later one at once: the server is stopping, and a reply
    // held or paced by a debug hook must not keep it from ending.
    virtual void interrupt() {}
    virtual bool interrupted() const { return false; }
};

class SystemDispatchClock final : public DispatchClock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        if (!(seconds > 0)) return;
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return interrupted_; });
    }
    void interrupt() override {
        {
            std::lock_guard guard(mutex_);
            interrupted_ = true;
        }
        wake_.notify_all();
    }
    bool interrupted() const override {
        std::lock_guard guard(mutex_);
        return interrupted_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool interrupted_ = false;
};

// The debug settings as the shared-container defaults hold them (keys of DefaultsKeys), read
// afresh at every call.
class SharedDefaultsDispatchSettings final : public DispatchSettings {
public:
    explicit SharedDefaultsDispatchSettings(std::shared_ptr<const platform::SharedDefaults> defaults)
        : defaults_(std::move(defaults)) {}
    double responseDelay() const override;
    float errorRate() const override;
    std::optional<SimulatedErrorType> errorType() const override;
    std::vector<std::string> ignoreLoggingForEndpoints() const override;
    std::optional<std::int64_t> outgoingBandwidth() const override;

private:
    std::shared_ptr<const platform::SharedDefaults> defaults_;
};

}  // namespace api
