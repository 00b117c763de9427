// orvctl: a command-line client of the engine's local API.
//
// Account commands authenticate with the local client key kept in the container. Domain commands
// find the domain's secret through the account routes, so only a user who can read the container
// can act on its domains. Items are named by their number, or "root" and "trash".

#include "Common/AccountService.h"
#include "Common/CommonError.h"
#include "Common/DomainService.h"
#include "Common/Endpoints.h"
#include "Extension/DomainConnection.h"
#include "platform/Container.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using DomainService::Entry;
using DomainService::EntryType;
using DomainService::ItemIdentifier;

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = defaultPort;
    std::string container;
    std::string domain;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

ItemIdentifier parseItem(const std::string& text) {
    if (text == "root") return ItemIdentifier::rootContainer;
    if (text == "trash") return ItemIdentifier::trashContainer;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        throw UsageError("'" + text + "' is not an item: use a number, \"root\" or \"trash\"");
    return ItemIdentifier(value);
}

std::string itemText(ItemIdentifier id) {
    if (id == ItemIdentifier::rootContainer) return "root";
    if (id == ItemIdentifier::trashContainer) return "trash";
    return id.description();
}

const char* typeText(EntryType type) {
    switch (type) {
        case EntryType::file: return "file";
        case EntryType::folder: return "folder";
        case EntryType::root: return "root";
        case EntryType::symlink: return "symlink";
        case EntryType::alias: return "alias";
    }
    return "?";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw UsageError("cannot write " + path);
}

class Client {
public:
    explicit Client(const Options& options) : options_(options) {}

    DomainConnection accounts() const {
        return DomainConnection::forAccounts(options_.host, options_.port, container());
    }

    DomainConnection domain() const {
        if (options_.domain.empty()) throw UsageError("this command needs --domain");
        auto list = accounts().call(AccountService::ListAccountParameter{});
        for (const auto& account : list.accounts)
            if (account.identifier == options_.domain)
                return DomainConnection(options_.host, options_.port, account.identifier, account.secret);
        throw UsageError("no domain with the identifier " + options_.domain);
    }

private:
    std::filesystem::path container() const {
        return options_.container.empty() ? platform::Container::path() : std::filesystem::path(options_.container);
    }
    const Options& options_;
};

void printEntryLine(const Entry& e, int depth = 0) {
    std::printf("%-8s %-6s %10lld  %s%s%s\n", itemText(e.identifier).c_str(), typeText(e.type),
                static_cast<long long>(e.size), std::string(static_cast<std::size_t>(depth) * 2, ' ').c_str(),
                e.name.c_str(), e.type == EntryType::folder ? "/" : "");
}

// Every entry below `folder`, page after page. A root lists itself among its children; that entry
// is left out here.
std::vector<Entry> listAll(const DomainConnection& c, ItemIdentifier folder, bool recursive) {
    std::vector<Entry> out;
    DomainService::ListFolderParameter p;
    p.folderIdentifier = folder;
    p.recursive = recursive;
    for (;;) {
        auto page = c.call(p);
        for (auto& e : page.entries)
            if (e.identifier != folder) out.push_back(std::move(e));
        if (page.complete || !page.nextCursor) break;
        p.cursor = *page.nextCursor;
    }
    return out;
}

void printTree(const DomainConnection& c, ItemIdentifier folder, int depth) {
    for (const auto& e : listAll(c, folder, false)) {
        printEntryLine(e, depth);
        if (e.type == EntryType::folder) printTree(c, e.identifier, depth + 1);
    }
}

Entry fetch(const DomainConnection& c, ItemIdentifier id) {
    return c.call(DomainService::FetchItemParameter{id}).entry;
}

// What the command line gave; which fields a command reads depends on the command.
struct Args {
    std::string id, name, shareRootOf, folder = "root", item, output, parent, file;
    std::vector<std::string> ids;
    bool noDomain = false;
    bool recursive = false;
    std::int64_t since = 0;
};

void run(const std::string& command, const Args& a, const Options& options) {
    Client client(options);
    if (command == "info") {
        auto info = client.accounts().call(AccountService::InfoParameter{});
        std::printf("items: %lld\n", static_cast<long long>(info.itemCount));
    } else if (command == "accounts") {
        auto list = client.accounts().call(AccountService::ListAccountParameter{});
        for (const auto& acc : list.accounts)
            std::printf("%s  %s  (root %s)\n", acc.identifier.c_str(), acc.displayName.c_str(),
                        acc.rootEntry.identifier.description().c_str());
    } else if (command == "create-account") {
        AccountService::CreateAccountParameter p;
        p.identifier = a.id;
        p.displayName = a.name;
        if (!a.shareRootOf.empty()) p.sharedRootAccountIdentifier = a.shareRootOf;
        p.callerManagesDomain = a.noDomain;
        auto created = client.accounts().call(p);
        std::printf("created %s  %s\n", created.account.identifier.c_str(), created.account.displayName.c_str());
    } else if (command == "remove-account") {
        client.accounts().call(AccountService::RemoveAccountParameter{a.ids, a.noDomain});
        std::printf("removed %zu account(s)\n", a.ids.size());
    } else if (command == "reset-anchor") {
        client.accounts().call(AccountService::ResetSyncAnchorParameter{a.id});
        std::printf("reset %s\n", a.id.c_str());
    } else if (command == "ls") {
        auto c = client.domain();
        for (const auto& e : listAll(c, parseItem(a.folder), a.recursive)) printEntryLine(e);
    } else if (command == "tree") {
        auto c = client.domain();
        printTree(c, parseItem(a.folder), 0);
    } else if (command == "stat") {
        auto c = client.domain();
        std::printf("%s\n", json::encode(fetch(c, parseItem(a.item))).c_str());
    } else if (command == "get") {
        auto c = client.domain();
        DomainService::DownloadItemParameter p;
        p.identifier = parseItem(a.item);
        auto [ret, bytes] = c.call(p);
        writeFile(a.output, bytes);
        std::printf("wrote %zu bytes of %s to %s\n", bytes.size(), ret.entry.name.c_str(), a.output.c_str());
    } else if (command == "mkdir") {
        auto c = client.domain();
        DomainService::CreateParameter p;
        p.parent = parseItem(a.parent);
        p.name = a.name;
        p.type = EntryType::folder;
        p.metadata = DomainService::EntryMetadata::emptyFolder;
        printEntryLine(c.call(p, "").entry);
    } else if (command == "put") {
        auto c = client.domain();
        DomainService::CreateParameter p;
        p.parent = parseItem(a.parent);
        p.name = a.name.empty() ? std::filesystem::path(a.file).filename().string() : a.name;
        p.type = EntryType::file;
        p.onClash = DomainService::NameClashChoice::decide;
        p.contentStorageType = DomainService::ContentStorageType::inline_();
        printEntryLine(c.call(p, readFile(a.file)).entry);
    } else if (command == "rename" || command == "mv") {
        auto c = client.domain();
        auto id = parseItem(a.item);
        DomainService::ModifyMetadataParameter p;
        p.identifier = id;
        p.baseVersion = fetch(c, id).version;
        if (command == "rename")
            p.newName = a.name;
        else
            p.newParent = parseItem(a.parent);
        auto ret = c.call(p);
        if (ret.stale) throw UsageError("the item changed meanwhile; nothing was changed");
        printEntryLine(ret.entry);
    } else if (command == "trash") {
        auto c = client.domain();
        auto id = parseItem(a.item);
        auto ret = c.call(DomainService::TrashItemParameter{id, fetch(c, id).version});
        if (ret.stale) throw UsageError("the item changed meanwhile; nothing was changed");
        printEntryLine(ret.entry);
    } else if (command == "rm") {
        auto c = client.domain();
        auto id = parseItem(a.item);
        c.call(DomainService::DeleteItemParameter{id, fetch(c, id).version, a.recursive});
        std::printf("deleted %s\n", itemText(id).c_str());
    } else if (command == "changes") {
        auto c = client.domain();
        DomainService::ListChangesParameter p;
        p.folderIdentifier = parseItem(a.folder);
        p.recursive = true;
        p.rank = a.since;
        p.tokenCheckNumber = c.call(DomainService::LatestRankParameter{}).tokenCheckNumber;
        for (;;) {
            auto page = c.call(p);
            for (const auto& e : page.updatedEntries) {
                std::printf("changed ");
                printEntryLine(e);
            }
            for (const auto& id : page.deletedIdentifiers) std::printf("deleted %s\n", itemText(id).c_str());
            p.rank = page.rank;
            if (!page.more) break;
        }
        std::printf("rank %lld\n", static_cast<long long>(p.rank));
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"orvctl: talk to the Orvale drive engine's local API"};
    app.require_subcommand(1);
    Options options;
    app.add_option("--host", options.host, "address of the engine")->capture_default_str();
    app.add_option("--port", options.port, "port of the engine's local API")->capture_default_str();
    app.add_option("--container", options.container, "the engine's container folder (default: as the engine finds it)");
    app.add_option("--domain", options.domain, "identifier of the domain to act on");

    Args a;
    using S = std::string;
    app.add_subcommand("info", "number of live items in the engine");
    app.add_subcommand("accounts", "list the accounts (domains)");
    auto* sub = app.add_subcommand("create-account", "create an account and its domain");
    sub->add_option("id", a.id, "identifier of the new account")->required();
    sub->add_option("--name", a.name, "display name")->required();
    sub->add_option("--share-root-of", a.shareRootOf, "share the root folder of this existing account");
    sub->add_flag("--no-domain", a.noDomain, S("leave the file-provider domain to the caller"));
    sub = app.add_subcommand("remove-account", "remove accounts and their items");
    sub->add_option("ids", a.ids, "identifiers")->required();
    sub->add_flag("--no-domain", a.noDomain, S("leave the file-provider domains to the caller"));
    sub = app.add_subcommand("reset-anchor", "give an account a new secret and expire its change anchors");
    sub->add_option("id", a.id, "identifier")->required();
    sub = app.add_subcommand("ls", "list a folder");
    sub->add_option("folder", a.folder, "folder item (default root)");
    sub->add_flag("-r,--recursive", a.recursive, S("everything below the folder"));
    sub = app.add_subcommand("tree", "show the folder tree");
    sub->add_option("folder", a.folder, "folder item (default root)");
    sub = app.add_subcommand("stat", "show an item as JSON");
    sub->add_option("item", a.item, "item")->required();
    sub = app.add_subcommand("get", "download an item's contents to a file");
    sub->add_option("item", a.item, "item")->required();
    sub->add_option("output", a.output, "local file to write")->required();
    sub = app.add_subcommand("mkdir", "create a folder");
    sub->add_option("parent", a.parent, "parent folder item")->required();
    sub->add_option("name", a.name, "name of the new folder")->required();
    sub = app.add_subcommand("put", "upload a local file as a new item");
    sub->add_option("parent", a.parent, "parent folder item")->required();
    sub->add_option("file", a.file, "local file")->required()->check(CLI::ExistingFile);
    sub->add_option("--name", a.name, "name of the item (default: the file's name)");
    sub = app.add_subcommand("rename", "rename an item");
    sub->add_option("item", a.item, "item")->required();
    sub->add_option("name", a.name, "new name")->required();
    sub = app.add_subcommand("mv", "move an item to another folder");
    sub->add_option("item", a.item, "item")->required();
    sub->add_option("parent", a.parent, "new parent folder item")->required();
    sub = app.add_subcommand("trash", "move an item to the trash");
    sub->add_option("item", a.item, "item")->required();
    sub = app.add_subcommand("rm", "delete an item");
    sub->add_option("item", a.item, "item")->required();
    sub->add_flag("-r,--recursive", a.recursive, S("with everything below it"));
    sub = app.add_subcommand("changes", "list changes since a rank");
    sub->add_option("--since", a.since, "rank the changes come after (default 0)");
    sub->add_option("--folder", a.folder, "folder whose subtree to watch (default root)");

    CLI11_PARSE(app, argc, argv);
    try {
        run(app.get_subcommands().front()->get_name(), a, options);
        return 0;
    } catch (const CommonError& e) {
        // The description starts with the reason phrase already ("Not found: item 9").
        std::fprintf(stderr, "orvctl: %s (HTTP %d)\n", e.what(), e.httpStatus());
    } catch (const DomainConnection::Error& e) {
        std::fprintf(stderr, "orvctl: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvctl: %s\n", e.what());
    }
    return 1;
}
