// What every orvctl subcommand shares: the options that pick the engine and the domain, the
// connections to the engine's local API, the names of items on the command line, listing lines
// and the progress line of transfers.
//
// A subcommand is declared in one function (see Commands.h): its options, and what it runs once
// the command line is understood. Options of the tool may stand before or after the subcommand.
#pragma once

#include "Common/DomainService.h"
#include "Common/Endpoints.h"
#include "Common/Entry.h"
#include "Common/OrvFacade.h"
#include "Extension/DomainConnection.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace orvctl {

using DomainService::Entry;
using DomainService::EntryType;
using DomainService::ItemIdentifier;

inline constexpr std::string_view program = "orvctl";
// How long a call may wait for the engine, or a transfer stand still, unless --timeout says.
inline constexpr int defaultTimeoutSeconds = 60;

// A request that cannot be made as given; printed as the one error line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine's answer is an error for the command (an item of the wrong kind, a change that lost
// a race); printed as the one error line.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string host = "127.0.0.1";
    int port = defaultPort;
    std::string container;
    std::string domain;
    int timeoutSeconds = defaultTimeoutSeconds;
};

// Whether a call moves an item's contents (no bound on its whole time, a progress line).
enum class Transfer { no, yes };

class Tool {
public:
    explicit Tool(CLI::App& app);

    // Declares the subcommand `name`; `run` is what it does.
    CLI::App& command(const std::string& name, const std::string& description, std::function<void()> run);

    // Runs the subcommand the command line chose.
    void run() const;

    // The engine's container: --container, else where the engine finds it.
    std::filesystem::path container() const;
    // The account routes, with the local client key from the container.
    DomainConnection accounts() const;
    // The domain named by --domain, with its secret found through the account routes.
    DomainConnection domain(Transfer transfer = Transfer::no) const;

    const Options& options() const { return options_; }

    // The drive's settings as the engine's facade reports them; none when it does not (an engine
    // without those routes): the checks that read them then leave the answer to the engine.
    std::optional<OrvFacade::SettingsReturn> settings() const;
    // Whether --domain is the signed-in account's drive, by those settings.
    bool isAccountDomain(const OrvFacade::SettingsReturn& settings) const;

private:
    void configure(DomainConnection& connection, Transfer transfer) const;

    CLI::App& app_;
    Options options_;
    std::function<void()> chosen_;
};

// "root", "trash" or an item number.
ItemIdentifier parseItem(const std::string& text);
// A name the file manager could give an item: not empty, not "." or "..", no "/". A usage error
// that says which, otherwise.
void checkName(const std::string& name);
// The item as the command line names it.
std::string itemText(ItemIdentifier id);
const char* typeText(EntryType type);

// "<item> <type> <size>  <indent><name>[/]"; names are made printable.
void printEntryLine(const Entry& entry, int depth = 0);

// Every entry below `folder`, page after page (a root listing itself is left out).
std::vector<Entry> listAll(const DomainConnection& connection, ItemIdentifier folder, bool recursive);
Entry fetch(const DomainConnection& connection, ItemIdentifier id);
// The folder `id`, which a listing reads or a change goes into, with the tree builder that serves
// it (none on a plain domain); a command error "<item> is not a folder" when it is a file.
DomainService::FetchItemReturn fetchFolder(const DomainConnection& connection, ItemIdentifier id);

std::string readLocalFile(const std::string& path);
void writeLocalFile(const std::string& path, const std::string& bytes);

// A local file written in pieces: the bytes go to a hidden temporary file beside `path`, which
// takes its place only at commit(). Destroyed before that (a failed transfer), or the process
// stopped by SIGINT, SIGTERM or SIGHUP meanwhile, the temporary file is removed: no partial file
// is ever left at `path`. One at a time per process. Failures throw CommandError.
class PartialFile {
public:
    explicit PartialFile(std::string path);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void append(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    // Syncs the bytes and renames the temporary file to `path`.
    void commit();

private:
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Ends a progress line left on the terminal, before an error line is printed.
void endProgressLine();
// Clears a progress line from the terminal, before a transfer's result is printed.
void clearProgressLine();

// The error line for an error the engine sent, naming items as the command line does.
std::string describe(const CommonError& error);

}  // namespace orvctl
