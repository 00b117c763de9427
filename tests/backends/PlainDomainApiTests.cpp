// Plain domains served by one engine over its local API, as clients see them: each domain acts on
// its own tree only, the store refuses what no file system or reply could hold, and accounts are
// served as soon as they are answered.
#include "BackendTestSupport.h"

#include "Extension/DomainConnection.h"
#include "Server/api/BackendDispatch.h"
#include "Server/backends/StandaloneServer.h"

#include <functional>

namespace backendtest {
namespace {

using namespace DomainService;
using Case = CommonError::Case;

// Runs one server with two accounts, alice and bob, each reached through its own connection on the
// loopback address. Tests act through these connections and look into server->itemDB() where the
// API would hide a number or where stored state has to be confirmed.
class PlainDomainApiTest : public BackendTest {
protected:
    PlainDomainApiTest() {
        // The base fixture's db is let go before the server is made. The server must then run
        // before connect() is called, because connect() asks it for its port.
        db.reset();
        server = StandaloneServer::make(serverOptions(std::make_shared<ManualScheduler>()));
        server->run();
        alice = connect("alice");
        bob = connect("bob");
    }

    // Registers the account first and then opens a connection with the secret from the reply, so a
    // domain can't be connected to before it exists. The identifier doubles as the display name.
    // Calling this twice with one identifier would ask for the same account again.
    std::unique_ptr<DomainConnection> connect(const std::string& identifier) {
        auto accounts = DomainConnection::forAccounts("127.0.0.1", server->port(), container());
        const auto account =
            accounts.call(AccountService::CreateAccountParameter{identifier, identifier, std::nullopt, true}).account;
        return std::make_unique<DomainConnection>("127.0.0.1", server->port(), identifier, account.secret);
    }

    // Leaving bytes out and passing an empty string are different requests: without bytes no
    // content storage type is set, which suits folders, while "" still announces inline content of
    // length zero.
    static Entry create(const DomainConnection& domain, ItemIdentifier parent, const std::string& name,
                        EntryType type = EntryType::file, std::optional<std::string> bytes = std::nullopt) {
        CreateParameter p;
        p.parent = parent;
        p.name = name;
        p.type = type;
        if (bytes) p.contentStorageType = ContentStorageType::inline_();
        return domain.call(p, bytes.value_or("")).entry;
    }

    // The error `call` ends with; fails the test when it succeeds or fails otherwise.
    static CommonError refusal(const std::function<void()>& call) {
        // CommonError is caught ahead of std::exception so that a refusal by the API is told apart
        // from, say, a broken connection. ADD_FAILURE does not end the test, so the two failing
        // paths still have to return an error for the caller to compare.
        try {
            call();
        } catch (const CommonError& error) {
            return error;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not a refusal of the local API: " << error.what();
            return CommonError::internalError();
        }
        ADD_FAILURE() << "the call succeeded";
        return CommonError::internalError();
    }

    // Members are destroyed in reverse order, so both connections go before this reference to the
    // server does. Keep the server declared first.
    std::shared_ptr<StandaloneServer> server;
    std::unique_ptr<DomainConnection> alice;
    std::unique_ptr<DomainConnection> bob;
};

// Every operation of one domain on another domain's item answers exactly as for a number no item
// has, and leaves the other domain's items as they were.
TEST_F(PlainDomainApiTest, ADomainCannotReachAnotherDomainsItems) {
    const Entry bobFolder = create(*bob, ItemIdentifier::rootContainer, "Bob's", EntryType::folder);
    const Entry bobFile = create(*bob, bobFolder.identifier, "secret.txt", EntryType::file, "bob's bytes");
    const Entry aliceFile = create(*alice, ItemIdentifier::rootContainer, "mine.txt", EntryType::file, "alice");
    // The numbers of Bob's root and trash are read from the database because rootContainer and
    // trashContainer mean the caller's own containers: sent by Alice, they would name hers.
    const ItemIdentifier bobRoot = server->itemDB()->account("bob").rootEntry.identifier;
    const ItemIdentifier bobTrash = server->itemDB()->entry(".Trash", bobRoot)->identifier;
    // Taken after Bob's items are made, so any later change in his domain would raise the rank
    // above this value.
    const std::int64_t bobRank = bob->call(LatestRankParameter{}).rank;
    // Far above the handful of numbers this test hands out, so no item has it.
    const ItemIdentifier nowhere(999'999);

    using Attempt = std::function<void(ItemIdentifier)>;
    // Each attempt puts the number under test into one operation and keeps the other arguments
    // valid. Bob's real version is passed where one is needed, so a stale version can't be the
    // reason for a refusal. "Mark" pairs the number with Alice's own file, so one foreign number
    // must be enough to refuse the call.
    const std::vector<std::pair<std::string, Attempt>> attempts = {
        {"FetchItem", [&](ItemIdentifier i) { alice->call(FetchItemParameter{i}); }},
        {"DownloadItem", [&](ItemIdentifier i) { alice->call(DownloadItemParameter{i, std::nullopt, false, {}}); }},
        {"ListFolder", [&](ItemIdentifier i) { alice->call(ListFolderParameter{i, true, 0}); }},
        {"ListChanges",
         [&](ItemIdentifier i) {
             // A fresh token of Alice's own domain rules out an outdated token as the cause of the
             // refusal.
             const auto token = alice->call(LatestRankParameter{}).tokenCheckNumber;
             alice->call(ListChangesParameter{i, true, 0, token});
         }},
        {"Create", [&](ItemIdentifier i) { create(*alice, i, "planted.txt", EntryType::file, "x"); }},
        {"ModifyContents",
         [&](ItemIdentifier i) {
             alice->call(ModifyContentsParameter{i, bobFile.version, ContentStorageType::inline_(), false}, "over");
         }},
        {"Rename", [&](ItemIdentifier i) { alice->call(ModifyMetadataParameter{i, bobFile.version, "x", std::nullopt, {}}); }},
        {"MoveInto",
         [&](ItemIdentifier i) {
             // Here the number is the destination: the item moved is Alice's own, and the refusal
             // still has to name the folder she can't reach.
             alice->call(ModifyMetadataParameter{aliceFile.identifier, aliceFile.version, std::nullopt, i, {}});
         }},
        {"DeleteItem", [&](ItemIdentifier i) { alice->call(DeleteItemParameter{i, bobFile.version, true}); }},
        {"TrashItem", [&](ItemIdentifier i) { alice->call(TrashItemParameter{i, bobFile.version}); }},
        {"FetchThumbnail", [&](ItemIdentifier i) { alice->call(FetchThumbnailParameter{i, std::nullopt}); }},
        {"UpdateThumbnail", [&](ItemIdentifier i) { alice->call(UpdateThumbnailParameter{i, bobFile.version}, "png"); }},
        {"Mark", [&](ItemIdentifier i) { alice->call(MarkParameter{{aliceFile.identifier, i}, true, std::nullopt, std::nullopt}); }},
        {"ConflictVersions", [&](ItemIdentifier i) { alice->call(ConflictVersionsParameter{i}); }},
        {"ResolveConflictVersions",
         [&](ItemIdentifier i) { alice->call(ResolveConflictVersionsParameter{i, {}, bobFile.version}); }},
        {"CreateConflict", [&](ItemIdentifier i) { alice->call(CreateConflictParameter{i, "Alice"}); }},
        {"FetchItemContentStorageType",
         [&](ItemIdentifier i) { alice->call(FetchItemContentStorageTypeParameter{i, bobFile.version, std::nullopt}); }},
        {"PingLock", [&](ItemIdentifier i) { alice->call(PingLockParameter{i, "alice", 1}); }},
        {"RemoveLock", [&](ItemIdentifier i) { alice->call(RemoveLockParameter{i, 1}); }},
        {"ForceLock", [&](ItemIdentifier i) { alice->call(ForceLockParameter{i}); }},
        {"SimulateError",
         [&](ItemIdentifier i) {
             alice->call(SimulateErrorParameter{i, SimulatedError::AccessType::read, SimulatedError{"D", 1, {}}});
         }},
    };
    for (const auto& [name, attempt] : attempts) {
        // A file, a folder, the root and the trash are tried with each operation, since an
        // operation might look up one kind of item differently from another.
        for (const ItemIdentifier target : {bobFile.identifier, bobFolder.identifier, bobRoot, bobTrash}) {
            SCOPED_TRACE(name + " on " + target.description());
            // Bob's item answers as a number no item has: the same refusal, naming the number.
            const CommonError onBob = refusal([&] { attempt(target); });
            // The whole error is compared, not just its case. A different answer for Bob's items
            // would tell Alice which numbers are in use.
            EXPECT_EQ(onBob, CommonError::notFound(target)) << onBob.errorDescription();
            const CommonError onNothing = refusal([&] { attempt(nowhere); });
            EXPECT_EQ(onNothing, CommonError::notFound(nowhere)) << onNothing.errorDescription();
        }
    }

    // Bob's domain is as it was: nothing changed, no rank was taken by Alice's attempts.
    EXPECT_EQ(bob->call(LatestRankParameter{}).rank, bobRank);
    // Bytes, version, parent and name together would reveal an overwrite, a move or a rename.
    const auto [download, bytes] = bob->call(DownloadItemParameter{bobFile.identifier, std::nullopt, false, {}});
    EXPECT_EQ(bytes, "bob's bytes");
    EXPECT_EQ(download.entry.version, bobFile.version);
    EXPECT_EQ(download.entry.parent, bobFolder.identifier);
    EXPECT_EQ(download.entry.name, "secret.txt");
    // "planted.txt" would show up here as a second entry if one of the create attempts had gone
    // through.
    const auto listing = bob->call(ListFolderParameter{bobFolder.identifier, false, 0});
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].identifier, bobFile.identifier);

    // Bob's locks and simulated errors stay out of Alice's lists.
    bob->call(PingLockParameter{bobFile.identifier, "bob", 7});
    bob->call(SimulateErrorParameter{bobFolder.identifier, SimulatedError::AccessType::write, SimulatedError{"D", 2, {}}});
    EXPECT_TRUE(alice->call(ListLocksParameter{}).locks.empty());
    EXPECT_TRUE(alice->call(SimulateErrorListParameter{}).errors.empty());
    // Bob does see his lock and his simulated error, so Alice's empty lists come from the
    // separation of domains and not from calls that recorded nothing.
    EXPECT_EQ(bob->call(ListLocksParameter{}).locks.size(), 1u);
    EXPECT_EQ(bob->call(SimulateErrorListParameter{}).errors.size(), 1u);
}

// The root and the trash can't be deleted, trashed, moved or renamed even by the domain that owns
// them. Deleting and trashing answer deletionRejected, moving and renaming answer
// invalidParameters.
TEST_F(PlainDomainApiTest, ADomainKeepsItsOwnRootAndTrash) {
    const Entry folder = create(*alice, ItemIdentifier::rootContainer, "Docs", EntryType::folder);
    const Entry root = alice->call(FetchItemParameter{ItemIdentifier::rootContainer}).entry;
    const Entry trash = alice->call(FetchItemParameter{ItemIdentifier::trashContainer}).entry;
    // Both entries carry their current version, so a refusal below is about which item it is and
    // not about a version conflict. The folder made above is a valid destination for the move.
    for (const Entry& fixed : {root, trash}) {
        SCOPED_TRACE(fixed.name);
        EXPECT_EQ(refusal([&] { alice->call(DeleteItemParameter{fixed.identifier, fixed.version, true}); }).errorCase(),
                  Case::deletionRejected);
        EXPECT_EQ(refusal([&] { alice->call(TrashItemParameter{fixed.identifier, fixed.version}); }).errorCase(),
                  Case::deletionRejected);
        EXPECT_EQ(refusal([&] {
                      alice->call(ModifyMetadataParameter{fixed.identifier, fixed.version, std::nullopt,
                                                          folder.identifier, {}});
                  }).errorCase(),
                  Case::invalidParameters);
        EXPECT_EQ(refusal([&] {
                      alice->call(ModifyMetadataParameter{fixed.identifier, fixed.version, "Renamed", std::nullopt, {}});
                  }).errorCase(),
                  Case::invalidParameters);
    }
    // Both are still there, unchanged, and still serve.
    EXPECT_EQ(alice->call(FetchItemParameter{ItemIdentifier::rootContainer}).entry.version, root.version);
    EXPECT_EQ(alice->call(FetchItemParameter{ItemIdentifier::trashContainer}).entry.version, trash.version);
    // Being fixed does not make the trash read-only: items can still be created in it, and the
    // reply gives trashContainer as their parent.
    const Entry thrown = create(*alice, ItemIdentifier::trashContainer, "thrown.txt", EntryType::file, "x");
    EXPECT_EQ(thrown.parent, ItemIdentifier::trashContainer);
}

// Only folders hold items: a file gets no children and is no folder to list, like numbers that
// name nothing.
TEST_F(PlainDomainApiTest, OnlyFoldersHoldItems) {
    const Entry file = create(*alice, ItemIdentifier::rootContainer, "plain.txt", EntryType::file, "x");
    const Entry folder = create(*alice, ItemIdentifier::rootContainer, "Folder", EntryType::folder);
    // The first three are a negative number, zero and the largest 64-bit value, and name no item.
    // The file does exist, yet it has to give the same notFound when it is used as a folder.
    for (const ItemIdentifier number : {ItemIdentifier(-1), ItemIdentifier(0), ItemIdentifier(INT64_MAX), file.identifier}) {
        SCOPED_TRACE(number.description());
        EXPECT_EQ(refusal([&] { alice->call(ListFolderParameter{number, false, 0}); }), CommonError::notFound(number));
        EXPECT_EQ(refusal([&] { create(*alice, number, "child", EntryType::folder); }), CommonError::notFound(number));
    }
    // Moving into a file is refused with the number of the destination, not that of the folder
    // being moved.
    EXPECT_EQ(refusal([&] {
                  alice->call(ModifyMetadataParameter{folder.identifier, folder.version, std::nullopt, file.identifier, {}});
              }),
              CommonError::notFound(file.identifier));
    // The folder can still be listed after the refused move.
    EXPECT_TRUE(alice->call(ListFolderParameter{folder.identifier, false, 0}).complete);
}

// Names a file system cannot hold are refused on create and rename, and nothing is stored.
TEST_F(PlainDomainApiTest, NamesNoFileSystemCanHoldAreRefused) {
    // This file is the target of each refused rename. Since none of them may succeed, file.version
    // stays current through the whole loop.
    const Entry file = create(*alice, ItemIdentifier::rootContainer, "keep.txt", EntryType::file, "x");
    // The limit is 255 bytes, counted in UTF-8 and not in characters.
    const std::string longest(255, 'a');
    std::string wide;  // 254 bytes of two-byte characters and one more byte: 255
    while (wide.size() < 254) wide += "\u00e9";
    wide += "z";
    // The string with a zero byte needs its explicit length of 3, or it would end after "a". The
    // wide name plus one more two-byte character is 257 bytes and is refused, although it has just
    // 129 characters. Only exactly "." and ".." are reserved: "..hidden" and ". " can be stored.
    const std::vector<std::pair<std::string, bool>> names = {
        {"", false},          {".", false},           {"..", false},         {"a/b", false},
        {"/", false},         {std::string("a\0b", 3), false},              {longest + "a", false},
        {wide + "\u00e9", false}, {longest, true},    {wide, true},          {"..hidden", true},
        {". ", true},         {"\u00e9t\u00e9", true},
    };
    for (const auto& [name, storable] : names) {
        // The size is part of the trace because the long names are hard to tell apart by eye.
        SCOPED_TRACE("\"" + name + "\" (" + std::to_string(name.size()) + " bytes)");
        if (storable) {
            const Entry made = create(*alice, ItemIdentifier::rootContainer, name, EntryType::folder);
            EXPECT_EQ(made.name, name);
            // Removed at once, so that the final listing holds nothing but what the refused names
            // could have left behind.
            alice->call(DeleteItemParameter{made.identifier, made.version, true});
        } else {
            // Create and rename are both tried with each refused name, as checking one of them
            // would leave the other as a way in.
            EXPECT_EQ(refusal([&] { create(*alice, ItemIdentifier::rootContainer, name, EntryType::file, "x"); })
                          .errorCase(),
                      Case::invalidParameters);
            EXPECT_EQ(refusal([&] {
                          alice->call(ModifyMetadataParameter{file.identifier, file.version, name, std::nullopt, {}});
                      }).errorCase(),
                      Case::invalidParameters);
        }
    }
    EXPECT_EQ(alice->call(FetchItemParameter{file.identifier}).entry.name, "keep.txt");
    std::vector<std::string> listed;
    // An entry of type root is passed over, so the comparison covers the names inside it. It is
    // sensitive to order as well: ".Trash" has to come before "keep.txt".
    for (const auto& entry : alice->call(ListFolderParameter{ItemIdentifier::rootContainer, false, 0}).entries)
        if (entry.type != EntryType::root) listed.push_back(entry.name);
    EXPECT_EQ(listed, (std::vector<std::string>{".Trash", "keep.txt"}));
}

// An entry has to fit in a reply header (data replies carry it there): extended attributes that
// would make it too large are refused, and nothing is changed.
TEST_F(PlainDomainApiTest, ExtendedAttributesTooLargeForAReplyAreRefused) {
    // One attribute of 100 * 1024 = 102400 bytes is too large for a reply header. The same
    // metadata is used for the create and for the change of an existing file.
    EntryMetadata large;
    large.rare.edit().extendedAttributes = std::map<std::string, Data>{{"user.big", Data(std::vector<std::uint8_t>(100 * 1024, 7))}};
    CreateParameter p;
    p.parent = ItemIdentifier::rootContainer;
    p.name = "big.bin";
    p.metadata = large;
    p.contentStorageType = ContentStorageType::inline_();
    EXPECT_EQ(refusal([&] { alice->call(p, "bytes"); }).errorCase(), Case::invalidParameters);
    // The lookup by name goes straight to the database under Alice's root, so a half-made entry
    // would be found even if the API did not report it.
    EXPECT_FALSE(server->itemDB()->entry("big.bin", server->itemDB()->account("alice").rootEntry.identifier));

    const Entry file = create(*alice, ItemIdentifier::rootContainer, "small.bin", EntryType::file, "bytes");
    // The file already exists and its version is current, which leaves the size of the attributes
    // as the reason for the refusal.
    EXPECT_EQ(refusal([&] {
                  alice->call(ModifyMetadataParameter{file.identifier, file.version, std::nullopt, std::nullopt, large});
              }).errorCase(),
              Case::invalidParameters);
    // A download brings the entry and the bytes in one reply, so it shows both that the refused
    // change left no trace and that the file can still be delivered.
    const auto [download, bytes] = alice->call(DownloadItemParameter{file.identifier, std::nullopt, false, {}});
    EXPECT_EQ(bytes, "bytes");
    EXPECT_EQ(download.entry.version, file.version);

    // What fits travels, and downloads with it.
    EntryMetadata fitting;
    // At 30 * 1024 = 30720 bytes the attribute is accepted. A download has to return it in full,
    // because a limit set too high would show up there and not when the change is made.
    fitting.rare.edit().extendedAttributes = std::map<std::string, Data>{{"user.note", Data(std::vector<std::uint8_t>(30 * 1024, 7))}};
    const auto changed =
        alice->call(ModifyMetadataParameter{file.identifier, file.version, std::nullopt, std::nullopt, fitting}).entry;
    const auto [again, sameBytes] = alice->call(DownloadItemParameter{file.identifier, std::nullopt, false, {}});
    EXPECT_EQ(sameBytes, "bytes");
    EXPECT_EQ(again.entry.metadata.rare->extendedAttributes, fitting.rare->extendedAttributes);
    // The version answered by the change is the one the download reports, while the bytes stay as
    // they were: changing attributes does not touch the content.
    EXPECT_EQ(again.entry.version, changed.version);
}

// CreateAccount answers once the new domain is served: calls made at once find it.
TEST_F(PlainDomainApiTest, ANewAccountIsServedWhenItsCreationIsAnswered) {
    auto accounts = DomainConnection::forAccounts("127.0.0.1", server->port(), container());
    // Repeated 20 times, because a gap between the answer and the start of service depends on
    // timing and a single round could miss it.
    for (int i = 0; i < 20; ++i) {
        const std::string identifier = "fresh-" + std::to_string(i);
        const auto account =
            accounts.call(AccountService::CreateAccountParameter{identifier, identifier, std::nullopt, true}).account;
        // The connection is opened and used straight after the reply, with no wait or retry that
        // could hide a late start.
        DomainConnection fresh("127.0.0.1", server->port(), identifier, account.secret);
        EXPECT_NO_THROW(fresh.call(LatestRankParameter{})) << identifier;
    }
    // A reset is served when it is answered too: the next call meets the new token check number.
    const auto token = alice->call(LatestRankParameter{}).tokenCheckNumber;
    accounts.call(AccountService::ResetSyncAnchorParameter{"alice"});
    const auto reset = server->itemDB()->account("alice");
    // The connection uses the secret the database holds after the reset, so the call doesn't
    // depend on the one handed out when the account was created.
    DomainConnection again("127.0.0.1", server->port(), "alice", reset.secret);
    // Comparing with the stored number shows that the running domain has taken up the reset, and
    // the comparison after it shows that the number really changed.
    EXPECT_EQ(again.call(LatestRankParameter{}).tokenCheckNumber, reset.tokenCheckNumber);
    EXPECT_NE(reset.tokenCheckNumber, token);
}

// Account identifiers name folders and files: anything but one plain path segment is refused as
// invalid, whoever manages the domain.
TEST_F(PlainDomainApiTest, AccountIdentifiersMustBeOnePathSegment) {
    auto accounts = DomainConnection::forAccounts("127.0.0.1", server->port(), container());
    // Covers the empty name, the two dot names, separators in several positions and an embedded
    // zero byte, which again needs its explicit length.
    for (const std::string& identifier : std::vector<std::string>{"", ".", "..", "a/b", "../x", "/", std::string("a\0b", 3)}) {
        // Both values of the flag are tried, since the identifier has to be refused before it
        // matters who manages the domain.
        for (const bool callerManagesDomain : {false, true}) {
            SCOPED_TRACE("\"" + identifier + "\" " + (callerManagesDomain ? "managed" : "registered"));
            EXPECT_EQ(refusal([&] {
                          accounts.call(AccountService::CreateAccountParameter{"Name", identifier, std::nullopt,
                                                                               callerManagesDomain});
                      }).errorCase(),
                      Case::invalidParameters);
            EXPECT_EQ(refusal([&] {
                          // Removal takes a list of identifiers. A bad one is refused as invalid
                          // and not passed over as an account that doesn't exist.
                          accounts.call(AccountService::RemoveAccountParameter{{identifier}, callerManagesDomain});
                      }).errorCase(),
                      Case::invalidParameters);
        }
        // A reset has no such flag, so it is tried once per identifier, outside the inner loop.
        EXPECT_EQ(refusal([&] { accounts.call(AccountService::ResetSyncAnchorParameter{identifier}); }).errorCase(),
                  Case::invalidParameters);
    }
    // The two accounts are alice and bob from the fixture: no refused call added an account or
    // removed one.
    EXPECT_EQ(accounts.call(AccountService::ListAccountParameter{}).accounts.size(), 2u);
}

}  // namespace
}  // namespace backendtest
