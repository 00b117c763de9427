// Changing a domain: new folders and files, renames, moves, the trash and deletion.

#include "Common/DomainService.h"
#include "tools/orvctl/Commands.h"
#include "tools/orvctl/OrvctlTool.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace orvctl {
namespace {

void addMkdir(Tool& tool) {
    struct Args {
        std::string parent, name;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("mkdir", "create a folder", [&tool, a] {
        auto c = tool.domain();
        DomainService::CreateParameter p;
        p.parent = parseItem(a->parent);
        p.name = a->name;
        p.type = EntryType::folder;
        p.metadata = DomainService::EntryMetadata::emptyFolder;
        printEntryLine(c.call(p, "").entry);
    });
    sub.add_option("parent", a->parent, "parent folder item")->required();
    sub.add_option("name", a->name, "name of the new folder")->required();
}

void addPut(Tool& tool) {
    struct Args {
        std::string parent, file, name;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("put", "upload a local file as a new item", [&tool, a] {
        auto c = tool.domain(Transfer::yes);
        DomainService::CreateParameter p;
        p.parent = parseItem(a->parent);
        p.name = a->name.empty() ? std::filesystem::path(a->file).filename().string() : a->name;
        p.type = EntryType::file;
        p.onClash = DomainService::NameClashChoice::decide;
        p.contentStorageType = DomainService::ContentStorageType::inline_();
        printEntryLine(c.call(p, readLocalFile(a->file)).entry);
    });
    sub.add_option("parent", a->parent, "parent folder item")->required();
    sub.add_option("file", a->file, "local file")->required()->check(CLI::ExistingFile);
    sub.add_option("--name", a->name, "name of the item (default: the file's name)");
}

// rename and mv: one metadata change against the item's current version.
void modify(Tool& tool, const std::string& item, const std::optional<std::string>& newName,
            const std::optional<std::string>& newParent) {
    auto c = tool.domain();
    const auto id = parseItem(item);
    DomainService::ModifyMetadataParameter p;
    p.identifier = id;
    p.baseVersion = fetch(c, id).version;
    if (newName) p.newName = *newName;
    if (newParent) p.newParent = parseItem(*newParent);
    auto ret = c.call(p);
    if (ret.stale) throw CommandError("the item changed meanwhile; nothing was changed");
    printEntryLine(ret.entry);
}

void addRename(Tool& tool) {
    struct Args {
        std::string item, name;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("rename", "rename an item", [&tool, a] { modify(tool, a->item, a->name, std::nullopt); });
    sub.add_option("item", a->item, "item")->required();
    sub.add_option("name", a->name, "new name")->required();
}

void addMv(Tool& tool) {
    struct Args {
        std::string item, parent;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("mv", "move an item to another folder",
                             [&tool, a] { modify(tool, a->item, std::nullopt, a->parent); });
    sub.add_option("item", a->item, "item")->required();
    sub.add_option("parent", a->parent, "new parent folder item")->required();
}

void addTrash(Tool& tool) {
    auto item = std::make_shared<std::string>();
    auto& sub = tool.command("trash", "move an item to the trash", [&tool, item] {
        auto c = tool.domain();
        const auto id = parseItem(*item);
        auto ret = c.call(DomainService::TrashItemParameter{id, fetch(c, id).version});
        if (ret.stale) throw CommandError("the item changed meanwhile; nothing was changed");
        printEntryLine(ret.entry);
    });
    sub.add_option("item", *item, "item")->required();
}

void addRm(Tool& tool) {
    struct Args {
        std::string item;
        bool recursive = false;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("rm", "delete an item", [&tool, a] {
        auto c = tool.domain();
        const auto id = parseItem(a->item);
        c.call(DomainService::DeleteItemParameter{id, fetch(c, id).version, a->recursive});
        std::printf("deleted %s\n", itemText(id).c_str());
    });
    sub.add_option("item", a->item, "item")->required();
    sub.add_flag("-r,--recursive", a->recursive, "with everything below it");
}

}  // namespace

void addWriteCommands(Tool& tool) {
    addMkdir(tool);
    addPut(tool);
    addRename(tool);
    addMv(tool);
    addTrash(tool);
    addRm(tool);
}

}  // namespace orvctl
