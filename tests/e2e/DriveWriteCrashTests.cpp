// The engine killed (SIGKILL) with a change on its way: after the journal holds the write and before
// the service's answer reached the engine. Three kinds of trial for each change: the emulator drops
// the dispatch, the emulator applies it and holds the ack, and the kill at a random instant of the
// request. After a restart the same orvctl request is repeated once; then the change is applied
// exactly once (the op log and the tree agree); or the write the killed engine sent is uncertain:
// the repeat names orvale-server pending, the write is listed as one that won't be sent again on
// its own, and the user's retry applies it once; or nothing is pending and the repeat answers 408
// until the restarted tree has caught up, then goes through once. Never twice, never lost.
//
// ORVALE_DRIVE_CRASH_TRIALS sets the number of random trials of each change (2 by default; the long
// run, ctest -C long -L long, runs 100) and ORVALE_DRIVE_CRASH_SEED their seed (a fixed one by
// default, so that every run tries the same instants; "random" for a fresh one); a failing trial
// prints its seed.

#include "Server/journal/OrvWriteJournal.h"
#include "platform/SteppedWallClock.h"
#include "tests/e2e/AccountDrive.h"
#include "tests/support/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string_view>
#include <tuple>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

enum class Crash { droppedDispatch, heldAck, randomInstant };

const char* crashText(Crash crash) {
    switch (crash) {
        case Crash::droppedDispatch: return "dispatch dropped";
        case Crash::heldAck: return "ack held";
        case Crash::randomInstant: return "random instant";
    }
    return "?";
}

// One change, ready to be requested.
struct Trial {
    std::vector<std::string> request;  // orvctl's arguments, repeated unchanged after the restart
    std::string opType;
    std::string entityId;  // the row the op names; empty for a create, whose row id the engine derives
    std::string name;      // a create's name
    std::function<bool()> shown;  // the drive shows the change
};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

class DriveWriteCrash : public AccountDriveTest, public ::testing::WithParamInterface<std::tuple<std::string, Crash>> {
protected:
    // "<content>:<metadata>" of the item as the drive shows it now.
    std::string baseOf(const std::string& item) {
        json entry = json::parse(orvctl({"stat", item}).out, nullptr, false);
        const json version = entry.is_object() ? entry.value("version", json::object()) : json::object();
        return std::to_string(version.value("content_version", 0LL)) + ":" +
               std::to_string(version.value("metadata_version", 0LL));
    }

    bool lists(const std::string& folder, const std::string& line) {
        return orvctl({"ls", folder}).out.find("  " + line + "\n") != std::string::npos;
    }

    std::string freshId() {
        char text[64];
        std::snprintf(text, sizeof text, "c0de0000-0000-4000-8000-%012llu", static_cast<unsigned long long>(++counter_));
        return text;
    }

    // The change this test case is about, on fresh rows of its own.
    Trial prepare(const std::string& change) {
        const std::string n = std::to_string(++counter_);
        const auto albumItem = album();
        if (change == "FolderCreate") {
            const std::string name = "Crash " + n;
            const std::string request = freshId();
            return {{"mkdir", "--request-id", request, albumItem, name}, "folder.create", "", name,
                    [this, albumItem, name] { return lists(albumItem, name + "/"); }};
        }
        if (change == "FolderRename") {
            const std::string id = freshId();
            auto made = control("teammate-op", {{"spaceId", demoSpace},
                                                {"actorId", benId},
                                                {"op",
                                                 {{"type", "folder.create"},
                                                  {"entityId", id},
                                                  {"data", {{"itemId", springAlbum}, {"parentFolderId", nullptr}, {"name", "Folder " + n}, {"position", 0}}}}}});
            EXPECT_EQ(made.status, 200) << made.body;
            const auto item = itemNamed(albumItem, "Folder " + n);
            const std::string name = "Renamed " + n;
            return {{"rename", "--base", baseOf(item), item, name}, "folder.rename", id, "",
                    [this, albumItem, name] { return lists(albumItem, name + "/"); }};
        }
        const std::string file = change == "FileMove"     ? "move " + n + ".txt"
                                 : change == "FileRename" ? "rename " + n + ".txt"
                                 : change == "FileDelete" ? "delete " + n + ".txt"
                                                          : "back " + n + ".txt";
        const std::string id = teammateFile(file);
        const auto item = itemNamed(albumItem, file);
        if (change == "FileRename") {
            const std::string name = "renamed " + n + ".txt";
            return {{"rename", "--base", baseOf(item), item, name}, "attachment.rename", id, "",
                    [this, albumItem, name] { return lists(albumItem, name); }};
        }
        if (change == "FileMove") {
            const auto stems = itemNamed(albumItem, "Stems");
            return {{"mv", "--base", baseOf(item), item, stems}, "attachment.move", id, "",
                    [this, stems, file] { return lists(stems, file); }};
        }
        if (change == "FileDelete")
            return {{"rm", "--base", baseOf(item), item}, "attachment.delete", id, "",
                    [this, albumItem, file] { return !lists(albumItem, file); }};
        auto deleted = orvctl({"rm", item});
        EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
        const auto trashed = itemNamed(recentlyDeleted(), file);
        return {{"restore", trashed}, "attachment.restore", id, "", [this, albumItem, file] { return lists(albumItem, file); }};
    }

    std::filesystem::path journalFile() const {
        return OrvWriteJournal::fileURL(container_ / "write-recovery", adaId, demoSpace);
    }

    // What names the trial's op in its text: the row id, or a create's name.
    static std::string keyOf(const Trial& trial) {
        return trial.entityId.empty() ? "\"" + trial.name + "\"" : trial.entityId;
    }

    // The states of the journal's records of the trial's op.
    std::vector<std::string> journaled(const Trial& trial) {
        std::vector<std::string> states;
        if (!std::filesystem::exists(journalFile())) return states;
        OrvWriteJournal journal(journalFile(), adaId, demoSpace);
        journal.read([&](const OrvWriteJournal::State& state) {
            for (const auto& [_, record] : state.records)
                if (record.mutation.find("\"type\":\"" + trial.opType + "\"") != std::string::npos &&
                    record.mutation.find(keyOf(trial)) != std::string::npos)
                    states.push_back(record.state);
        });
        return states;
    }

    // How many times the engine's sync socket opened, by its log.
    std::size_t socketsOpened() const {
        const std::string log = readFile(container_ / "orvale-drive.log");
        std::size_t count = 0;
        for (auto at = log.find("socket open"); at != std::string::npos; at = log.find("socket open", at + 1)) ++count;
        return count;
    }

    std::size_t applied(const Trial& trial) { return opsOf(trial.opType, keyOf(trial)).size(); }

    // The trial's change requested and the engine killed as `crash` says, then restarted with its
    // tree back and the space's socket past its handshake.
    void requestAndKill(const Trial& trial, Crash crash, std::mt19937_64& random) {
        if (crash != Crash::randomInstant) {
            const json fault = crash == Crash::droppedDispatch
                                   ? json{{"frame", "dispatch"}, {"spaceId", demoSpace}, {"drop", true}, {"times", 1}}
                                   : json{{"frame", "ack"}, {"spaceId", demoSpace}, {"hold", true}, {"times", 1}};
            ASSERT_EQ(control("faults", fault).status, 200);
        }

        std::vector<std::string> argv{ORVCTL_BIN, "--port", engine_.port(), "--container", container_.string(), "--domain", adaId};
        argv.insert(argv.end(), trial.request.begin(), trial.request.end());
        {
            testsupport::Process first(argv);
            if (crash == Crash::randomInstant) {
                // The instant is what the trial is about: anywhere from before the request arrives to
                // after its answer.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
            } else {
                ASSERT_TRUE(testsupport::eventually([&] {
                    auto states = journaled(trial);
                    return !states.empty() && states.front() == OrvWriteJournal::submitted &&
                           (crash != Crash::heldAck || applied(trial) == 1);
                })) << "journaled " << journaled(trial).size() << ", applied " << applied(trial) << "\n"
                    << engine_.output() << "\n" << state()["spaces"].dump();
            }
            killEngine();
        }
        ASSERT_EQ(control("faults", nullptr, "DELETE").status, 200);
        ASSERT_EQ(control("release", json::object()).status, 200);

        const auto handshakes = socketsOpened();
        startEngine();
        album();  // the tree is back
        // and the space's socket past its handshake, so that the repeat can be sent
        ASSERT_TRUE(testsupport::eventually([&] { return socketsOpened() > handshakes; }));
    }

    // One trial: the change requested, the engine killed as `crash` says, restarted, the request repeated.
    void run(const std::string& change, Crash crash, std::mt19937_64& random) {
        SCOPED_TRACE(std::string(change) + ", " + crashText(crash));
        Trial trial = prepare(change);
        requestAndKill(trial, crash, random);
        if (HasFatalFailure()) return;
        auto repeat = orvctl(trial.request);
        auto count = applied(trial);
        ASSERT_LE(count, 1u) << "applied twice; " << repeat.out << repeat.err;
        const bool answered408 = repeat.err.find("HTTP 408") != std::string::npos;
        // A write the killed engine sent whose answer died with it: uncertain now, the user's to act on.
        const bool awaitsUser = repeat.err.find("orvale-server pending") != std::string::npos;
        // A repeat that finds the change made answers as Finder's own repeat would: a deleted item
        // is not found, a restored one no longer in Recently Deleted.
        const bool goneAlready =
            (trial.opType == "attachment.delete" && repeat.err.find("HTTP 404") != std::string::npos) ||
            (trial.opType == "attachment.restore" && repeat.err.find("no longer in Recently Deleted") != std::string::npos);
        std::printf("%s, %s: the repeat %s, applied %zu time(s)\n", change.c_str(), crashText(crash),
                    repeat.exitCode == 0 ? "succeeded"
                    : goneAlready        ? "found it done"
                    : awaitsUser         ? "found it uncertain"
                    : answered408        ? "answered 408"
                                         : "failed",
                    count);
        if (repeat.exitCode == 0 || goneAlready) {
            EXPECT_EQ(count, 1u) << "answered done but not applied: " << repeat.out << repeat.err;
        } else if (awaitsUser) {
            // Listed as sent with no answer to come, and sent once more by the user's retry: then
            // applied once, whether the lost send had reached the service or not.
            json line;
            for (const auto& candidate : pendingLines())
                if (candidate.value("action", "") == trial.opType &&
                    (trial.entityId.empty() ? candidate.value("title", "") == trial.name
                                            : candidate.value("entity_id", "") == trial.entityId))
                    line = candidate;
            ASSERT_TRUE(line.is_object()) << "an uncertain write is not listed: " << pendingLines().dump();
            EXPECT_THAT(line.value("detail", ""), HasSubstr("No answer came back, so it won't be sent again on its own."));
            auto retried = facade({"pending", "retry", line.value("id", "")});
            EXPECT_EQ(retried.exitCode, 0) << retried.out << retried.err;
            count = applied(trial);
            EXPECT_EQ(count, 1u) << "after the retry";
        } else {
            ASSERT_TRUE(answered408) << "the repeat: " << repeat.out << repeat.err << "\n" << engine_.output();
            OrvWriteJournal journal(journalFile(), adaId, demoSpace);
            bool listed = false;
            for (const auto& line : journal.pendingWrites())
                listed = listed || (line.action == trial.opType &&
                                    (trial.entityId.empty() ? line.title == trial.name : line.entityId == trial.entityId));
            EXPECT_FALSE(listed) << "a write listed as pending answers 408 instead of naming orvale-server pending";
            // Nothing pending: either the kill came before the request reached the journal, or
            // after the service's ack settled the record. The restarted engine's tree, restored
            // from a save that may predate the item or the change, had not caught up yet. That 408
            // is a plain "try again": once the feed has brought the tree up to date, the repeat
            // goes through, and the change is applied once.
            testsupport::RunResult again;
            ASSERT_TRUE(testsupport::eventually([&] {
                again = orvctl(trial.request);
                return again.err.find("HTTP 408") == std::string::npos;
            })) << "the repeat still answers 408 with nothing pending: " << again.err;
            const bool againGone =
                (trial.opType == "attachment.delete" && again.err.find("HTTP 404") != std::string::npos) ||
                (trial.opType == "attachment.restore" && again.err.find("no longer in Recently Deleted") != std::string::npos);
            EXPECT_TRUE(again.exitCode == 0 || againGone) << again.out << again.err;
            count = applied(trial);
            EXPECT_EQ(count, 1u) << "the repeat after the tree caught up";
        }
        // The tree agrees with the op log.
        if (count == 1)
            EXPECT_TRUE(testsupport::eventually(trial.shown, 60s));
        else
            EXPECT_FALSE(trial.shown());
    }

    std::uint64_t counter_ = 0;
    std::mt19937_64 unusedRandom_;  // the trials that wait on the journal draw no instant
};

std::string caseName(const ::testing::TestParamInfo<DriveWriteCrash::ParamType>& info) {
    static const char* const names[] = {"DroppedDispatch", "HeldAck", "RandomInstant"};
    return std::get<0>(info.param) + names[static_cast<int>(std::get<1>(info.param))];
}

TEST_P(DriveWriteCrash, AppliedOnceOrListedAfterAKillAndOneRepeat) {
    const auto& [change, crash] = GetParam();
    mountWithChangesOn();
    if (crash != Crash::randomInstant) return run(change, crash, unusedRandom_);
    const char* seedText = std::getenv("ORVALE_DRIVE_CRASH_SEED");
    const std::uint64_t seed = seedText && std::string_view(seedText) == "random"
                                   ? std::random_device{}()
                                   : envNumber("ORVALE_DRIVE_CRASH_SEED", 20261218);
    const std::uint64_t trials = envNumber("ORVALE_DRIVE_CRASH_TRIALS", 2);
    std::mt19937_64 random(seed);
    for (std::uint64_t trial = 0; trial < trials && !HasFailure(); ++trial) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (ORVALE_DRIVE_CRASH_SEED), random trial " + std::to_string(trial));
        run(change, crash, random);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, DriveWriteCrash,
                         ::testing::Combine(::testing::Values("FolderCreate", "FolderRename", "FileMove", "FileDelete", "PutBack"),
                                            ::testing::Values(Crash::droppedDispatch, Crash::heldAck, Crash::randomInstant)),
                         caseName);

// Two renames whose answers died with the engine: the service never got the first (its dispatch
// dropped) and applied the second (its ack held). After the restarts both are uncertain. The
// reconcile leaves them alone while they are recent; once the engine's calendar has moved 600 s
// on, an apply run settles the first as never applied, from a fresh read that still shows the old
// name, and leaves the second alone, whose name proves nothing; a second apply run settles
// nothing. The user's retry applies the second once; the first is never sent again.
class UncertainAfterKill : public DriveWriteCrash {
protected:
    void SetUp() override {
        DriveWriteCrash::SetUp();
        std::ofstream(clockStep_) << 0;
        ::setenv(std::string(platform::SteppedWallClock::stepClockVariable).c_str(), clockStep_.c_str(), 1);
    }
    void TearDown() override {
        DriveWriteCrash::TearDown();
        ::unsetenv(std::string(platform::SteppedWallClock::stepClockVariable).c_str());
    }
    // Moves the engine's calendar to `seconds` past the real time.
    void stepClock(int seconds) {
        const auto next = folder_.path() / "clock-step.next";
        std::ofstream(next) << seconds;
        std::filesystem::rename(next, clockStep_);
    }
    // The reconcile's lines (apply run when `apply`), by opId.
    std::map<std::string, std::string> reconcile(bool apply) {
        auto result = facade(apply ? std::vector<std::string>{"reconcile", "--apply"} : std::vector<std::string>{"reconcile"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::map<std::string, std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("  attachment.rename  ");
            if (at == std::string::npos) continue;
            const auto id = line.substr(at + 21, line.find("  ", at + 21) - at - 21);
            lines[id] = line;
        }
        return lines;
    }
    std::string pendingId(const Trial& trial) {
        for (const auto& line : pendingLines())
            if (line.value("entity_id", "") == trial.entityId) {
                EXPECT_THAT(line.value("detail", ""), HasSubstr("won't be sent again on its own"));
                return line.value("id", "");
            }
        return {};
    }

    static std::vector<std::string> only(std::string_view state) { return {std::string(state)}; }

    std::filesystem::path clockStep_ = folder_.path() / "clock-step";
};

TEST_F(UncertainAfterKill, ReconcileSettlesTheNeverAppliedOnceAndTheRetryAppliesTheRest) {
    mountWithChangesOn();
    const Trial lost = prepare("FileRename");
    requestAndKill(lost, Crash::droppedDispatch, unusedRandom_);
    const Trial done = prepare("FileRename");
    requestAndKill(done, Crash::heldAck, unusedRandom_);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(journaled(lost), only(OrvWriteJournal::uncertain));
    EXPECT_EQ(journaled(done), only(OrvWriteJournal::uncertain));
    const auto lostId = pendingId(lost);
    const auto doneId = pendingId(done);
    ASSERT_FALSE(lostId.empty() || doneId.empty()) << pendingLines().dump();

    // Sent moments ago: too recent to tell a lost answer from a write still being applied.
    auto lines = reconcile(true);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& id : {lostId, doneId}) {
        EXPECT_THAT(lines[id], ::testing::StartsWith("left alone"));
        EXPECT_THAT(lines[id], HasSubstr("too recent"));
    }
    EXPECT_EQ(journaled(lost), only(OrvWriteJournal::uncertain));

    stepClock(600);
    lines = reconcile(false);
    EXPECT_THAT(lines[lostId], ::testing::StartsWith("would settle"));
    EXPECT_EQ(journaled(lost), only(OrvWriteJournal::uncertain));
    lines = reconcile(true);
    EXPECT_THAT(lines[lostId], ::testing::StartsWith("settled"));
    EXPECT_THAT(lines[lostId], HasSubstr("The effect is not present, so Orv never applied it."));
    EXPECT_THAT(lines[doneId], ::testing::StartsWith("left alone"));
    EXPECT_THAT(lines[doneId], HasSubstr("That proves what the file is called, not who called it that"));
    EXPECT_EQ(journaled(lost), only(OrvWriteJournal::notApplied));

    // Settled once: a second apply run finds nothing more to settle.
    lines = reconcile(true);
    EXPECT_EQ(lines.count(lostId), 0u);
    EXPECT_THAT(lines[doneId], ::testing::StartsWith("left alone"));
    EXPECT_EQ(journaled(lost), only(OrvWriteJournal::notApplied));

    // The settled write is off the list; the user's retry sends the other, applied once.
    auto listed = pendingLines();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0].value("id", ""), doneId);
    auto retried = facade({"pending", "retry", doneId});
    EXPECT_EQ(retried.exitCode, 0) << retried.out << retried.err;
    EXPECT_TRUE(pendingLines().empty());
    EXPECT_THAT(facade({"reconcile", "--apply"}).out, HasSubstr("nothing to reconcile"));
    EXPECT_EQ(applied(done), 1u);
    EXPECT_TRUE(testsupport::eventually(done.shown, 60s));
    EXPECT_EQ(applied(lost), 0u);
    EXPECT_FALSE(lost.shown());
}

}  // namespace
}  // namespace e2e
