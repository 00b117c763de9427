// The document edit journal on real files: what an open accepts and refuses (each refusal leaves the
// file as it was), the limits, the locked and verified write, and the operations on saves and bases.
#include <gtest/gtest.h>

#include "Common/Json.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentEditJournal.h"
#include "Server/documents/OrvDocumentJson.h"
#include "Server/documents/OrvDocumentRecovery.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteError.h"
#include "platform/AtomicFile.h"
#include "platform/FileLock.h"
#include "tests/journal/SyscallFaults.h"
#include "tests/documents/DocumentTesting.h"
#include "tests/support/TestFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>

namespace {

using Journal = OrvDocumentEditJournal;
using State = Journal::State;
using json::Json;

using namespace documenttest;

OrvDocumentSaveReceipt applied(const std::string& doc = kDoc, std::int64_t seq = 12) {
    OrvDocumentSaveReceipt receipt;
    receipt.docId = doc;
    receipt.seq = seq;
    return receipt;
}

// What a call failed with: "deferred: " and the text for a deferred write error, the text of another
// write error, "decode" or "system" for passed-through failures, "(done)" when it succeeded.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const OrvWriteError& e) {
        return (e.is(OrvWriteError::Kind::deferred) ? "deferred: " : "") + e.description();
    } catch (const OrvFeedError& e) {
        return "feed: " + e.text();
    } catch (const json::DecodeError&) {
        return "decode";
    } catch (const std::system_error&) {
        return "system";
    }
    return "(done)";
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class DocumentJournal : public ::testing::Test {
protected:
    void TearDown() override { syscall_faults::reset(); }

    std::filesystem::path url() const { return Journal::fileURL(folder.path(), kAccount, kSpace); }
    std::unique_ptr<Journal> open(std::uint64_t seed = 1) {
        return std::make_unique<Journal>(url(), kAccount, kSpace, OrvUUIDSource::seeded(seed));
    }
    std::optional<std::string> bytes() const { return platform::AtomicFile::read(url()); }
    Json onDisk() const { return json::parse(*bytes()); }
    void put(const Json& file) { platform::AtomicFile::write(url(), json::dump(file)); }

    // Records a base (attached to `revision`) and prepares a save of `markdown` over it.
    OrvDocumentSaveRequest prepared(Journal& journal, const std::string& id, const std::string& markdown,
                                    const OrvDocumentEditBase& base = exported(), std::int64_t revision = 70) {
        {
            std::lock_guard lock(journal.lock);
            journal.recordBase(base);
            journal.attachFinderRevision(base, revision);
        }
        return journal.prepareSave(id, base.docId, base.journalKey(), markdown);
    }
    Journal::Record recordOf(Journal& journal, const OrvDocumentSaveRequest& request) {
        std::lock_guard lock(journal.lock);
        return journal.disk().saves.at(Journal::requestKey(request.requestIdentifier));
    }

    // A journal holding every kind of entry: a completed save and a prepared one over the same
    // base, a spare base no save names, and a retired save with its receipt.
    void writeFullJournal() {
        auto journal = open();
        const auto completed = prepared(*journal, "doc-save:1", "# Plan 1\n");
        journal->beginSend(completed);
        journal->completeSave(completed, applied());
        prepared(*journal, "doc-save:2", "# Plan 2\n");
        const auto cleared = prepared(*journal, "doc-save:3", "# Other\n", exported("# Other\n", 3, kOtherDoc), 30);
        journal->beginSend(cleared);
        journal->completeSave(cleared, applied(kOtherDoc));
        journal->clearSave(recordOf(*journal, cleared));
        std::lock_guard lock(journal->lock);
        journal->recordBase(exported("# Spare\n", 9));
    }

    testsupport::TestFolder folder{"orvale-document-journal", testsupport::memoryBackedRoot()};
};

// ---- the file ----------------------------------------------------------------------------------

TEST_F(DocumentJournal, OpeningWithoutAFileMakesThePrivateFolderAndTheFirstWriteAPrivateFile) {
    auto journal = open();
    EXPECT_EQ(modeOf(url().parent_path()), 0700u);
    EXPECT_FALSE(std::filesystem::exists(url()));
    EXPECT_EQ(journal->disk().format, 1);
    EXPECT_FALSE(journal->disk().retired);
    EXPECT_EQ(journal->lastDiskDigest(), std::nullopt);

    prepared(*journal, "doc-save:1", "# Plan 1\n");
    EXPECT_EQ(modeOf(url()), 0600u);
    EXPECT_EQ(modeOf(platform::FileLock::lockPathFor(url())), 0600u);
    EXPECT_EQ(journal->lastDiskDigest(), OrvText::sha256Hex(*bytes()));
    // Compact, keys sorted at every level, written as the service's encoder writes them.
    const std::string text = *bytes();
    EXPECT_TRUE(text.starts_with(R"({"accountId":")" + kAccount + R"(","bases":{")"));
    EXPECT_EQ(orvdocjson::write(json::parse(text)), text);

    // Reopened, the file is the same state, and gets its private mode back.
    ::chmod(url().c_str(), 0644);
    auto again = open();
    EXPECT_EQ(again->disk(), journal->disk());
    EXPECT_EQ(modeOf(url()), 0600u);
    // An account given in capitals opens the lower-case file.
    EXPECT_EQ(Journal(url(), upper(kAccount), kSpace).disk(), journal->disk());
}

TEST_F(DocumentJournal, AnOpenRefusesWhatIsNotAValidJournalOfItsAccountAndLeavesTheFileAlone) {
    writeFullJournal();
    EXPECT_EQ(orvdocjson::write(onDisk()), *bytes());  // every kind of entry written with sorted keys
    const Json valid = onDisk();
    const std::string baseKey = exported().journalKey();
    const std::string spareKey = exported("# Spare\n", 9).journalKey();
    const std::string completedKey = Journal::requestKey("doc-save:1");
    const std::string preparedKey = Journal::requestKey("doc-save:2");
    const std::string retiredKey = Journal::requestKey("doc-save:3");
    ASSERT_TRUE(valid.contains("retired"));

    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string expected;
    };
    const std::string mismatch = "Document recovery identity mismatch";
    const std::vector<Case> cases = {
        {"retired in format 1", [](Json& j) { j["format"] = 1; }, mismatch},
        {"format 3", [](Json& j) { j["format"] = 3; }, mismatch},
        {"account stored in capitals", [](Json& j) { j["accountId"] = upper(kAccount); }, mismatch},
        {"another space", [](Json& j) { j["spaceId"] = kOtherDoc; }, mismatch},
        {"65 kept saves",
         [&](Json& j) {
             for (int i = 0; i < 63; ++i) j["saves"][OrvText::sha256Hex(std::to_string(i))] = j["saves"][preparedKey];
         },
         mismatch},
        {"one changed Markdown character", [&](Json& j) { j["bases"][spareKey]["markdown"] = "# Spare!\n"; },
         "Invalid recovered edit base"},
        {"a base of another account", [&](Json& j) { j["bases"][spareKey]["accountId"] = kOtherDoc; },
         "Invalid recovered edit base"},
        {"an empty base token", [&](Json& j) { j["bases"][spareKey]["baseToken"] = ""; }, "Invalid recovered edit base"},
        {"a base token its save was not made with", [&](Json& j) { j["bases"][baseKey]["baseToken"] = "token-2"; },
         "Invalid recovered save"},
        {"a completed save without its receipt", [&](Json& j) { j["saves"][completedKey].erase("receipt"); },
         "Invalid recovered save"},
        {"a prepared save with a receipt",
         [&](Json& j) { j["saves"][preparedKey]["receipt"] = j["saves"][completedKey]["receipt"]; },
         "Invalid recovered save"},
        {"a save under another key",
         [&](Json& j) {
             j["saves"][std::string(64, 'b')] = j["saves"][preparedKey];
             j["saves"].erase(preparedKey);
         },
         "Invalid recovered save"},
        {"a body not matching its digest",
         [&](Json& j) { j["saves"][preparedKey]["request"]["bodyDigest"] = std::string(64, 'c'); },
         "Invalid recovered save"},
        {"a receipt that does not read back", [&](Json& j) { j["saves"][completedKey]["receipt"]["docId"] = upper(kDoc); },
         "Invalid recovered receipt"},
        {"a retired key in capitals",
         [&](Json& j) {
             j["retired"][upper(retiredKey)] = j["retired"][retiredKey];
             j["retired"].erase(retiredKey);
         },
         "Invalid retired document save"},
        {"a retired key that is also kept",
         [&](Json& j) {
             j["retired"][preparedKey] = j["retired"][retiredKey];
         },
         "Invalid retired document save"},
        {"a retired receipt that does not read back",
         [&](Json& j) { j["retired"][retiredKey]["receipt"]["docId"] = upper(kOtherDoc); },
         "Invalid retired document receipt"},
        {"a retired receipt of another document", [&](Json& j) { j["retired"][retiredKey]["receipt"]["docId"] = kDoc; },
         "feed: Save receipt identity mismatch"},
        {"a state outside its list", [&](Json& j) { j["saves"][preparedKey]["state"] = "sent"; }, "decode"},
        {"a body that is not Base64", [&](Json& j) { j["saves"][preparedKey]["request"]["body"] = "not base64!"; },
         "decode"},
        {"a revision that is text", [&](Json& j) { j["bases"][spareKey]["baseContentRev"] = "9"; }, "decode"},
        {"not an object", [](Json& j) { j = Json::array(); }, "decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json changed = valid;
        c.change(changed);
        put(changed);
        const std::string before = *bytes();
        EXPECT_EQ(failure([&] { open(); }), c.expected);
        EXPECT_EQ(*bytes(), before);
    }

    // What is not part of a base's key may change: a spare base's title and token.
    Json retitled = valid;
    retitled["bases"][spareKey]["title"] = "Renamed";
    retitled["bases"][spareKey]["baseToken"] = "token-9";
    retitled["unknownMember"] = true;
    put(retitled);
    EXPECT_EQ(open()->disk().bases.at(spareKey).title, "Renamed");
    // A format-2 journal without retired saves opens.
    Json noRetired = valid;
    noRetired.erase("retired");
    put(noRetired);
    EXPECT_EQ(open()->disk().format, 2);
    // An empty file is not a journal.
    platform::AtomicFile::write(url(), "");
    EXPECT_EQ(failure([&] { open(); }), "decode");
    EXPECT_EQ(*bytes(), "");
}

// A kept save whose edit base is gone (written by an older engine, or dropped by hand) still opens:
// its body holds all a resend needs. Its recovery row is titled "Document edit", the other saves
// are listed as they are, and it can still be retried and cleared. Its own checks still hold: a
// body that does not match its digest, or names another document, still refuses the journal.
TEST_F(DocumentJournal, ASaveWhoseBaseWasDroppedOpensAndIsListedAsADocumentEdit) {
    {
        auto journal = open();
        prepared(*journal, "doc-save:1", "# Plan 1\n");
        auto other = exported("# Notes\n", 3, kOtherDoc);
        other.title = "Notes";
        prepared(*journal, "doc-save:2", "# Notes 2\n", other, 30);
    }
    const std::string baseKey = exported().journalKey();
    const std::string droppedKey = Journal::requestKey("doc-save:1");
    Json dropped = onDisk();
    dropped["bases"].erase(baseKey);
    put(dropped);

    std::unique_ptr<Journal> journal;
    ASSERT_EQ(failure([&] { journal = open(); }), "(done)");
    EXPECT_EQ(journal->disk().saves.size(), 2u);
    auto rows = OrvDocumentRecovery::rows(folder.path(), kAccount, "https://app.example.test");
    ASSERT_EQ(rows.size(), 2u);
    std::map<std::string, std::string> titles;
    for (const auto& row : rows) titles[row.record->request.requestIdentifier] = row.title;
    EXPECT_EQ(titles["doc-save:1"], "Document edit");
    EXPECT_EQ(titles["doc-save:2"], "Notes");
    for (const auto& row : rows) EXPECT_TRUE(row.canRetry && row.canClear) << row.title;
    // It can still be sent and settled.
    OrvDocumentSaveRequest request;
    {
        std::lock_guard lock(journal->lock);
        request = journal->disk().saves.at(droppedKey).request;
    }
    journal->beginSend(request);
    journal->completeSave(request, applied());
    journal->clearSave(recordOf(*journal, request));
    EXPECT_EQ(open()->disk().saves.size(), 1u);

    // What the save itself says is still checked.
    put(dropped);
    Json badDigest = dropped;
    badDigest["saves"][droppedKey]["request"]["bodyDigest"] = std::string(64, 'c');
    put(badDigest);
    EXPECT_EQ(failure([&] { open(); }), "Invalid recovered save");
    Json otherDocument = dropped;
    otherDocument["saves"][droppedKey]["request"]["docId"] = kOtherDoc;
    put(otherDocument);
    EXPECT_EQ(failure([&] { open(); }), "Invalid recovered save");
}

// A damaged journal's refusal names where and what kind, never its bytes: neither the user's
// Markdown nor a base token reach the error text (shown in the recovery row's log line).
TEST_F(DocumentJournal, ADamagedJournalsRefusalQuotesNoneOfItsBytes) {
    {
        auto journal = open();
        auto base = exported("# Secret plan\n");
        base.baseToken = "base-t0ken-s3cret";
        prepared(*journal, "doc-save:1", "# Secret plan, edited\n", base);
    }
    const std::string whole = *bytes();
    for (const std::string& secret : {std::string("base-t0ken-s3cret"), std::string("# Secret plan")}) {
        SCOPED_TRACE(secret);
        const auto at = whole.find(secret);
        ASSERT_NE(at, std::string::npos);
        // A raw control character right after the secret, inside its string: the parser stops
        // there, having read the whole string so far.
        std::string damaged = whole;
        damaged.insert(at + secret.size(), "\t");
        platform::AtomicFile::write(url(), damaged);
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (const json::DecodeError& error) {
            const std::string text = error.what();
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            EXPECT_NE(text.find("control character U+0009"), std::string::npos) << text;
            EXPECT_NE(text.find("at line 1, column "), std::string::npos) << text;
        }
    }
}

TEST_F(DocumentJournal, FilesOfExactly32MillionBytesOpenAndOneByteMoreIsRefusedUnread) {
    writeFullJournal();
    // White space before the closing brace pads the file to the size wanted.
    const std::string valid = *bytes();
    auto padded = [&](std::uintmax_t size) {
        return valid.substr(0, valid.size() - 1) + std::string(size - valid.size(), ' ') + "}";
    };
    platform::AtomicFile::write(url(), padded(Journal::maxFileBytes));
    ASSERT_EQ(std::filesystem::file_size(url()), Journal::maxFileBytes);
    EXPECT_EQ(open()->disk().saves.size(), 2u);

    platform::AtomicFile::write(url(), padded(Journal::maxFileBytes + 1));
    ASSERT_EQ(std::filesystem::file_size(url()), Journal::maxFileBytes + 1);
    EXPECT_EQ(failure([&] { open(); }), "Invalid document recovery file");
    EXPECT_EQ(std::filesystem::file_size(url()), Journal::maxFileBytes + 1);
}

TEST_F(DocumentJournal, SymbolicLinksAreNeverFollowed) {
    writeFullJournal();
    const std::string before = *bytes();

    // The journal file a link to a valid journal elsewhere.
    const auto elsewhere = folder / "elsewhere.json";
    std::filesystem::rename(url(), elsewhere);
    std::filesystem::create_symlink(elsewhere, url());
    EXPECT_EQ(failure([&] { open(); }), "Invalid document recovery file");
    EXPECT_TRUE(std::filesystem::is_symlink(url()));
    EXPECT_EQ(platform::AtomicFile::read(elsewhere), before);

    // The folder a link to a folder holding a valid journal.
    const auto realFolder = folder / "real-folder";
    std::filesystem::rename(url().parent_path(), realFolder);
    std::filesystem::remove(realFolder / url().filename());
    std::filesystem::rename(elsewhere, realFolder / url().filename());
    std::filesystem::create_symlink(realFolder, url().parent_path());
    ::chmod(realFolder.c_str(), 0755);
    EXPECT_EQ(failure([&] { open(); }), "Unsafe document recovery directory");
    EXPECT_EQ(modeOf(realFolder), 0755u);
    EXPECT_EQ(platform::AtomicFile::read(realFolder / url().filename()), before);
}

TEST_F(DocumentJournal, AWriteRefusesAFileAnotherObjectCreatedChangedOrRemoved) {
    // Created by another object after this one found no file.
    auto first = open(1);
    auto second = open(2);
    prepared(*second, "doc-save:2", "# Two\n");
    const std::string created = *bytes();
    EXPECT_EQ(failure([&] { prepared(*first, "doc-save:1", "# One\n"); }),
              "deferred: Document recovery changed; reload before retrying");
    EXPECT_EQ(*bytes(), created);
    EXPECT_TRUE(first->disk().saves.empty());

    // Changed: the same number of bytes is still a change.
    auto reader = open(3);
    prepared(*second, "doc-save:3", "# Six\n");
    EXPECT_EQ(failure([&] { prepared(*reader, "doc-save:4", "# Ten\n"); }),
              "deferred: Document recovery changed; reload before retrying");

    // Removed after it was read.
    auto last = open(4);
    std::filesystem::remove(url());
    EXPECT_EQ(failure([&] { prepared(*last, "doc-save:5", "# Five\n"); }),
              "deferred: Document recovery changed; reload before retrying");
    EXPECT_FALSE(std::filesystem::exists(url()));

    // A journal file replaced by a link meanwhile is refused, not followed.
    prepared(*open(5), "doc-save:6", "# Six\n");
    auto linked = open(6);
    const auto target = folder / "target.json";
    std::filesystem::rename(url(), target);
    std::filesystem::create_symlink(target, url());
    EXPECT_EQ(failure([&] { prepared(*linked, "doc-save:7", "# Seven\n"); }), "Invalid document recovery file");
    EXPECT_TRUE(std::filesystem::is_symlink(url()));
}

TEST_F(DocumentJournal, AFailedFolderSyncLeavesTheNewBytesAndTheObjectsOldStateSoItsNextWriteIsRefused) {
    auto journal = open();
    const auto first = prepared(*journal, "doc-save:1", "# One\n");
    const auto stateBefore = journal->disk();

    struct Case {
        syscall_faults::Call call;
        std::string expected;
    };
    for (const auto& c : {Case{syscall_faults::Call::fsyncDirectory, "Document recovery directory could not be synchronized"},
                          Case{syscall_faults::Call::openDirectory, "Document recovery directory unavailable"}}) {
        auto writer = open();
        syscall_faults::failNext(c.call, EIO);
        EXPECT_EQ(failure([&] { writer->beginSend(first); }), c.expected);
        // The new bytes are in place; the object still holds its old view, so its next write is
        // refused, and a fresh open reads the new state.
        EXPECT_EQ(writer->disk(), stateBefore);
        EXPECT_EQ(open()->disk().saves.at(Journal::requestKey("doc-save:1")).state, State::uncertain);
        EXPECT_EQ(failure([&] { writer->beginSend(first); }), "deferred: Document recovery changed; reload before retrying");
        // Back to "prepared" for the next row.
        auto reset = open();
        std::lock_guard lock(reset->lock);
        reset->persist(stateBefore);
    }

    // A file that cannot be synced before it replaces the journal never replaces it.
    const std::string before = *bytes();
    syscall_faults::failNext(syscall_faults::Call::fsyncFile, EIO);
    EXPECT_EQ(failure([&] { open()->beginSend(first); }), "Document recovery could not be synchronized");
    EXPECT_EQ(*bytes(), before);

    // A lock that cannot be taken.
    syscall_faults::failNext(syscall_faults::Call::flock, ENOLCK);
    EXPECT_EQ(failure([&] { open()->beginSend(first); }), "Document recovery lock unavailable");
    EXPECT_EQ(*bytes(), before);
}

TEST_F(DocumentJournal, CountsAndSizeAreCheckedBeforeAnythingIsWritten) {
    auto journal = open();
    std::lock_guard lock(journal->lock);
    Journal::Disk disk = journal->disk();
    for (int i = 0; i < 64; ++i) {
        const auto base = exported("# Plan " + std::to_string(i) + "\n", i);
        disk.bases.emplace(base.journalKey(), base);
    }
    journal->persist(disk);  // 64 bases: at the limit
    EXPECT_EQ(open()->disk().bases.size(), 64u);

    auto over = disk;
    const auto extra = exported("# Plan 64\n", 64);
    over.bases.emplace(extra.journalKey(), extra);
    EXPECT_EQ(failure([&] { journal->persist(over); }), "Document recovery storage is full");

    over = disk;
    over.format = 2;
    over.retired.emplace();
    for (int i = 0; i < 2049; ++i) {
        const std::string key = OrvText::sha256Hex(std::to_string(i));
        over.retired->emplace(key, Journal::Retired{key, kDoc, std::nullopt});
    }
    EXPECT_EQ(failure([&] { journal->persist(over); }), "Document recovery storage is full");
    over.retired->erase(over.retired->begin());
    journal->persist(over);  // 2048 retired: at the limit
    EXPECT_EQ(open()->disk().retired->size(), 2048u);

    // An encoding over 32,000,000 bytes.
    Journal::Disk large;
    large.accountId = kAccount;
    large.spaceId = kSpace;
    auto huge = exported(std::string(1999990, 'm'), 99);
    huge.baseToken = std::string(4000000, 't');
    for (int i = 0; i < 6; ++i) {
        huge.baseContentRev = 100 + i;
        large.bases.insert_or_assign(huge.journalKey(), huge);
    }
    const std::string beforeLarge = *bytes();
    EXPECT_EQ(failure([&] { journal->persist(large); }), "Document recovery storage is full");
    EXPECT_EQ(*bytes(), beforeLarge);
}

// ---- operations --------------------------------------------------------------------------------

TEST_F(DocumentJournal, BasesKeepTheirFirstExportAndOneFinderRevision) {
    auto journal = open();
    std::lock_guard lock(journal->lock);
    const auto base = exported();
    journal->recordBase(base);
    journal->attachFinderRevision(base, 70);
    const std::string written = *bytes();

    // The same key again (another title and token): nothing is written, the first stays.
    auto again = base;
    again.title = "Renamed";
    again.baseToken = "token-2";
    journal->recordBase(again);
    EXPECT_EQ(*bytes(), written);
    EXPECT_EQ(journal->disk().bases.at(base.journalKey()).baseToken, "token-1");
    EXPECT_EQ(journal->disk().bases.at(base.journalKey()).finderContentRevision, 70);

    // The same revision again writes nothing; another one, or another base, is refused.
    journal->attachFinderRevision(base, 70);
    EXPECT_EQ(*bytes(), written);
    EXPECT_EQ(failure([&] { journal->attachFinderRevision(base, 71); }), "The exported document base changed");
    EXPECT_EQ(failure([&] { journal->attachFinderRevision(exported("# Other\n"), 70); }),
              "The exported document base changed");

    // A document id in capitals finds the base; none, or two at one revision, do not.
    EXPECT_EQ(journal->baseForSave(upper(kDoc), 70).journalKey(), base.journalKey());
    EXPECT_EQ(failure([&] { journal->baseForSave(kDoc, 71); }),
              "Reopen this document with editing enabled before saving; its original base is unavailable");
    const auto second = exported("# Plan, later\n", 8);
    journal->recordBase(second);
    journal->attachFinderRevision(second, 70);
    EXPECT_EQ(failure([&] { journal->baseForSave(kDoc, 70); }),
              "Reopen this document with editing enabled before saving; its original base is unavailable");

    // What an export must be to be kept.
    struct Case {
        const char* name;
        std::function<void(OrvDocumentEditBase&)> change;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"revision 2^53 - 1", [](auto& b) { b.baseContentRev = 9007199254740991; }, true},
        {"revision 2^53", [](auto& b) { b.baseContentRev = 9007199254740992; }, false},
        {"revision -1", [](auto& b) { b.baseContentRev = -1; }, false},
        {"another account", [](auto& b) { b.accountId = kOtherDoc; }, false},
        {"space in capitals", [](auto& b) { b.spaceId = upper(kSpace); }, false},
        {"document no UUID", [](auto& b) { b.docId = "plan"; }, false},
        {"unreadable time", [](auto& b) { b.updatedAt = "yesterday"; }, false},
        {"empty token", [](auto& b) { b.baseToken.clear(); }, false},
        {"4,000,000-byte token", [](auto& b) { b.baseToken = std::string(4000000, 't'); }, true},
        {"4,000,001-byte token", [](auto& b) { b.baseToken = std::string(4000001, 't'); }, false},
        {"2,000,000 UTF-16 units", [](auto& b) { b.markdown = std::string(1999998, 'm') + "\xF0\x9F\x93\x9D"; }, true},
        {"2,000,001 UTF-16 units", [](auto& b) { b.markdown = std::string(1999999, 'm') + "\xF0\x9F\x93\x9D"; }, false},
    };
    std::int64_t revision = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto candidate = exported("# Case " + std::to_string(revision) + "\n", revision);
        ++revision;
        c.change(candidate);
        const std::string before = *bytes();
        EXPECT_EQ(failure([&] { journal->recordBase(candidate); }), c.kept ? "(done)" : "Foreign edit base");
        if (!c.kept) {
            EXPECT_EQ(*bytes(), before);
        }
    }
    // And what was kept opens again.
    auto reopened = open();
    EXPECT_EQ(reopened->disk(), journal->disk());
}

TEST_F(DocumentJournal, AtTheLimitOfBasesThoseNoSaveNamesMakeRoom) {
    auto journal = open();
    const auto kept = prepared(*journal, "doc-save:1", "# Kept\n");
    std::lock_guard lock(journal->lock);
    for (int i = 1; i < 64; ++i) journal->recordBase(exported("# Read " + std::to_string(i) + "\n", i + 100));
    ASSERT_EQ(journal->disk().bases.size(), 64u);

    // The 65th base: the 63 bases without a save go, the one a save names stays.
    const auto newest = exported("# Newest\n", 200);
    journal->recordBase(newest);
    EXPECT_EQ(journal->disk().bases.size(), 2u);
    EXPECT_TRUE(journal->disk().bases.contains(kept.contentVersion));
    EXPECT_TRUE(journal->disk().bases.contains(newest.journalKey()));
    // A file opened on a dropped base is refused on save; its text stays with the caller.
    EXPECT_EQ(failure([&] { journal->baseForSave(kDoc, 101); }),
              "Reopen this document with editing enabled before saving; its original base is unavailable");
}

TEST_F(DocumentJournal, WhenEveryBaseIsNamedByASaveThe65thIsRefused) {
    auto journal = open();
    for (int i = 0; i < 64; ++i)
        prepared(*journal, "doc-save:" + std::to_string(i), "# Edit\n", exported("# Base " + std::to_string(i) + "\n", i), i);
    const std::string before = *bytes();
    OrvDocumentEditBase base;
    {
        std::lock_guard lock(journal->lock);
        EXPECT_EQ(failure([&] { journal->recordBase(exported("# One more\n", 64)); }), "Document recovery storage is full");
        EXPECT_EQ(*bytes(), before);
        EXPECT_EQ(journal->disk().bases.size(), 64u);
        base = journal->disk().bases.begin()->second;
    }
    // The 65th save is refused the same way.
    EXPECT_EQ(failure([&] { journal->prepareSave("doc-save:64", kDoc, base.journalKey(), "# 65\n"); }),
              "Document recovery storage is full");
}

TEST_F(DocumentJournal, PreparingASaveFollowsItsIdentity) {
    auto journal = open();
    const auto first = prepared(*journal, "doc-save:1", "Caf\xC3\xA9\n");
    ASSERT_TRUE(OrvUUID::parse(first.saveId));
    EXPECT_EQ(first.saveId, OrvUUID::parse(first.saveId)->text());
    EXPECT_EQ(first.bodyDigest, OrvText::sha256Hex(first.body));
    EXPECT_EQ(recordOf(*journal, first).state, State::prepared);

    // The same identity, document, base and text (canonically equal) answers the first request,
    // whatever its state; nothing is written.
    journal->beginSend(first);
    const std::string written = *bytes();
    const std::string key = exported().journalKey();
    EXPECT_EQ(journal->prepareSave("doc-save:1", upper(kDoc), key, "Cafe\xCC\x81\n"), first);
    EXPECT_EQ(*bytes(), written);
    EXPECT_EQ(failure([&] { journal->prepareSave("doc-save:1", kDoc, key, "Cafe\n"); }),
              "Document request identity was reused with different bytes or base");

    const std::string noBase = "This edit has no authenticated exported base";
    struct Case {
        const char* name;
        std::string identifier, document, base, markdown, expected;
    };
    const std::vector<Case> cases = {
        {"512-byte identifier", std::string(512, 'i'), kDoc, key, "# x\n", "(done)"},
        {"513-byte identifier", std::string(513, 'i'), kDoc, key, "# x\n", noBase},
        {"empty identifier", "", kDoc, key, "# x\n", noBase},
        {"unknown base", "doc-save:2", kDoc, std::string(64, '0'), "# x\n", noBase},
        {"base of another document", "doc-save:2", kOtherDoc, key, "# x\n", noBase},
        {"not UTF-8", "doc-save:2", kDoc, key, "\xC3(", noBase},
        {"8,000,001 bytes", "doc-save:2", kDoc, key, std::string(8000001, 'a'), noBase},
        {"a body over 8,000,000 bytes", "doc-save:2", kDoc, key, std::string(1900000, '\x01'),
         "Document save request is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = *bytes();
        EXPECT_EQ(failure([&] { journal->prepareSave(c.identifier, c.document, c.base, c.markdown); }), c.expected);
        if (c.expected != "(done)") {
            EXPECT_EQ(*bytes(), before);
        }
    }
}

TEST_F(DocumentJournal, ASaveGoesFromPreparedToUncertainToCompletedAndIsRetiredWhenCleared) {
    auto journal = open();
    const auto request = prepared(*journal, "doc-save:1", "# One\n");
    const auto sibling = prepared(*journal, "doc-save:2", "# Two\n");
    const std::string key = Journal::requestKey("doc-save:1");
    EXPECT_EQ(failure([&] { journal->completeSave(request, applied()); }), "Unknown document save");

    EXPECT_EQ(journal->beginSend(request), std::nullopt);
    EXPECT_EQ(open()->disk().saves.at(key).state, State::uncertain);
    EXPECT_EQ(journal->beginSend(request), std::nullopt);  // again: written again, still uncertain
    EXPECT_EQ(open()->disk().saves.at(key).state, State::uncertain);
    EXPECT_EQ(failure([&] { journal->clearSave(recordOf(*journal, request)); }),
              "An unconfirmed document save must be kept until Orv confirms its result");
    // A receipt that does not read back as itself is refused; a reader's refusal is passed on.
    EXPECT_EQ(failure([&] { journal->completeSave(request, applied(kOtherDoc)); }), "feed: Save receipt identity mismatch");
    auto capitals = applied();
    capitals.docId = upper(kDoc);  // reads back in lower case: not the same receipt
    EXPECT_EQ(failure([&] { journal->completeSave(request, capitals); }), "Save receipt identity mismatch");

    auto changed = request;
    changed.body += " ";
    EXPECT_EQ(failure([&] { journal->beginSend(changed); }), "Unjournaled document save");
    journal->completeSave(request, applied());
    EXPECT_EQ(journal->beginSend(request), applied());
    const auto completed = recordOf(*journal, request);

    // A row's record that is no longer the journal's is refused; the current one is cleared.
    auto stale = completed;
    stale.state = State::uncertain;
    stale.receipt.reset();
    EXPECT_EQ(failure([&] { journal->savedMarkdown(stale); }),
              "deferred: This document save changed; refresh before continuing");
    EXPECT_EQ(journal->savedMarkdown(completed), "# One\n");
    EXPECT_EQ(journal->disk().format, 1);
    journal->clearSave(completed);
    EXPECT_EQ(journal->disk().format, 2);
    EXPECT_TRUE(journal->disk().bases.contains(request.contentVersion));  // the sibling still names it
    const auto& retired = journal->disk().retired->at(key);
    EXPECT_EQ(retired.requestDigest, request.requestDigest());
    EXPECT_EQ(retired.receipt, applied());
    // Sent again after it was cleared: its kept receipt, never the service.
    EXPECT_EQ(journal->beginSend(request), applied());
    EXPECT_EQ(failure([&] { journal->prepareSave("doc-save:1", kDoc, request.contentVersion, "# One\n"); }),
              "This document request was already cleared; make a new edit");

    // Clearing a prepared save keeps no receipt; clearing the last save of a base drops the base.
    journal->clearSave(recordOf(*journal, sibling));
    EXPECT_EQ(journal->disk().retired->at(Journal::requestKey("doc-save:2")).receipt, std::nullopt);
    EXPECT_FALSE(journal->disk().bases.contains(request.contentVersion));
    EXPECT_EQ(failure([&] { journal->beginSend(sibling); }), "This document request was already cleared");
    auto other = sibling;
    other.saveId = "6f0c7d1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5";
    EXPECT_EQ(failure([&] { journal->beginSend(other); }), "This document request was already cleared");
    EXPECT_EQ(open()->disk(), journal->disk());
}

TEST_F(DocumentJournal, DroppingUnusedBasesWritesOnlyWhenOneGoes) {
    auto journal = open();
    const auto request = prepared(*journal, "doc-save:1", "# One\n");
    std::lock_guard lock(journal->lock);
    const std::string before = *bytes();
    journal->dropUnusedBases();
    EXPECT_EQ(*bytes(), before);
    journal->recordBase(exported("# Spare\n", 9));
    journal->dropUnusedBases();
    EXPECT_EQ(journal->disk().bases.size(), 1u);
    EXPECT_TRUE(journal->disk().bases.contains(request.contentVersion));
    EXPECT_EQ(Journal::baseKeysInUse(journal->disk().saves), std::vector<std::string>{request.contentVersion});
}

}  // namespace
