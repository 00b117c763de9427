// The emulator's HTTP surfaces over TLS: auth grants and passkeys with real checks, the REST
// reads, the app API answers decoded with the project's records, signed storage, uploads,
// scripted faults and the control API.

#include "tests/emulator/EmulatorTestSupport.h"

#include "Server/contract/OrvContractAnswers.h"
#include "Server/contract/OrvContractDocuments.h"
#include "Server/contract/OrvContractUploads.h"
#include "Server/contract/OrvDocumentRead.h"
#include "Server/contract/OrvUsageAnswer.h"
#include "Server/contract/OrvText.h"

#include "tests/support/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace emulatortest {
namespace {

using ::testing::HasSubstr;
using json::Json;
using testsupport::Blob;

// Requests in these tests go through one harness object, and gtest builds a new fixture for each
// TEST_F, so a test signs in and sets its limits or faults for itself. A test usually takes a
// token, turns it into headers, sends a request and checks the status before it decodes the body.
// State changes outside the routes come from the control API, the model's locked state or the
// manual clock, so order inside a test matters: a spent token, code or fault changes what the next
// request gets.
class EmulatorHttp : public ::testing::Test {
protected:
    EmulatorHarness emu;
};

// ---- auth ----------------------------------------------------------------------------------

TEST_F(EmulatorHttp, PasswordGrantAnswersTheTokenReplyAndWrongPasswordsAreRefused) {
    // The address is sent in mixed case and comes back in lower case, so the lookup does not
    // depend on how the user typed it.
    Json token = emu.signIn("Ada@Example.com");
    EXPECT_EQ(token["user"]["id"], kAda);
    EXPECT_EQ(token["user"]["email"], "ada@example.com");
    EXPECT_EQ(token["expires_in"], 3600);
    EXPECT_FALSE(token["access_token"].get<std::string>().empty());
    EXPECT_FALSE(token["refresh_token"].get<std::string>().empty());

    // The publishable key is valid here, so the 400 comes from the password check alone.
    Reply wrong = emu.post("/auth/v1/token?grant_type=password",
                           json::dump({{"email", "ada@example.com"}, {"password", "wrong"}}), emu.keyHeaders());
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.json()["error_description"], "Invalid login credentials");

    // The reverse case: the credentials are right but no key is sent, and the answer is 401
    // instead of a token.
    Reply noKey = emu.post("/auth/v1/token?grant_type=password",
                           json::dump({{"email", "ada@example.com"}, {"password", "correct horse"}}));
    EXPECT_EQ(noKey.status, 401);
}

TEST_F(EmulatorHttp, RefreshTokensRotateAndAReusedOneEndsTheSession) {
    Json first = emu.signIn("ada@example.com");
    // Returns the raw reply without asserting, because the test uses it for one renewal that must
    // work and two that must fail.
    auto refresh = [&](const std::string& token) {
        return emu.post("/auth/v1/token?grant_type=refresh_token", json::dump({{"refresh_token", token}}), emu.keyHeaders());
    };
    Reply renewed = refresh(first["refresh_token"]);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    Json second = renewed.json();
    EXPECT_NE(second["refresh_token"], first["refresh_token"]);
    // The new access token has to be seen working before the old refresh token is replayed below.
    // Otherwise the later 401 could come from a token that had not worked at all.
    EXPECT_EQ(emu.get("/rest/v1/spaces?select=id", emu.userHeaders(second["access_token"])).status, 200);
    EXPECT_EQ(emu.get("/rest/v1/spaces?select=id", emu.userHeaders(first["access_token"])).status, 401)
        << "the old access token went with the rotation";

    // This refresh token was already spent by the renewal above. Replaying it is refused and also
    // revokes the pair issued since: the second access token then gets 401 and the second refresh
    // token 400.
    Reply reused = refresh(first["refresh_token"]);
    EXPECT_EQ(reused.status, 400);
    EXPECT_THAT(reused.body, HasSubstr("Already Used"));
    EXPECT_EQ(emu.get("/rest/v1/spaces?select=id", emu.userHeaders(second["access_token"])).status, 401)
        << "reuse ends the whole session";
    EXPECT_EQ(refresh(second["refresh_token"]).status, 400);
}

TEST_F(EmulatorHttp, BrowserSignInChecksTheVerifierAndUsesEachCodeOnce) {
    // The 48 bytes encode to 64 base64url characters, as 48 / 3 * 4 = 64, which lies inside the 43
    // to 128 characters that PKCE allows for a verifier.
    const std::string verifier = platform::base64URLEncoded(Blob(48, 7));
    // The digest is taken over the encoded verifier text, not over the 48 raw bytes, since the
    // text is what the exchange sends and the server hashes.
    auto digest = OrvText::sha256(verifier);
    const std::string challenge = platform::base64URLEncoded(Blob(digest.begin(), digest.end()));
    // The redirect goes into the query string as given, so callers pass it already
    // percent-encoded.
    auto authorize = [&](const std::string& redirect) {
        return emu.get("/auth/v1/authorize?provider=google&redirect_to=" + redirect + "&code_challenge=" + challenge +
                       "&code_challenge_method=s256");
    };
    // An unlisted redirect target gets a plain 400 and no redirect, so no code is sent to it.
    EXPECT_EQ(authorize("https%3A%2F%2Fevil.example%2F").status, 400);
    Reply redirect = authorize("orvaledrive%3A%2F%2Fauth%2Fcallback");
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    const std::string location = redirect.headers["location"];
    // A search with rfind limited to position 0 is a prefix test. It also proves that the first
    // '=' in the address is the one before the code, which the next line relies on to cut the code
    // out.
    ASSERT_EQ(location.rfind("orvaledrive://auth/callback?code=", 0), 0u) << location;
    const std::string code = location.substr(location.find('=') + 1);

    // Bound to the first code. The successful exchange further down needs a new code and therefore
    // writes its request out in full.
    auto exchange = [&](const std::string& withVerifier) {
        return emu.post("/auth/v1/token?grant_type=pkce",
                        json::dump({{"auth_code", code}, {"code_verifier", withVerifier}}), emu.keyHeaders());
    };
    // The wrong verifier uses the code up, so the right verifier sent straight after it fails as
    // well.
    Reply wrong = exchange(platform::base64URLEncoded(Blob(48, 8)));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(exchange(verifier).status, 400) << "a code is single-use, even after a failed exchange";

    // A second authorization with the same challenge gives a new code, and the verifier that was
    // just refused now succeeds. That shows the earlier refusal was due to the spent code.
    Reply second = authorize("orvaledrive%3A%2F%2Fauth%2Fcallback");
    const std::string next = second.headers["location"].substr(second.headers["location"].find('=') + 1);
    Reply good = emu.post("/auth/v1/token?grant_type=pkce", json::dump({{"auth_code", next}, {"code_verifier", verifier}}),
                          emu.keyHeaders());
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(good.json()["user"]["id"], kAda);
}

TEST_F(EmulatorHttp, PasskeySignInChecksChallengeKeyAndSignature) {
    auto headers = emu.keyHeaders();
    headers.emplace_back("X-Supabase-Api-Version", "2024-01-01");
    // Each call asks for a new challenge. The status check is an EXPECT because gtest's ASSERT
    // macros return without a value and cannot be used in a lambda that returns one.
    auto options = [&] {
        Reply reply = emu.post("/auth/v1/passkeys/authentication/options", "{}", headers);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    };
    auto verify = [&](const Json& opts, const testsupport::SoftwarePasskey::Assertion& assertion) {
        Json body = {{"challenge_id", opts["challenge_id"]},
                     {"credential", json::parse(testsupport::SoftwarePasskey::credentialJSON(assertion))}};
        return emu.post("/auth/v1/passkeys/authentication/verify", json::dump(body), headers);
    };
    // The challenge arrives as base64url text, while the passkey takes the raw bytes, so it is
    // decoded first.
    auto challengeOf = [](const Json& opts) {
        return *testsupport::fromBase64Url(opts["options"]["challenge"].get<std::string>());
    };

    Json good = options();
    EXPECT_EQ(good["options"]["rpId"], "app.orvale.io");
    Reply ok = verify(good, emu.passkey.assertion("app.orvale.io", challengeOf(good)));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json()["user"]["id"], kAda);
    // The assertion is made anew for the same challenge, so the refusal concerns the used
    // challenge and not merely a repeated request body.
    EXPECT_EQ(verify(good, emu.passkey.assertion("app.orvale.io", challengeOf(good))).status, 400)
        << "a challenge is single-use";

    // One way to spoil a sign-in: forge gets the fresh options and returns an assertion that
    // differs from a good one in the point the name gives.
    struct Case {
        const char* name;
        std::function<testsupport::SoftwarePasskey::Assertion(const Json&)> forge;
    };
    // A second software passkey, used to sign in place of the one that signs Ada in.
    testsupport::SoftwarePasskey stranger;
    std::vector<Case> cases = {
        {"another challenge", [&](const Json&) { return emu.passkey.assertion("app.orvale.io", Blob(32, 1)); }},
        {"another key", [&](const Json& o) { return stranger.assertion("app.orvale.io", challengeOf(o)); }},
        {"another relying party", [&](const Json& o) { return emu.passkey.assertion("evil.example", challengeOf(o)); }},
        {"a registration", [&](const Json& o) {
             // Relying party, challenge and origin are right here. The client data type is that of
             // creating a credential, so a signed registration must not pass as a sign-in.
             return emu.passkey.sign({"app.orvale.io", challengeOf(o), "https://app.orvale.io", "webauthn.create"});
         }},
        {"another origin", [&](const Json& o) {
             // The relying party is still the right one, so the origin has to be compared on its
             // own. The type is left at its default.
             return emu.passkey.sign({"app.orvale.io", challengeOf(o), "https://evil.example"});
         }},
        {"a forged signature", [&](const Json& o) {
             // Starts from a good assertion and replaces just the signature with one the other
             // passkey made for the same challenge. The remaining fields still belong to Ada's
             // passkey, so the signature itself must be verified.
             auto a = emu.passkey.assertion("app.orvale.io", challengeOf(o));
             a.signature = stranger.assertion("app.orvale.io", challengeOf(o)).signature;
             return a;
         }},
    };
    for (const auto& c : cases) {
        // A new challenge for each case is essential: with a used one, the single-use rule would
        // already give 400 and the check under test could be missing unnoticed.
        Json opts = options();
        EXPECT_EQ(verify(opts, c.forge(opts)).status, 400) << c.name;
    }
}

TEST_F(EmulatorHttp, SignOutEndsTheSession) {
    std::string token = emu.tokenOf("ben@example.com");
    Reply out = emu.post("/auth/v1/logout?scope=local", "", emu.userHeaders(token));
    EXPECT_EQ(out.status, 204);
    // The access token stops working at sign-out, well before the 3600 seconds it was issued for
    // have passed.
    EXPECT_EQ(emu.get("/rest/v1/spaces?select=id", emu.userHeaders(token)).status, 401);
}

// ---- REST ----------------------------------------------------------------------------------

TEST_F(EmulatorHttp, RestReadsAnswerWithTheirFilters) {
    auto ada = emu.userHeaders(emu.tokenOf("ada@example.com"));
    Reply spaces = emu.get("/rest/v1/spaces?select=id,name,archived_at,updated_at&order=updated_at.desc&limit=500", ada);
    ASSERT_EQ(spaces.status, 200) << spaces.body;
    // The size is asserted before element 0 is read, so an empty answer ends the test here with a
    // clear message.
    ASSERT_EQ(spaces.json().size(), 1u);
    EXPECT_EQ(spaces.json()[0]["id"], kSpace);
    EXPECT_TRUE(spaces.json()[0]["archived_at"].is_null());

    // %7B and %7D are the braces of a PostgreSQL array literal, so the argument is an array
    // holding one project id.
    Reply levels = emu.get(std::string("/rest/v1/rpc/get_user_project_levels?p_project_ids=%7B") + kProject + "%7D",
                           emu.userHeaders(emu.tokenOf("gus@example.com")));
    ASSERT_EQ(levels.status, 200) << levels.body;
    // Comparing the whole array also catches an extra row or an extra column, which a check of
    // single fields would miss.
    EXPECT_EQ(levels.json(), Json::parse(std::string(R"([{"level":"view","project_id":")") + kProject + "\"}]"));

    // Ada asks for the role of another member, so the row is picked by the user_id filter and not
    // by who is signed in.
    Reply role = emu.get(std::string("/rest/v1/space_members?select=role&space_id=eq.") + kSpace + "&user_id=eq." + kGus +
                             "&limit=1",
                         ada);
    EXPECT_EQ(role.json(), Json::parse(R"([{"role":"guest"}])"));

    // The next reads are refused, not answered in part: an unsupported column and an unsupported
    // operator each give 400, and a wrong key gives 401.
    EXPECT_EQ(emu.get("/rest/v1/spaces?select=id,password", ada).status, 400);
    EXPECT_EQ(emu.get("/rest/v1/spaces?select=id&name=like.x", ada).status, 400);
    EXPECT_EQ(emu.get("/rest/v1/spaces?select=id", {{"apikey", "wrong"}}).status, 401);
}

TEST_F(EmulatorHttp, DeletedFilesShowInTheTrashReads) {
    // The deletion is written straight into the model's state under its lock, so this test depends
    // on the trash reads and not on a delete route.
    emu.model->locked([](emulator::State& s) {
        s.space(kSpace)->attachments.at(kFile).row.deletedAt = "2025-03-01T10:00:00.000Z";
    });
    auto ada = emu.userHeaders(emu.tokenOf("ada@example.com"));
    Reply trash = emu.get(std::string("/rest/v1/task_attachments?select=id,file_name,file_size,deleted_at,item_id,folder_id,"
                                      "source&space_id=eq.") +
                              kSpace + "&deleted_at=not.is.null&source=eq.upload&order=deleted_at.desc&limit=200",
                          ada);
    ASSERT_EQ(trash.status, 200) << trash.body;
    ASSERT_EQ(trash.json().size(), 1u);
    EXPECT_EQ(trash.json()[0]["deleted_at"], "2025-03-01T10:00:00.000Z");
    EXPECT_EQ(trash.json()[0]["file_size"], std::string(kFileContent).size());
    // No folder was deleted, so the same deleted_at filter must give an empty array rather than an
    // error or null.
    Reply none = emu.get(std::string("/rest/v1/attachment_folders?select=id,name,parent_folder_id,deleted_at,item_id&space_id=eq.") +
                             kSpace + "&deleted_at=not.is.null&order=deleted_at.desc&limit=200",
                         ada);
    EXPECT_EQ(none.json(), Json::array());
}

// ---- app API and storage -------------------------------------------------------------------

TEST_F(EmulatorHttp, DownloadAddressesServeRangesAndExpire) {
    auto ada = emu.userHeaders(emu.tokenOf("ada@example.com"));
    Reply answer = emu.get(std::string("/api/attachments/") + kFile + "/download-url", ada);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto presign = json::decode<OrvContract::PresignResponse>(answer.body);
    EXPECT_EQ(presign.fileName, "notes.txt");
    EXPECT_EQ(presign.attachmentVersionId, std::optional<std::string>(kFileVersion));
    ASSERT_TRUE(presign.expiresAt);
    // The signed address must lie on the emulator's own origin, under the storage path, for the
    // fetches below to reach it.
    EXPECT_EQ(presign.url.rfind(emu.origin() + "/storage/", 0), 0u) << presign.url;

    Reply whole = emu.fetch("GET", presign.url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, kFileContent);
    // Both ends of a byte range are inclusive, so 0-0 asks for one byte, the "h". The total after
    // the slash in Content-Range still gives the full size, which lets a client learn the length
    // from a one-byte request.
    Reply probe = emu.fetch("GET", presign.url, std::nullopt, {{"Range", "bytes=0-0"}});
    EXPECT_EQ(probe.status, 206);
    EXPECT_EQ(probe.body, "h");
    EXPECT_EQ(probe.headers["content-range"], "bytes 0-0/" + std::to_string(std::string(kFileContent).size()));
    // The range starts past the end of the content, so nothing in it can be served and the answer
    // is 416.
    EXPECT_EQ(emu.fetch("GET", presign.url, std::nullopt, {{"Range", "bytes=100-200"}}).status, 416);

    // Changes the last character to one that surely differs: '0' becomes '1', and anything else
    // becomes '0'. This runs before the clock moves, since an expired address would give 403 too
    // and hide a missing signature check.
    std::string tampered = presign.url;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_EQ(emu.fetch("GET", tampered).status, 403);
    // The address is good for 300 seconds and the clock goes one second past that without any real
    // waiting. Ada's token lasts 3600 seconds, so the requests that follow still authenticate.
    emu.clock->advance(std::chrono::seconds(301));
    EXPECT_EQ(emu.fetch("GET", presign.url).status, 403) << "valid 300 s";

    // Naming a version that is not the current one gives 409 with a code of its own, so a client
    // can tell that the file changed. The current version id passes below.
    Reply superseded = emu.get(std::string("/api/attachments/") + kFile +
                                   "/download-url?expectedVersionId=e2000000-0000-4000-8000-000000000009",
                               ada);
    EXPECT_EQ(superseded.status, 409);
    EXPECT_EQ(superseded.json()["code"], "attachment_version_changed");
    EXPECT_EQ(emu.get(std::string("/api/attachments/") + kFile + "/download-url?expectedVersionId=" + kFileVersion, ada).status,
              200);
    EXPECT_EQ(emu.get(std::string("/api/attachments/") + kFile + "/download-url").status, 401);
}

TEST_F(EmulatorHttp, MediaThumbnailUsageAndActivityDecodeWithTheRecords) {
    auto ada = emu.userHeaders(emu.tokenOf("ada@example.com"));
    Reply media = emu.get(std::string("/api/versions/") + kVersion + "/media-url", ada);
    ASSERT_EQ(media.status, 200) << media.body;
    EXPECT_EQ(json::decode<OrvContract::PresignResponse>(media.body).fileName, "mix1.wav");
    EXPECT_EQ(emu.fetch("GET", media.json()["url"]).body, "RIFF-media-bytes");

    Reply thumb = emu.get(std::string("/api/attachments/") + kFile + "/thumbnail-url", ada);
    ASSERT_EQ(thumb.status, 200);
    auto thumbnail = json::decode<OrvContract::ThumbnailUrlResponse>(thumb.body);
    EXPECT_EQ(thumbnail.url.rfind("https://", 0), 0u);
    // The expected text is the eight-byte PNG signature. The explicit length fixes how many bytes
    // are compared.
    EXPECT_EQ(emu.fetch("GET", thumbnail.url).body, std::string("\x89PNG\r\n\x1a\n", 8));
    // Storage takes the signed address as the only credential: one sent along is refused.
    for (const auto& [name, value] : ada) EXPECT_EQ(emu.fetch("GET", thumbnail.url, std::nullopt, {{name, value}}).status, 400) << name;
    EXPECT_EQ(emu.fetch("GET", thumbnail.url, std::nullopt, {{"Cookie", "session=1"}}).status, 400);
    // This version has a media address, as fetched above, but no thumbnail, so its thumbnail
    // address is a 404.
    EXPECT_EQ(emu.get(std::string("/api/versions/") + kVersion + "/thumbnail-url", ada).status, 404);

    Reply usage = emu.get(std::string("/api/attachments/") + kFile + "/usage", ada);
    EXPECT_EQ(OrvUsageAnswer::decode(usage.body), OrvUsageAnswer::answered(2, 1, true));
    // The file's own versions are not review versions: the counts are the fixture's, or set.
    ASSERT_EQ(emu.control("POST", "usage", {{"attachmentId", kFile}, {"shareLinks", 0}, {"complete", false}}).status, 200);
    // The control call set the share links to 0 and complete to false and left versions out. The
    // answer goes from (2, 1, true) to (0, 1, false), so an omitted count keeps its value.
    usage = emu.get(std::string("/api/attachments/") + kFile + "/usage", ada);
    EXPECT_EQ(OrvUsageAnswer::decode(usage.body), OrvUsageAnswer::answered(0, 1, false));
    // A negative count is refused as bad input, while an unknown attachment is a 404 even though
    // the call sets no count.
    EXPECT_EQ(emu.control("POST", "usage", {{"attachmentId", kFile}, {"versions", -1}}).status, 400);
    EXPECT_EQ(emu.control("POST", "usage", {{"attachmentId", "00000000-0000-4000-8000-000000000000"}}).status, 404);

    Reply activity = emu.get(std::string("/api/spaces/") + kSpace + "/activity/files?limit=8", ada);
    ASSERT_EQ(activity.status, 200) << activity.body;
    EXPECT_EQ(json::decode<OrvContract::FileActivityResponse>(activity.body).capped, false);
    // A limit of 51 is refused outright and not lowered to an allowed value.
    EXPECT_EQ(emu.get(std::string("/api/spaces/") + kSpace + "/activity/files?limit=51", ada).status, 400);
}

TEST_F(EmulatorHttp, DocumentsReadExportAndSaveWithConflictCopies) {
    auto ben = emu.userHeaders(emu.tokenOf("ben@example.com"));
    Reply read = emu.get(std::string("/api/exports/doc?docId=") + kDoc + "&purpose=read", ben);
    ASSERT_EQ(read.status, 200) << read.body;
    OrvDocumentRead document = OrvDocumentRead::decode(read.body);
    EXPECT_EQ(document.bytes, "# Lyrics\n");
    EXPECT_EQ(document.contentRev, 3);

    // With external=1 the export returns a base for editing: a revision and a token that a later
    // save must hand back. Gus can see the project but gets 403 here.
    Reply exported = emu.get(std::string("/api/exports/doc?docId=") + kDoc + "&external=1", ben);
    auto base = json::decode<OrvContract::DocEditBaseResponse>(exported.body);
    EXPECT_EQ(base.baseContentRev, base.contentRev);
    EXPECT_EQ(base.updatedAt, document.updatedAtWire) << "one text per stored instant";
    EXPECT_EQ(emu.get(std::string("/api/exports/doc?docId=") + kDoc + "&external=1",
                      emu.userHeaders(emu.tokenOf("gus@example.com")))
                  .status,
              403);

    // Sends the base taken at export every time, so the first save matches the stored document and
    // a later one with a new id is stale. The save id identifies a save across retries.
    auto save = [&](const std::string& saveId, const std::string& markdown) {
        OrvContract::DocExternalSaveRequest body{kDoc, kSpace, base.baseContentRev, base.baseToken, markdown, saveId};
        return emu.post("/api/docs/external-save", json::encode(body), ben);
    };
    Reply applied = save("5a000000-0000-4000-8000-000000000001", "line one\nline two");
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.json()["outcome"], "applied");
    EXPECT_EQ(applied.json()["docId"], kDoc);
    EXPECT_TRUE(applied.json()["seq"].is_number_integer());
    // Reading the document back shows that the text really replaced the original, beyond what the
    // receipt claims.
    EXPECT_EQ(OrvDocumentRead::decode(emu.get(std::string("/api/exports/doc?docId=") + kDoc + "&purpose=read", ben).body).bytes,
              "line one\nline two");

    // The first save moved the document on, so this base is out of date. The answer is still 200:
    // the text goes into a new document with its own id, and neither edit is lost.
    Reply stale = save("5a000000-0000-4000-8000-000000000002", "edited on the old base");
    ASSERT_EQ(stale.status, 200) << stale.body;
    Json conflict = stale.json();
    EXPECT_EQ(conflict["outcome"], "conflict_copy");
    EXPECT_NE(conflict["docId"], kDoc);
    EXPECT_EQ(conflict["conflictCopyUrl"], std::string("/spaces/") + kSpace + "/docs/" + conflict["docId"].get<std::string>());
    EXPECT_EQ(conflict["originalDocUrl"], std::string("/spaces/") + kSpace + "/docs/" + kDoc);
    // The whole receipt is compared, including the id of the copy, so a retry with the same save
    // id cannot have made a second copy.
    EXPECT_EQ(save("5a000000-0000-4000-8000-000000000002", "edited on the old base").json(), conflict)
        << "the same save sent again gets the same receipt";
}

TEST_F(EmulatorHttp, MultipartUploadsCompleteOnceAndAbortWithDelete) {
    auto ada = emu.userHeaders(emu.tokenOf("ada@example.com"));
    const std::string path = std::string("attachments/") + kProject + "/ab000000-0000-4000-8000-000000000001";
    // Two parts and 10 bytes in total, matching the 5 bytes of "hello" and the 5 of "world" sent
    // below.
    OrvContract::MultipartCreateRequest create{"attachments", path, "text/plain", 2, kSpace, 10};
    Reply created = emu.post("/api/storage/multipart/create", json::encode(create), ada);
    ASSERT_EQ(created.status, 200) << created.body;
    auto upload = json::decode<OrvContract::MultipartCreateResponse>(created.body);
    ASSERT_EQ(upload.partUrls.size(), 2u);
    Reply one = emu.fetch("PUT", upload.partUrls[0], std::string("hello"));
    Reply two = emu.fetch("PUT", upload.partUrls[1], std::string("world"));
    ASSERT_EQ(one.status, 200);
    // The ETag keeps its quotes and is passed on unchanged in the completion request.
    EXPECT_EQ(one.headers["etag"].front(), '"');

    Reply listed = emu.post("/api/storage/multipart/list-parts",
                            json::encode(OrvContract::MultipartListPartsRequest{"attachments", path, upload.uploadId, kSpace}), ada);
    EXPECT_EQ(json::decode<OrvContract::MultipartListPartsResponse>(listed.body).parts.size(), 2u);

    // Every part but the last holds the minimum (5 bytes here).
    Reply shortFirst = emu.fetch("PUT", upload.partUrls[0], std::string("four"));
    // Part 1 now holds 4 bytes, and the declared size is 4 + 5 = 9. The sum is right, so the
    // refusal can come only from the minimum part size.
    OrvContract::MultipartCompleteRequest tooSmall{
        "attachments", path, upload.uploadId, {{shortFirst.headers["etag"], 1}, {two.headers["etag"], 2}}, kSpace, 9};
    Reply small = emu.post("/api/storage/multipart/complete", json::encode(tooSmall), ada);
    EXPECT_EQ(small.status, 400);
    EXPECT_EQ(small.json()["code"], "EntityTooSmall");
    // A refused completion leaves the upload open, so part 1 can be sent again. The same bytes
    // give the same ETag, which is why the completion below may use the one from the first PUT.
    ASSERT_EQ(emu.fetch("PUT", upload.partUrls[0], std::string("hello")).status, 200);

    OrvContract::MultipartCompleteRequest complete{
        "attachments", path, upload.uploadId, {{one.headers["etag"], 1}, {two.headers["etag"], 2}}, kSpace, 10};
    // The second round repeats the identical request, as a client would after losing the reply,
    // and must succeed too.
    for (int i = 0; i < 2; ++i) {
        Reply done = emu.post("/api/storage/multipart/complete", json::encode(complete), ada);
        ASSERT_EQ(done.status, 200) << "completion " << i << ": " << done.body;
        EXPECT_TRUE(json::decode<OrvContract::MultipartSuccessResponse>(done.body).success);
    }
    // Recovery after completion reports the upload as completed, so a client that lost track knows
    // it need not send the parts again.
    Reply recovered = emu.post("/api/storage/multipart/recover",
                               json::encode(OrvContract::MultipartRecoverRequest{"attachments", path, upload.uploadId, kSpace, 10, {}}),
                               ada);
    EXPECT_EQ(recovered.body, R"({"completed":true})");

    // The same path can be opened again after a completed upload, and this second upload has its
    // own id and part addresses.
    Reply second = emu.post("/api/storage/multipart/create", json::encode(create), ada);
    auto other = json::decode<OrvContract::MultipartCreateResponse>(second.body);
    // Abort shares its path with completion and differs by the DELETE method. Afterwards the part
    // address is dead, so a late PUT gets 404.
    Reply aborted = emu.send("DELETE", "/api/storage/multipart/complete",
                             json::encode(OrvContract::MultipartAbortRequest{"attachments", path, other.uploadId, kSpace}), ada);
    EXPECT_EQ(aborted.status, 200);
    EXPECT_EQ(emu.fetch("PUT", other.partUrls[0], std::string("late")).status, 404);

    OrvContract::MultipartCreateRequest foreign{"attachments", path, "text/plain", 1, kSpace, 1};
    EXPECT_EQ(emu.post("/api/storage/multipart/create", json::encode(foreign), emu.userHeaders(emu.tokenOf("gus@example.com"))).status,
              403)
        << "a guest cannot upload";
}

// A full space answers the upload routes as the multipart client reads them: 403 with "error"
// "Storage limit exceeded" and both byte counts as numbers, "code" "STORAGE_LIMIT" at
// completion (the upload is then given up), and 413 "FILE_TOO_LARGE" above the plan's file size.
TEST_F(EmulatorHttp, FullSpacesRefuseUploadsAsTheClientReadsThem) {
    auto ada = emu.userHeaders(emu.tokenOf("ada@example.com"));
    const std::string path = std::string("attachments/") + kProject + "/ab000000-0000-4000-8000-000000000002";
    const auto used = static_cast<std::int64_t>(std::string(kFileContent).size());  // the fixture's one file
    // The limit leaves exactly 10 bytes free on top of the fixture's file, and a single file may
    // have 1000 bytes. The size cases below are built on these two numbers.
    Reply limited = emu.control("POST", "storage", {{"spaceId", kSpace}, {"storageLimitBytes", used + 10}, {"maxFileBytes", 1000}});
    ASSERT_EQ(limited.status, 200) << limited.body;
    EXPECT_EQ(limited.json()["usedBytes"], used);

    // Checks the status first, so other replies are not parsed. The type checks are needed besides
    // the comparison because a JSON 10.0 would also equal 10, while the client needs whole
    // numbers.
    auto spaceFull = [&](const Reply& reply) {
        if (reply.status != 403) return false;
        Json body = reply.json();
        return body.value("error", "") == "Storage limit exceeded" && body["usedBytes"].is_number_integer() &&
               body["limitBytes"].is_number_integer() && body["limitBytes"] == used + 10;
    };
    auto code = [](const Reply& reply) { return reply.json().value("code", ""); };
    auto uploadURL = [&](std::int64_t size) {
        return emu.post("/api/storage/upload-url",
                        json::encode(OrvContract::StorageUploadURLRequest{"attachments", path, "text/plain", kSpace, size}), ada);
    };
    auto create = [&](std::int64_t size) {
        return emu.post("/api/storage/multipart/create",
                        json::encode(OrvContract::MultipartCreateRequest{"attachments", path, "text/plain", 1, kSpace, size}), ada);
    };
    // The boundaries: 10 bytes fill the free space exactly and pass, 11 are one too many, and 1001
    // break both limits, where the file size answer (413) wins over the full space (403).
    struct Case {
        std::int64_t size;
        int status;
        std::string code;
    } cases[] = {{10, 200, ""}, {11, 403, "STORAGE_LIMIT"}, {1001, 413, "FILE_TOO_LARGE"}};
    for (const auto& c : cases) {
        // Both ways to start an upload must give the same answer. The ones accepted for 10 bytes
        // stay unfinished and take no space, since an upload of 8 bytes can still start below.
        for (const Reply& reply : {uploadURL(c.size), create(c.size)}) {
            EXPECT_EQ(reply.status, c.status) << c.size << ": " << reply.body;
            if (c.status == 403) {
                EXPECT_TRUE(spaceFull(reply)) << reply.body;
            }
            if (c.status != 200) {
                EXPECT_EQ(code(reply), c.code);
            }
        }
    }

    // The space fills up while the parts go out: completion refuses, and the upload is gone.
    Reply created = create(8);
    ASSERT_EQ(created.status, 200) << created.body;
    auto upload = json::decode<OrvContract::MultipartCreateResponse>(created.body);
    Reply part = emu.fetch("PUT", upload.partUrls[0], std::string("8 bytes!"));
    ASSERT_EQ(part.status, 200);
    // Another 5 bytes are taken after the upload began, so 5 of the 10 are left for its 8. The
    // limit is not named in the call and stays at used + 10, as spaceFull checks.
    ASSERT_EQ(emu.control("POST", "storage", {{"spaceId", kSpace}, {"storageOtherBytes", 5}}).status, 200);
    OrvContract::MultipartCompleteRequest complete{"attachments", path, upload.uploadId, {{part.headers["etag"], 1}}, kSpace, 8};
    Reply refused = emu.post("/api/storage/multipart/complete", json::encode(complete), ada);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(code(refused), "STORAGE_LIMIT");
    EXPECT_TRUE(spaceFull(refused)) << refused.body;
    EXPECT_EQ(emu.post("/api/storage/multipart/list-parts",
                       json::encode(OrvContract::MultipartListPartsRequest{"attachments", path, upload.uploadId, kSpace}), ada)
                  .status,
              404)
        << "the service gave the upload up";
    // Retrying the refused completion gives 404 and not another 403, because the upload no longer
    // exists.
    EXPECT_EQ(emu.post("/api/storage/multipart/complete", json::encode(complete), ada).status, 404);

    // Without a limit the same upload completes, and its bytes count from then on.
    ASSERT_EQ(emu.control("POST", "storage", {{"spaceId", kSpace}, {"storageLimitBytes", nullptr}, {"storageOtherBytes", 0}}).status, 200);
    // The path of the given-up upload can be used again, but it takes a new upload id and the part
    // has to be sent anew.
    Reply again = create(8);
    ASSERT_EQ(again.status, 200) << again.body;
    auto second = json::decode<OrvContract::MultipartCreateResponse>(again.body);
    Reply secondPart = emu.fetch("PUT", second.partUrls[0], std::string("8 bytes!"));
    OrvContract::MultipartCompleteRequest done{"attachments", path, second.uploadId, {{secondPart.headers["etag"], 1}}, kSpace, 8};
    EXPECT_EQ(emu.post("/api/storage/multipart/complete", json::encode(done), ada).status, 200);
    // Putting the limit back shows what the completed upload cost: used + 8 of used + 10, which
    // leaves 2 bytes, so the request for 3 is refused.
    Reply counted = emu.control("POST", "storage", {{"spaceId", kSpace}, {"storageLimitBytes", used + 10}});
    EXPECT_EQ(counted.json()["usedBytes"], used + 8);
    EXPECT_TRUE(spaceFull(uploadURL(3))) << "8 of the 10 spare bytes are taken";

    EXPECT_EQ(emu.control("POST", "storage", {{"spaceId", kSpace}, {"maxFileBytes", -1}}).status, 400);
}

// ---- MCP -----------------------------------------------------------------------------------

TEST_F(EmulatorHttp, McpToolsListTheSpaceWithFencedTextsInBothFramings) {
    // Takes the arguments by value because the space id is added to them. Accept names both
    // framings, so the emulator may answer in either one.
    auto call = [&](const std::string& tool, Json arguments, const std::string& key = kApiKey) {
        arguments["space_id"] = kSpace;
        Json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
        return emu.post("/api/mcp", json::dump(body),
                        {{"Authorization", "Bearer " + key}, {"Accept", "application/json, text/event-stream"},
                         {"MCP-Protocol-Version", "2025-06-18"}});
    };
    // Unwraps either framing. An event stream is cut after its last "data:", and the JSON parser
    // skips the space that may follow. The tool's result is itself JSON inside a text field, so it
    // is parsed a second time.
    auto payloadOf = [](const Reply& reply) {
        std::string text = reply.body;
        if (text.rfind("event:", 0) == 0) text = text.substr(text.rfind("data:") + 5);
        Json result = json::parse(text)["result"];
        EXPECT_EQ(result["isError"], false) << reply.body;
        return json::parse(result["content"][0]["text"].get<std::string>());
    };

    Json projects = payloadOf(call("list_projects", {{"limit", 100}, {"archived", false}}));
    ASSERT_EQ(projects["projects"].size(), 1u);
    // Text written by users comes wrapped in a marker that names its type, so a reader of the tool
    // output can tell it from the tool's own words.
    EXPECT_EQ(projects["projects"][0]["title"], "<orvale_user_content type=\"title\">Album</orvale_user_content>");
    EXPECT_TRUE(projects["projects"][0]["archived_at"].is_null());

    // Switches the replies to event streams. The content type check below proves that the switch
    // took effect, which payloadOf alone would not show, as it accepts both framings.
    ASSERT_EQ(emu.control("POST", "mcp-framing", {{"framing", "event-stream"}}).status, 200);
    Reply streamed = call("list_files", {{"projectId", kProject}, {"limit", 100}});
    EXPECT_EQ(streamed.headers["content-type"], "text/event-stream");
    Json files = payloadOf(streamed);
    EXPECT_EQ(files["scopeTruncated"], false);
    EXPECT_EQ(files["hasMore"], false);
    EXPECT_EQ(files["files"][0]["fileSizeBytes"], std::string(kFileContent).size());

    Json download = payloadOf(call("get_file_download_url", {{"fileId", kFile}}));
    EXPECT_EQ(download["kind"], "download");
    EXPECT_EQ(emu.fetch("GET", download["url"]).body, kFileContent);
    EXPECT_EQ(call("list_projects", {}, "wrong key").status, 401);
}

// ---- faults and limits ---------------------------------------------------------------------

TEST_F(EmulatorHttp, ScriptedFaultsAnswerInsteadOfTheRouteThenItAnswersAgain) {
    auto ada = emu.userHeaders(emu.tokenOf("ada@example.com"));
    // The fault is tied to a route name, not to a path, and is used up by one request: the first
    // download address request gets the 503 and the next a normal 200.
    Reply added = emu.control("POST", "faults",
                              {{"route", "api.download-url"}, {"status", 503}, {"headers", {{"Retry-After", "2"}}}});
    ASSERT_EQ(added.status, 200) << added.body;
    Reply busy = emu.get(std::string("/api/attachments/") + kFile + "/download-url", ada);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.headers["retry-after"], "2");
    EXPECT_EQ(emu.get(std::string("/api/attachments/") + kFile + "/download-url", ada).status, 200);

    EXPECT_EQ(emu.control("POST", "faults", {{"route", "rest.spaces"}, {"cutBody", 3}}).status, 200);
    // The failure shows up in the reply's error text, because the connection ends before the body
    // is complete.
    Reply cut = emu.get("/rest/v1/spaces?select=id", ada);
    EXPECT_NE(cut.error, "") << "a cut body is a transport failure";

    EXPECT_EQ(emu.control("POST", "faults", {{"route", "rest.spaces"}, {"status", 503}, {"drop", true}}).status, 400)
        << "one action per fault";

    // A fault's body may go out without a declared length.
    EXPECT_EQ(emu.control("POST", "faults", {{"route", "rest.spaces"}, {"status", 200}, {"body", "[]"},
                                             {"undeclaredLength", true}}).status, 200);
    // Without a declared length the body goes out in chunks, so Content-Length must be absent and
    // the client must still put "[]" together.
    Reply chunked = emu.get("/rest/v1/spaces?select=id", ada);
    EXPECT_EQ(chunked.body, "[]");
    EXPECT_EQ(chunked.headers.count("content-length"), 0u);
    EXPECT_EQ(chunked.headers["transfer-encoding"], "chunked");
    EXPECT_EQ(emu.control("POST", "faults", {{"route", "rest.spaces"}, {"hold", true}, {"undeclaredLength", true}}).status,
              400)
        << "an undeclared length goes with a status";

    // A body of many bytes is made by the emulator, not sent to it; what is no size is refused.
    EXPECT_EQ(emu.control("POST", "faults", {{"route", "rest.spaces"}, {"status", 200}, {"bodyBytes", 5}}).status, 200);
    EXPECT_EQ(emu.get("/rest/v1/spaces?select=id", ada).body, "xxxxx");
    // The refused values are a negative number, one byte more than 64 MiB (64 << 20 is 67108864),
    // a number given as text, and a size together with a literal body.
    for (const Json& bad : {Json{{"bodyBytes", -1}}, Json{{"bodyBytes", (std::int64_t{64} << 20) + 1}},
                            Json{{"bodyBytes", "5"}}, Json{{"bodyBytes", 5}, {"body", "x"}}}) {
        // Each bad value is merged into a fault that is otherwise valid, so the 400 can be put
        // down to that value.
        Json fault = {{"route", "rest.spaces"}, {"status", 200}};
        fault.update(bad);
        EXPECT_EQ(emu.control("POST", "faults", fault).status, 400) << bad.dump();
    }
    // Sent with the plain send and not with control, so that the request goes out without the
    // control key.
    EXPECT_EQ(emu.send("GET", "/_emulator/state", std::nullopt).status, 401) << "the control API needs its key";
}

TEST_F(EmulatorHttp, AHeldAnswerIsCountedUntilItIsReleasedThenAnsweredNormally) {
    auto ada = emu.userHeaders(emu.tokenOf("ada@example.com"));
    auto held = [&] { return emu.control("GET", "faults").json().at("held").get<int>(); };
    EXPECT_EQ(held(), 0);
    ASSERT_EQ(emu.control("POST", "faults", {{"route", "rest.spaces"}, {"hold", true}}).status, 200);
    // Written by the reader thread and read here only after join, so it needs no lock.
    Reply answered;
    // The request blocks while its answer is held, so it needs a thread of its own to let this one
    // release it.
    std::thread reader([&] { answered = emu.get("/rest/v1/spaces?select=id", ada); });
    // The release must wait until the request is really held; sent too early, it could miss the
    // request and leave join waiting. This is an EXPECT because an early return would destroy a
    // thread that is still joinable, which ends the whole process.
    EXPECT_TRUE(testsupport::eventually([&] { return held() == 1; }));
    EXPECT_EQ(emu.control("POST", "release").status, 200);
    reader.join();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(held(), 0);
}

TEST_F(EmulatorHttp, RateLimitsApplyPerUserWithRetryAfter) {
    auto ben = emu.userHeaders(emu.tokenOf("ben@example.com"));
    auto ada = emu.userHeaders(emu.tokenOf("ada@example.com"));
    const std::string route = std::string("/api/spaces/") + kSpace + "/activity/files?limit=1";
    // The number of requests comes from the contract's own limit, so the loop spends Ben's budget
    // exactly and the next request is the first one over it.
    for (int i = 0; i < OrvContract::RateLimits::spaceFileActivity.limit; ++i) ASSERT_EQ(emu.get(route, ben).status, 200) << i;
    Reply limited = emu.get(route, ben);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.headers["retry-after"], "60");
    EXPECT_EQ(emu.get(route, ada).status, 200) << "another user has a budget of their own";
    // The manual clock stands still during the loop, so the window cannot run out early. Moving it
    // 61 seconds passes the 60 that Retry-After announced.
    emu.clock->advance(std::chrono::seconds(61));
    EXPECT_EQ(emu.get(route, ben).status, 200);
}

TEST_F(EmulatorHttp, RequestsAreListedWithTheirUserNeverTheToken) {
    std::string token = emu.tokenOf("ada@example.com");
    // The reply is ignored, as the request is sent just to leave an entry in the list.
    emu.get("/rest/v1/spaces?select=id", emu.userHeaders(token));
    Reply list = emu.control("GET", "requests");
    ASSERT_EQ(list.status, 200);
    EXPECT_THAT(list.body, HasSubstr(R"("route":"rest.spaces")"));
    EXPECT_THAT(list.body, HasSubstr(std::string(R"("userId":")") + kAda));
    EXPECT_THAT(list.body, ::testing::Not(HasSubstr(token)));
    Reply state = emu.control("GET", "state");
    // Finding the fixture's file shows that the dump has real content, which gives the password
    // check below its meaning.
    EXPECT_THAT(state.body, HasSubstr("notes.txt"));
    EXPECT_THAT(state.body, ::testing::Not(HasSubstr("correct horse")));
}

// ---- TLS -----------------------------------------------------------------------------------

TEST_F(EmulatorHttp, TlsAnswersOnlyClientsThatTrustTheTestAuthority) {
    // The request carries no key, so a 401 is the good result here: it proves that the TLS
    // handshake succeeded and HTTP was answered.
    Request request{"GET", emu.origin() + "/rest/v1/spaces", {}, std::nullopt, emu.certificates.caFile()};
    EXPECT_EQ(perform(request).status, 401);
    request.caFile = emu.certificates.foreignCaFile();
    Reply refused = perform(request);
    // A status of 0 means that no HTTP answer arrived: the client gave up on the certificate
    // before any request was answered.
    EXPECT_EQ(refused.status, 0);
    EXPECT_NE(refused.error, "");
}

// Uses the model directly without a server, as loading a fixture needs no HTTP.
TEST(EmulatorFixture, ABadFixtureFailsNamingTheKeyPath) {
    emulator::EmulatorModel model(std::make_shared<platform::ManualWallClock>());
    try {
        model.loadFixture(R"({"publishableKey":"k","users":[{"id":"a0000000-0000-4000-8000-000000000001","email":5}]})");
        // Reached if loading does not throw. FAIL records the failure and returns, so the handler
        // below sees real fixture errors alone.
        FAIL() << "the fixture loaded";
    } catch (const emulator::FixtureError& e) {
        // The id is well formed and the email is a number, so the message must lead to that field,
        // with the user's index counted from 0.
        EXPECT_THAT(e.what(), HasSubstr("users[0].email"));
    }
    // Text after a complete JSON object is an error as well, not silently ignored.
    EXPECT_THROW(model.loadFixture("{\"publishableKey\":\"k\"} trailing"), emulator::FixtureError);
}

}  // namespace
}  // namespace emulatortest
