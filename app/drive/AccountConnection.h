// The local API's account operations as the account drive calls them: blocking, off the UI
// thread; a refusal or a failure to reach the engine is thrown.
#pragma once

#include "Common/AccountService.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

class DomainConnection;

namespace accountdrive {

class AccountConnection {
public:
    virtual ~AccountConnection() = default;
    virtual AccountService::ListAccountReturn listAccounts() = 0;
    virtual AccountService::CreateAccountReturn createAccount(const AccountService::CreateAccountParameter& parameter) = 0;
    virtual void removeAccount(const AccountService::RemoveAccountParameter& parameter) = 0;
};

// Over the local API's client with the local client key of the container. A call that finds no
// server listening is tried twice more, 250 ms apart; every other failure is the answer.
class LocalAccountConnection final : public AccountConnection {
public:
    static constexpr int retries = 2;
    static constexpr std::chrono::milliseconds retryDelay{250};
    static constexpr std::chrono::seconds callTimeout{60};

    // Throws DomainConnection::Error when the container holds no local client key.
    LocalAccountConnection(std::string host, std::uint16_t port, const std::filesystem::path& container);
    ~LocalAccountConnection() override;

    AccountService::ListAccountReturn listAccounts() override;
    AccountService::CreateAccountReturn createAccount(const AccountService::CreateAccountParameter& parameter) override;
    void removeAccount(const AccountService::RemoveAccountParameter& parameter) override;

private:
    template <class P>
    auto call(const P& parameter);

    std::unique_ptr<DomainConnection> connection_;
};

}  // namespace accountdrive
