// A second process for the journal's integration tests.
//
//   crash <folder> <seed> <steps> one|two
//       runs the seeded crash script through one journal object or two taking turns, writing
//       "opened" and then "done <i>" after each step;
//   writer <folder> <account> <space> <prefix> <count>
//       prepares, submits and acknowledges <count> writes "<prefix><i>", then writes "finished";
//   doc-race <folder> <account> <space> <requestId>
//       opens the journal, writes "ready", waits for a line on standard input, prepares a document
//       create under <requestId> and writes "won" or "refused <message>".
//
// Lines go straight to the descriptor (no buffering), so a parent that kills the process has read
// every line written before the kill.
#include "Server/journal/OrvWriteJournal.h"
#include "tests/journal/CrashScript.h"
#include "tests/journal/WorkerLines.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

using journal_testing::say;

int crash(const std::filesystem::path& folder, std::uint64_t seed, int steps, crash_script::Writers writers) {
    crash_script::Script script(folder, seed, writers);
    say("opened");
    for (int i = 0; i < steps; ++i) {
        script.step(i);
        say("done " + std::to_string(i));
    }
    return 0;
}

int writer(const std::filesystem::path& folder, const std::string& account, const std::string& space,
           const std::string& prefix, int count) {
    const OrvWriteJournal journal(OrvWriteJournal::fileURL(folder, account, space), account, space);
    for (int i = 0; i < count; ++i) {
        const json::Json body = {{"type", "attachment.delete"}, {"entityId", "aaaaaaaa-1111-4222-8333-444444444444"},
                                 {"writer", prefix + std::to_string(i)}};
        const auto op = journal.prepare(prefix + std::to_string(i), body, json::canonical(body), body);
        journal.beginSubmission(op, false);
        journal.complete(op, OrvWriteResult::success({op.opId, op.clientSeq}));
    }
    say("finished");
    return 0;
}

int docRace(const std::filesystem::path& folder, const std::string& account, const std::string& space,
            const std::string& requestId) {
    const OrvWriteJournal journal(OrvWriteJournal::fileURL(folder, account, space), account, space);
    say("ready");
    std::string go;
    std::getline(std::cin, go);
    const json::Json body = {{"type", "doc.create"}, {"entityId", "aaaaaaaa-1111-4222-8333-444444444444"}};
    try {
        journal.prepare(requestId, body, json::canonical(body), body);
        say("won");
    } catch (const OrvWriteError& e) {
        say(std::string("refused ") + e.what());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 5 && args[0] == "crash" && (args[4] == "one" || args[4] == "two"))
            return crash(args[1], std::stoull(args[2]), std::stoi(args[3]),
                         args[4] == "two" ? crash_script::Writers::two : crash_script::Writers::one);
        if (args.size() == 6 && args[0] == "writer")
            return writer(args[1], args[2], args[3], args[4], std::stoi(args[5]));
        if (args.size() == 5 && args[0] == "doc-race") return docRace(args[1], args[2], args[3], args[4]);
    } catch (const std::exception& e) {
        std::cerr << "journal worker: " << e.what() << "\n";
        return 2;
    }
    std::cerr << "usage: orvale-journal-worker crash|writer|doc-race ...\n";
    return 64;
}
