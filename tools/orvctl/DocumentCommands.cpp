// Documents of a space as the file manager's extension changes them: a new Markdown file put into
// a Docs folder becomes a document, an edited one is saved over the document it was read from,
// and a duplicate is made beside its source with the source's bytes. Renames and moves of
// documents are the ordinary rename and mv.

#include "Common/OrvDocument.h"
#include "tools/orvctl/Commands.h"
#include "tools/orvctl/OrvctlTool.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <memory>

namespace orvctl {
namespace {

// The item's entry; a command error when it is not a document.
Entry fetchDocument(const DomainConnection& c, ItemIdentifier id) {
    Entry entry = fetch(c, id);
    if (!entry.userInfo->isDocument.value_or(false)) throw CommandError(itemText(id) + " is not a document");
    return entry;
}

void addCp(Tool& tool) {
    struct Args {
        std::string item, name, requestId;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("cp", "duplicate a document in its own Docs folder", [&tool, a] {
        checkName(a->name);
        auto c = tool.domain(Transfer::yes);
        const auto id = parseItem(a->item);
        const Entry entry = fetchDocument(c, id);
        DomainService::DownloadItemParameter download;
        download.identifier = id;
        auto [read, bytes] = c.call(download);
        OrvDocumentCreateParameter p;
        p.accountIdentifier = tool.options().domain;
        p.parent = entry.parent;
        p.fileName = a->name;
        p.requestIdentifier = a->requestId.empty() ? freshRequestId() : a->requestId;
        p.sourceItemIdentifier = id;
        p.sourceBaseVersion = read.entry.version;
        p.sourceBytesProvided = true;
        printEntryLine(c.call(p, bytes).entry);
    });
    sub.add_option("item", a->item, "document item")->required();
    sub.add_option("name", a->name, "name of the copy (ending in .md)")->required();
    sub.add_option("--request-id", a->requestId, "identifier of this copy, the same in a repeat (default: a fresh UUID)")
        ->check(toolsupport::uuidText());
}

}  // namespace

std::optional<Entry> putDocument(const DomainConnection& c, const Tool& tool, const Entry& parent,
                                 const std::string& name, const std::string& file, const std::string& requestId) {
    if (!parent.userInfo->documentContainer.value_or(false)) return std::nullopt;
    const std::string bytes = readLocalFile(file);
    OrvDocumentCreateParameter p;
    p.accountIdentifier = tool.options().domain;
    p.parent = parent.identifier;
    p.fileName = name;
    p.requestIdentifier = requestId.empty() ? freshRequestId() : requestId;
    return c.call(p, bytes).entry;
}

Entry saveDocument(const DomainConnection& c, const Tool& tool, const Entry& document, const std::string& bytes,
                   std::int64_t baseContentRevision) {
    OrvDocumentSaveParameter p;
    p.accountIdentifier = tool.options().domain;
    p.itemIdentifier = document.identifier;
    p.baseContentRevision = baseContentRevision;
    return c.call(p, bytes).entry;
}

void addDocumentCommands(Tool& tool) { addCp(tool); }

}  // namespace orvctl
