// The account operations of the local API: Info, ListAccount, CreateAccount, RemoveAccount and
// ResetSyncAnchor. Creating and removing an account also adds or removes its File Provider
// domain (unless the caller manages the domain itself).
//
// Every operation runs on `queue()` ("account backend"), one at a time; the dispatcher puts it
// there. Adding or removing a domain blocks that queue until the domain registry answers or the
// environment's wait runs out.
#pragma once

#include "Common/AccountService.h"
#include "Server/api/BackendCallRegistration.h"
#include "Server/api/DispatchBackend.h"
#include "Server/backends/BackendEnvironment.h"
#include "platform/SerialQueue.h"

#include <memory>
#include <string>

namespace itemstore {
class ItemDatabase;
}  // namespace itemstore
namespace platform {
class Logger;
}

class AccountBackend final : public api::DispatchBackend {
public:
    // Posted (distributed, no object) after accounts were created or removed.
    static constexpr const char* accountsDidChange = "io.orvale.drive.AccountsDidChange";

    AccountBackend(std::shared_ptr<itemstore::ItemDatabase> database, BackendEnvironment environment);

    // ---- DispatchBackend ----
    std::string displayName() const override { return "accounts"; }
    DomainService::CodingScope::Info codingInfo() const override { return {}; }
    platform::SerialQueue& queue() override { return queue_; }
    // Every account request is approved here (the dispatcher checks the local client key).
    void checkForDomainApproval(const api::HeaderMap&, const std::string&) override {}
    static void registerCalls(api::BackendCallRegistration& registration);

    // ---- operations ----
    AccountService::InfoReturn info(const AccountService::InfoParameter& parameter);
    AccountService::ListAccountReturn listAccount(const AccountService::ListAccountParameter& parameter);
    AccountService::CreateAccountReturn createAccount(const AccountService::CreateAccountParameter& parameter);
    AccountService::RemoveAccountReturn removeAccount(const AccountService::RemoveAccountParameter& parameter);
    AccountService::ResetSyncAnchorReturn resetSyncAnchor(const AccountService::ResetSyncAnchorParameter& parameter);

private:
    platform::Logger& logger_;
    std::shared_ptr<itemstore::ItemDatabase> db_;
    BackendEnvironment environment_;
    platform::SerialQueue queue_;
};
