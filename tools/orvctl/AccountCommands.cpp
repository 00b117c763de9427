// The account routes: the engine's item count and its accounts (domains).

#include "Common/AccountService.h"
#include "Common/CommonError.h"
#include "tools/orvctl/Commands.h"
#include "tools/orvctl/OrvctlTool.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

namespace orvctl {
namespace {

using toolsupport::printable;

void addInfo(Tool& tool) {
    // The callback holds the tool by reference and runs later, from Tool::run, so the Tool has to
    // be alive until then. The other commands here rely on the same rule.
    tool.command("info", "number of live items in the engine", [&tool] {
        auto info = tool.accounts().call(AccountService::InfoParameter{});
        std::printf("items: %lld\n", static_cast<long long>(info.itemCount));
    });
}

void addAccounts(Tool& tool) {
    tool.command("accounts", "list the accounts (domains)", [&tool] {
        auto list = tool.accounts().call(AccountService::ListAccountParameter{});
        // An empty list prints nothing and the command still succeeds.
        for (const auto& acc : list.accounts)
            std::printf("%s  %s  (root %s)\n", printable(acc.identifier).c_str(), printable(acc.displayName).c_str(),
                        acc.rootEntry.identifier.description().c_str());
    });
}

void addCreateAccount(Tool& tool) {
    struct Args {
        std::string id, name, shareRootOf;
        bool noDomain = false;
    };
    // The parser fills these fields after this function has returned, so they live on the heap,
    // and the callback's copy of the pointer keeps them alive.
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("create-account", "create an account and its domain", [&tool, a] {
        AccountService::CreateAccountParameter p;
        p.identifier = a->id;
        p.displayName = a->name;
        // An empty string stands for an option that was not given; the field then stays unset, so
        // no empty identifier is sent as the account to share with.
        if (!a->shareRootOf.empty()) p.sharedRootAccountIdentifier = a->shareRootOf;
        p.callerManagesDomain = a->noDomain;
        auto created = tool.accounts().call(p);
        // Shows the account as the engine returned it, not the arguments as typed.
        std::printf("created %s  %s\n", printable(created.account.identifier).c_str(),
                    printable(created.account.displayName).c_str());
    });
    sub.add_option("id", a->id, "identifier of the new account")->required();
    sub.add_option("--name", a->name, "display name")->required();
    sub.add_option("--share-root-of", a->shareRootOf, "share the root folder of this existing account");
    sub.add_flag("--no-domain", a->noDomain, "leave the file-provider domain to the caller");
}

void addRemoveAccount(Tool& tool) {
    struct Args {
        std::vector<std::string> ids;
        bool noDomain = false;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("remove-account", "remove accounts and their items", [&tool, a] {
        // One at a time, so that a failure names its account; those before it stay removed.
        const auto accounts = tool.accounts();
        // With the ids a, b and c and a failure at b, a is already removed and reported, and c is
        // never requested.
        for (const auto& id : a->ids) {
            try {
                accounts.call(AccountService::RemoveAccountParameter{{id}, a->noDomain});
            } catch (const CommonError& e) {
                // Only an unknown domain is reworded, to put the identifier into the message.
                // Other engine errors pass through unchanged to main, which describes them.
                if (e.errorCase() != CommonError::Case::unknownDomain) throw;
                throw CommandError("no domain with the identifier " + id + " (HTTP " + std::to_string(e.httpStatus()) + ")");
            }
            // Printed inside the loop, so the output shows how far the command came before a
            // failure.
            std::printf("removed %s\n", printable(id).c_str());
        }
    });
    sub.add_option("ids", a->ids, "identifiers")->required();
    sub.add_flag("--no-domain", a->noDomain, "leave the file-provider domains to the caller");
}

void addResetAnchor(Tool& tool) {
    // Shared for the same reason as the Args structs above: the option writes into the string
    // after this function has ended.
    auto id = std::make_shared<std::string>();
    auto& sub = tool.command("reset-anchor", "give an account a new secret and expire its change anchors", [&tool, id] {
        // The reply is not looked at, since a refused call throws; reaching the next line means
        // that the reset was accepted.
        tool.accounts().call(AccountService::ResetSyncAnchorParameter{*id});
        std::printf("reset %s\n", printable(*id).c_str());
    });
    sub.add_option("id", *id, "identifier")->required();
}

}  // namespace

// This only declares the commands. No request goes to the engine until the chosen one runs.
void addAccountCommands(Tool& tool) {
    addInfo(tool);
    addAccounts(tool);
    addCreateAccount(tool);
    addRemoveAccount(tool);
    addResetAnchor(tool);
}

}  // namespace orvctl
