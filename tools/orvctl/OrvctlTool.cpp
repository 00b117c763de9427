/*
 * Holds what the subcommands share: the global options, connections to the engine, the text forms
 * of items, and local files. Parsing records the chosen command's function, and Tool::run calls
 * it; the function then asks the Tool for a connection, which for a domain means listing the
 * accounts first to get its secret. Transfers on a terminal draw one process-wide progress line,
 * which has to be cleared or ended before other output. PartialFile gathers bytes beside the
 * target and puts them in place only on commit, sharing one static slot with the signal handler,
 * so only one may be in progress at a time.
 */
#include "tools/orvctl/OrvctlTool.h"

#include "Common/AccountService.h"
#include "Common/DomainService.h"
#include "platform/AsciiText.h"
#include "platform/Container.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace orvctl {
namespace {

// Transfers smaller than this end before a progress line would help.
constexpr std::uint64_t progressThreshold = std::uint64_t{4} << 20;
constexpr auto progressInterval = std::chrono::milliseconds(200);

// The one progress line on standard error, redrawn in place while a transfer of a known size
// runs on a terminal, and ended before anything else is printed.
class ProgressLine {
public:
    void update(std::uint64_t done, std::uint64_t total) {
        // A total of exactly 4194304 bytes (4 << 20) draws the line and one byte less does not.
        // This also keeps zero away from the division below.
        if (total < progressThreshold) return;
        const auto now = std::chrono::steady_clock::now();
        // The first draw and the one at done == total skip the interval, so a finished transfer
        // shows 100% instead of stopping at its last timed redraw.
        if (open_ && done < total && now - drawn_ < progressInterval) return;
        drawn_ = now;
        const double mib = 1024.0 * 1024.0;
        // Multiplying before dividing keeps the integer percentage meaningful: 3 MiB of 12 MiB
        // gives 25, where done / total alone would give 0.
        std::fprintf(stderr, "\r%.1f of %.1f MiB (%d%%)", static_cast<double>(done) / mib,
                     static_cast<double>(total) / mib, static_cast<int>(done * 100 / total));
        std::fflush(stderr);
        open_ = true;
    }
    // Ends the line, leaving it on the screen above what comes next (an error line).
    void end() {
        if (!open_) return;
        std::fputc('\n', stderr);
        open_ = false;
    }
    // Erases the line, so that what comes next (a result on standard output) takes its place.
    void clear() {
        if (!open_) return;
        // Goes back to the first column and erases to the end of the line, leaving the cursor
        // where the next output starts.
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        open_ = false;
    }

private:
    bool open_ = false;
    // Read only while open_ is true, so its initial value does not matter.
    std::chrono::steady_clock::time_point drawn_;
};

// A single instance, because the connection's progress callback and the free functions below must
// act on the same line.
ProgressLine& progressLine() {
    static ProgressLine line;
    return line;
}

}  // namespace

Tool::Tool(CLI::App& app) : app_(app) {
    app.add_option("--host", options_.host, "address of the engine")->capture_default_str();
    app.add_option("--port", options_.port, "port of the engine's local API")
        ->check(toolsupport::portRange(false))
        ->capture_default_str();
    app.add_option("--container", options_.container, "the engine's container folder (default: as the engine finds it)");
    app.add_option("--domain", options_.domain, "identifier of the domain to act on");
    app.add_option("--timeout", options_.timeoutSeconds,
                   "seconds to wait for the engine to answer, or for a transfer to move, before giving up")
        ->check(CLI::Range(1, 24 * 3600))
        ->capture_default_str();
}

CLI::App& Tool::command(const std::string& name, const std::string& description, std::function<void()> run) {
    CLI::App* sub = app_.add_subcommand(name, description);
    // Parsing only stores the function, so the command runs after the whole command line was
    // accepted and its exceptions reach main's handlers. The callback holds this, so the Tool must
    // not move.
    sub->callback([this, run = std::move(run)] { chosen_ = run; });
    return *sub;
}

void Tool::run() const {
    if (chosen_) {
        // If the command throws, the clear is skipped and main ends the line instead, which leaves
        // the progress visible above the error.
        chosen_();
        progressLine().clear();
    }
}

void Tool::configure(DomainConnection& connection, Transfer transfer) const {
    const std::chrono::milliseconds timeout = std::chrono::seconds(options_.timeoutSeconds);
    if (transfer == Transfer::yes) {
        // A transfer may take as long as it keeps moving.
        connection.setTimeout(std::chrono::hours(24 * 7));
        // For a transfer, --timeout limits the silence and not the whole call: with 60, an
        // hour-long download goes on, but one that stalls for a minute is given up.
        connection.setIdleTimeout(timeout);
        // Progress is set up only for a terminal, so a redirected standard error collects no
        // redrawn lines.
        if (::isatty(STDERR_FILENO))
            connection.setProgress([](std::uint64_t done, std::uint64_t total) { progressLine().update(done, total); });
    } else {
        connection.setTimeout(timeout);
    }
}

std::filesystem::path Tool::container() const {
    return options_.container.empty() ? platform::Container::resolve(platform::Container::processEnvironment())
                                      : std::filesystem::path(options_.container);
}

DomainConnection Tool::accounts() const {
    auto connection = DomainConnection::forAccounts(options_.host, static_cast<std::uint16_t>(options_.port), container());
    configure(connection, Transfer::no);
    return connection;
}

DomainConnection Tool::domain(Transfer transfer) const {
    if (options_.domain.empty()) throw UsageError("this command needs --domain");
    // Every call costs this listing request before the command's own. The match below is exact, so
    // --domain must repeat the identifier's letter case, unlike in isAccountDomain.
    auto list = accounts().call(AccountService::ListAccountParameter{});
    for (const auto& account : list.accounts)
        if (account.identifier == options_.domain) {
            DomainConnection connection(options_.host, static_cast<std::uint16_t>(options_.port), account.identifier,
                                        account.secret);
            configure(connection, transfer);
            return connection;
        }
    throw CommandError("no domain with the identifier " + options_.domain);
}

// Any failure, an unreachable engine included, comes back as no settings. Callers must read that
// as unknown, not as a setting that is off.
std::optional<OrvFacade::SettingsReturn> Tool::settings() const {
    try {
        return accounts().call(OrvFacade::SettingsParameter{});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool Tool::isAccountDomain(const OrvFacade::SettingsReturn& settings) const {
    return settings.account && platform::equalsIgnoringAsciiCase(*settings.account, options_.domain);
}

void endProgressLine() { progressLine().end(); }
void clearProgressLine() { progressLine().clear(); }

ItemIdentifier parseItem(const std::string& text) {
    if (text == "root") return ItemIdentifier::rootContainer;
    if (text == "trash") return ItemIdentifier::trashContainer;
    std::int64_t value = 0;
    // The parse stops at the first character that is no digit, so "12x" yields 12 and only the
    // check of the end rejects it. Empty text and numbers beyond 64 bits report an error; a
    // leading minus is accepted.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        throw UsageError("'" + text + "' is not an item: use a number, \"root\" or \"trash\"");
    return ItemIdentifier(value);
}

void checkName(const std::string& name) {
    if (name.empty()) throw UsageError("a name cannot be empty");
    // Only these two exact names are refused; "..a" passes.
    if (name == "." || name == "..") throw UsageError("'" + name + "' cannot name an item");
    if (name.find('/') != std::string::npos)
        throw UsageError("'" + toolsupport::printable(name) + "' cannot name an item: a name holds no \"/\"");
}

// Gives back the words parseItem accepts for the two special containers, so they can be typed
// again as arguments.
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

// The depth indents the name alone, by two spaces a level, so the columns before it stay aligned.
// The slash marks folders but not the root, which has a type of its own.
void printEntryLine(const Entry& e, int depth) {
    clearProgressLine();
    std::printf("%-8s %-6s %10lld  %s%s%s\n", itemText(e.identifier).c_str(), typeText(e.type),
                static_cast<long long>(e.size), std::string(static_cast<std::size_t>(depth) * 2, ' ').c_str(),
                toolsupport::printable(e.name).c_str(), e.type == EntryType::folder ? "/" : "");
}

std::vector<Entry> listAll(const DomainConnection& c, ItemIdentifier folder, bool recursive) {
    std::vector<Entry> out;
    DomainService::ListFolderParameter p;
    p.folderIdentifier = folder;
    p.recursive = recursive;
    // Asks for page after page until one is marked complete or brings no cursor, since there is
    // then nothing to continue from. The listed folder itself is dropped if it appears among the
    // entries.
    for (;;) {
        auto page = c.call(p);
        for (auto& e : page.entries)
            if (e.identifier != folder) out.push_back(std::move(e));
        if (page.complete || !page.nextCursor) break;
        p.cursor = *page.nextCursor;
    }
    return out;
}

Entry fetch(const DomainConnection& c, ItemIdentifier id) { return c.call(DomainService::FetchItemParameter{id}).entry; }

DomainService::FetchItemReturn fetchFolder(const DomainConnection& c, ItemIdentifier id) {
    auto found = c.call(DomainService::FetchItemParameter{id});
    // The root has its own entry type, so testing for folders alone would refuse it.
    if (found.entry.type != EntryType::folder && found.entry.type != EntryType::root)
        throw CommandError(itemText(id) + " is not a folder");
    return found;
}

std::string readLocalFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Raised as a usage error, so a wrong path exits with 2, like a mistyped command line. The
    // content is then read into memory whole.
    if (!in) throw UsageError("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeLocalFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw CommandError("cannot write " + path);
}

namespace {

// The temporary file of the PartialFile being written, for the stop signals' handler.
char pendingTemporary[4096];
// Of a type that a signal handler may read. It is set after the path is copied, so the handler
// does not act on an unfinished one.
volatile std::sig_atomic_t pendingSet = 0;

// Makes only calls that are allowed in a signal handler. Restoring the default action and raising
// the signal again ends the process by that signal, so the parent sees the real cause.
extern "C" void removePendingAndStop(int signal) {
    if (pendingSet) ::unlink(pendingTemporary);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

PartialFile::PartialFile(std::string path) : path_(std::move(path)) {
    const std::filesystem::path target(path_);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Placed in the target's folder because a rename cannot cross file systems. For "out/a.txt"
    // the template is "out/.a.txt.orvctl-XXXXXX", and mkostemp replaces the six X in place.
    temporary_ = (folder / ("." + target.filename().string() + ".orvctl-XXXXXX")).string();
    // The path and its terminating zero must fit the handler's buffer, so 4095 characters pass and
    // 4096 do not. Checking before the file is created leaves nothing behind on a throw.
    if (temporary_.size() >= sizeof pendingTemporary) throw CommandError("cannot write " + path_ + ": the path is too long");
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ < 0) throw CommandError("cannot write " + path_ + ": " + std::strerror(errno));
    // The mode a plain new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    // The order is path, flag, handlers: once a handler can run, it finds a complete path to
    // remove.
    std::memcpy(pendingTemporary, temporary_.c_str(), temporary_.size() + 1);
    pendingSet = 1;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, removePendingAndStop);
}

PartialFile::~PartialFile() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
    pendingSet = 0;
    // A descriptor still open means that commit did not finish, so the temporary is removed and
    // the target keeps its old content.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
}

void PartialFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take fewer bytes than offered: if 60 of 100 go out, the next round offers
        // the other 40. An interrupted call wrote nothing and is repeated with the same bytes, and
        // size_ counts only what was written.
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CommandError("cannot write " + path_ + ": " + std::strerror(errno));
        size_ += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PartialFile::commit() {
    // Syncing before the rename makes sure that the final name does not come to stand for data
    // still missing from the disk. If either step fails, fd_ stays open and the destructor removes
    // the temporary.
    if (::fsync(fd_) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0)
        throw CommandError("cannot write " + path_ + ": " + std::strerror(errno));
    // The temporary name is gone after the rename, so the handler has nothing left to remove.
    pendingSet = 0;
    ::close(fd_);
    // Tells the destructor that the file is in place and must not be cleaned up.
    fd_ = -1;
}

std::string describe(const CommonError& error) {
    // At most one detail follows the reason: the item's identifier, else the entry's, else the
    // message.
    std::string text = error.reasonPhrase();
    if (const auto id = error.itemIdentifier())
        text += ": item " + itemText(*id);
    else if (const auto* entry = error.entry())
        text += ": item " + itemText(entry->identifier);
    else if (const auto* message = error.message())
        text += ": " + *message;
    return text + " (HTTP " + std::to_string(error.httpStatus()) + ")";
}

}  // namespace orvctl
