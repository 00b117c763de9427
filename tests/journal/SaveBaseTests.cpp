// File save bases and document-create identity bindings.
#include <gtest/gtest.h>

#include "Server/contract/OrvText.h"
#include "platform/FileLock.h"
#include "tests/journal/JournalTesting.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>

using namespace journal_testing;
using State = OrvWriteJournal::State;

namespace {

// The last digit of these ids carries meaning in the tests: revisionOf turns them into revisions
// 100, 200 and 300. They hold lower-case hex letters, so an upper-cased copy is a different string
// for the same UUID.
const std::string kV1 = "11111111-aaaa-4bbb-8ccc-000000000001";
const std::string kV2 = "11111111-aaaa-4bbb-8ccc-000000000002";
const std::string kV3 = "11111111-aaaa-4bbb-8ccc-000000000003";

// Revision of a version: its last digit times 100.
std::int64_t revisionOf(const std::string& version) { return (version.back() - '0') * 100; }

// Shares the file id and the revision function across the tests, so that a call shows just the
// save identity, the revisions and the versions that matter to its case.
class SaveBases : public JournalTest {
public:
    // The three revisions are the one the save was based on, the one Finder reported and the one
    // now online, in that order. A nullopt answer means no base version could be named, which is
    // different from a refusal: refusals are thrown.
    std::optional<std::string> fence(const OrvWriteJournal& journal, const std::string& id, std::int64_t revision,
                                     std::int64_t finderRevision, std::int64_t currentRevision,
                                     std::optional<std::string> current, std::vector<std::string> former = {}) {
        return journal.fenceSaveBase(id, kFile, revision, finderRevision, currentRevision, current, former, revisionOf);
    }
};

TEST_F(SaveBases, Resolutions) {
    const auto journal = open();
    // Upper-casing changes only the hex letters, giving a second spelling of kV3 that shows where
    // the journal keeps the text it was given and where it normalizes.
    std::string upper = kV3;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Unchanged online: the current version, stored as given, answered lower-case.
    EXPECT_EQ(fence(journal, "s:current", 300, 300, 300, upper), kV3);
    // The stored text keeps its upper case while the answer above was lower-case, so code reading
    // saveBases directly must not compare version ids by case.
    EXPECT_EQ(stateOf(journal).saveBases->at("s:current").versionId, upper);
    EXPECT_EQ(stateOf(journal).saveBases->at("s:current").resolution, "current");
    // Equal revisions with no known current version still succeed: the save goes on without a base
    // instead of being refused.
    EXPECT_EQ(fence(journal, "s:nothing", 300, 300, 300, std::nullopt), std::nullopt);
    // Changed online: a single former version of that revision maps; the current one never does.
    EXPECT_EQ(fence(journal, "s:mapped", 100, 7, 300, kV3, {kV1, kV2, kV3}), kV1);
    // Revision 100 against 300 online means the file has moved on. Of the candidates, kV1 gives
    // 100, kV2 gives 200 and kV3 gives 300, so exactly one matches and becomes the base. Finder's
    // 7 differs from 100 and is stored beside it.
    const auto mapped = stateOf(journal).saveBases->at("s:mapped");
    EXPECT_EQ(mapped.resolution, "mapped");
    EXPECT_EQ(mapped.finderRevision, 7);
    // No single match: fenced when a current version is known, refused when not.
    EXPECT_EQ(fence(journal, "s:fenced", 500, 500, 300, kV3, {kV1, "not-a-uuid"}), std::nullopt);
    EXPECT_EQ(stateOf(journal).saveBases->at("s:fenced").resolution, "fenced");
    // Finder's revision equals the save's own here (500 and 500), and in that case no separate
    // value is stored.
    EXPECT_FALSE(stateOf(journal).saveBases->at("s:fenced").finderRevision.has_value());
    // Without a current version there is nothing to fence against, so the caller gets a notSent
    // error in place of an answer.
    EXPECT_EQ(writeErrorOf([&] { fence(journal, "s:refused", 500, 500, 300, std::nullopt, {kV1}); }),
              OrvWriteError::notSent("This file changed online since you opened it"));
    // A current version that is not a UUID is an error of its own, not treated as if no version
    // were known.
    EXPECT_EQ(writeErrorOf([&] { fence(journal, "s:bad", 500, 500, 300, std::string("v9")); }),
              OrvWriteError::notSent("Unreadable content version"));
    // Two former versions of the same revision do not map.
    const auto twins = [](const std::string&) -> std::int64_t { return 100; };
    // The replacement function gives 100 for both kV1 and kV2. Picking either would be a guess, so
    // the result is the same nullopt as with no match at all. This calls the journal directly
    // because the helper always passes revisionOf.
    EXPECT_EQ(journal.fenceSaveBase("s:twins", kFile, 100, 100, 300, kV3, {kV1, kV2}, twins), std::nullopt);
}

TEST_F(SaveBases, TheSavedBaseWinsOverLaterRows) {
    const auto journal = open();
    // The first call for an identity decides its base. Everything below asks again under the same
    // identity "s".
    EXPECT_EQ(fence(journal, "s", 100, 100, 100, kV1), kV1);
    // The file changed online meanwhile: the retry still gets the first answer, nothing is written.
    const auto bytes = bytesOf(url());
    EXPECT_EQ(fence(journal, "s", 100, 100, 300, kV3), kV1);
    // A retry is recognized by either revision: 999 is not the saved 100, but Finder's 100 still
    // agrees with it.
    EXPECT_EQ(fence(journal, "s", 999, 100, 300, kV3), kV1);  // same Finder revision
    EXPECT_EQ(bytesOf(url()), bytes);
    const auto reused = OrvWriteError::notSent("A save identity was reused for a different file or revision");
    // With 999 and 998 neither revision agrees with the saved 100, so the identity is taken to
    // stand for another save and is refused.
    EXPECT_EQ(writeErrorOf([&] { fence(journal, "s", 999, 998, 300, kV3); }), reused);
    std::string upperFile = kFile;
    for (char& c : upperFile) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The file id is compared exactly as text. The same UUID in upper case counts as a different
    // file, although version ids are accepted in either case.
    EXPECT_EQ(writeErrorOf([&] { journal.fenceSaveBase("s", upperFile, 100, 100, 100, kV1, {}, revisionOf); }), reused);
    // Damages the saved base in place to show that it is checked when read back. The call that
    // follows has valid arguments that would give kV1 on a fresh identity, yet the stored "v1" is
    // reported and not silently replaced.
    journal.mutate([](State& s) { s.saveBases->at("s").versionId = "v1"; });
    EXPECT_EQ(writeErrorOf([&] { fence(journal, "s", 100, 100, 100, kV1); }), OrvWriteError::notSent("Unreadable saved base"));
}

TEST_F(SaveBases, AJournaledNewVersionKeepsItsBaseWithoutASaveBase) {
    const auto journal = open();
    const json::Json body = {{"type", "attachment.newVersion"}, {"entityId", kFile}, {"versionId", kV3},
                             {"baseVersionId", kV2}, {"data", {{"size", 1}, {"contentType", "a/b"}}}};
    prepare(journal, "s", body);
    // The record prepared under "s" already names kV2 as its base, and that wins although revision
    // 100 would point to kV1 and the online file is at 300.
    EXPECT_EQ(fence(journal, "s", 100, 100, 300, kV3), kV2);
    // The answer came from the record alone, so no save base is written and the optional map stays
    // absent, not merely empty.
    EXPECT_FALSE(stateOf(journal).saveBases.has_value());
    // The journaled versions are candidates too.
    EXPECT_EQ(journaledVersionIds(kFile, stateOf(journal).records), (std::set<std::string>{kV2, kV3}));
    // "s2" has no record and passes no former versions. The candidates come from the journal: kV2
    // gives 200, which matches the revision asked for, while kV3 is the current version and cannot
    // map.
    EXPECT_EQ(fence(journal, "s2", 200, 200, 300, kV3), kV2);
}

TEST_F(SaveBases, KnownVersionIdsOfAnAttachment) {
    const auto journal = open();
    // The two bodies keep their version ids in different places: a registration has its versionId
    // inside "data", a new version has versionId and baseVersionId at the top level. Both places
    // have to be searched.
    const json::Json registration = {{"type", "attachment.register"}, {"entityId", kFile},
                                     {"data", {{"versionId", kV1}, {"fileName", "a.txt"}}}};
    const json::Json save = {{"type", "attachment.newVersion"}, {"entityId", kFile}, {"versionId", kV2},
                             {"baseVersionId", kV1}, {"data", json::Json::object()}};
    prepare(journal, "reg", registration);
    prepare(journal, "save", save);
    // A delete of the same file names no version and must add nothing to the set.
    prepare(journal, "other", deleteBody(kFile));
    // kV1 occurs twice, as the registered version and as the base of the save, and is returned
    // once.
    EXPECT_EQ(journaledVersionIds(kFile, stateOf(journal).records), (std::set<std::string>{kV1, kV2}));
    EXPECT_TRUE(journaledVersionIds(kFolder, stateOf(journal).records).empty());
}

TEST_F(SaveBases, TheLimitDropsAbandonedBasesBeforeRefusing) {
    const auto journal = open(kSpace, 4, 2);  // limit 4 + 2 + 256 = 262
    // Fills the map exactly to the limit with bases that no record refers to. Such a base belongs
    // to a save that was never journaled.
    journal.mutate([](State& s) {
        s.saveBases.emplace();
        for (int i = 0; i < 262; ++i)
            (*s.saveBases)["abandoned:" + std::to_string(i)] = OrvWriteJournal::SaveBase{kFile, i, std::nullopt, "fenced", std::nullopt};
    });
    EXPECT_EQ(fence(journal, "s:new", 100, 100, 100, kV1), kV1);
    // All 262 abandoned bases went at once, leaving just the new one; the cleanup does not stop
    // after freeing a single place.
    EXPECT_EQ(stateOf(journal).saveBases->size(), 1u);

    // Bases whose saves have records are never dropped: at the limit a new save is deferred,
    // while a save that already has its base still gets it.
    journal.mutate([&](State& s) {
        // Gives each base a record with the same id, which is what marks it as live. Together with
        // "s:new" the map now has 263 entries, 262 of them undroppable.
        for (int i = 0; i < 262; ++i) {
            const std::string id = "live:" + std::to_string(i);
            (*s.saveBases)[id] = OrvWriteJournal::SaveBase{kFile, i, std::nullopt, "fenced", std::nullopt};
            OrvWriteJournal::Record r;
            r.requestId = id;
            r.mutation = "{}";
            r.state = "acknowledged";
            r.operation = OrvWriteOperation{uuidFor(static_cast<std::uint64_t>(i)), s.clientId, kSpace, i + 1, "{}"};
            s.records.emplace(id, r);
        }
    });
    // Dropping what can be dropped still leaves 262 live bases, which is the limit, so there is no
    // room for another. The error is deferred and not notSent, since room returns once saves are
    // confirmed.
    EXPECT_EQ(writeErrorOf([&] { fence(journal, "s:later", 100, 100, 100, kV1); }),
              OrvWriteError::deferred("Too many saves are still waiting to be confirmed"));
    EXPECT_EQ(fence(journal, "s:new", 100, 100, 100, kV1), kV1);
}

// ---- document-create bindings -----------------------------------------------------------------

class Bindings : public JournalTest {
public:
    // The file name is a hash of the request id, so an id with characters such as ":" or "/"
    // cannot affect the path. The folder level is the account and not the space, which is how two
    // spaces come to meet at the same file.
    std::filesystem::path bindingFile(const std::string& requestId) const {
        return folder() / "document-create-bindings" / kAccount / (OrvText::sha256Hex(requestId) + ".json");
    }
    static json::Json docCreate() { return {{"type", "doc.create"}, {"entityId", kFile}}; }
};

TEST_F(Bindings, TheFirstSpaceBindsTheIdentityOthersAreRefused) {
    // Two journals of different spaces under one account, so both look for the binding of
    // "doc-create:1" in the same place.
    const auto a = open(kSpace);
    const auto b = open(kOtherSpace);
    const auto op = prepare(a, "doc-create:1", docCreate());
    const auto file = bindingFile("doc-create:1");
    EXPECT_EQ(json::parse(bytesOf(file)),
              (json::Json{{"version", 1}, {"account", kAccount}, {"space", kSpace}, {"request", "doc-create:1"}}));
    // The binding is readable and writable by its owner only, and its folder can be entered by its
    // owner only.
    EXPECT_EQ(platform::testing::modeOf(file), 0600u);
    EXPECT_EQ(platform::testing::modeOf(file.parent_path()), 0700u);
    // The inode number tells whether the file was replaced. Equal content would not show it, as a
    // rewrite through a temporary file and a rename gives the same bytes under a new inode.
    struct stat before {};
    ::stat(file.c_str(), &before);
    EXPECT_EQ(prepare(a, "doc-create:1", docCreate()), op);
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Taken before the refused create, to show that the refusal comes before anything is written
    // to the second space's journal.
    const auto journalBytes = bytesOf(url(kOtherSpace));
    EXPECT_EQ(writeErrorOf([&] { prepare(b, "doc-create:1", docCreate()); }),
              OrvWriteError::notSent("This document create belongs to another space or unreadable recovery history. "
                                     "Finish the original first and keep your local file."));
    EXPECT_EQ(bytesOf(url(kOtherSpace)), journalBytes);
    // The binding outlives the record.
    a.mutate([](State& s) { s.records.clear(); });
    EXPECT_NO_THROW(prepare(a, "doc-create:1", docCreate()));
    EXPECT_ANY_THROW(prepare(b, "doc-create:1", docCreate()));
}

TEST_F(Bindings, UnreadableBindingsRefuseTheIdentity) {
    const auto journal = open();
    const auto file = bindingFile("doc-create:2");
    const auto refused = OrvWriteError::notSent(
        "This document create belongs to another space or unreadable recovery history. Finish the original first and "
        "keep your local file.");
    const json::Json binding = {{"version", 1}, {"account", kAccount}, {"space", kSpace}, {"request", "doc-create:2"}};
    // Padded to exactly 8192 bytes it is still read; one byte more and it is not.
    const std::string exact = binding.dump() + std::string(8192 - binding.dump().size(), ' ');
    // Each refused row breaks one rule: it does not parse, is too long, has an unknown version or
    // names another request. The accepted row comes last, so no refusal is tested after a
    // successful prepare of the same request.
    const std::vector<std::pair<std::string, bool>> files{
        {"{not json", false},
        {exact + " ", false},
        {json::Json{{"version", 2}, {"account", kAccount}, {"space", kSpace}, {"request", "doc-create:2"}}.dump(), false},
        {json::Json{{"version", 1}, {"account", kAccount}, {"space", kSpace}, {"request", "doc-create:9"}}.dump(), false},
        {exact, true},
    };
    for (const auto& [bytes, accepted] : files) {
        // The folder may not exist yet on the first pass, as no create has been bound, and opening
        // the stream would not make it.
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        if (accepted) {
            EXPECT_NO_THROW(prepare(journal, "doc-create:2", docCreate()));
        } else {
            EXPECT_EQ(writeErrorOf([&] { prepare(journal, "doc-create:2", docCreate()); }), refused);
        }
        // Holds for both outcomes: a refused binding is not repaired or overwritten, and an
        // accepted one is not rewritten without its padding.
        EXPECT_EQ(bytesOf(file), bytes);
    }

    // A link to a valid binding, a folder or a pipe in its place is refused and left as it is; the
    // pipe is never waited on for a writer.
    const auto placed = bindingFile("doc-create:5");
    const auto elsewhere = folder() / "elsewhere.json";
    std::ofstream(elsewhere, std::ios::binary)
        << json::Json{{"version", 1}, {"account", kAccount}, {"space", kSpace}, {"request", "doc-create:5"}}.dump();
    const auto linked = bytesOf(elsewhere);
    // The link's target is a binding that would be accepted as a regular file, so what is refused
    // is the link itself. The pipe has no writer, so an ordinary blocking open for reading would
    // hang the test instead of failing it.
    const std::vector<std::pair<std::filesystem::file_type, std::function<void()>>> places{
        {std::filesystem::file_type::symlink, [&] { std::filesystem::create_symlink(elsewhere, placed); }},
        {std::filesystem::file_type::directory, [&] { std::filesystem::create_directory(placed); }},
        {std::filesystem::file_type::fifo, [&] { ASSERT_EQ(::mkfifo(placed.c_str(), 0600), 0); }},
    };
    for (const auto& [type, place] : places) {
        SCOPED_TRACE(static_cast<int>(type));
        // Clears what the previous round placed. For a link this removes the link and not its
        // target, which the final check relies on.
        std::filesystem::remove_all(placed);
        place();
        EXPECT_EQ(writeErrorOf([&] { prepare(journal, "doc-create:5", docCreate()); }), refused);
        // symlink_status does not follow links, so a link that had been replaced by a regular file
        // would be noticed here.
        EXPECT_EQ(std::filesystem::symlink_status(placed).type(), type);
        EXPECT_FALSE(stateOf(journal).records.contains("doc-create:5"));
    }
    // Nothing was written through the link either.
    EXPECT_EQ(bytesOf(elsewhere), linked);
}

TEST_F(Bindings, UpperCaseJournalIdsStillMatch) {
    std::string account = kAccount, space = kSpace;
    // Both ids are upper-cased before the journal is made, as if the caller spelled the same UUIDs
    // differently. The next journal uses the usual spelling on the same path.
    for (auto* text : {&account, &space})
        for (char& c : *text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const OrvWriteJournal upper(url(), account, space, 1024, 256, {clock, uuids});
    prepare(upper, "doc-create:3", docCreate());
    EXPECT_NO_THROW(prepare(open(), "doc-create:3", docCreate()));
    // The binding stores the lower-case form whatever spelling the journal was opened with, and
    // that is what lets the two journals agree.
    EXPECT_EQ(json::parse(bytesOf(bindingFile("doc-create:3")))["space"], kSpace);
}

TEST_F(Bindings, ALockThatCannotBeOpenedRefusesTheCreate) {
    const auto journal = open();
    // Puts a folder where the lock file belongs. A folder cannot be opened for writing, so the
    // lock fails without depending on permissions, which would not stop a test run as root.
    std::filesystem::create_directories(platform::FileLock::lockPathFor(bindingFile("doc-create:4")));
    EXPECT_EQ(writeErrorOf([&] { prepare(journal, "doc-create:4", docCreate()); }),
              OrvWriteError::notSent("Cannot lock document create identity"));
    // The lock comes before the journal write, so a create that could not be locked leaves no
    // record behind.
    EXPECT_FALSE(stateOf(journal).records.contains("doc-create:4"));
}

}  // namespace
