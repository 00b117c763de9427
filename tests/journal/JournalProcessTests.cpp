// The journal across processes: a writer killed at random instants, and processes and threads
// writing and reading one journal at once.
//
// The crash test runs ORVALE_JOURNAL_CRASH_TRIALS trials (40 by default; the long run, ctest -C long
// -L long, runs 5,000) from the seed ORVALE_JOURNAL_CRASH_SEED (random by default); a failing trial
// names its seed.
// Trials of odd seeds write through two journal objects taking turns, each of which must find the
// other's changes in place of the state it kept.
#include <gtest/gtest.h>

#include "tests/journal/Child.h"
#include "tests/journal/CrashTrials.h"
#include "tests/journal/CrashScript.h"
#include "tests/journal/JournalTesting.h"
#include "tests/support/TestFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

using namespace journal_testing;
using State = OrvWriteJournal::State;
using namespace std::chrono_literals;

namespace {

const std::string kWorker = ORVALE_JOURNAL_WORKER;

// A folder on tmpfs when there is one: the replay needs no durability and should not wait for the
// disk. The crashing child writes to the disk.
std::filesystem::path replayRoot() {
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// The states the script's journal goes through: [0] after opening, [i + 1] after step i. Each
// step runs through a new journal object and each state is decoded from the file, so nothing kept
// between frames plays a part here.
std::vector<State> replay(std::uint64_t seed, int steps) {
    testsupport::TestFolder scratch("orvale-journal", replayRoot());
    crash_script::Script script(scratch.path() / "write-recovery", seed, crash_script::Writers::freshEachStep);
    const auto stateNow = [&] { return json::decode<State>(*platform::AtomicFile::read(script.url())); };
    std::vector<State> states{stateNow()};
    for (int i = 0; i < steps; ++i) {
        script.step(i);
        states.push_back(stateNow());
    }
    return states;
}

// One trial: the worker runs the script of `seed` through one journal object or two taking turns
// (each finding the other's changes) and is killed at a random instant; the journal it leaves must
// decode and equal the state after its last reported step or the one after. Answers what went
// wrong, or nothing.
std::optional<std::string> crashTrial(std::uint64_t seed, int steps, bool twoWriters, bool& killedMidway) {
    testsupport::TestFolder disk("orvale-journal");
    const auto folder = disk.path() / "write-recovery";
    std::mt19937_64 timing(seed);

    // Kill after a random reported step (or right after the start), a random moment later.
    std::vector<std::string> lines;
    {
        Child child({kWorker, "crash", folder.string(), std::to_string(seed), std::to_string(steps),
                     twoWriters ? "two" : "one"});
        const auto killAt = static_cast<int>(timing() % (steps + 1)) - 1;  // -1: before any report
        const std::string awaited = killAt < 0 ? "" : killAt == 0 ? "opened" : "done " + std::to_string(killAt - 1);
        if (!awaited.empty()) {
            while (auto line = child.readLine(60s)) {
                lines.push_back(*line);
                if (*line == awaited) break;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(timing() % 3000));  // the kill instant, not a wait
        child.kill(SIGKILL);
        while (auto line = child.readLine(60s)) lines.push_back(*line);
        const int status = child.wait();
        if (status != 0 && status != 128 + SIGKILL) return "the worker ended with " + std::to_string(status);
    }

    // The states reported reached: 0 after "opened", i + 1 after "done i".
    int reached = -1;
    for (const auto& line : lines) {
        if (line == "opened") {
            reached = 0;
        } else if (line.starts_with("done ")) {
            reached = std::stoi(line.substr(5)) + 1;
        } else {
            return "unexpected worker line: " + line;
        }
    }
    killedMidway = reached >= 0 && reached < steps;

    const auto url = OrvWriteJournal::fileURL(folder, crash_script::kAccount, crash_script::kSpace);
    const auto bytes = platform::AtomicFile::read(url);
    if (!bytes) {
        if (reached >= 0) return "the journal is gone after state " + std::to_string(reached) + " was reported";
        return std::nullopt;
    }
    State onDisk;
    try {
        onDisk = json::decode<State>(*bytes);
    } catch (const std::exception& e) {
        return std::string("undecodable journal after a kill: ") + e.what();
    }
    const auto states = replay(seed, std::min(reached + 1, steps));
    const std::size_t earliest = static_cast<std::size_t>(std::max(reached, 0));
    // Every record of the reported state is there, unless the step after it removed it.
    if (reached >= 0) {
        for (const auto& [requestId, record] : states[earliest].records) {
            if (!onDisk.records.contains(requestId) && states.back().records.contains(requestId))
                return "reported record " + requestId + " is missing";
        }
    }
    if (onDisk != states[earliest] && (earliest + 1 >= states.size() || onDisk != states[earliest + 1]))
        return "the journal holds neither state " + std::to_string(earliest) + " nor the next one";
    return std::nullopt;
}

TEST(JournalCrash, EveryKillLeavesTheStateOfTheLastReportedStepOrTheNext) {
    constexpr int steps = 16;
    // Odd seeds run through two journal objects taking turns, even seeds through one.
    runCrashTrials("ORVALE_JOURNAL_CRASH_TRIALS", "ORVALE_JOURNAL_CRASH_SEED", [](std::uint64_t seed, bool& midway) {
        const bool twoWriters = seed % 2 == 1;
        auto problem = crashTrial(seed, steps, twoWriters, midway);
        if (problem) *problem += twoWriters ? " with two journal objects" : " with one journal object";
        return problem;
    });
}

// ---- processes and threads on one journal -------------------------------------------------------

TEST(JournalConcurrency, ProcessesAndThreadsLandEveryRecordWhileReadersRead) {
    testsupport::TestFolder container("orvale-journal");
    const auto folder = container.path() / "write-recovery";
    const auto url = OrvWriteJournal::fileURL(folder, kAccount, kSpace);
    constexpr int perWriter = 25;

    // The reader threads share one journal object, and so do the writer threads: each object's
    // frames run on two threads at once and find the other writers' changes.
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::atomic<int> failedReads{0};
    const OrvWriteJournal readerJournal(url, kAccount, kSpace);
    const OrvWriteJournal writerJournal(url, kAccount, kSpace);
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            const OrvWriteJournal& journal = readerJournal;
            while (writing) {
                try {
                    journal.pendingWrites();
                    journal.unsettledWrites();
                    journal.acknowledgedAttachmentWrites();
                    ++reads;
                    // Paced: flock gives shared holders no turn order, and two readers reading
                    // back to back would keep the writers' exclusive lock waiting.
                    std::this_thread::sleep_for(2ms);
                } catch (const std::exception& e) {
                    ++failedReads;
                    ADD_FAILURE() << "read failed: " << e.what();
                }
            }
        });

    std::vector<std::unique_ptr<Child>> processes;
    for (const char* prefix : {"process-a:", "process-b:"})
        processes.push_back(std::make_unique<Child>(std::vector<std::string>{
            kWorker, "writer", folder.string(), kAccount, kSpace, prefix, std::to_string(perWriter)}));
    std::vector<std::thread> threads;
    for (const std::string prefix : {"thread-a:", "thread-b:"})
        threads.emplace_back([&, prefix] {
            const OrvWriteJournal& journal = writerJournal;
            for (int i = 0; i < perWriter; ++i) {
                const json::Json body = deleteBody(uuidFor(static_cast<std::uint64_t>(i)));
                const auto op = journal.prepare(prefix + std::to_string(i), body, json::canonical(body), body);
                journal.beginSubmission(op, false);
                journal.complete(op, OrvWriteResult::success({op.opId, op.clientSeq}));
            }
        });
    for (auto& t : threads) t.join();
    for (auto& p : processes) {
        EXPECT_EQ(p->readLine(120s), "finished");
        EXPECT_EQ(p->wait(), 0);
    }
    writing = false;
    for (auto& r : readers) r.join();

    const State state = json::decode<State>(*platform::AtomicFile::read(url));
    EXPECT_EQ(state.records.size(), 4u * perWriter);
    std::set<std::int64_t> sequences;
    std::set<std::string> opIds;
    for (const auto& [requestId, record] : state.records) {
        EXPECT_EQ(record.state, "acknowledged") << requestId;
        sequences.insert(record.operation.clientSeq);
        opIds.insert(record.operation.opId);
    }
    EXPECT_EQ(sequences.size(), 4u * perWriter);
    EXPECT_EQ(*sequences.begin(), 1);
    EXPECT_EQ(*sequences.rbegin(), 4 * perWriter);
    EXPECT_EQ(state.sequence, 4 * perWriter);
    EXPECT_EQ(opIds.size(), 4u * perWriter);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(failedReads, 0);
}

TEST(JournalConcurrency, TwoSpacesRacingForOneDocumentCreateOneWins) {
    testsupport::TestFolder container("orvale-journal");
    const auto folder = container.path() / "write-recovery";
    for (int round = 0; round < 3; ++round) {
        const std::string requestId = "doc-create:race-" + std::to_string(round);
        Child a({kWorker, "doc-race", folder.string(), kAccount, kSpace, requestId});
        Child b({kWorker, "doc-race", folder.string(), kAccount, kOtherSpace, requestId});
        ASSERT_EQ(a.readLine(60s), "ready");
        ASSERT_EQ(b.readLine(60s), "ready");
        a.send("go");
        b.send("go");
        const auto first = a.readLine(60s);
        const auto second = b.readLine(60s);
        ASSERT_TRUE(first && second);
        const std::multiset<std::string> outcomes{first->substr(0, first->find(' ')), second->substr(0, second->find(' '))};
        EXPECT_EQ(outcomes, (std::multiset<std::string>{"refused", "won"}));
        const std::string& refusal = *first == "won" ? *second : *first;
        EXPECT_EQ(refusal,
                  "refused This document create belongs to another space or unreadable recovery history. Finish the "
                  "original first and keep your local file.");
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);
    }
}

}  // namespace
