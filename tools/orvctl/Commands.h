// orvctl's subcommands, by group. Each group's function declares its subcommands on the tool, one
// function per subcommand in the group's file; a new subcommand is one more such function and
// one line in its group's list.
#pragma once

#include "Common/Entry.h"

#include <cstdint>
#include <optional>
#include <string>

class DomainConnection;

namespace orvctl {

class Tool;

void addAccountCommands(Tool& tool);  // info, accounts, create-account, remove-account, reset-anchor
void addReadCommands(Tool& tool);     // ls, tree, stat, get, evict, thumbnail, changes
void addWriteCommands(Tool& tool);    // mkdir, put, overwrite, rename, mv, trash, rm, restore
void addDocumentCommands(Tool& tool); // cp

// A fresh version 4 UUID: the identifier of a new item, which a repeat of the request carries.
std::string freshRequestId();

// `put` into a Docs folder: the local `file` becomes a new document under `requestId` (a fresh one
// when empty; the same one again retries the same create). None when `parent` holds no documents;
// the file is then not read, so a file of any size goes up streamed.
std::optional<DomainService::Entry> putDocument(const DomainConnection& connection, const Tool& tool,
                                                const DomainService::Entry& parent, const std::string& name,
                                                const std::string& file, const std::string& requestId);

// `overwrite` of a document: the bytes saved as its new Markdown over `baseContentRevision`, the
// content version its edited copy was read at.
DomainService::Entry saveDocument(const DomainConnection& connection, const Tool& tool, const DomainService::Entry& document,
                                  const std::string& bytes, std::int64_t baseContentRevision);

}  // namespace orvctl
