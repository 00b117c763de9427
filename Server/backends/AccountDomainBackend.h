// The backend of an account domain of the service (or of the test space): its requests go to the
// domain's tree builder, which it holds strongly and starts; what the builder does not do is
// refused as not implemented, or answered as done where the extension only informs (locks, push
// registration, simulated errors).
#pragma once

#include "Server/backends/DomainBackend.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

class AccountDomainBackend final : public DomainBackend {
public:
    static constexpr double refreshInterval = 240;
    static constexpr std::size_t uploadBridgeBodyLimit = OrvUploadBridgeParameter::maxBodyBytes;
    static constexpr std::chrono::milliseconds browserWait{5000};
    static constexpr const char* browserRefusal = "Orvale couldn't open your web browser.";
    // The error domains a document create or save answers its write and feed failures in (the
    // code is the failure's case, the description its text).
    static constexpr std::string_view writeErrorDomain = "io.orvale.drive.OrvWriteError";
    static constexpr std::string_view feedErrorDomain = "io.orvale.drive.OrvFeedError";

    AccountDomainBackend(Parts parts, std::shared_ptr<OrvTreeBuilder> source);
    ~AccountDomainBackend() override;

    // Starts the tree builder's launch work and its periodic refresh.
    void startRefreshing();
    void stop() override;
    bool hasTreeBuilder() const override { return true; }

#include "Server/backends/DomainOperationOverrides.inc"

private:
    // Readiness first, then `body` under the tree builder's lock.
    template <class F>
    auto waiting(F&& body) -> decltype(body());

    const std::shared_ptr<OrvTreeBuilder> source_;
    // Set by stop(): the upload routes still waiting for the service end then, instead of holding
    // the engine's stop behind them.
    const std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};
