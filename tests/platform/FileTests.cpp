/*
 * Tests the file building blocks on real temporary folders: locks beside a record, replacing a
 * record in one step, finding and creating the private container, and spool files that have no
 * name. The lock tests take a lock and probe it with a non-blocking attempt, since a second
 * attempt in the same process must conflict as another process would. The write tests step in
 * through a hook that runs between writing the temporary file and renaming it. The spool tests
 * compare what was appended with what is read back, first directly and then through a filler that
 * writes on its own thread.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Container.h"
#include "platform/FileLock.h"
#include "platform/SpoolFile.h"
#include "tests/platform/TestFolder.h"

using namespace std::chrono_literals;
using platform::testing::kDeadline;
using platform::testing::modeOf;
using platform::testing::TestFolder;

namespace platform {
namespace {

// Sorted, because directory order is undefined. Names that begin with a dot are included, so a
// forgotten temporary file shows up in the comparisons.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// MARK: - FileLock

TEST(FileLock, ExclusiveLockExcludesAnotherThreadOfTheSameProcess) {
    TestFolder folder;
    const auto record = folder / "control.json";
    std::latch held(1);
    std::promise<void> release;
    std::atomic<bool> firstReleased{false};

    std::thread holder([&] {
        auto lock = FileLock::acquire(record, FileLock::Mode::exclusive);
        held.count_down();
        release.get_future().wait();
        // Set before the unlock on purpose. In the other order a waiter could get the lock and
        // read false although the lock had worked.
        firstReleased = true;
        lock.unlock();
    });
    // Without this wait the attempts below could run before the holder has the lock, and succeed.
    held.wait();

    // Process-wide POSIX record locks would let this attempt through, because they do not conflict
    // within one process. The lock has to belong to the open file instead.
    EXPECT_FALSE(FileLock::tryAcquire(record, FileLock::Mode::exclusive).has_value());
    EXPECT_FALSE(FileLock::tryAcquire(record, FileLock::Mode::shared).has_value());

    // A blocking waiter on another thread gets the lock only after the holder let go.
    auto waiter = std::async(std::launch::async, [&] {
        auto lock = FileLock::acquire(record, FileLock::Mode::exclusive);
        return firstReleased.load();
    });
    // A poll that does not wait. It can't fail by bad timing: the holder still has the lock, so
    // the waiter can't be done.
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
    release.set_value();
    // The limit turns a lock that is not handed on into a failed check.
    ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    holder.join();

    // The lock is a temporary and is released at the end of the statement. The lock file itself
    // stays behind, as the next line reads its mode.
    EXPECT_TRUE(FileLock::tryAcquire(record, FileLock::Mode::exclusive).has_value());
    EXPECT_EQ(modeOf(FileLock::lockPathFor(record)), 0600u);
    EXPECT_EQ(FileLock::lockPathFor(record), folder / "control.json.lock");
}

TEST(FileLock, ALockFileOfItsOwnName) {
    TestFolder folder;
    const auto record = folder / "control.json";
    // The third argument replaces the default name, which is the record's name with ".lock" added.
    auto held = FileLock::tryAcquire(record, FileLock::Mode::exclusive, "control.lock");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->lockPath(), folder / "control.lock");
    EXPECT_EQ(modeOf(folder / "control.lock"), 0600u);
    EXPECT_FALSE(FileLock::tryAcquire(record, FileLock::Mode::exclusive, "control.lock"));
    EXPECT_TRUE(FileLock::tryAcquire(record, FileLock::Mode::exclusive));  // "control.json.lock" is another lock
    // The name must stay within the record's folder. A bad one is the caller's mistake and has its
    // own exception type, apart from the errors of the locking steps.
    EXPECT_THROW(FileLock::tryAcquire(record, FileLock::Mode::exclusive, "../escape.lock"), std::invalid_argument);
    held.reset();
    std::filesystem::remove(folder / "control.lock");
    // The link's target does not exist. An open that creates files and follows links would make
    // "elsewhere", which the last check rules out.
    std::filesystem::create_symlink(folder / "elsewhere", folder / "control.lock");
    try {
        FileLock::tryAcquire(record, FileLock::Mode::exclusive, "control.lock");
        ADD_FAILURE() << "a lock file that is a link was opened";
    } catch (const FileLock::Error& e) {
        EXPECT_EQ(e.step(), FileLock::Step::openLockFile);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));
}

TEST(FileLock, SharedLocksCoexistAndKeepWritersOut) {
    TestFolder folder;
    const auto record = folder / "journal.json";
    auto reader1 = FileLock::tryAcquire(record, FileLock::Mode::shared);
    auto reader2 = FileLock::tryAcquire(record, FileLock::Mode::shared);
    ASSERT_TRUE(reader1 && reader2);
    EXPECT_FALSE(FileLock::tryAcquire(record, FileLock::Mode::exclusive).has_value());
    // One reader lets go by an explicit unlock and the other by destruction. Both must count, and
    // a writer gets in after the second.
    reader1->unlock();
    EXPECT_FALSE(FileLock::tryAcquire(record, FileLock::Mode::exclusive).has_value());
    reader2.reset();
    EXPECT_TRUE(FileLock::tryAcquire(record, FileLock::Mode::exclusive).has_value());
}

TEST(FileLock, ReleasedOnEveryPathIncludingExceptionsAndMoves) {
    TestFolder folder;
    const auto record = folder / "r.json";
    try {
        auto lock = FileLock::acquire(record, FileLock::Mode::exclusive);
        throw std::runtime_error("failed mid-update");
    } catch (const std::runtime_error&) {
    }
    // Succeeds only if unwinding has released the lock, since nothing in the block unlocks it.
    auto first = FileLock::tryAcquire(record, FileLock::Mode::exclusive);
    ASSERT_TRUE(first);
    FileLock moved = std::move(*first);
    // The optional still holds an object, but one without a lock; destroying it later must not
    // release the lock that moved on.
    EXPECT_FALSE(first->isLocked());
    EXPECT_TRUE(moved.isLocked());
    EXPECT_FALSE(FileLock::tryAcquire(record, FileLock::Mode::exclusive).has_value());
    moved = FileLock::acquire(folder / "other.json", FileLock::Mode::shared);  // assignment releases the old lock
    // The record is free although "moved" is still alive, as it now holds the lock of other.json.
    EXPECT_TRUE(FileLock::tryAcquire(record, FileLock::Mode::exclusive).has_value());
}

TEST(FileLock, MissingFolderIsAClearError) {
    TestFolder folder;
    // Locking creates the lock file but not the folder it goes in.
    EXPECT_THROW(FileLock::acquire(folder / "missing" / "r.json", FileLock::Mode::shared), std::system_error);
}

TEST(FileLock, AFailureNamesItsStep) {
    TestFolder folder;
    const auto record = folder / "r.json";
    // Opening a folder for writing fails with "is a directory", which gives a failure at a known
    // step. The record itself does not exist and need not.
    std::filesystem::create_directory(FileLock::lockPathFor(record));  // a lock file that cannot be opened
    try {
        FileLock::acquire(record, FileLock::Mode::exclusive);
        ADD_FAILURE() << "acquired a lock on a folder";
    } catch (const FileLock::Error& e) {
        EXPECT_EQ(e.step(), FileLock::Step::openLockFile);
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
    }
}

// MARK: - AtomicFile

TEST(AtomicFile, WritesA0600RecordAndReadsItBack) {
    TestFolder folder;
    const auto record = folder / "record.json";
    // A record that does not exist is an empty result and not an error.
    EXPECT_EQ(AtomicFile::read(record), std::nullopt);
    AtomicFile::write(record, "first");
    ::chmod(record.c_str(), 0644);
    // The length is given because construction from a plain literal would stop at the zero byte: 6
    // letters, the zero and 8 more characters make 15.
    AtomicFile::write(record, std::string("second\0with nul", 15));
    EXPECT_EQ(AtomicFile::read(record), std::string("second\0with nul", 15));
    // The mode was loosened to 0644 before the second write. It is 0600 again because the write
    // puts a new file in place and does not take over the old one's mode.
    EXPECT_EQ(modeOf(record), 0600u);
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"record.json"});  // no temporary left
}

TEST(AtomicFile, CrashBetweenWriteAndRenameLeavesTheOldRecordIntact) {
    TestFolder folder;
    const auto record = folder / "record.json";
    AtomicFile::write(record, "old record");
    std::string temporaryContents;
    AtomicFile::WriteOptions crash;
    // Throwing from the hook stands in for the crash, at the point where the new bytes are written
    // and the record has not been replaced.
    crash.beforeRename = [&](const std::filesystem::path& temporary) {
        // The temporary file has to be in the record's own folder, since a rename is atomic only
        // within one file system.
        EXPECT_EQ(temporary.parent_path(), folder.path());
        EXPECT_EQ(modeOf(temporary), 0600u);
        temporaryContents = *AtomicFile::read(temporary);
        throw std::runtime_error("crash");
    };
    EXPECT_THROW(AtomicFile::write(record, "new record", crash), std::runtime_error);
    EXPECT_EQ(temporaryContents, "new record");  // the new bytes were complete before the rename point
    EXPECT_EQ(AtomicFile::read(record), "old record");
    // The exception unwinds through the write, which removes its temporary file on the way. A
    // killed process would not get that far.
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"record.json"});
}

TEST(AtomicFile, WriteIntoMissingFolderFailsClearly) {
    TestFolder folder;
    try {
        AtomicFile::write(folder / "nope" / "r.json", "x");
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const AtomicFile::Error& e) {
        // The step tells a missing folder apart from a failure while writing or renaming.
        EXPECT_EQ(e.step(), AtomicFile::Step::createTemporary);
    }
}

TEST(AtomicFile, ANamedTemporaryIsCreatedExclusively) {
    TestFolder folder;
    const auto record = folder / "record.json";
    AtomicFile::write(record, "old");
    AtomicFile::WriteOptions named;
    // A fixed name in place of a generated one, so the hook can check the exact path and the
    // second half can occupy it beforehand.
    named.temporaryName = ".write-1.tmp";
    named.beforeRename = [&](const std::filesystem::path& temporary) {
        EXPECT_EQ(temporary, folder / ".write-1.tmp");
        EXPECT_EQ(modeOf(temporary), 0600u);
    };
    AtomicFile::write(record, "new", named);
    EXPECT_EQ(AtomicFile::read(record), "new");
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"record.json"});

    // A name that is taken (by another writer's file) fails the first step and touches neither file.
    AtomicFile::write(folder / ".write-1.tmp", "someone else's");
    named.beforeRename = nullptr;
    try {
        AtomicFile::write(record, "newer", named);
        ADD_FAILURE() << "overwrote a temporary file";
    } catch (const AtomicFile::Error& e) {
        EXPECT_EQ(e.step(), AtomicFile::Step::createTemporary);
        // The temporary file is created with the demand that it be new, so a taken name is an
        // error and not something to truncate.
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(AtomicFile::read(record), "new");
    // Cleaning up after the failure must leave this file alone, because the failed write did not
    // create it.
    EXPECT_EQ(AtomicFile::read(folder / ".write-1.tmp"), "someone else's");
    // A name and not a path: one that leaves the folder is refused as a wrong argument.
    named.temporaryName = "../escape.tmp";
    EXPECT_THROW(AtomicFile::write(record, "x", named), std::invalid_argument);
}

TEST(AtomicFile, CorruptRecordIsKeptAsideNeverOverwritten) {
    TestFolder folder;
    const auto record = folder / "journal.json";
    // A clock that stands still makes the suffix predictable: 3 h, 4 min and 5 s become 030405
    // before the Z. It also makes the second move collide with the first.
    ManualWallClock clock(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 3h + 4min + 5s);
    AtomicFile::write(record, "{not json");
    const auto aside = AtomicFile::moveAside(record, clock);
    EXPECT_EQ(aside, folder / "journal.json.corrupt-20261216T030405Z");
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(AtomicFile::read(aside), "{not json");

    AtomicFile::write(record, "second bad copy");
    const auto second = AtomicFile::moveAside(record, clock);  // same second: a new name, the first copy stays
    // A taken name gets a counter, here "-1", so an earlier damaged copy is not replaced.
    EXPECT_EQ(second, folder / "journal.json.corrupt-20261216T030405Z-1");
    EXPECT_EQ(AtomicFile::read(aside), "{not json");
    EXPECT_EQ(AtomicFile::read(second), "second bad copy");
    // Both copies have been moved by now, and moving a record that is not there is an error.
    EXPECT_THROW(AtomicFile::moveAside(record, clock), std::system_error);  // nothing left to move
}

// MARK: - Container

TEST(Container, PathRules) {
    // The environment is passed in as a map, so the rules can be tested without touching the
    // variables of the process.
    struct Case {
        Container::Environment environment;
        std::string expected;
    };
    // ORVALE_CONTAINER wins and is taken as it stands, with no folder added and a trailing slash
    // kept. Next comes XDG_DATA_HOME and last HOME with .local/share, both with the application's
    // folder below. An empty variable counts as unset, and a relative XDG_DATA_HOME is passed over
    // in favour of HOME.
    const std::vector<Case> cases = {
        {{{"ORVALE_CONTAINER", "/srv/c"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}}, "/srv/c"},
        {{{"ORVALE_CONTAINER", "/srv/c/"}, {"HOME", "/home/u"}}, "/srv/c/"},
        {{{"ORVALE_CONTAINER", ""}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/io.orvale.drive"},
        {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/io.orvale.drive"},
        {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/io.orvale.drive"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/io.orvale.drive"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/io.orvale.drive"},
    };
    // The message names the first variable of the failing case; the test for empty keeps it from
    // reading the first entry of an empty map.
    for (const auto& c : cases) {
        EXPECT_EQ(Container::resolve(c.environment), std::filesystem::path(c.expected))
            << (c.environment.empty() ? "" : c.environment.begin()->first);
    }
    EXPECT_THROW(Container::resolve({}), std::runtime_error);
    // A relative data folder is not used even as a last resort, since the container would then
    // depend on the working directory.
    EXPECT_THROW(Container::resolve({{"XDG_DATA_HOME", "rel"}}), std::runtime_error);
}

TEST(Container, CreatedPrivateWithItsParents) {
    TestFolder folder;
    const auto container = folder / "home/.local/share/io.orvale.drive";
    const auto resolved = Container::resolve({{"HOME", (folder / "home").string()}});
    ASSERT_EQ(resolved, container);
    // Not even "home" exists yet, so this creates the whole chain. The checks look at parents too:
    // being private at the end alone would not be enough.
    Container::ensureFolder(resolved);
    EXPECT_EQ(modeOf(container), 0700u);
    EXPECT_EQ(modeOf(folder / "home/.local"), 0700u);
    EXPECT_EQ(modeOf(folder / "home"), 0700u);

    ::chmod(container.c_str(), 0755);
    Container::ensureFolder(container);  // an existing container is tightened
    EXPECT_EQ(modeOf(container), 0700u);

    AtomicFile::write(folder / "plain-file", "x");
    // A plain file in the container's place is an error; it is not replaced.
    EXPECT_THROW(Container::ensureFolder(folder / "plain-file"), std::runtime_error);
}

// A spool file has no name while it is written and read, its folder is made private, and a
// sweep removes only the short-lived names a killed process may have left.
TEST(SpoolFile, HoldsBytesWithoutANameAndSweepsLeftovers) {
    TestFolder folder;
    const auto downloads = folder.path() / "downloads";
    auto file = SpoolFile::create(downloads);
    EXPECT_EQ(modeOf(downloads), 0700u);
    std::string expected;
    // Pieces of 1000 to 1299 bytes, 344850 in all, with a new letter for each piece, so that data
    // out of order would show in the comparison.
    for (int i = 0; i < 300; ++i) {
        const std::string piece(1000 + i, static_cast<char>('a' + i % 26));
        file->append(piece);
        expected += piece;
    }
    EXPECT_EQ(file->size(), expected.size());
    // The file is open and full at this point, yet the folder lists nothing.
    EXPECT_TRUE(namesIn(downloads).empty());
    char buffer[64];
    struct Case {
        std::uint64_t offset;
        std::size_t length, read;
    };
    // A read near the end is cut short and is no error: from 10 bytes before the end, 64 asked for
    // give 10, and at the end they give 0.
    for (const auto& c : {Case{0, 64, 64}, Case{123457, 64, 64}, Case{expected.size() - 10, 64, 10}, Case{expected.size(), 64, 0}}) {
        ASSERT_EQ(file->read(c.offset, buffer, c.length), c.read);
        // The buffer has no terminating zero and still holds bytes of the read before, so just the
        // reported count is compared.
        EXPECT_EQ(std::string(buffer, c.read), expected.substr(c.offset, c.read));
    }
    EXPECT_EQ(file->contents(), expected);

    std::ofstream(downloads / "spool-Ab12Cd") << "left by a killed engine";
    std::ofstream(downloads / "other") << "kept";
    std::ofstream(folder.path() / "spool-outside") << "kept";
    // The name begins like a leftover but is a link to a file outside. The sweep has to leave both
    // the link and its target.
    std::filesystem::create_symlink(folder.path() / "spool-outside", downloads / "spool-link");
    // The result is the number of files removed: just spool-Ab12Cd. "other" lacks the prefix, and
    // spool-outside is not in the swept folder.
    EXPECT_EQ(SpoolFile::sweep(downloads), 1u);
    EXPECT_EQ(namesIn(downloads), (std::vector<std::string>{"other", "spool-link"}));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "spool-outside"));
    // A folder that does not exist has nothing to sweep, which is no error.
    EXPECT_EQ(SpoolFile::sweep(folder.path() / "missing"), 0u);
}

// A filler writes every byte in order and shows each block to its observer first, whatever the
// pieces' sizes; a block that fails stops the writes, and the caller hears of it at each later
// call; a filler dropped without finishing ends its thread.
TEST(SpoolFile, FillerWritesInOrderAndReportsItsFailure) {
    TestFolder folder;
    auto file = SpoolFile::create(folder.path());
    std::string observed;
    std::string expected;
    {
        // The observer adds to a local of the test. The string is compared after this block, when
        // the filler is finished and gone, so nothing is still writing to it.
        SpoolFiller filler(file, [&](std::string_view block) {
            EXPECT_LE(block.size(), SpoolFiller::blockBytes);
            observed.append(block);
        });
        // Piece sizes jump about between 1 and 400000 bytes, starting 1, 7920, 15839, so they do
        // not line up with the blocks. The total is at least nine blocks and 12345 bytes.
        for (std::size_t i = 0; expected.size() < 9 * SpoolFiller::blockBytes + 12345; ++i) {
            const std::string piece((i * 7919) % 400000 + 1, static_cast<char>('a' + i % 26));
            filler.append(piece);
            expected += piece;
        }
        filler.finish();
        // Finish has to write out the rest that did not fill a block, and wait for it; otherwise
        // the size would fall short here.
        EXPECT_EQ(file->size(), expected.size());
        filler.finish();  // nothing left: a second finish waits for nothing
    }
    EXPECT_EQ(observed, expected);
    EXPECT_EQ(file->contents(), expected);

    auto second = SpoolFile::create(folder.path());
    int blocks = 0;
    SpoolFiller failing(second, [&](std::string_view) {
        // The first block passes and the second fails.
        if (++blocks == 2) throw std::runtime_error("disk full");
    });
    const std::string block(SpoolFiller::blockBytes, 'x');
    // Blocks are written on another thread, so the error may surface at a later append or not
    // until the finish. Either is accepted, which is why both are in one statement.
    EXPECT_THROW(
        {
            for (int i = 0; i < 64; ++i) failing.append(block);
            failing.finish();
        },
        std::runtime_error);
    // The failure sticks: it is not used up by the first call that reports it.
    EXPECT_THROW(failing.append(block + block), std::runtime_error);
    EXPECT_THROW(failing.finish(), std::runtime_error);
    // The observer sees a block before it is written, so the block it rejects does not reach the
    // file.
    EXPECT_EQ(second->size(), SpoolFiller::blockBytes);  // only the block before the failure

    auto third = SpoolFile::create(folder.path());
    // Works without an observer too. There is no finish here: the test passes if the destructor
    // ends the thread with data still pending and does not hang.
    SpoolFiller dropped(third, nullptr);
    dropped.append(block + block + "tail");
}

}  // namespace
}  // namespace platform
