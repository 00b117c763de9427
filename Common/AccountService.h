// The account operations of the local API (served by the one account backend) and the account
// record. All travel as snake-case JSON.
#pragma once

#include "Common/Entry.h"
#include "Common/JSONParameter.h"
#include "Common/JsonRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace AccountService {

// One account of the local server: the identifier of its File Provider domain, the secret that
// the domain's requests present in "x-authorization", its display name, its root entry and its
// token check number. `loggable()` is the form for log lines: the secret is left out.
struct Account {
    std::string identifier;
    std::string secret;
    std::string displayName;
    DomainService::Entry rootEntry;
    std::int64_t tokenCheckNumber = 0;

    // The account's JSON without the secret.
    std::string loggable() const;

    ORV_JSON_RECORD(Account, ORV_FIELD("identifier", identifier), ORV_FIELD("secret", secret),
                    ORV_FIELD("display_name", displayName), ORV_FIELD("root_entry", rootEntry),
                    ORV_FIELD("token_check_number", tokenCheckNumber));
};

// ---- Info --------------------------------------------------------------------------------

struct InfoReturn {
    // Always false on this server.
    bool busy = false;
    // The number of items not marked deleted.
    std::int64_t itemCount = 0;
    ORV_JSON_RECORD(InfoReturn, ORV_FIELD("busy", busy), ORV_FIELD("item_count", itemCount));
};

struct InfoParameter {
    ORV_ROUTE(InfoReturn, "/Info", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(InfoParameter);
};

// ---- ListAccount -------------------------------------------------------------------------

struct ListAccountReturn {
    std::vector<Account> accounts;
    ORV_JSON_RECORD(ListAccountReturn, ORV_FIELD("accounts", accounts));
};

struct ListAccountParameter {
    ORV_ROUTE(ListAccountReturn, "/ListAccount", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(ListAccountParameter);
};

// ---- CreateAccount -----------------------------------------------------------------------

struct CreateAccountReturn {
    Account account;
    ORV_JSON_RECORD(CreateAccountReturn, ORV_FIELD("account", account));
};

struct CreateAccountParameter {
    std::string displayName;
    std::string identifier;
    // An existing account whose root item the new account shares; absent for a new root.
    std::optional<std::string> sharedRootAccountIdentifier;
    // True when the caller adds the File Provider domain itself.
    bool callerManagesDomain = false;
    ORV_ROUTE(CreateAccountReturn, "/CreateAccount", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(CreateAccountParameter, ORV_FIELD("display_name", displayName),
                    ORV_FIELD("identifier", identifier),
                    ORV_FIELD("shared_root_account_identifier", sharedRootAccountIdentifier),
                    ORV_FIELD("caller_manages_domain", callerManagesDomain));
};

// ---- RemoveAccount -----------------------------------------------------------------------

struct RemoveAccountReturn {
    ORV_JSON_RECORD(RemoveAccountReturn);
};

struct RemoveAccountParameter {
    std::vector<std::string> identifiers;
    // True when the caller has removed the File Provider domains itself.
    bool callerManagesDomain = false;
    ORV_ROUTE(RemoveAccountReturn, "/RemoveAccount", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(RemoveAccountParameter, ORV_FIELD("identifiers", identifiers),
                    ORV_FIELD("caller_manages_domain", callerManagesDomain));
};

// ---- ResetSyncAnchor ---------------------------------------------------------------------

struct ResetSyncAnchorReturn {
    ORV_JSON_RECORD(ResetSyncAnchorReturn);
};

struct ResetSyncAnchorParameter {
    std::string identifier;
    ORV_ROUTE(ResetSyncAnchorReturn, "/ResetSyncAnchor", HTTPMethod::GET, RouteVariant::plain, false);
    ORV_JSON_RECORD(ResetSyncAnchorParameter, ORV_FIELD("identifier", identifier));
};

}  // namespace AccountService
