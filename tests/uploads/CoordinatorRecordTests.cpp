// The record of one upload: folders, modes, the lock, the checked read and the atomic save.
#include "tests/uploads/CoordinatorTesting.h"

#include "tests/journal/SyscallFaults.h"

#include <sys/stat.h>

#include <thread>

namespace {

using namespace uploadtest;
using Phase = OrvMultipartCoordinator::Phase;
using Record = OrvMultipartCoordinator::Record;

// Uses lstat, so a link is measured itself rather than its target. The mask keeps the nine
// permission bits and drops the file type. When the call fails, the zeroed struct makes the result
// 0 and the test goes on, because EXPECT does not stop it.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The destructor clears armed system call faults even when a test ends early on an ASSERT. It runs
// before the base fixture's members are destroyed, so removing the test folder and the next test
// both start without a leftover fault.
struct RecordTests : CoordinatorFixture {
    ~RecordTests() override { syscall_faults::reset(); }
    // A locked step that changes nothing.
    void touch(OrvMultipartCoordinator& c) { c.withLockedRecord([](Record&) {}); }
};

TEST_F(RecordTests, firstStepMakesFoldersLockAndPreparedRecord) {
    auto c = coordinator();
    EXPECT_EQ(c.directory(), root / kAccount / kAttachment / "v1");
    // The flag proves that the body ran. Without it, the expectation inside the lambda would pass
    // unnoticed if the step returned without calling it.
    bool ran = false;
    c.withLockedRecord([&](Record& r) {
        ran = true;
        EXPECT_EQ(r.phase, Phase::prepared);
    });
    EXPECT_TRUE(ran);
    // The count covers construction and the step together, so one step asks for authorization
    // exactly once.
    EXPECT_EQ(authorizations, 1);
    // The fixture only names root and never creates it, so all four levels come from this step and
    // each needs its own mode check.
    for (const auto& folder : {root, root / kAccount, root / kAccount / kAttachment, c.directory()})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    EXPECT_EQ(modeOf(c.directory() / "control.lock"), 0600u);
    EXPECT_EQ(std::filesystem::file_size(c.directory() / "control.lock"), 0u);
    EXPECT_EQ(modeOf(recordFile()), 0600u);
    // Reads the file directly instead of through the coordinator, so the checks below see what
    // reached the disk. The ASSERT guards the dereferences that follow.
    auto r = stored();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->phase, Phase::prepared);
    EXPECT_EQ(r->plan, newFile());
    EXPECT_EQ(r->minReader, 1);
    // The writer is optional, so presence is tested before its text is looked at.
    EXPECT_TRUE(r->writer && !r->writer->empty());
    EXPECT_FALSE(r->uploadId || r->digest || r->completion);
    // Nothing but the record and its lock stays in the folder.
    std::size_t entries = 0;
    // The iterator leaves out "." and "..", so a temporary file left behind by the save would
    // raise the count above 2.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(c.directory())) ++entries;
    EXPECT_EQ(entries, 2u);

    // A save over the same file gets a record of its own beside "v1".
    auto save = coordinator(saveOver());
    EXPECT_EQ(save.directory(), root / kAccount / kAttachment / kVersion);
}

// Bad plans are refused by the constructor, a refused authorization only by the step. In both
// cases root must still be absent, which shows that these checks come before any folder is made.
TEST_F(RecordTests, planThatFailsItsChecksTouchesNothing) {
    auto plan = newFile();
    plan.attachmentId = "../../../etc";
    EXPECT_THROW(coordinator(plan), OrvMultipartError);
    // Only the upper-case spelling is at fault here: the id has the usual UUID form, but its hex
    // letters are not lower-case.
    auto upper = newFile();
    upper.ownerDomain = "0B7C2F1E-1111-4A4A-8B8B-000000000001";
    EXPECT_THROW(coordinator(upper), OrvMultipartError);
    EXPECT_FALSE(std::filesystem::exists(root));
    // A refused authorization ends the step before anything on disk is touched.
    authorizeHook = [](const OrvMultipartPlan&) { throw OrvMultipartError::failed("Upload destination changed"); };
    auto c = coordinator();
    EXPECT_EQ(failure([&] { touch(c); }), OrvMultipartError::failed("Upload destination changed"));
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(RecordTests, busyWithinOneProcess) {
    auto first = coordinator();
    auto second = coordinator();
    // The lock is held for as long as this body runs, so everything tried inside it meets a lock
    // that is already taken.
    first.withLockedRecord([&](Record&) {
        // The second coordinator has the same plan and so the same lock file. It has to fail at
        // once: waiting here would never end, since this very thread holds the lock.
        EXPECT_EQ(failure([&] { touch(second); }),
                  OrvMultipartError::unconfirmed(std::string(OrvMultipartError::controlBusyStage)));
        // From another thread too.
        std::thread([&] {
            // The outer thread is blocked in join meanwhile, so this thread can raise the
            // fixture's authorization counter without a race.
            auto third = coordinator();
            EXPECT_EQ(failure([&] { touch(third); }),
                      OrvMultipartError::unconfirmed(std::string(OrvMultipartError::controlBusyStage)));
        }).join();
    });
    touch(second);  // free again once the first step returned
    // Steps of other uploads never contend.
    auto other = coordinator(saveOver());
    // This plan has its own version folder and therefore its own control.lock, so nesting it
    // inside the first step succeeds.
    first.withLockedRecord([&](Record&) { touch(other); });
}

TEST_F(RecordTests, recordFileShapes) {
    auto c = coordinator();
    // Creates the folders, the lock file and a valid record, whose bytes are the base for the
    // variants below.
    touch(c);
    const std::string valid = *platform::AtomicFile::read(recordFile());
    const std::string invalid = "Invalid host upload history";

    // Exactly 4 MiB is read (padding after the object is JSON whitespace); one byte more is not.
    storeText(valid + std::string(OrvMultipartCoordinator::maximumRecordBytes - valid.size(), ' '));
    // With a record of 600 bytes, for example, the padding is 4194304 - 600 = 4193704 spaces,
    // which brings the file to the limit exactly.
    EXPECT_NO_THROW(touch(c));
    // Built from the original bytes again, so the total is 4194305 whatever the previous step did
    // to the file.
    storeText(valid + std::string(OrvMultipartCoordinator::maximumRecordBytes - valid.size() + 1, ' '));
    EXPECT_EQ(failure([&] { touch(c); }), OrvMultipartError::failed(invalid));

    // A link to a valid record, and a folder, are no record.
    std::filesystem::remove(recordFile());
    // The target holds a valid record, so the refusal below can only come from the link and not
    // from the content.
    std::ofstream(folder / "elsewhere.json") << valid;
    std::filesystem::create_symlink(folder / "elsewhere.json", recordFile());
    EXPECT_EQ(failure([&] { touch(c); }), OrvMultipartError::failed(invalid));
    EXPECT_TRUE(std::filesystem::is_symlink(recordFile()));  // left as it was
    // Removes the link itself; its target stays and is used again for the lock file.
    std::filesystem::remove(recordFile());
    std::filesystem::create_directory(recordFile());
    EXPECT_EQ(failure([&] { touch(c); }), OrvMultipartError::failed(invalid));
    // The record path is cleared so that the lock file is the only thing wrong in the last case.
    std::filesystem::remove(recordFile());

    // A lock file that is a link is not opened.
    std::filesystem::remove(c.directory() / "control.lock");
    // The target exists and can be opened, so an open that followed links would succeed here.
    std::filesystem::create_symlink(folder / "elsewhere.json", c.directory() / "control.lock");
    EXPECT_EQ(failure([&] { touch(c); }), OrvMultipartError::failed("Cannot open host upload lock"));
}

TEST_F(RecordTests, versionsAndReaders) {
    auto c = coordinator();
    auto r = record(Phase::prepared);
    r.version = 2;
    // Storing skips the coordinator's checks, which is how a record it would refuse gets onto the
    // disk.
    store(r);
    EXPECT_EQ(failure([&] { touch(c); }), OrvMultipartError::failed("Host upload history identity mismatch"));

    // Back to a known version, so that minReader alone causes the next refusal.
    r.version = 1;
    r.minReader = 2;
    store(r);
    EXPECT_EQ(failure([&] { touch(c); }),
              OrvMultipartError::failed("A newer version of Orvale saved this upload. Update Orvale to finish it."));

    // No minReader is read as 1, and the next save writes it.
    r.minReader.reset();
    store(r);
    // Saves explicitly, because the check is about what save writes when minReader was absent from
    // the file.
    c.withLockedRecord([&](Record& x) { c.save(x); });
    EXPECT_EQ(stored()->minReader, 1);

    // A phase this reader does not know fails to decode.
    auto text = json::parse(json::encode(record(Phase::prepared)));
    // Changed in the JSON because the Phase type has no value for this word.
    text["phase"] = "paused";
    storeText(json::dump(text));
    // The decoding error passes through as it is, not turned into an OrvMultipartError like the
    // other refusals.
    EXPECT_THROW(touch(c), json::DecodeError);
    // Parsed as plain JSON, since stored() would itself fail to decode this phase.
    EXPECT_EQ(json::parse(*platform::AtomicFile::read(recordFile()))["phase"], "paused");  // untouched
}

TEST_F(RecordTests, savedPlanOfTheSameUploadIsReplacedFirst) {
    auto renamed = newFile();
    renamed.fileName = "old name.pdf";
    // The old file name does not change the folder, so this record lies exactly where the
    // coordinator below looks.
    store(record(Phase::prepared, renamed));
    auto c = coordinator();
    c.withLockedRecord([&](Record& r) {
        // The first check covers the record in memory, the next one the file. Both must already
        // hold the current plan when the body starts.
        EXPECT_EQ(r.plan, newFile());
        EXPECT_EQ(stored()->plan, newFile());  // saved before the body ran
    });

    // Another upload under this folder is refused; a save whose owner moved says so.
    auto moved = saveOver();
    // Only this field differs from the plan of the save, and it is enough to get the owner message
    // instead of the general mismatch.
    moved.subtask = true;
    store(record(Phase::prepared, moved));
    auto save = coordinator(saveOver());
    EXPECT_EQ(failure([&] { touch(save); }),
              OrvMultipartError::failed(std::string(OrvMultipartError::saveOwnerMovedMessage)));
    // Shares the folder with newFile() but counts as a different upload, so its plan is refused
    // rather than replaced as the renamed one was.
    auto resized = newFile(3);
    store(record(Phase::prepared, resized));
    EXPECT_EQ(failure([&] { touch(c); }), OrvMultipartError::failed("Host upload history identity mismatch"));
}

TEST_F(RecordTests, phaseRules) {
    // The change is applied to a record that fits the phase, so each case breaks one rule and the
    // expected text belongs to that rule.
    struct Case {
        const char* what;
        std::function<void(Record&)> change;
        Phase phase;
        std::string text;
    };
    // The digest case has 63 + 1 = 64 characters, so its length is right and only the "A" is
    // wrong. The case lacking part 2 starts from a full part list and drops the last entry.
    const Case cases[] = {
        {"prepared with an upload id", [](Record& r) { r.uploadId = "u"; }, Phase::prepared, "Invalid host upload state"},
        {"uploading with 1025 bytes of id", [](Record& r) { r.uploadId = std::string(1025, 'u'); }, Phase::uploading,
         "Missing host upload identity"},
        {"aborting with a completion", [](Record& r) { r.completion = allParts(newFile()); }, Phase::aborting,
         "Invalid discarded upload state"},
        {"aborted with a completion", [](Record& r) { r.completion = allParts(newFile()); }, Phase::aborted,
         "Invalid discarded upload state"},
        {"upper-case digest", [](Record& r) { r.digest = std::string(63, 'a') + "A"; }, Phase::uploading,
         "Invalid saved upload content identity"},
        {"single-put id while uploading", [](Record& r) { r.uploadId = "single-put"; }, Phase::uploading,
         "Invalid saved upload content identity"},
        {"completing without completion", [](Record& r) { r.completion.reset(); }, Phase::completing,
         "Missing saved completion"},
        {"completion lacking part 2", [](Record& r) { r.completion->pop_back(); }, Phase::completed,
         "Invalid saved completion"},
        {"empty completion", [](Record& r) { r.completion = std::vector<OrvMultipartPart>{}; }, Phase::completed,
         "Invalid saved completion"},
    };
    auto c = coordinator();
    for (const auto& k : cases) {
        // A fresh record for each case, so no change carries over into the next.
        auto r = record(k.phase);
        k.change(r);
        store(r);
        EXPECT_EQ(failure([&] { touch(c); }), OrvMultipartError::failed(k.text)) << k.what;
    }
    // An aborted record may lack its upload id. The completion is already unset for this phase, so
    // clearing it only makes the shape explicit.
    auto aborted = record(Phase::aborted);
    aborted.uploadId.reset();
    aborted.completion.reset();
    store(aborted);
    EXPECT_NO_THROW(touch(c));
}

TEST_F(RecordTests, eachSaveFailureFromARealOne) {
    auto c = coordinator();
    touch(c);
    using syscall_faults::Call;
    // The last field says which record is on disk after the failure: the earlier one (false) or
    // the one whose save reported an error (true).
    struct Case {
        Call call;
        std::string text;  // empty: the system's own failure passes
        bool newRecordInPlace;
    };
    // The rename is the dividing line. A failure up to and including it leaves the old record,
    // while a failure to open or sync the directory comes after the new file took its place.
    const Case cases[] = {
        {Call::createExclusive, "Cannot save host upload history", false},
        {Call::fsyncFile, "", false},
        {Call::rename, "Cannot replace host upload history", false},
        {Call::openDirectory, "Cannot sync host upload directory", true},
        {Call::fsyncDirectory, "Cannot sync host upload history", true},
    };
    for (const auto& k : cases) {
        auto r = record(Phase::prepared);
        // The digest marks the new record; the baseline saved below has none, so its presence
        // later tells the two apart.
        r.digest = kOtherDigest;
        c.withLockedRecord([&](Record& x) {
            x.digest.reset();
            // The baseline has to be saved before the fault is armed, or this save would use up
            // the fault. Arming it inside the step also keeps it away from the taking of the lock.
            c.save(x);
            syscall_faults::failNext(k.call, EIO);
            if (k.text.empty()) {
                EXPECT_THROW(c.save(r), std::system_error);
            } else {
                EXPECT_EQ(failure([&] { c.save(r); }), OrvMultipartError::failed(k.text));
            }
        });
        syscall_faults::reset();
        // For a failed rename the stored digest is absent, so the old record survived. For a
        // failed directory sync it is present, although save threw.
        EXPECT_EQ(stored()->digest.has_value(), k.newRecordInPlace) << k.text;
        for (const auto& e : std::filesystem::directory_iterator(c.directory()))
            EXPECT_TRUE(e.path().filename() == "control.json" || e.path().filename() == "control.lock") << e.path();
    }
}

}  // namespace
