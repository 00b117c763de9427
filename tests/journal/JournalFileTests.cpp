// The journal file: its format, the read and mutate frames, and every failure of the frame.
#include <gtest/gtest.h>

#include "Server/journal/OrvWriterVersion.h"
#include "platform/FileLock.h"
#include "tests/journal/JournalTesting.h"
#include "tests/journal/SyscallFaults.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

using namespace journal_testing;
using platform::testing::modeOf;
using State = OrvWriteJournal::State;

namespace {

// The names are sorted because directory iteration has no defined order, and callers compare whole
// lists.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Overwrites in place: an existing file is truncated and keeps its inode. The stream is a
// temporary, so the bytes are flushed and the file closed when the statement ends.
void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Probes by trying to take the lock exclusively without waiting. The result is a temporary that is
// gone when the function returns.
bool lockIsFree(const std::filesystem::path& url) {
    return platform::FileLock::tryAcquire(url, platform::FileLock::Mode::exclusive).has_value();
}

// A state file as another writer might have left it.
json::Json stateJson(const std::string& account = kAccount, std::int64_t version = 1) {
    return {{"version", version},    {"accountId", account}, {"spaceId", kSpace},
            {"clientId", kFile},     {"sequence", 0},        {"records", json::Json::object()}};
}

class JournalFile : public JournalTest {
protected:
    // Clears the injected faults after each test, also after one that stopped early at an ASSERT,
    // so that an armed fault does not hit the next test.
    void TearDown() override { syscall_faults::reset(); }
};

TEST_F(JournalFile, OpeningCreatesAPrivateFreshJournal) {
    // The ids go in as upper case, while the checks below expect the spelling of kAccount and
    // kSpace back, both from the object and in the file.
    const auto journal = OrvWriteJournal(url(), upper(kAccount), upper(kSpace), 1024, 256, {clock, uuids});
    EXPECT_EQ(journal.accountId(), kAccount);
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(url()), 0600u);
    EXPECT_EQ(modeOf(platform::FileLock::lockPathFor(url())), 0600u);
    const auto state = json::parse(bytesOf(url()));
    EXPECT_EQ(state["version"], 1);
    EXPECT_EQ(state["accountId"], kAccount);
    EXPECT_EQ(state["spaceId"], kSpace);
    // A second source with the same seed repeats the journal's draws, so its first UUID must be
    // the client id: creation draws that before anything else.
    EXPECT_EQ(state["clientId"], OrvUUIDSource::seeded(seed)->next().text());
    EXPECT_EQ(state["sequence"], 0);
    EXPECT_EQ(state["records"], json::Json::object());
    EXPECT_EQ(state["minReader"], 1);
    EXPECT_EQ(state["writer"], writerVersionStamp());
    EXPECT_FALSE(state.contains("saveBases"));
    // Exactly two names also shows that the temporary file used for the first write is gone.
    EXPECT_EQ(namesIn(folder()), (std::vector<std::string>{url().filename().string(), url().filename().string() + ".lock"}));
}

TEST_F(JournalFile, InvalidIdsCreateNothing) {
    // Each pair has one bad id beside a good one, so both are checked on their own. The second
    // would step out of the folder if it were put into a path.
    for (const auto& [account, space] : {std::pair{std::string("me"), kSpace}, std::pair{kAccount, std::string("../x")}}) {
        EXPECT_EQ(writeErrorOf([&] { OrvWriteJournal(url(), account, space); }),
                  OrvWriteError::notSent("Invalid journal account or space"));
        EXPECT_EQ(writeErrorOf([&] { OrvWriteJournal::fileURL(folder(), account, space); }),
                  OrvWriteError::notSent("Invalid journal account or space"));
    }
    // The refusal has to come before any folder is made, since the constructor otherwise creates
    // it.
    EXPECT_FALSE(std::filesystem::exists(folder()));
    EXPECT_EQ(OrvWriteJournal::fileURL(folder(), upper(kAccount), upper(kSpace)).filename(),
              kAccount + "-" + kSpace + ".json");
}

TEST_F(JournalFile, OpeningAnExistingJournalWritesNothingAndEqualStatesAreNotRewritten) {
    const auto journal = open();
    // The inode tells a rewrite from no write: a save renames a new file over the old one, so even
    // identical bytes would arrive under another inode.
    struct stat before {};
    ::stat(url().c_str(), &before);
    const auto bytes = bytesOf(url());
    open();
    // Erasing a key that is not there leaves the state equal to the one read, so the step runs but
    // the save is skipped.
    journal.mutate([](State& s) { s.records.erase("nothing"); });
    struct stat after {};
    ::stat(url().c_str(), &after);
    EXPECT_EQ(bytesOf(url()), bytes);
    EXPECT_EQ(before.st_ino, after.st_ino);  // never replaced
}

TEST_F(JournalFile, ReadsAnyOrderUnknownKeysAndNullsAndDropsUnknownKeysOnTheNextChange) {
    json::Json state = stateJson();
    // Three inputs the reader must tolerate: a key it does not know, and null for two optional
    // members, which reads the same as their absence.
    state["futureKey"] = 1;
    state["saveBases"] = nullptr;
    state["writer"] = nullptr;
    // The indented dump differs from the text the journal writes itself, so this also shows that
    // reading does not depend on layout.
    writeFile(url(), state.dump(2));
    const auto journal = open();
    const auto read = stateOf(journal);
    EXPECT_FALSE(read.saveBases.has_value());
    EXPECT_FALSE(read.writer.has_value());
    // Only a change rewrites the file, and it writes the decoded state, which has no place for
    // futureKey.
    prepare(journal, "r1", deleteBody(kFile));
    const auto written = json::parse(bytesOf(url()));
    EXPECT_FALSE(written.contains("futureKey"));
    EXPECT_FALSE(written.contains("saveBases"));
    EXPECT_EQ(json::decode<State>(bytesOf(url())), stateOf(journal));
}

TEST_F(JournalFile, StatesRoundTripEqual) {
    const auto journal = open();
    // The two records end differently, r1 with a receipt and r2 with a reconciliation, so the
    // round trip covers optional members that a freshly prepared record would leave empty.
    const auto op = settle(journal, "r1", deleteBody(kFile), [](const auto& o) { return ack(o, 4); });
    settle(journal, "r2", renameBody(kFile, "b.txt"),
           [](const auto& o) { return OrvWriteResult::failure(OrvWriteError::notApplied(o.opId, std::nullopt)); });
    journal.fenceSaveBase("save:1", kFile, 5, 6, 5, std::nullopt, {}, [](const std::string&) { return 0; });
    const State state = stateOf(journal);
    EXPECT_EQ(json::decode<State>(json::encode(state)), state);
    EXPECT_EQ(state.records.at("r1").receipt, (OrvWriteReceipt{op.opId, 4}));
    EXPECT_EQ(state.records.at("r2").reconciliation->checkedAt,
              OrvWriteReconciliation::referenceSeconds(platform::WallTime(kStart)));
}

TEST_F(JournalFile, RefusesForeignVersionsAndAccounts) {
    const auto foreign = OrvWriteError::notSent("Write recovery history belongs to a different account or version");
    // The account in the file must match exactly, although the constructor accepts either case.
    // Versions 0 and 3 lie on both sides of the range accepted here; the next test opens a file of
    // version 2.
    for (const auto& file : {stateJson(upper(kAccount)), stateJson(kAccount, 3), stateJson(kAccount, 0)}) {
        writeFile(url(), file.dump());
        EXPECT_EQ(writeErrorOf([&] { open(); }), foreign);
        EXPECT_EQ(bytesOf(url()), file.dump());
    }
    writeFile(url(), stateJson().dump());
    // The object is opened on a good file that is then overwritten, so reads and changes must
    // check the version each time and not only when opening.
    const auto journal = open();
    writeFile(url(), stateJson(kAccount, 3).dump());
    EXPECT_EQ(writeErrorOf([&] { journal.isUnsettled("r"); }), foreign);
    EXPECT_EQ(writeErrorOf([&] { prepare(journal, "r", deleteBody(kFile)); }), foreign);
    EXPECT_TRUE(lockIsFree(url()));
}

TEST_F(JournalFile, NewerMinReaderReadsButRefusesEveryChange) {
    json::Json file = stateJson(kAccount, 2);
    // The file's own version, 2, is still readable, so it is minReader alone that blocks changes.
    file["minReader"] = 3;
    writeFile(url(), file.dump());
    const auto journal = open();
    EXPECT_FALSE(journal.isUnsettled("r"));
    bool ran = false;
    EXPECT_EQ(writeErrorOf([&] { journal.mutate([&](State&) { ran = true; }); }),
              OrvWriteError::notSent("A newer version of Orvale saved this change. Update Orvale to finish it."));
    // The refusal comes before the step is called, so a step with side effects does not run for a
    // change that cannot be saved.
    EXPECT_FALSE(ran);
    EXPECT_EQ(bytesOf(url()), file.dump());
}

TEST_F(JournalFile, UndecodableFilesFailEveryOperationAndStayInPlace) {
    const auto journal = open();
    // The four texts fail at different depths: nothing to parse, broken JSON, a record whose
    // mutation cannot be decoded, and sound JSON lacking a required key.
    for (const std::string& bytes : {std::string(), std::string("{not json"),
                                     [] {
                                         auto f = stateJson();
                                         f["records"]["r"] = {{"requestId", "r"}, {"mutation", "@@"}, {"state", "prepared"},
                                                              {"operation", {{"opId", "o"}, {"clientId", "c"}, {"spaceId", "s"},
                                                                             {"clientSeq", 1}, {"message", "m"}}}};
                                         return f.dump();
                                     }(),
                                     [] {
                                         auto f = stateJson();
                                         f.erase("sequence");
                                         return f.dump();
                                     }()}) {
        // The journal was opened on a valid file, so these failures also show that it does not
        // fall back on the state it decoded earlier.
        writeFile(url(), bytes);
        EXPECT_THROW(journal.isUnsettled("r"), json::DecodeError);
        EXPECT_THROW(prepare(journal, "r", deleteBody(kFile)), json::DecodeError);
        EXPECT_THROW(open(), json::DecodeError);
        // The damaged bytes must survive: replacing them with a fresh journal would lose the
        // recovery history they may still hold.
        EXPECT_EQ(bytesOf(url()), bytes);
        EXPECT_TRUE(lockIsFree(url()));
    }
}

// Each damaged member of a record is refused with the path of the member and the reason.
TEST_F(JournalFile, ADamagedRecordIsRefusedNamingItsMember) {
    const json::Json record = {{"requestId", "r"},
                               {"mutation", "e30="},
                               {"state", "uncertain"},
                               {"attempts", 2},
                               {"operation",
                                {{"opId", "o"}, {"clientId", "c"}, {"spaceId", "s"}, {"clientSeq", 1}, {"message", "m"}}}};
    // One way to damage the file and the exact text expected from the decoder. An empty error
    // means that decoding must succeed.
    struct Case {
        const char* name;
        std::function<void(json::Json&)> damage;  // of the state holding `record` under "r"
        std::string error;
    };
    // The first case proves the record is valid as it stands, so each later error comes from its
    // own damage and not from the base.
    const Case cases[] = {
        {"no damage", [](json::Json&) {}, ""},
        {"not base64", [](json::Json& f) { f["records"]["r"]["mutation"] = "@@"; }, "records.r.mutation: not valid base64"},
        {"no state", [](json::Json& f) { f["records"]["r"].erase("state"); }, "records.r.state: missing required key"},
        {"null identity", [](json::Json& f) { f["records"]["r"]["requestId"] = nullptr; },
         "records.r.requestId: must not be null"},
        {"message a number", [](json::Json& f) { f["records"]["r"]["operation"]["message"] = 5; },
         "records.r.operation.message: expected a string, got a number"},
        {"fractional sequence", [](json::Json& f) { f["records"]["r"]["operation"]["clientSeq"] = 1.5; },
         "records.r.operation.clientSeq: not a whole number"},
        {"no operation", [](json::Json& f) { f["records"]["r"].erase("operation"); },
         "records.r.operation: missing required key"},
        {"operation a list", [](json::Json& f) { f["records"]["r"]["operation"] = json::Json::array(); },
         "records.r.operation: expected an object, got a array"},
        {"attempts as text", [](json::Json& f) { f["records"]["r"]["attempts"] = "2"; },
         "records.r.attempts: expected a whole number, got a string"},
        {"another identity", [](json::Json& f) { f["records"]["r"]["requestId"] = "x"; },
         "records.r: requestId differs from the record's key"},
        {"records a list", [](json::Json& f) { f["records"] = json::Json::array(); },
         "records: expected an object, got a array"},
        {"records null", [](json::Json& f) { f["records"] = nullptr; }, "records: must not be null"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new state and a new copy of the record, so damage does not add
        // up from one case to the next.
        auto file = stateJson();
        file["records"]["r"] = record;
        c.damage(file);
        // Stays empty when nothing is thrown, so a damaged file that decodes after all fails the
        // comparison at the end of the loop.
        std::string error;
        try {
            const auto state = json::decode<State>(file.dump());
            EXPECT_EQ(state.records.at("r").attempts, 2) << c.name;
        } catch (const json::DecodeError& refused) {
            error = refused.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(JournalFile, AFailingStepWritesNothingAndReleasesTheLock) {
    const auto journal = open();
    const auto bytes = bytesOf(url());
    EXPECT_THROW(journal.mutate([](State& s) {
        // The state is changed before the throw, so the test would notice a frame that saved on
        // its way out.
        s.sequence = 99;
        throw std::runtime_error("step failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(bytesOf(url()), bytes);
    EXPECT_TRUE(lockIsFree(url()));
}

TEST_F(JournalFile, AStepCallingItsOwnJournalIsRefusedInsteadOfDeadlocking) {
    const auto journal = open();
    const auto bytes = bytesOf(url());
    // Waiting for a lock that its own caller holds would never end, so the inner call has to throw
    // at once.
    EXPECT_THROW(journal.mutate([&](State&) { journal.isUnsettled("r"); }), std::logic_error);
    // A second object on the same file meets the same refusal, inside a read frame too, so the
    // check cannot rest on the journal object alone.
    const auto twin = open();
    EXPECT_THROW(journal.read([&](const State&) { twin.isUnsettled("r"); }), std::logic_error);
    EXPECT_EQ(bytesOf(url()), bytes);
    // The refusals must leave nothing behind that marks the file as busy: an ordinary call works
    // again.
    EXPECT_NO_THROW(journal.isUnsettled("r"));
}

TEST_F(JournalFile, AMissingFileReadsEmptyWithoutCreatingItAndTheNextChangeStartsAfresh) {
    const auto journal = open();
    const auto first = stateOf(journal).clientId;
    prepare(journal, "r1", deleteBody(kFile));
    std::filesystem::remove(url());
    EXPECT_EQ(stateOf(journal).records.size(), 0u);
    // A read has nowhere to save an id, so it reports an empty one; only a change draws a new one.
    EXPECT_EQ(stateOf(journal).clientId, "");
    EXPECT_FALSE(std::filesystem::exists(url()));
    const auto op = prepare(journal, "r2", deleteBody(kFile));
    // The sequence restarts at 1, and the new client id keeps this operation apart from the
    // removed file's first one, which had the same number.
    EXPECT_EQ(op.clientSeq, 1);
    EXPECT_NE(op.clientId, first);
}

// ---- the decoded state each object keeps between frames ----------------------------------------

TEST_F(JournalFile, ObjectsTakingTurnsEachSeeTheOthersChanges) {
    const auto a = open();
    const auto b = open();
    for (int i = 0; i < 12; ++i) {
        // b writes at 0, 3, 6 and 9 and a the rest, so the writer sometimes follows the other
        // object and sometimes itself.
        const auto& writer = i % 3 == 0 ? b : a;  // sometimes the same object twice in a row
        const auto& other = &writer == &a ? b : a;
        const std::string id = "r" + std::to_string(i);
        const auto op = settle(writer, id, renameBody(kFile, id + ".txt"), [](const auto& o) { return ack(o); });
        // The numbers run on without a gap only if the writer starts from the other object's last
        // change: b at 3 must get 4 after a wrote 3 at step 2.
        EXPECT_EQ(op.clientSeq, i + 1);
        EXPECT_EQ(other.acknowledgedReceipt(id), (OrvWriteReceipt{op.opId, 10}));
        EXPECT_EQ(stateOf(other), stateOf(writer));
    }
    EXPECT_EQ(json::decode<State>(bytesOf(url())).records.size(), 12u);
}

TEST_F(JournalFile, AFileChangedBehindTheObjectWithItsSizeAndTimesKeptIsReadAgain) {
    // The same size and modification time: once replaced by a rename (another inode), once written
    // over in place (the same inode), as a writer that ignores the lock might.
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "written in place" : "replaced");
        std::filesystem::remove_all(folder());
        const auto journal = open();
        prepare(journal, "r1", deleteBody(kFile));
        // This read makes the object hold a decoded state of the file before the file is changed
        // behind it.
        EXPECT_EQ(stateOf(journal).sequence, 1);

        std::string bytes = bytesOf(url());
        // The search relies on the journal writing no spaces. Both texts are 12 characters long,
        // so replacing one by the other keeps the file size.
        const auto at = bytes.find("\"sequence\":1");
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, 12, "\"sequence\":7");
        struct stat before {};
        ASSERT_EQ(::stat(url().c_str(), &before), 0);
        if (inPlace) {
            writeFile(url(), bytes);
        } else {
            writeFile(folder() / "other", bytes);
            std::filesystem::rename(folder() / "other", url());
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        // Sets the access and modification times back. The change time cannot be set this way and
        // still moves, which leaves a trace even when the inode is the same.
        ASSERT_EQ(::utimensat(AT_FDCWD, url().c_str(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(url().c_str(), &after), 0);
        // These two checks guard the premise: if size or time differed, the test would pass
        // without covering the hard case.
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

        EXPECT_EQ(stateOf(journal).sequence, 7);
        // The change frame must start from the file as well: 7 was read again, so the next number
        // is 8, where the old state would give 2.
        EXPECT_EQ(prepare(journal, "r2", deleteBody(kFolder)).clientSeq, 8);
    }
}

TEST_F(JournalFile, AFailingStepLeavesTheObjectOnTheStateOfTheFile) {
    const auto journal = open();
    prepare(journal, "r1", deleteBody(kFile));
    const State onDisk = stateOf(journal);
    EXPECT_THROW(journal.mutate([](State& s) {
        // Empties the records and moves the sequence before throwing. If the step worked directly
        // on the state the object keeps, the next read would show this damage.
        s.records.clear();
        s.sequence = 99;
        throw std::runtime_error("step failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(stateOf(journal), onDisk);
    // The sequence goes on from the 1 on disk and not from 99.
    EXPECT_EQ(prepare(journal, "r2", deleteBody(kFolder)).clientSeq, 2);
    EXPECT_EQ(json::decode<State>(bytesOf(url())), stateOf(journal));
}

TEST_F(JournalFile, EveryChangeWritesTheWholeStateAsItsCanonicalText) {
    // Records settle, are dismissed and are pruned (a retention of 4: the 258 settled records put
    // in first are cut back after a few more settle), so that the records a change did not touch
    // keep their text while others come and go around them.
    const auto journal = open(kSpace, 64, 4);
    // Puts 258 acknowledged records in with a single change, bypassing prepare and complete. Each
    // takes the next sequence number, so the first operation prepared afterwards gets 259.
    journal.mutate([&](State& s) {
        for (int i = 0; i < 258; ++i) {
            const json::Json body = renameBody(uuidFor(static_cast<std::uint64_t>(i)), "seeded " + std::to_string(i));
            OrvWriteJournal::Record record;
            record.requestId = "seed:" + std::to_string(i);
            record.mutation = json::canonical(body);
            record.operation = OrvWriteOperation::build(body, kSpace, s.clientId, ++s.sequence, uuids->next(), clock->now());
            record.attempts = 1;
            record.state = "acknowledged";
            record.receipt = OrvWriteReceipt{record.operation.opId, i};
            s.records.emplace(record.requestId, record);
        }
    });
    std::vector<OrvWriteOperation> uncertain;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "req:" + std::to_string(i);
        // The 40 operations share seven entity ids, so ids 0 and 7 rename the same entity and
        // several records for one entity stand side by side.
        const auto op = prepare(journal, id, renameBody(uuidFor(static_cast<std::uint64_t>(i % 7)), "n" + std::to_string(i)));
        journal.beginSubmission(op, false);
        // An outcome left unknown at step 4 is dismissed at step 5, so the list holds at most one
        // operation and records both stay and go while others change.
        if (i % 4 == 0) {
            journal.complete(op, unknown(op));
            uncertain.push_back(op);
        } else if (i % 4 == 1 && !uncertain.empty()) {
            journal.complete(op, ack(op, i));
            journal.dismiss(uncertain.back().opId, 1, platform::WallTime(kStart));
            uncertain.pop_back();
        } else {
            journal.complete(op, ack(op, i));
        }
        // At steps 0, 10, 20 and 30 the save bases change too, so that part of the state is
        // compared along with the records.
        if (i % 10 == 0)
            journal.fenceSaveBase("save:" + std::to_string(i), kFile, i, i, i, std::nullopt, {},
                                  [](const std::string&) { return 0; });
        const std::string bytes = bytesOf(url());
        const State fresh = stateOf(open());  // a new object reads the file afresh
        // Encoding the decoded file must give back its exact bytes, so a piece of kept text that
        // was stale or out of order would show here.
        ASSERT_EQ(json::encode(fresh), bytes) << "after change " << i;
        // The object's own kept state is compared separately, since it could drift from the file
        // while the file itself stays right.
        ASSERT_EQ(stateOf(journal), fresh) << "after change " << i;
    }
    // Without pruning there would be 298 records, the 258 put in first and the 40 of the loop.
    EXPECT_LT(stateOf(journal).records.size(), 100u);  // pruned
}

// ---- each failure of the frame, from a real failure -------------------------------------------

struct FrameFailure {
    // One failing step of the save: how to provoke it, how it is reported, and which state the
    // file must hold afterwards.
    std::string name;
    std::function<void(JournalFile&)> arrange;  // after the journal holds one record
    std::optional<std::string> message;         // none: the file-system error passes unchanged
    // True for failures after the rename: the change is reported as failed although the file
    // already holds it.
    bool newStateInPlace;
};

TEST_F(JournalFile, EachFailureOfTheFrameNamesItsStep) {
    const auto journalName = url().filename().string();
    // The cases follow the order of a save: open the lock, take it, create the temporary file,
    // sync it, rename it, open the folder, sync the folder.
    const std::vector<FrameFailure> failures{
        {"lock file is a folder",
         [](JournalFile& t) {
             std::filesystem::remove(platform::FileLock::lockPathFor(t.url()));
             std::filesystem::create_directory(platform::FileLock::lockPathFor(t.url()));
         },
         "Cannot open write recovery lock", false},
        {"flock refused", [](JournalFile&) { syscall_faults::failNext(syscall_faults::Call::flock, ENOLCK); },
         "Cannot lock write recovery history", false},
        {"temporary name taken",
         [](JournalFile& t) {
             // The next UUID the journal draws names its temporary file.
             const auto source = OrvUUIDSource::seeded(t.seed);
             // Five draws are skipped: the client id and a temporary name for opening, an opId and
             // a temporary name for r1, and the opId of r2. The sixth names the file that r2 would
             // write, and a folder of that name blocks it.
             for (int i = 0; i < 5; ++i) source->next();
             std::filesystem::create_directory(t.folder() / (".write-" + source->next().upperText() + ".tmp"));
         },
         "Cannot save write recovery history", false},
        {"file sync fails", [](JournalFile&) { syscall_faults::failNext(syscall_faults::Call::fsyncFile, EIO); },
         std::nullopt, false},
        {"rename refused", [](JournalFile&) { syscall_faults::failNext(syscall_faults::Call::rename, EXDEV); },
         "Cannot replace write recovery history", false},
        {"folder cannot be opened",
         [](JournalFile&) { syscall_faults::failNext(syscall_faults::Call::openDirectory, EMFILE); },
         "Cannot sync write recovery directory", true},
        {"folder sync fails", [](JournalFile&) { syscall_faults::failNext(syscall_faults::Call::fsyncDirectory, EIO); },
         "Cannot sync write recovery history", true},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        std::filesystem::remove_all(folder());
        // Seeding again for each case keeps the count of draws valid, which the case with the
        // taken name depends on.
        uuids = OrvUUIDSource::seeded(seed);
        const auto journal = open();  // draws the client id and a temporary name
        prepare(journal, "r1", deleteBody(kFile));  // draws an opId and a temporary name
        const auto before = bytesOf(url());
        // Arranged only after two successful saves, so that the fault meets the save of r2 and not
        // the setup.
        failure.arrange(*this);
        try {
            prepare(journal, "r2", renameBody(kFile, "b.txt"));
            ADD_FAILURE() << "no failure";
        } catch (const OrvWriteError& e) {
            ASSERT_TRUE(failure.message.has_value()) << e.what();
            EXPECT_EQ(e, OrvWriteError::notSent(*failure.message));
        } catch (const std::system_error& e) {
            // Only the failed file sync arrives as a plain system error; the other cases must have
            // been turned into an OrvWriteError.
            EXPECT_FALSE(failure.message.has_value()) << e.what();
        }
        syscall_faults::reset();
        // The first case left a folder at the lock's path, which would make the probe below fail
        // for a reason other than a held lock.
        std::filesystem::remove_all(platform::FileLock::lockPathFor(url()));
        EXPECT_TRUE(lockIsFree(url()));
        const auto after = json::decode<State>(bytesOf(url()));
        // Before the rename the old file is untouched; after it r2 is there, even though the
        // caller got an error.
        EXPECT_EQ(after.records.contains("r2"), failure.newStateInPlace);
        if (!failure.newStateInPlace) {
            EXPECT_EQ(bytesOf(url()), before);
        }
        for (const auto& name : namesIn(folder())) {
            if (name.starts_with(".write-")) {
                // The one entry of this name that may remain is the folder a case made itself; a
                // regular file would be a temporary file left behind.
                EXPECT_TRUE(std::filesystem::is_directory(folder() / name)) << name;
            }
        }
    }
}

TEST_F(JournalFile, AWriteTooLargeForTheFileSizeLimitFailsWithTheSystemError) {
    const auto journal = open();
    const auto before = bytesOf(url());
    // By default this signal ends the process. Ignored, it lets the write fail with EFBIG, which
    // the journal can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tight = saved;
    // Only the soft limit is lowered, because an unprivileged process could not raise a lowered
    // hard limit again. The state's text is longer than 64 bytes, so the write fails partway.
    tight.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    std::optional<std::error_code> error;
    try {
        prepare(journal, "r1", deleteBody(kFile));
    } catch (const std::system_error& e) {
        error = e.code();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal are restored before the first ASSERT, which may leave the test early and
    // would otherwise keep them for the tests that follow.
    std::signal(SIGXFSZ, previous);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, std::errc::file_too_large);
    EXPECT_EQ(bytesOf(url()), before);
    EXPECT_EQ(namesIn(folder()).size(), 2u);  // the journal and its lock: the temporary file is gone
}

TEST_F(JournalFile, AFolderThatCannotBeCreatedPassesTheFileSystemError) {
    // A regular file stands where the journal's folder would have to be, so the folder cannot be
    // made.
    writeFile(container.path() / "blocker", "x");
    EXPECT_ANY_THROW(OrvWriteJournal(container.path() / "blocker" / url().filename(), kAccount, kSpace));
}

TEST_F(JournalFile, JournalFilesOfAnAccount) {
    open(kSpace);
    open(kOtherSpace);
    // Two decoys: one has the right account but no valid space id, the other a valid name under
    // another account's id.
    writeFile(folder() / (kAccount + "-not-a-uuid.json"), "{}");
    writeFile(folder() / (kFile + "-" + kSpace + ".json"), "{}");
    const auto files = OrvWriteJournal::journalFiles(folder(), kAccount);
    ASSERT_EQ(files.size(), 2u);
    // The position of each result is checked too, so the list has to come in a fixed order and not
    // in that of the directory.
    EXPECT_EQ(files[0].spaceId, kSpace);
    EXPECT_EQ(files[1].url, url(kOtherSpace));
    // A folder that does not exist yet means an account without journals, not an error.
    EXPECT_TRUE(OrvWriteJournal::journalFiles(container.path() / "missing", kAccount).empty());
}

}  // namespace
