// The route table of the local API and round trips of representative parameter and return
// records.
#include "Common/AccountService.h"
#include "Common/DefaultsKeys.h"
#include "Common/DomainService.h"
#include "Common/Endpoints.h"
#include "Common/OrvDocument.h"
#include "Common/OrvUpload.h"
#include "Common/Routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace DomainService;

namespace {

// What a parameter type states about its route at compile time, as plain values that can be
// compared in a loop and printed on failure.
struct RouteRow {
    std::string endpoint;
    std::string method;
    RouteVariant variant;
    bool queueExempt;
};

// forEach calls the lambda once for each parameter type, so the rows come out in the order of the
// list. The type arrives as a template argument, and no parameter object is created.
template <class List>
std::vector<RouteRow> rowsOf() {
    std::vector<RouteRow> rows;
    List::forEach([&]<class P>() {
        // A type in the route list that does not satisfy JSONParameter stops the build here,
        // before any test runs.
        static_assert(JSONParameter<P>);
        rows.push_back({std::string(P::endpoint), std::string(httpMethodName(P::method)), P::variant,
                        BackendQueueExempt<P>});
    });
    return rows;
}

TEST(RouteRecordTests, accountRoutesInRegistrationOrder) {
    // Position counts as well as content: a new account route needs its row at the same place as
    // in AccountRoutes.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"/Info", "POST"}, {"/ListAccount", "POST"}, {"/CreateAccount", "POST"},
        {"/RemoveAccount", "POST"}, {"/ResetSyncAnchor", "GET"}};
    const auto rows = rowsOf<AccountRoutes>();
    // Stops the test when the counts differ, because the loop uses one index for both lists.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].endpoint, expected[i].first);
        EXPECT_EQ(rows[i].method, expected[i].second) << rows[i].endpoint;
        EXPECT_EQ(rows[i].variant, RouteVariant::plain);
        EXPECT_FALSE(rows[i].queueExempt);
    }
}

TEST(RouteRecordTests, domainRoutesInRegistrationOrder) {
    using V = RouteVariant;
    // Three routes are exempt from the queue: /OrvUploadBridge, /FetchThumbnail and /OpenOnWeb.
    // Adding, moving or changing a route means changing its row here too, so that no such change
    // slips in by accident.
    const std::vector<RouteRow> expected{
        {"/ListFolder", "POST", V::plain, false},
        {"/Create", "POST", V::inputData, false},
        {"/OrvUploadBridge", "POST", V::inputData, true},
        {"/OrvDocumentSave", "POST", V::inputData, false},
        {"/OrvDocumentCreate", "POST", V::inputData, false},
        {"/ModifyContents", "POST", V::inputData, false},
        {"/FetchItemContentStorageType", "GET", V::plain, false},
        {"/ReportRemoteFetch", "POST", V::plain, false},
        {"/FetchItem", "POST", V::plain, false},
        {"/LatestRank", "POST", V::plain, false},
        {"/DeleteItem", "DELETE", V::plain, false},
        {"/DownloadItem", "GET", V::outputData, false},
        {"/ModifyMetadata", "POST", V::plain, false},
        {"/FetchThumbnail", "POST", V::outputData, true},
        {"/UpdateThumbnail", "POST", V::inputData, false},
        {"/ListChanges", "POST", V::plain, false},
        {"/Mark", "POST", V::plain, false},
        {"/TrashItem", "POST", V::plain, false},
        {"/PutBack", "POST", V::plain, false},
        {"/ConflictVersions", "POST", V::plain, false},
        {"/ResolveConflictVersions", "POST", V::plain, false},
        {"/CreateConflict", "POST", V::plain, false},
        {"/PingLock", "POST", V::plain, false},
        {"/RemoveLock", "POST", V::plain, false},
        {"/ForceLock", "POST", V::plain, false},
        {"/PushRegistration", "POST", V::plain, false},
        {"/SimulateError", "POST", V::plain, false},
        {"/SimulateErrorList", "POST", V::plain, false},
        {"/ListLocks", "POST", V::plain, false},
        {"/OpenOnWeb", "POST", V::plain, true},
    };
    const auto rows = rowsOf<DomainRoutes>();
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Prints the index and not the endpoint, because a missing or extra route shifts all the
        // rows after it and the first index reported shows where the lists part.
        EXPECT_EQ(rows[i].endpoint, expected[i].endpoint) << i;
        EXPECT_EQ(rows[i].method, expected[i].method) << expected[i].endpoint;
        EXPECT_EQ(rows[i].variant, expected[i].variant) << expected[i].endpoint;
        EXPECT_EQ(rows[i].queueExempt, expected[i].queueExempt) << expected[i].endpoint;
    }
    // Checked by the compiler: creating and saving a document share one return type, so code that
    // reads the answer of one can read that of the other.
    static_assert(std::is_same_v<OrvDocumentCreateParameter::Return, OrvDocumentSaveParameter::Return>);
    static_assert(std::is_same_v<OrvUploadBridgeParameter::Return, OrvUploadResponse>);
    static_assert(std::is_same_v<ListLocksReturn::Lock, Lock>);
}

TEST(RouteRecordTests, endpointConstants) {
    // Pins the literal values. If one changed, code that shares the constant would still agree
    // with itself, but a client with the old port or header name would not.
    EXPECT_EQ(defaultPort, 28817);
    EXPECT_EQ(Endpoints::listenAddress, "127.0.0.1");
    EXPECT_EQ(Endpoints::domainHeader, "x-domain");
    EXPECT_EQ(Endpoints::authorizationHeader, "x-authorization");
    EXPECT_EQ(Endpoints::responseHeader, "API-Response");
    EXPECT_EQ(Endpoints::argumentsQueryItem, "arguments");
}

TEST(RouteRecordTests, simulatedErrorTypeIsStrict) {
    // The wire name is snake_case, and an unknown name throws instead of falling back to some
    // default value.
    EXPECT_EQ(json::decode<SimulatedErrorType>(R"("client_crash")"), SimulatedErrorType::clientCrash);
    EXPECT_THROW(json::decode<SimulatedErrorType>(R"("crash")"), json::DecodeError);
    EXPECT_EQ(DefaultsKeys::batchSize, "batchSize");
}

TEST(RouteRecordTests, parametersRoundTripWithSnakeCaseKeys) {
    ModifyMetadataParameter p;
    p.identifier = ItemIdentifier(12);
    // The braces give the content version first and the metadata version second, as the expected
    // text shows.
    p.baseVersion = {1, 2};
    p.newName = "b.txt";
    const std::string text = json::encode(p);
    // Comparing the whole text also proves what is absent: optional fields left unset do not
    // appear, while the metadata, which holds nothing, is still written as an empty object.
    EXPECT_EQ(text,
              R"({"base_version":{"content_version":1,"metadata_version":2},"identifier":12,"metadata":{},"new_name":"b.txt"})");
    EXPECT_EQ(json::decode<ModifyMetadataParameter>(text), p);

    // The braces follow the order of the struct's members, but the text sorts its keys, so the
    // cursor given last comes first.
    ListFolderParameter list{ItemIdentifier(1), true, 40};
    EXPECT_EQ(json::encode(list), R"({"cursor":40,"folder_identifier":1,"recursive":true})");
    EXPECT_EQ(json::decode<ListFolderParameter>(json::encode(list)), list);

    CreateParameter create;
    create.parent = ItemIdentifier(1);
    create.name = "New Folder";
    create.type = EntryType::folder;
    create.onClash = NameClashChoice::takeOver;
    create.contentStorageType = ContentStorageType::inline_();
    EXPECT_EQ(json::decode<CreateParameter>(json::encode(create)), create);
    EXPECT_NE(json::encode(create).find(R"("on_clash":"take_over")"), std::string::npos);

    // An unset mark and a mark set to false are different things: the nullopt leaves no key
    // behind, while false is written as "shared":false.
    MarkParameter mark{{ItemIdentifier(1), ItemIdentifier(2)}, true, std::nullopt, false};
    EXPECT_EQ(json::encode(mark), R"({"heart":true,"identifiers":[1,2],"shared":false})");
    EXPECT_EQ(json::decode<MarkParameter>(json::encode(mark)), mark);

    // The second number is a length and not an end, so this range covers bytes 2 to 6.
    DownloadItemParameter download{ItemIdentifier(3), std::nullopt, false, ByteRange{2, 5}};
    EXPECT_NE(json::encode(download).find(R"("range":{"length":5,"offset":2})"), std::string::npos);
    EXPECT_EQ(json::decode<DownloadItemParameter>(json::encode(download)), download);

    PushRegistrationParameter push{Data({0xde, 0xad}), "io.orvale.drive.Provider"};
    // Binary data is written as base64: the two bytes DE AD become "3q0=", with one padding
    // character.
    EXPECT_EQ(json::encode(push), R"({"name":"io.orvale.drive.Provider","push_token":"3q0="})");
}

TEST(RouteRecordTests, parametersRefuseMissingAndOutOfRangeFields) {
    struct Case {
        std::string what;
        std::function<void()> decode;
        std::string path;
    };
    // Each path names the exact field that was refused. Nested fields are joined by dots and list
    // elements carry a zero-based index, as in updated_entries[0].identifier.
    const std::vector<Case> cases{
        {"missing identifier", [] { json::decode<FetchItemParameter>("{}"); }, "identifier"},
        {"missing base version",
         [] { json::decode<TrashItemParameter>(R"({"identifier":1})"); }, "base_version"},
        {"version past 64 bits",
         [] {
             // The content version is 2^64 - 1, which an unsigned 64-bit integer could still hold.
             // It has to be refused rather than wrapped, since a wrapped number would name a
             // different version.
             json::decode<DeleteItemParameter>(
                 R"({"identifier":1,"recursive":false,"base_version":{"content_version":18446744073709551615,"metadata_version":0}})");
         },
         "base_version.content_version"},
        {"fractional cursor",
         [] { json::decode<ListFolderParameter>(R"({"folder_identifier":1,"recursive":false,"cursor":0.5})"); },
         "cursor"},
        {"unknown access type",
         [] { json::decode<SimulateErrorParameter>(R"({"identifier":1,"access_type":"execute"})"); },
         "access_type"},
        {"range without length",
         [] { json::decode<DownloadItemParameter>(R"({"identifier":1,"resource_fork":false,"range":{"offset":0}})"); },
         "range.length"},
        {"entry in a list",
         [] {
             // The list itself is well formed. Its first entry has a name but no identifier, so
             // the path must lead into the element and not stop at the list.
             json::decode<ListChangesReturn>(
                 R"({"updated_entries":[{"name":"x"}],"deleted_identifiers":[],"rank":1,"token_check_number":1,"more":false})");
         },
         "updated_entries[0].identifier"},
        {"account without secret",
         [] {
             json::decode<AccountService::ListAccountReturn>(R"({"accounts":[{"identifier":"a","display_name":"A"}]})");
         },
         "accounts[0].secret"},
    };
    for (const auto& c : cases) {
        // Each case must throw a DecodeError. Other exceptions are not caught here and end the
        // test as a failure.
        try {
            c.decode();
            // Records the failure and lets the loop go on, so one run reports all the cases that
            // were wrongly accepted.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const json::DecodeError& e) {
            EXPECT_EQ(e.path(), c.path) << c.what;
        }
    }
}

TEST(RouteRecordTests, simulatedErrorListUsesDecimalKeys) {
    SimulateErrorListReturn list;
    // JSON keys have to be strings, so the identifier -4 becomes the key "-4", with the access
    // type as a second level of keys below it.
    list.errors[ItemIdentifier(-4)][SimulatedError::AccessType::write] = SimulatedError{"D", 1, "x"};
    const std::string text = json::encode(list);
    EXPECT_EQ(text, R"({"errors":{"-4":{"write":{"code":1,"description":"x","domain":"D"}}}})");
    EXPECT_EQ(json::decode<SimulateErrorListReturn>(text), list);
    // A leading zero is refused, which leaves one spelling per identifier. Otherwise "4" and "04"
    // in one object would both mean the same item.
    EXPECT_THROW(json::decode<SimulateErrorListReturn>(R"({"errors":{"04":{}}})"), json::DecodeError);
    // The inner keys are as strict: "both" is not an access type and is refused, not skipped.
    EXPECT_THROW(json::decode<SimulateErrorListReturn>(R"({"errors":{"4":{"both":{}}}})"), json::DecodeError);
}

TEST(RouteRecordTests, accountRecordsAndLoggableForm) {
    AccountService::Account account{"dom-1", "0123456789ab", "Alice", {}, 77};
    account.rootEntry.type = EntryType::root;
    const auto back = json::decode<AccountService::Account>(json::encode(account));
    EXPECT_EQ(back, account);
    // loggable() must leave out the second value of the account, while the display name stays
    // readable. A new sensitive field needs a check like this one, since the round trip above
    // would not notice it in a log.
    EXPECT_EQ(account.loggable().find("0123456789ab"), std::string::npos);
    EXPECT_NE(account.loggable().find("\"display_name\":\"Alice\""), std::string::npos);

    // The third value is unset and so leaves no key in the text.
    AccountService::CreateAccountParameter create{"Alice", "dom-1", std::nullopt, true};
    EXPECT_EQ(json::encode(create), R"({"caller_manages_domain":true,"display_name":"Alice","identifier":"dom-1"})");
}

TEST(RouteRecordTests, uploadRequestCommandsNeedTheirPayload) {
    OrvUploadRequest request;
    request.identity = "upload-1";
    request.parent = ItemIdentifier(3);
    request.name = "movie.mov";
    request.size = 100;
    request.contentType = "video/quicktime";
    // Which fields a command needs depends on its step: sign comes with an upload id and the part
    // numbers to sign.
    request.command.step = OrvUploadRequest::Command::Step::sign;
    request.command.uploadId = "u1";
    request.command.partNumbers = std::vector<std::int64_t>{1, 2};
    const auto back = json::decode<OrvUploadRequest>(json::encode(request));
    EXPECT_EQ(back, request);
    EXPECT_EQ(back.command.name(), "sign");

    // Complete except for the part numbers, so the refusal can come just from the step's own need.
    // The path includes "command" because the field belongs to the nested object.
    const std::string noParts =
        R"({"identity":"x","parent":1,"name":"n","size":1,"content_type":"t","command":{"step":"sign","upload_id":"u"}})";
    try {
        json::decode<OrvUploadRequest>(noParts);
        FAIL() << "accepted sign without part numbers";
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.path(), "command.part_numbers");
    }
    // The identity key is present but its value is empty, and decoding refuses that too.
    const std::string emptyIdentity =
        R"({"identity":"","parent":1,"name":"n","size":1,"content_type":"t","command":{"step":"prepare"}})";
    EXPECT_THROW(json::decode<OrvUploadRequest>(emptyIdentity), json::DecodeError);
}

TEST(RouteRecordTests, uploadResponsesRoundTrip) {
    Entry entry;
    entry.identifier = ItemIdentifier(9);
    // Covers answers with and without a payload. The position matters for the conflicted copy,
    // which is read below as answers[3], so add new answers after it.
    const std::vector<OrvUploadResponse> answers{
        OrvUploadResponse::completedAnswer(),
        OrvUploadResponse::signedAddressesAnswer({{1, "https://s.test/1"}, {2, "https://s.test/2"}}),
        OrvUploadResponse::recoveryAnswer({"u", OrvMultipartRecovery::Verdict::openForParts, std::nullopt}),
        OrvUploadResponse::conflictedCopyAnswer(entry, "ABC-DEF"),
        OrvUploadResponse::failureAnswer(OrvMultipartError::failed("Upload destination changed")),
        OrvUploadResponse::failureAnswer(OrvMultipartError::http(429)),
        OrvUploadResponse::failureAnswer(OrvMultipartError::contentMismatch()),
        OrvUploadResponse::planAnswer(OrvMultipartPlan{"dom", "space", "item", false, "att", 5, "text/plain",
                                                       "a.txt", std::nullopt, std::nullopt,
                                                       OrvMultipartPlan::defaultPartSize}),
    };
    for (const auto& answer : answers) EXPECT_EQ(json::decode<OrvUploadResponse>(json::encode(answer)), answer);
    // The identifier was given as "ABC-DEF". It is already lower-case in the answer as built,
    // before any encoding, which is why the round trip above can compare equal.
    EXPECT_EQ(answers[3].conflictedCopyId, "abc-def");
    // The kind decides which payload must be there, so "item" on its own is refused.
    EXPECT_THROW(json::decode<OrvUploadResponse>(R"({"kind":"item"})"), json::DecodeError);
    // Signed addresses are keyed by part number, and "x" is not a number.
    EXPECT_THROW(json::decode<OrvUploadResponse>(R"({"kind":"signed_addresses","addresses":{"x":"u"}})"),
                 json::DecodeError);
}

TEST(RouteRecordTests, documentParameters) {
    // The last value is the content revision that the save is based on. All three fields are
    // compared as whole text, which pins their wire names as well.
    OrvDocumentSaveParameter save{"dom", ItemIdentifier(4), 99};
    EXPECT_EQ(json::encode(save), R"({"account_identifier":"dom","base_content_revision":99,"item_identifier":4})");
    // Sets the source item together with its base version, so that both optional fields take part
    // in the round trip.
    OrvDocumentCreateParameter create;
    create.accountIdentifier = "dom";
    create.parent = ItemIdentifier(2);
    create.fileName = "Notes.md";
    create.requestIdentifier = "req";
    create.sourceItemIdentifier = ItemIdentifier(5);
    create.sourceBaseVersion = Version{1, 1};
    EXPECT_EQ(json::decode<OrvDocumentCreateParameter>(json::encode(create)), create);
}

}  // namespace
