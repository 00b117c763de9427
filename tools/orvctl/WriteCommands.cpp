// Changing a domain: new folders and files, saves over files, renames, moves, the trash and
// deletion.
//
// On an account domain, put and overwrite send the file's bytes straight to the signed storage
// addresses the engine hands out (a resumable upload; --identity resumes an earlier run); a plain
// domain takes the bytes inline.

#include "Common/CommonError.h"
#include "Common/DomainService.h"
#include "tools/orvctl/Commands.h"
#include "Extension/OrvUploader.h"
#include "Extension/SharedUploadSettings.h"
#include "platform/HttpClient.h"
#include "platform/SharedDefaults.h"
#include "tools/orvctl/OrvctlTool.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>

namespace orvctl {

std::string freshRequestId() {
    std::random_device source;
    std::uniform_int_distribution<int> byte(0, 255);
    unsigned char bytes[16];
    for (auto& b : bytes) b = static_cast<unsigned char>(byte(source));
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    char digits[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

namespace {

// "CONTENT:METADATA", the two components of an item's version; none for an empty text (the
// change is then based on the item's current version).
std::optional<DomainService::Version> parseBase(const std::string& text) {
    if (text.empty()) return std::nullopt;
    DomainService::Version version;
    const auto colon = text.find(':');
    auto number = [&](std::size_t from, std::size_t to, std::int64_t& out) {
        auto [end, error] = std::from_chars(text.data() + from, text.data() + to, out);
        return from < to && error == std::errc() && end == text.data() + to;
    };
    if (colon == std::string::npos || !number(0, colon, version.content) ||
        !number(colon + 1, text.size(), version.metadata))
        throw UsageError("'" + text + "' is not a base: use CONTENT:METADATA, two whole numbers");
    return version;
}

// Runs `request` and repeats it unchanged while the engine answers 408 (its outcome is not known
// yet), until `seconds` have passed.
template <class Request>
auto retrying(int seconds, Request&& request) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        try {
            return request();
        } catch (const CommonError& e) {
            if (e.httpStatus() != 408 || std::chrono::steady_clock::now() >= until) throw;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// --retry-for, on the commands that change the drive.
void addRetryOption(CLI::App& command, int& seconds) {
    command.add_option("--retry-for", seconds, "repeat the request while it is answered 408, for up to SECONDS")
        ->check(CLI::Range(0, 86400));
}

constexpr const char* baseHelp = "version CONTENT:METADATA the change is based on, the same in a repeat (default: the current)";

// --request-id: the identifier the file manager gives a new item, a UUID.
void addRequestIdOption(CLI::App& command, std::string& requestId, const std::string& help) {
    command.add_option("--request-id", requestId, help)->check(toolsupport::uuidText());
}

using Settings = std::optional<OrvFacade::SettingsReturn>;

// A switch of the drive's settings that lets the account's drive take a kind of change, and the
// change as its refusal names it.
struct Switch {
    std::string_view name;
    std::string_view change;
};
constexpr Switch folderChanges{"folder-changes", "Changing folders"};
constexpr Switch fileUploads{"file-uploads", "Uploading"};
constexpr Switch fileOrganization{"file-organization", "Renaming and moving files"};
constexpr Switch fileDeletion{"file-deletion", "Deleting"};
constexpr Switch fileSaves{"file-saves", "Saving"};

// Whether `which` is off on the account's drive (false for any other domain, and when the engine
// does not say).
bool switchedOff(const Tool& tool, const Settings& settings, const Switch& which) {
    if (!settings || !tool.isAccountDomain(*settings)) return false;
    for (const auto& each : settings->switches)
        if (each.name == which.name) return !each.on;
    return false;
}

// As the file manager offers no change its drive does not take, a change whose switch is off on
// the account's drive is refused before anything is sent, naming the command that turns it on.
void refuseIfSwitchedOff(const Tool& tool, const Settings& settings, const Switch& which) {
    if (switchedOff(tool, settings, which))
        throw CommandError(std::string(which.change) + " is turned off (orvale-server settings set " +
                           std::string(which.name) + " on turns it on)");
}

// The drive's settings, for the checks of a change: asked of the engine only for a domain that a
// tree serves (as `found`, any item of it, says), since only the account's drive has them.
Settings driveSettings(const Tool& tool, const DomainService::FetchItemReturn& found) {
    if (!found.domainIdentifier) return std::nullopt;
    return tool.settings();
}

// Any item of the domain, for driveSettings: `id` when the change reads it anyway, else the root.
DomainService::FetchItemReturn lookUp(const DomainConnection& c, std::optional<ItemIdentifier> id) {
    return c.call(DomainService::FetchItemParameter{id.value_or(ItemIdentifier::rootContainer)});
}

// The folder a change puts something into: a folder, and not the top of the account's drive,
// which holds only its spaces (`what` says what cannot be put there: "folders can't be made").
// The folder as it stands, and the drive's settings.
std::pair<DomainService::FetchItemReturn, Settings> intoFolder(const Tool& tool, const DomainConnection& c,
                                                               ItemIdentifier folder, std::string_view what) {
    auto found = fetchFolder(c, folder);
    Settings settings = driveSettings(tool, found);
    if (folder == ItemIdentifier::rootContainer && settings && tool.isAccountDomain(*settings))
        throw CommandError(std::string(what) + " beside the spaces: the top of the account's drive holds only its spaces");
    return {std::move(found), std::move(settings)};
}

void addMkdir(Tool& tool) {
    struct Args {
        std::string parent, name, requestId;
        int retryFor = 0;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("mkdir", "create a folder", [&tool, a] {
        checkName(a->name);
        const auto parent = parseItem(a->parent);
        auto c = tool.domain();
        const auto [folder, settings] = intoFolder(tool, c, parent, "folders can't be made");
        refuseIfSwitchedOff(tool, settings, folderChanges);
        DomainService::CreateParameter p;
        p.identifier = a->requestId.empty() ? freshRequestId() : a->requestId;
        p.parent = parent;
        p.name = a->name;
        p.type = EntryType::folder;
        p.metadata = DomainService::EntryMetadata::emptyFolder;
        printEntryLine(retrying(a->retryFor, [&] { return c.call(p, ""); }).entry);
    });
    sub.add_option("parent", a->parent, "parent folder item")->required();
    sub.add_option("name", a->name, "name of the new folder")->required();
    addRequestIdOption(sub, a->requestId, "identifier of this create, the same in a repeat (default: a fresh UUID)");
    addRetryOption(sub, a->retryFor);
}

// What put and overwrite take for an upload.
struct UploadArgs {
    std::string file, identity;
    std::int64_t waitSeconds = 120;
};

void addUploadOptions(CLI::App& command, UploadArgs& a) {
    command.add_option("file", a.file, "local file")->required()->check(CLI::ExistingFile);
    command.add_option("--identity", a.identity, "resume the upload of this identity (it is printed first)");
    command.add_option("--wait", a.waitSeconds, "seconds to keep retrying waits and rate limits")
        ->check(CLI::Range(0, 7 * 24 * 3600))
        ->capture_default_str();
}

OrvUploader::Options uploadOptions(const Tool& tool, const UploadArgs& a) {
    OrvUploader::Options options;
    options.file = a.file;
    // The user's upload pause holds the parts, as it holds the extension's.
    // The speed limit too, asked before each request that sends bytes.
    auto settings = std::make_shared<OrvUploadSettings>(sharedUploadSettings(tool.container()));
    options.pausedUntil = [settings] { return settings->pausedUntil(std::chrono::system_clock::now()); };
    options.uploadLimit = [settings] { return settings->uploadLimitBytesPerSecond(); };
    if (!a.identity.empty()) options.identity = a.identity;
    options.wait = std::chrono::seconds(std::max<std::int64_t>(0, a.waitSeconds));
    struct stat st {};
    if (::stat(a.file.c_str(), &st) == 0) {
        // The file's modification date, to the nanosecond, for the date the drive shows. Whole
        // seconds are moved to the reference date before the fraction is added, so no bit of the
        // fraction is lost on the way.
        const auto reference = static_cast<std::int64_t>(DomainService::Date::referenceDateSince1970);
        options.modificationDate = DomainService::Date{static_cast<double>(st.st_mtim.tv_sec - reference) +
                                                       static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
    }
    return options;
}

// Uploads through the engine's upload control; none when the domain takes no uploads that way (a
// plain domain answers the route as not implemented before anything is sent).
std::optional<Entry> upload(const DomainConnection& c, const OrvUploader::Options& options) {
    OrvUploader::Engine engine = [&c](const OrvUploadRequest& request) {
        return c.call(OrvUploadBridgeParameter{}, json::encode(request));
    };
    // The storage addresses carry their own signature: this client sends no credential, follows
    // no redirect and allows a part the time a large one takes.
    platform::HttpClient::Profile profile;
    profile.totalTimeout = std::chrono::minutes(30);
    auto storage = std::make_shared<platform::HttpClient>(profile);
    OrvUploader uploader(std::move(engine), std::move(storage));
    try {
        auto result = uploader.upload(options, [](std::string_view line) {
            clearProgressLine();
            toolsupport::printLine(line);  // it may quote the engine's or the service's words
            std::fflush(stdout);
        });
        if (result.conflictedCopyId) std::printf("saved as a conflicted copy\n");
        return result.entry;
    } catch (const CommonError& e) {
        if (e.errorCase() == CommonError::Case::notImplemented) return std::nullopt;
        throw;
    } catch (const OrvUploader::Failure& e) {
        throw CommandError(std::string("upload failed: ") + e.what());
    }
}

// A new file whose name the user listed among the names never uploaded stays where it is: refused
// before anything is sent, as the extension leaves such a file out.
void refuseIfIgnored(const Tool& tool, const std::string& name) {
    const OrvIgnoreList::Matcher matcher(OrvIgnoreList::patterns(sharedIgnoreList(
        std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(tool.container())))));
    if (const auto pattern = matcher.match(name))
        throw CommandError("\"" + toolsupport::printable(name) + "\" is not uploaded: it matches \"" +
                           toolsupport::printable(*pattern) + "\" of the names never uploaded");
}

void addPut(Tool& tool) {
    struct Args : UploadArgs {
        std::string parent, name, requestId;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("put", "upload a local file as a new item", [&tool, a] {
        const auto parent = parseItem(a->parent);
        const auto name = a->name.empty() ? std::filesystem::path(a->file).filename().string() : a->name;
        checkName(name);
        refuseIfIgnored(tool, name);
        auto c = tool.domain(Transfer::yes);
        const auto [folder, settings] = intoFolder(tool, c, parent, "files can't be put");
        if (folder.domainIdentifier) {
            // Served by a tree: into a Docs folder the file becomes a document, as the extension
            // would make it; anywhere else it goes up through the engine's upload control.
            if (auto document = putDocument(c, tool, folder.entry, name, a->file, a->requestId))
                return printEntryLine(*document);
            refuseIfSwitchedOff(tool, settings, fileUploads);
            auto options = uploadOptions(tool, *a);
            options.parent = parent;
            options.name = name;
            if (auto entry = upload(tool.domain(), options)) return printEntryLine(*entry);
        }
        // A plain domain: the bytes go inline. The engine saves over a file that holds the name
        // when it has the same size, and otherwise moves it aside to a free name or saves over it;
        // the output says which.
        std::optional<Entry> holder;
        for (auto& sibling : listAll(c, parent, false))
            if (sibling.name == name) holder = std::move(sibling);
        DomainService::CreateParameter p;
        p.parent = parent;
        p.name = name;
        p.type = EntryType::file;
        p.onClash = DomainService::NameClashChoice::decide;
        p.contentStorageType = DomainService::ContentStorageType::inline_();
        const Entry created = c.call(p, readLocalFile(a->file)).entry;
        printEntryLine(created);
        if (!holder) return;
        if (holder->identifier == created.identifier)
            return (void)std::printf("saved over %s, which held that name\n", itemText(created.identifier).c_str());
        const Entry moved = fetch(c, holder->identifier);
        std::printf("%s, which held that name, is now \"%s\"\n", itemText(moved.identifier).c_str(),
                    toolsupport::printable(moved.name).c_str());
    });
    sub.add_option("parent", a->parent, "parent folder item")->required();
    addUploadOptions(sub, *a);
    sub.add_option("--name", a->name, "name of the item (default: the file's name)");
    addRequestIdOption(sub, a->requestId,
                       "into a Docs folder: identifier of this create, the same in a repeat (default: a fresh UUID)");
}

// overwrite: a document (a Markdown file of a Docs folder) is saved as a document; any other file
// is uploaded as its new contents. Both over the content version the local copy was read at.
void addOverwrite(Tool& tool) {
    struct Args : UploadArgs {
        std::string item;
        std::optional<std::int64_t> base;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("overwrite", "save a local file as the new contents of a file or a document", [&tool, a] {
        const auto id = parseItem(a->item);
        auto c = tool.domain();
        const auto found = c.call(DomainService::FetchItemParameter{id});
        const Entry& current = found.entry;
        if (current.type != EntryType::file) throw CommandError(itemText(id) + " is not a file");
        const std::int64_t base = a->base.value_or(current.version.content);
        if (current.userInfo->isDocument.value_or(false))
            return printEntryLine(saveDocument(tool.domain(Transfer::yes), tool, current, readLocalFile(a->file), base));
        if (found.domainIdentifier) {
            // Served by a tree: the new contents go up through the engine's upload control.
            refuseIfSwitchedOff(tool, driveSettings(tool, found), fileSaves);
            auto options = uploadOptions(tool, *a);
            options.parent = current.parent;
            options.name = current.name;
            options.existingItem = id;
            options.saveRevision = base;
            if (auto entry = upload(c, options)) return printEntryLine(*entry);
        }
        DomainService::ModifyContentsParameter p;
        p.identifier = id;
        p.baseVersion = current.version;
        p.baseVersion.content = base;
        p.contentStorageType = DomainService::ContentStorageType::inline_();
        const auto saved = tool.domain(Transfer::yes).call(p, readLocalFile(a->file));
        printEntryLine(saved.entry);
        // A plain domain saves over the current contents all the same and keeps them beside.
        if (!saved.appliedAtBase)
            std::printf("content version %lld is not the current one: saved over the current contents, which are "
                        "kept as a conflict version\n",
                        static_cast<long long>(base));
    });
    sub.add_option("item", a->item, "file or document item")->required();
    addUploadOptions(sub, *a);
    sub.add_option("--base", a->base, "content version the local copy was read at (default: the current one)");
}

// rename and mv: one metadata change against the given base, or the item's current version. A
// change answered with the item as it stands prints it and fails.
struct ModifyArgs {
    std::string item, name, parent, base;
    int retryFor = 0;
};

void modify(Tool& tool, const ModifyArgs& a, bool rename) {
    const auto base = parseBase(a.base);
    const auto id = parseItem(a.item);
    if (rename || !a.name.empty()) checkName(a.name);
    std::optional<ItemIdentifier> parent;
    if (!rename) parent = parseItem(a.parent);
    auto c = tool.domain();
    // The item is read once: for the base when none is given, to tell which switch decides (a
    // folder's or a file's) and to tell an answer that changed since.
    std::optional<Entry> item;
    const auto current = [&]() -> const Entry& {
        if (!item) item = fetch(c, id);
        return *item;
    };
    Settings settings;
    if (parent) {
        settings = intoFolder(tool, c, *parent, "nothing can be moved").second;
    } else {
        auto found = lookUp(c, base ? std::nullopt : std::optional(id));
        if (!base) item = found.entry;
        settings = driveSettings(tool, found);
    }
    if (switchedOff(tool, settings, folderChanges) || switchedOff(tool, settings, fileOrganization))
        refuseIfSwitchedOff(tool, settings, current().type == EntryType::folder ? folderChanges : fileOrganization);
    DomainService::ModifyMetadataParameter p;
    p.identifier = id;
    // What the change keeps (a move's name, a rename's place) tells whether the answered item
    // changed since.
    const Entry before = current();
    p.baseVersion = base ? *base : before.version;
    if (rename || !a.name.empty()) p.newName = a.name;
    p.newParent = parent;
    DomainService::ModifyMetadataReturn ret;
    try {
        ret = retrying(a.retryFor, [&] { return c.call(p); });
    } catch (const CommonError& e) {
        // Gone from the service meanwhile (a teammate deleted it): say which item.
        if (e.errorCase() != CommonError::Case::notFound || e.itemIdentifier() != id) throw;
        throw CommandError("Not found: item " + itemText(id) + " \"" + before.name + "\" is no longer there (HTTP " +
                           std::to_string(e.httpStatus()) + ")");
    }
    printEntryLine(ret.entry);
    if (ret.stale) throw CommandError("the item changed meanwhile; nothing was changed");
    if (ret.entry.name != p.newName.value_or(before.name) || ret.entry.parent != p.newParent.value_or(before.parent))
        std::printf("done; the item has changed since\n");
}

void addRename(Tool& tool) {
    auto a = std::make_shared<ModifyArgs>();
    auto& sub = tool.command("rename", "rename an item", [&tool, a] { modify(tool, *a, true); });
    sub.add_option("item", a->item, "item")->required();
    sub.add_option("name", a->name, "new name")->required();
    sub.add_option("--base", a->base, baseHelp);
    addRetryOption(sub, a->retryFor);
}

void addMv(Tool& tool) {
    auto a = std::make_shared<ModifyArgs>();
    auto& sub = tool.command("mv", "move an item to another folder", [&tool, a] { modify(tool, *a, false); });
    sub.add_option("item", a->item, "item")->required();
    sub.add_option("parent", a->parent, "new parent folder item")->required();
    sub.add_option("--name", a->name, "new name, in the same change");
    sub.add_option("--base", a->base, baseHelp);
    addRetryOption(sub, a->retryFor);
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
        std::string item, base;
        bool recursive = false;
        int retryFor = 0;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("rm", "delete an item", [&tool, a] {
        const auto base = parseBase(a->base);
        const auto id = parseItem(a->item);
        auto c = tool.domain();
        const auto found = lookUp(c, base ? std::nullopt : std::optional(id));
        refuseIfSwitchedOff(tool, driveSettings(tool, found), fileDeletion);
        DomainService::DeleteItemParameter p{id, base ? *base : found.entry.version, a->recursive};
        const auto answer = retrying(a->retryFor, [&] { return c.call(p); });
        // A repeat of a delete that was made: done all the same.
        std::printf("%s %s\n", answer.alreadyDone == true ? "already deleted" : "deleted", itemText(id).c_str());
    });
    sub.add_option("item", a->item, "item")->required();
    sub.add_flag("-r,--recursive", a->recursive, "with everything below it");
    sub.add_option("--base", a->base, baseHelp);
    addRetryOption(sub, a->retryFor);
}

void addRestore(Tool& tool) {
    struct Args {
        std::vector<std::string> items;
        int retryFor = 0;
    };
    auto a = std::make_shared<Args>();
    auto& sub = tool.command("restore", "put items back from Recently Deleted", [&tool, a] {
        DomainService::PutBackParameter p;
        for (const auto& text : a->items) p.identifiers.push_back(parseItem(text));
        auto c = tool.domain();
        const auto answer = retrying(a->retryFor, [&] { return c.call(p); });
        const auto already = static_cast<std::size_t>(answer.alreadyDone.value_or(0));
        if (already < p.identifiers.size()) std::printf("put back %zu item(s)\n", p.identifiers.size() - already);
        if (already > 0) std::printf("already put back %zu item(s)\n", already);
    });
    sub.add_option("ids", a->items, "items of a Recently Deleted folder")->required();
    addRetryOption(sub, a->retryFor);
}

}  // namespace

void addWriteCommands(Tool& tool) {
    addMkdir(tool);
    addPut(tool);
    addOverwrite(tool);
    addRename(tool);
    addMv(tool);
    addTrash(tool);
    addRm(tool);
    addRestore(tool);
}

}  // namespace orvctl
