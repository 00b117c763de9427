// The document edit journal across a crash: a child process runs seeded journal operations,
// reporting each save it journaled, and is killed (SIGKILL) at a random instant. Whatever instant
// that was, the journal opens and holds every save the child reported, with its exact Markdown,
// unless the child had begun to clear it.
//
// Each child is a forked copy of this test (no program to load, so trials are cheap); trials run
// one after the other, the only way a fork is safe. ORVALE_DOCUMENT_JOURNAL_CRASH_TRIALS trials (40
// by default; the long run, ctest -C long -L long, runs 2,000) from the seed
// ORVALE_DOCUMENT_JOURNAL_CRASH_SEED (random by default); a failing trial names its seed.
#include <gtest/gtest.h>

#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentEditJournal.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteError.h"
#include "tests/documents/DocumentTesting.h"
#include "tests/journal/Child.h"
#include "tests/journal/CrashTrials.h"
#include "tests/journal/WorkerLines.h"
#include "tests/support/TestFolder.h"

#include <csignal>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

using Journal = OrvDocumentEditJournal;
using namespace documenttest;
using namespace std::chrono_literals;
using journal_testing::say;

const std::vector<std::string> documents = {kDoc, kOtherDoc, "5e6f9b7a-9a38-4d5b-8e31-0c2d9b7a6e11"};

// Markdown of a hundred bytes to a kilobyte, some of it not ASCII.
std::string markdown(std::mt19937_64& choices, int step) {
    std::string text = "# Step " + std::to_string(step) + "\n\n";
    const auto lines = 2 + choices() % 20;
    for (std::uint64_t i = 0; i < lines; ++i) text += "Line " + std::to_string(choices() % 100000) + " caf\xC3\xA9 / \"q\"\n";
    return text;
}

// The child's script: seeded operations on the journal in `container`, writing "opened", then what
// it kept: "saved <requestId> <SHA-256 of the Markdown>" once a save is journaled, "clearing
// <requestId>" before a clear and "cleared <requestId>" after it, and "done <i>" after step i.
int script(const std::filesystem::path& container, std::uint64_t seed, int steps) {
    std::mt19937_64 choices(seed * 2654435761u + 29);
    Journal journal(Journal::fileURL(container, kAccount, kSpace), kAccount, kSpace, OrvUUIDSource::seeded(seed));
    say("opened");
    std::vector<OrvDocumentEditBase> bases;
    std::vector<OrvDocumentSaveRequest> requests;
    for (int i = 0; i < steps; ++i) {
        const auto pick = choices() % 100;
        try {
            if (pick < 25 || bases.empty()) {
                OrvDocumentEditBase base = exported(markdown(choices, i), i, documents[choices() % documents.size()]);
                base.baseToken = "token-" + std::to_string(choices());
                std::lock_guard lock(journal.lock);
                journal.recordBase(base);
                journal.attachFinderRevision(base, i);
                bases.push_back(base);
            } else if (pick < 55) {
                const auto& base = bases[choices() % bases.size()];
                const std::string text = markdown(choices, i);
                const std::string id = "doc-save:" + std::to_string(i);
                requests.push_back(journal.prepareSave(id, base.docId, base.journalKey(), text));
                say("saved " + id + " " + OrvText::sha256Hex(text));
            } else if (pick < 75 && !requests.empty()) {
                journal.beginSend(requests[choices() % requests.size()]);
            } else if (pick < 90 && !requests.empty()) {
                const auto& request = requests[choices() % requests.size()];
                OrvDocumentSaveReceipt receipt;
                receipt.docId = request.docId;
                receipt.seq = i;
                journal.completeSave(request, receipt);
            } else if (!requests.empty()) {
                const auto request = requests[choices() % requests.size()];
                std::optional<Journal::Record> record;
                {
                    std::lock_guard lock(journal.lock);
                    auto kept = journal.disk().saves.find(Journal::requestKey(request.requestIdentifier));
                    if (kept != journal.disk().saves.end()) record = kept->second;
                }
                if (record) {
                    say("clearing " + request.requestIdentifier);
                    journal.clearSave(*record);
                    say("cleared " + request.requestIdentifier);
                }
            }
        } catch (const OrvWriteError&) {
            // Refusals (a save not uncertain, one that must be kept, full storage) are part of the script.
        }
        say("done " + std::to_string(i));
    }
    return 0;
}

// One trial; what went wrong, or nothing.
std::optional<std::string> crashTrial(std::uint64_t seed, int steps, bool& killedMidway) {
    // A kill ends the process, not the machine: what the page cache holds survives it, so the
    // journal may live in memory-backed files.
    testsupport::TestFolder container("orvale-document-crash", testsupport::memoryBackedRoot());
    std::mt19937_64 timing(seed);
    std::vector<std::string> lines;
    {
        journal_testing::Child child([&] { return script(container.path(), seed, steps); });
        const auto killAfter = static_cast<int>(timing() % (steps + 1)) - 1;  // -1: before any step ends
        const std::string awaited = killAfter < 0 ? "opened" : "done " + std::to_string(killAfter);
        while (auto line = child.readLine(60s)) {
            lines.push_back(*line);
            if (*line == awaited) break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(timing() % 4000));  // the kill instant, not a wait
        child.kill(SIGKILL);
        while (auto line = child.readLine(60s)) lines.push_back(*line);
        const int status = child.wait();
        if (status != 0 && status != 128 + SIGKILL) return "the child ended with " + std::to_string(status);
    }

    std::map<std::string, std::string> reported;  // request identifier -> SHA-256 of its Markdown
    std::set<std::string> clearing, cleared;
    bool finished = false;
    for (const auto& line : lines) {
        std::istringstream words(line);
        std::string verb, id, digest;
        words >> verb >> id >> digest;
        if (verb == "saved") reported[id] = digest;
        else if (verb == "clearing") clearing.insert(id);
        else if (verb == "cleared") cleared.insert(id);
        else if (verb == "done") finished = id == std::to_string(steps - 1);
        else if (verb != "opened") return "unexpected child line: " + line;
    }
    killedMidway = !finished;

    std::unique_ptr<Journal> journal;
    try {
        journal = std::make_unique<Journal>(Journal::fileURL(container.path(), kAccount, kSpace), kAccount, kSpace);
    } catch (const std::exception& e) {
        return std::string("the journal does not open after the kill: ") + e.what();
    }
    for (const auto& [id, digest] : reported) {
        const auto kept = journal->disk().saves.find(Journal::requestKey(id));
        if (kept == journal->disk().saves.end()) {
            if (!clearing.contains(id)) return "reported save " + id + " is missing";
            continue;
        }
        if (cleared.contains(id)) return "cleared save " + id + " is back";
        if (OrvText::sha256Hex(journal->savedMarkdown(kept->second)) != digest)
            return "reported save " + id + " holds other Markdown";
    }
    return std::nullopt;
}

TEST(DocumentJournalCrash, EveryKillLeavesAJournalThatHoldsEveryReportedSave) {
    constexpr int steps = 16;
    journal_testing::runCrashTrials(
        "ORVALE_DOCUMENT_JOURNAL_CRASH_TRIALS", "ORVALE_DOCUMENT_JOURNAL_CRASH_SEED",
        [](std::uint64_t seed, bool& midway) { return crashTrial(seed, steps, midway); }, 1);
}

}  // namespace
