// Reading a domain: listings, the tree, one item, its contents and the changes since a rank.

#include "Common/DomainService.h"
#include "tools/orvctl/Commands.h"
#include "tools/orvctl/OrvctlTool.h"
#include "platform/Container.h"
#include "platform/DomainManager.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <memory>

namespace orvctl {
namespace {

// A listing of a file is refused as the command's error; the root and the trash are containers.
void requireFolder(const DomainConnection& c, ItemIdentifier id) {
    // Called only for the exception it throws on a file; the entry it returns is dropped. The two
    // containers skip that extra request.
    if (id != ItemIdentifier::rootContainer && id != ItemIdentifier::trashContainer) fetchFolder(c, id);
}

// Walks depth first: a folder's line is printed, then everything below it one step further in,
// before its next sibling. Each folder costs its own non-recursive listing, and the recursion goes
// as deep as the folders nest. The folder passed in gets no line of its own.
void printTree(const DomainConnection& c, ItemIdentifier folder, int depth) {
    for (const auto& e : listAll(c, folder, false)) {
        printEntryLine(e, depth);
        if (e.type == EntryType::folder) printTree(c, e.identifier, depth + 1);
    }
}

void addLs(Tool& tool) {
    struct Args {
        std::string folder = "root";
        bool recursive = false;
    };
    // The command body runs long after this function has returned, and the options below write
    // into these fields while the command line is parsed. The copy of the shared pointer in the
    // lambda keeps them alive until then. The other commands hold their arguments the same way;
    // `tool` is held by reference and must outlive them.
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("ls", "list a folder", [&tool, a] {
        auto c = tool.domain();
        const auto folder = parseItem(a->folder);
        requireFolder(c, folder);
        for (const auto& e : listAll(c, folder, a->recursive)) printEntryLine(e);
    });
    sub.add_option("folder", a->folder, "folder item (default root)");
    sub.add_flag("-r,--recursive", a->recursive, "everything below the folder");
}

void addTree(Tool& tool) {
    auto folder = std::make_shared<std::string>("root");
    auto& sub = tool.command("tree", "show the folder tree", [&tool, folder] {
        auto c = tool.domain();
        const auto id = parseItem(*folder);
        requireFolder(c, id);
        printTree(c, id, 0);
    });
    sub.add_option("folder", *folder, "folder item (default root)");
}

void addStat(Tool& tool) {
    auto item = std::make_shared<std::string>();
    auto& sub = tool.command("stat", "show an item as JSON", [&tool, item] {
        auto c = tool.domain();
        // Every character past ASCII escaped: a name from the service cannot steer the terminal.
        const auto entry = json::parse(json::encode(fetch(c, parseItem(*item))));
        // With the `replace` handler, a name holding invalid UTF-8 is printed with a replacement
        // character instead of making dump() throw. The indent of -1 keeps the whole object on one
        // line.
        std::printf("%s\n", entry.dump(-1, ' ', /*ensure_ascii=*/true, json::Json::error_handler_t::replace).c_str());
    });
    sub.add_option("item", *item, "item")->required();
}

// The names from the domain's root down to `id`, as the local API's items give them.
std::vector<std::string> pathOf(const DomainConnection& c, const Entry& entry) {
    // Starts with the item's own name and puts each parent in front, at the cost of one request
    // per folder. For c.txt in b in a, the list grows from {c.txt} to {b, c.txt} to {a, b, c.txt}.
    // The result is never empty, which placeIntoDrive relies on.
    std::vector<std::string> names{entry.name};
    Entry at = entry;
    for (int depth = 0; at.parent != DomainService::ItemIdentifier::rootContainer; ++depth) {
        // Bounds the climb, so parents that form a loop end in an error instead of endless
        // requests.
        if (depth > 4096) throw CommandError("the item's folders do not end at the root");
        at = fetch(c, at.parent);
        // The root may also show up by its type under another identifier. Leaving before the
        // insert keeps the root's own name out of the path.
        if (at.type == EntryType::root) break;
        names.insert(names.begin(), at.name);
    }
    return names;
}

// The container the tool works in.
std::filesystem::path containerOf(const Tool& tool) {
    // A given --container is used as it stands; the process environment is consulted only when the
    // option is empty.
    return tool.options().container.empty() ? platform::Container::resolve(platform::Container::processEnvironment())
                                            : std::filesystem::path(tool.options().container);
}

// The tool's domain as the registry in `domains` holds it.
platform::Domain registeredDomain(const Tool& tool, const platform::DomainManager& domains) {
    // The registry is searched by exact identifier, so without --domain there is nothing to look
    // for. Placing and evicting both pass through here before they touch any file.
    if (tool.options().domain.empty()) throw UsageError("this command needs --domain");
    for (const auto& d : domains.domains())
        if (d.identifier == tool.options().domain) return d;
    throw CommandError("no domain " + toolsupport::printable(tool.options().domain) + " is registered here");
}

// Places the item under the domain's root at its path, as the platform would when the file
// manager opens it, and records the placement for the domain's item lists.
void placeIntoDrive(const Tool& tool, const DomainConnection& c, ItemIdentifier id) {
    // The order matters: every check on the item, the domain and the path comes before the first
    // folder is made, then come the folders, the contents and last the record.
    const Entry entry = fetch(c, id);
    if (entry.type == EntryType::root) throw CommandError("the root is the drive's folder itself");
    const auto names = pathOf(c, entry);
    const std::filesystem::path container = containerOf(tool);
    platform::DomainManager domains(container);
    const platform::Domain domain = registeredDomain(tool, domains);
    // The root is the one the registry made; a name that could leave it is refused.
    const auto root = container / "domains" / domain.identifier;
    std::string relative;
    // Names come from the service, so each is checked alone before it is joined, and the joined
    // path is checked again against the root below. The path has no leading slash: a, then a/b,
    // then a/b/c.txt.
    for (const auto& name : names) {
        if (!platform::DomainManager::isUsableIdentifier(name))
            throw CommandError("the item's path holds a name that cannot be placed: " + toolsupport::printable(name));
        relative += (relative.empty() ? "" : "/") + name;
    }
    if (!platform::DomainManager::isContainedPath(root, relative))
        throw CommandError("the item's path leaves the drive's folder: " + toolsupport::printable(relative));

    platform::MaterializedItem record;
    // The same text form that evict builds from its argument, so an item placed here can be found
    // again by that command.
    record.itemIdentifier = itemText(id);
    record.relativePath = relative;
    record.isFolder = entry.type == EntryType::folder;
    std::filesystem::path at = root;
    std::string made;
    // For a file the last name is the file itself and is left out: a, b, c.txt gives two folders
    // to make. A folder item has all its names made. The subtraction cannot wrap, since `names`
    // holds at least one name.
    const std::size_t folders = record.isFolder ? names.size() : names.size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
        at /= names[i];
        made += (made.empty() ? "" : "/") + names[i];
        std::error_code ec;
        // create_directory returns false without an error for a folder that already exists, so
        // `foldersMade` lists only those made by this run, outermost first. It makes one level at
        // a time and never the root, so a missing root ends in the error below.
        if (std::filesystem::create_directory(at, ec)) record.foldersMade.push_back(made);
        if (ec) throw CommandError("cannot make " + at.string() + ": " + ec.message());
    }
    const auto target = root / relative;
    if (!record.isFolder) {
        DomainService::DownloadItemParameter p;
        p.identifier = id;
        auto download = tool.domain(Transfer::yes);
        // If the download throws, `output` is destroyed before commit() and removes its temporary
        // file, so nothing partial stands at the target. A folder item skips this block, as it has
        // no contents to fetch.
        PartialFile output(target.string());
        download.call(p, [&output](std::string_view piece) { output.append(piece); });
        output.commit();
    }
    // Read after commit(), so the size and date recorded are those of the file on disk. lstat
    // describes what stands at the path itself and does not follow a symbolic link.
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) throw CommandError("the placed item is gone: " + target.string());
    record.size = record.isFolder ? 0 : static_cast<std::int64_t>(st.st_size);
    // Seconds are widened to 64 bits before the multiplication: 12 s and 5 ns become 12000000005.
    record.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    try {
        // Recorded last, so a download that failed leaves no record of a placement.
        domains.recordPlaced(domain.identifier, record);
    } catch (const platform::DomainError& e) {
        throw CommandError(std::string("the placement was not recorded: ") + e.what());
    }
    std::printf("placed %s at %s\n", toolsupport::printable(entry.name).c_str(),
                toolsupport::printable(target.string()).c_str());
}

void addGet(Tool& tool) {
    struct Args {
        std::string item, output;
        bool intoDrive = false;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("get", "download an item's contents to a file, or place it in the drive's folder", [&tool, a] {
        auto c = tool.domain(Transfer::yes);
        const auto id = parseItem(a->item);
        // Exactly one destination is accepted: an output file or --into-drive. Both together or
        // neither is an error, raised before any contents are requested.
        if (a->intoDrive) {
            if (!a->output.empty()) throw CommandError("--into-drive places the item itself: give no output file");
            return placeIntoDrive(tool, c, id);
        }
        if (a->output.empty()) throw CommandError("an output file or --into-drive is needed");
        // Only files have contents: a folder is named as one instead of failing in the engine.
        const Entry entry = fetch(c, id);
        if (entry.type == EntryType::folder || entry.type == EntryType::root)
            throw CommandError(itemText(id) + " is a folder");
        DomainService::DownloadItemParameter p;
        p.identifier = id;
        // Written as the bytes arrive; the file appears at its place only once it is whole.
        PartialFile output(a->output);
        // A failed transfer leaves by exception here, so commit() and the success line are reached
        // only with the whole contents written. The name printed comes from this answer, not from
        // the earlier fetch.
        const auto ret = c.call(p, [&output](std::string_view piece) { output.append(piece); });
        output.commit();
        clearProgressLine();
        std::printf("wrote %llu bytes of %s to %s\n", static_cast<unsigned long long>(output.size()),
                    toolsupport::printable(ret.entry.name).c_str(), a->output.c_str());
    });
    sub.add_option("item", a->item, "item")->required();
    sub.add_option("output", a->output, "local file to write");
    sub.add_flag("--into-drive", a->intoDrive,
                 "place the file or folder under the domain's folder at its path, as the file manager's extension "
                 "would when it is opened, and record the placement");
}

// Frees a placed file as the platform does when the file manager makes it online-only.
void addEvict(Tool& tool) {
    auto item = std::make_shared<std::string>();
    auto& sub = tool.command("evict", "remove a file placed by get --into-drive, keeping it online", [&tool, item] {
        // Parsing and formatting again checks the argument and brings it to the form the placement
        // was recorded under. No connection to the engine is opened: this command works through
        // the registry in the container.
        const auto id = itemText(parseItem(*item));
        platform::DomainManager domains(containerOf(tool));
        const auto domain = registeredDomain(tool, domains);
        try {
            domains.evictAndWait(domain.identifier, id);
        } catch (const platform::DomainError& e) {
            // The refusals a user can act on get their own wording; any other code falls through
            // to the registry's own message.
            switch (e.code()) {
                case platform::DomainError::Code::noSuchItem: throw CommandError("item " + id + " is not placed as a file");
                case platform::DomainError::Code::unsyncedEdits:
                    throw CommandError("item " + id + " has changes not uploaded yet, so it was kept");
                case platform::DomainError::Code::busy: throw CommandError("item " + id + " is open in an app, so it was kept");
                default: throw CommandError(std::string("item ") + id + " was not evicted: " + e.what());
            }
        }
        std::printf("evicted %s\n", id.c_str());
    });
    sub.add_option("item", *item, "item")->required();
}

void addThumbnail(Tool& tool) {
    struct Args {
        std::string item, output;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("thumbnail", "save an item's thumbnail to a file (says when there is none)", [&tool, a] {
        auto c = tool.domain();
        const auto id = parseItem(a->item);
        auto [ret, bytes] = c.call(DomainService::FetchThumbnailParameter{id, std::nullopt});
        // Empty bytes mean there is no thumbnail. The command then ends normally and does not
        // touch the output file.
        if (bytes.empty()) {
            // An answer without the item says nothing of why: the item itself says (not signed
            // in, no such item) or it stands and has no thumbnail.
            const Entry entry = ret.entry ? *ret.entry : fetch(c, id);
            std::printf("no thumbnail for %s\n", toolsupport::printable(entry.name).c_str());
            return;
        }
        // Falls back to the item number when the answer carries no entry, which saves a second
        // request just for the name.
        const std::string name = ret.entry ? toolsupport::printable(ret.entry->name) : "item " + itemText(id);
        writeLocalFile(a->output, bytes);
        std::printf("wrote the %zu-byte thumbnail of %s to %s\n", bytes.size(), name.c_str(), a->output.c_str());
    });
    sub.add_option("item", a->item, "item")->required();
    sub.add_option("output", a->output, "local file to write")->required();
}

void addChanges(Tool& tool) {
    struct Args {
        std::string folder = "root";
        std::int64_t since = 0;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("changes", "list changes since a rank", [&tool, a] {
        auto c = tool.domain();
        DomainService::ListChangesParameter p;
        p.folderIdentifier = parseItem(a->folder);
        p.recursive = true;
        p.rank = a->since;
        // Asked for once, before the first page, and sent unchanged with every page after it.
        p.tokenCheckNumber = c.call(DomainService::LatestRankParameter{}).tokenCheckNumber;
        for (;;) {
            auto page = c.call(p);
            for (const auto& e : page.updatedEntries) {
                std::printf("changed ");
                printEntryLine(e);
            }
            for (const auto& id : page.deletedIdentifiers) std::printf("deleted %s\n", itemText(id).c_str());
            // Each page continues from the rank the one before ended at. With --since 0, a first
            // page ending at rank 40 with more to come leads to a request from 40; if that one
            // ends at 55 with no more, "rank 55" is printed, which can serve as the next --since.
            // Without any changes the rank line is still printed.
            p.rank = page.rank;
            if (!page.more) break;
        }
        std::printf("rank %lld\n", static_cast<long long>(p.rank));
    });
    sub.add_option("--since", a->since, "rank the changes come after (default 0)");
    sub.add_option("--folder", a->folder, "folder whose subtree to watch (default root)");
}

}  // namespace

// These calls only declare the subcommands and bind their options; a command's body runs later,
// when Tool::run() starts the chosen one.
void addReadCommands(Tool& tool) {
    addLs(tool);
    addTree(tool);
    addStat(tool);
    addGet(tool);
    addEvict(tool);
    addThumbnail(tool);
    addChanges(tool);
}

}  // namespace orvctl
