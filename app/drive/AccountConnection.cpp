/*
 * Carries every account operation over one DomainConnection, blocking the calling thread until
 * there is an answer or an error. The three operations share call(), which alone decides whether a
 * failure is tried again.
 */
#include "app/drive/AccountConnection.h"

#include "Extension/DomainConnection.h"

#include <thread>

namespace accountdrive {

LocalAccountConnection::LocalAccountConnection(std::string host, std::uint16_t port, const std::filesystem::path& container)
    : connection_(std::make_unique<DomainConnection>(DomainConnection::forAccounts(std::move(host), port, container))) {
    connection_->setTimeout(callTimeout);
}

// Defined here, where DomainConnection is a complete type, because the header only declares it and
// unique_ptr must be able to delete it.
LocalAccountConnection::~LocalAccountConnection() = default;

template <class P>
auto LocalAccountConnection::call(const P& parameter) {
    for (int attempt = 0;; ++attempt) {
        try {
            return connection_->call(parameter);
        } catch (const DomainConnection::Error& e) {
            // Attempts 0 and 1 sleep and go round again; attempt 2 rethrows, so waiting adds at
            // most 500 ms.
            if (e.reason() != DomainConnection::Error::Reason::unreachable || attempt == retries) throw;
        }
        std::this_thread::sleep_for(retryDelay);
    }
}

AccountService::ListAccountReturn LocalAccountConnection::listAccounts() { return call(AccountService::ListAccountParameter{}); }

AccountService::CreateAccountReturn LocalAccountConnection::createAccount(
    const AccountService::CreateAccountParameter& parameter) {
    return call(parameter);
}

void LocalAccountConnection::removeAccount(const AccountService::RemoveAccountParameter& parameter) { call(parameter); }

}  // namespace accountdrive
