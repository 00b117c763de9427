// The commands of the facade's reports and repairs: pending, documents, transfers, reconcile.
// A repair hands the engine only the id of a line; the engine finds the line in a report it reads
// afresh ("no such row" otherwise).
#include "Common/OrvFacadeReports.h"
#include "tools/orvale-server/FacadeCommands.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace facadecommands {
namespace {

// What the command line keeps of its arguments until a command runs.
struct Arguments {
    // Shared by the --json flags of all four reports, since one run of the program prints one
    // report.
    bool json = false;
    // Filled by whichever action was chosen: an id from the pending list for retry, dismiss and
    // discard there, or one from the documents list for retry, clear and export.
    std::string id;
    std::string file;
    std::string space;
    // In seconds; the initial value is what the engine gets when --since is not given.
    std::int64_t since = 3600;
    // Stays false unless --apply is given, so a plain reconcile only reports.
    bool apply = false;
};

void printPending(const OrvFacade::PendingReturn& report) {
    // With an uploads error the list may be incomplete, so an empty one is not reported as "no
    // unconfirmed changes"; the error is printed at the end instead.
    if (report.writes.empty() && !report.uploadsError) printLine("no unconfirmed changes");
    for (const auto& row : report.writes) {
        std::string actions;
        if (row.canRetry) actions += " retry";
        if (row.canDismiss) actions += " dismiss";
        if (row.canDiscard) actions += " discard";
        // Each action is appended with a leading space and substr(1) drops the first one: " retry
        // dismiss" becomes "[retry dismiss]". A row with no permitted action gets no brackets, and
        // one with attempts 2 shows "(sent 2x)".
        printLine(row.id + "  " + row.kind + " " + row.action + "  " + row.title +
                  (row.attempts > 0 ? "  (sent " + std::to_string(row.attempts) + "x)" : "") +
                  (actions.empty() ? "" : "  [" + actions.substr(1) + "]"));
        if (row.detail) printLine("    " + *row.detail);
    }
    if (report.uploadsError) printLine(*report.uploadsError);
}

void printDocuments(const OrvFacade::DocumentsReturn& report) {
    if (report.rows.empty()) printLine("no kept document saves");
    for (const auto& row : report.rows) {
        std::string actions;
        if (row.canRetry) actions += " retry";
        if (row.canClear) actions += " clear";
        if (row.canExport) actions += " export";
        printLine(row.id + "  " + row.title + (actions.empty() ? "" : "  [" + actions.substr(1) + "]"));
        printLine("    " + row.detail);
        if (row.conflictCopyUrl) printLine("    conflict copy: " + *row.conflictCopyUrl);
    }
}

// Takes seconds since the Unix epoch and gives UTC, which the trailing Z states. The cast drops
// the fraction: 86400.9 gives 1970-01-02T00:00:00Z. With a four-digit year the text takes 20
// characters and its terminator, well inside the buffer.
std::string timeText(double seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void printTransfers(const OrvFacade::TransfersReturn& report) {
    // The caller must have checked that the summary is present; the transfers command throws a
    // Refusal before it gets here without one.
    const auto& s = *report.summary;
    printLine(s.menuDetail.value_or("no uploads in progress"));
    if (s.progressDetail) printLine(*s.progressDetail);
    printLine("waiting " + std::to_string(s.waiting) + ", sending " + std::to_string(s.sending) +
              ", awaiting confirmation " + std::to_string(s.awaitingConfirmation) + ", confirmed " +
              std::to_string(s.confirmed) + ", unreadable " + std::to_string(s.unreadable));
    // An absent list and an empty one print the same: nothing after the counts.
    if (!report.confirmed) return;
    for (const auto& upload : *report.confirmed)
        printLine("confirmed " + timeText(upload.completedAt) + "  " + upload.fileName.value_or(upload.key));
}

// Writes `bytes` into a new file `path` (0600), never over anything already there, and never
// through a symbolic link; a failed write leaves no file behind.
void writeNewFile(const std::string& path, const std::string& bytes) {
    // O_EXCL makes the existence check and the creation one step, so a file that appears in
    // between is not overwritten. A symbolic link as the last part of the path, even a dangling
    // one, also ends in EEXIST.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) throw Refusal(toolsupport::printable(path) + " exists; nothing was written");
        throw Refusal("cannot create " + toolsupport::printable(path) + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    int failure = 0;
    // write() may take fewer bytes than offered, so each turn goes on from what was accepted: if 4
    // of 10 bytes went out, the next call offers the 6 from offset 4. Empty input skips the loop
    // and leaves an empty file.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            // Interrupted by a signal before any byte was taken: the same range is offered again.
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Some disk errors show only when the data is flushed, so success is not reported before
    // fsync() has passed. After a failed write it is skipped, as the file is removed anyway.
    if (!failure && ::fsync(fd) != 0) failure = errno;
    // Runs on every path so that the descriptor is released, but a close error does not replace an
    // earlier one: the message names the first cause.
    if (::close(fd) != 0 && !failure) failure = errno;
    if (failure) {
        ::unlink(path.c_str());
        // Uses the saved code, because unlink() may have changed errno by now.
        throw Refusal("cannot write " + toolsupport::printable(path) + ": " + std::strerror(failure));
    }
}

// required() rejects a missing argument but accepts an empty string such as "", so the validator
// turns that away before any request is sent. In CLI11 an empty result means the value is
// accepted, and other text is the error.
void addIdArgument(CLI::App& command, std::string& id, const char* description) {
    command.add_option("id", id, description)->required()->check(CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "the id is empty" : ""; }, "ID"));
}

}  // namespace

void addReportCommands(Dispatch& dispatch) {
    // Static because the options write into it and the callbacks read it after this function has
    // returned; a local would leave them with dangling references. The values are set by parsing,
    // so callbacks must read them when they run, not at registration.
    static Arguments args;
    auto& app = dispatch.app();

    // ---- pending ----
    auto* pending = dispatch.add(app, "pending", "list the changes not yet confirmed online (journaled writes, "
                                             "unfinished uploads)",
                                 [](Engine& engine) {
                                     const auto report = engine.call(OrvFacade::PendingParameter{});
                                     args.json ? printJson(report) : printPending(report);
                                     return exitDone;
                                 });
    Dispatch::addJsonFlag(*pending, args.json);
    for (const char* action : {"retry", "dismiss", "discard"}) {
        const std::string name = action;
        const std::string what = name == "retry"     ? "send a listed change again"
                                 : name == "dismiss" ? "give up a listed change whose outcome stayed unknown"
                                                     : "discard a listed unfinished upload";
        // The name is captured by value, since the string of this loop turn is gone when the
        // command runs. It also goes to the engine as the action, so the three words in the loop
        // are part of the request and not just command names.
        auto* command = dispatch.add(*pending, name, what, [name](Engine& engine) {
            // A retry waits for the service's answer to the write.
            engine.setTimeout(std::chrono::minutes(5));
            const auto answer = engine.call(OrvFacade::PendingActionParameter{name, args.id});
            if (answer.syncId)
                printLine("sent; confirmed at sync id " + std::to_string(*answer.syncId));
            else
                printLine(name == "dismiss" ? "dismissed" : "discarded");
            return exitDone;
        });
        addIdArgument(*command, args.id, "the line's id, as pending lists it");
    }

    // ---- documents ----
    auto* documents = dispatch.add(app, "documents", "list the document saves kept on this machine",
                                   [](Engine& engine) {
                                       const auto report = engine.call(OrvFacade::DocumentsParameter{});
                                       args.json ? printJson(report) : printDocuments(report);
                                       return exitDone;
                                   });
    Dispatch::addJsonFlag(*documents, args.json);
    auto* retry = dispatch.add(*documents, "retry", "send a kept save again", [](Engine& engine) {
        // Replaces the 60 s bound for this command alone, as Dispatch::run makes a new Engine for
        // each run.
        engine.setTimeout(std::chrono::minutes(5));
        const auto answer = engine.call(OrvFacade::DocumentActionParameter{"retry", args.id});
        // A save that ended as a conflict copy still counts as sent: its address is printed and
        // the exit code is 0.
        printLine(answer.conflictCopyUrl ? "sent; kept online as a conflict copy: " + *answer.conflictCopyUrl : "sent");
        return exitDone;
    });
    addIdArgument(*retry, args.id, "the save's id, as documents lists it");
    auto* clear = dispatch.add(*documents, "clear", "remove a finished save from this machine", [](Engine& engine) {
        engine.call(OrvFacade::DocumentActionParameter{"clear", args.id});
        printLine("cleared");
        return exitDone;
    });
    addIdArgument(*clear, args.id, "the save's id, as documents lists it");
    auto* exportCommand = dispatch.add(*documents, "export", "write a kept save's Markdown into a new file",
                                       [](Engine& engine) {
                                           const auto answer =
                                               engine.call(OrvFacade::DocumentActionParameter{"export", args.id});
                                           // The file is created only after the engine has
                                           // answered, so a refused export leaves nothing on disk.
                                           // If the path already exists, the Refusal thrown here
                                           // ends the command with exit 1 and the file stays as it
                                           // was.
                                           writeNewFile(args.file, answer.markdown.value_or(""));
                                           printLine("written to " + args.file);
                                           return exitDone;
                                       });
    addIdArgument(*exportCommand, args.id, "the save's id, as documents lists it");
    exportCommand->add_option("file", args.file, "a new file (never one that exists)")->required();
    auto* reset = dispatch.add(*documents, "reset", "drop a space's edit bases once its document editing is off",
                               [](Engine& engine) {
                                   engine.call(OrvFacade::ResetDocumentsParameter{args.space});
                                   printLine("reset");
                                   return exitDone;
                               });
    // Checked while parsing, so text that is no UUID never reaches the engine.
    requireUUIDArgument(*reset, args.space, "space", "the space's id");

    // ---- transfers ----
    auto* transfers = dispatch.add(app, "transfers", "show the uploads of the last hour and those confirmed online",
                                   [](Engine& engine) {
                                       const auto report = engine.call(OrvFacade::TransfersParameter{args.since});
                                       // Stands before the choice of output, so that --json also
                                       // ends in exit 1 here and printTransfers can rely on a
                                       // summary.
                                       if (!report.summary)
                                           throw Refusal("no summary: the signed-in account's drive is not running");
                                       args.json ? printJson(report) : printTransfers(report);
                                       return exitDone;
                                   });
    // Both ends of the range are allowed. The upper one is 100 * 365 * 86400 = 3153600000 seconds,
    // which does not fit a signed 32-bit integer, hence the 64-bit constants and field.
    transfers->add_option("--since", args.since, "list uploads confirmed this many seconds back (default 3600)")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{100LL * 365 * 86400}));
    Dispatch::addJsonFlag(*transfers, args.json);

    // ---- reconcile ----
    auto* reconcile = dispatch.add(app, "reconcile", "settle writes whose answer was lost, where a fresh read proves "
                                                 "they were never applied (--apply; else only say what it would do)",
                                   [](Engine& engine) {
                                       // The engine takes up to 30 s a space; the call waits for it.
                                       engine.setTimeout(std::chrono::hours(24));
                                       // The same request serves the dry run and the real one;
                                       // only this flag tells them apart.
                                       const auto report = engine.call(OrvFacade::ReconcileParameter{args.apply});
                                       if (args.json) {
                                           printJson(report);
                                       } else {
                                           // Only the text form needs this line; the JSON form
                                           // prints its record even when there are no outcomes.
                                           // The exit code is 0 whatever the verdicts say, so a
                                           // script has to read them from the output.
                                           if (report.outcomes.empty()) printLine("nothing to reconcile");
                                           for (const auto& o : report.outcomes)
                                               printLine(o.verdict + "  " + o.action + "  " + o.opId + "  " + o.reason);
                                       }
                                       return exitDone;
                                   });
    reconcile->add_flag("--apply", args.apply, "settle what the fresh read proves");
    Dispatch::addJsonFlag(*reconcile, args.json);
}

}  // namespace facadecommands
