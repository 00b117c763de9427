/*
 * Starts an emulator server inside the test process, seeds it with fixed accounts and content, and
 * talks to it over libcurl. The harness constructor builds clock, model and server in that order
 * and loads the fixture before the server starts. Requests made through the harness end in
 * perform, which blocks until the transfer finishes and returns status, headers, body or a
 * transport error in a Reply. Sign-in and control calls are thin layers over the same path,
 * differing in headers and body.
 */
#include "tests/emulator/EmulatorTestSupport.h"

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>

namespace emulatortest {

namespace {

// libcurl may deliver one body in several chunks, so this appends rather than assigns. Returning
// anything other than the byte count received makes libcurl abort the transfer with a write error.
size_t collectBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line, including the status line and the closing blank line,
// which normally hold no colon and are skipped. "Content-Type: text/plain\r\n" is stored as
// "content-type" with value "text/plain", so lookups must use lower-case names. A repeated header
// keeps its last value.
size_t collectHeader(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a blank value find_last_not_of returns npos, and adding 1 wraps to 0, so the whole
        // string is erased.
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * count;
}

}  // namespace

Reply perform(const Request& request) {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init");
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // Without this default libcurl would label the body as form data. The name comparison is
    // case-sensitive, so a caller overriding it must spell it "Content-Type".
    if (request.body && std::none_of(request.headers.begin(), request.headers.end(),
                                     [](const auto& h) { return h.first == "Content-Type"; }))
        headers = curl_slist_append(headers, "Content-Type: application/json");
    // A name with nothing after the colon tells libcurl to drop that header, so larger bodies go
    // out without waiting for a 100 Continue reply.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CURLOPT_CUSTOMREQUEST changes just the method word. Without NOBODY, libcurl would wait for a
    // body that a HEAD response never carries.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.body) {
        // libcurl keeps this pointer without copying, so the request must outlive the transfer.
        // The explicit size lets bodies contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Peer and host name checks stay on, so the server's certificate must chain to this CA file
    // when one is given.
    if (request.caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile->c_str());
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK)
        reply.error = curl_easy_strerror(rc);
    else
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The handle refers to this list during the transfer, so it is freed only after
    // curl_easy_perform has returned.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// Builds one space with an owner, a member and a guest, so tests can compare roles. The ids
// cross-reference each other: the attachment sits in kFolder, which belongs to kProject. Ada's
// credential comes from the passkey argument, so the caller must keep that same object to match
// it.
std::string fixtureText(const testsupport::SoftwarePasskey& passkey, const std::string& extraSpaces) {
    json::Json fixture = {
        {"publishableKey", kPublishableKey},
        {"rpId", "app.orvale.io"},
        {"users",
         {{{"id", kAda}, {"email", "ada@example.com"}, {"name", "Ada"}, {"password", "correct horse"},
           {"providers", {"google"}},
           {"passkeys", {{{"credentialId", passkey.credentialIDBase64Url()}, {"publicKey", passkey.publicKeyBase64Url()}}}}},
          {{"id", kBen}, {"email", "ben@example.com"}, {"name", "Ben"}, {"password", "correct horse"}},
          {{"id", kGus}, {"email", "gus@example.com"}, {"name", "Gus"}, {"password", "correct horse"}}}},
        {"apiKeys", {{{"key", kApiKey}, {"userId", kAda}, {"spaceId", kSpace}}}},
        {"spaces",
         {{{"id", kSpace},
           {"name", "Studio"},
           {"members",
            {{{"userId", kAda}, {"role", "owner"}}, {{"userId", kBen}, {"role", "member"}}, {{"userId", kGus}, {"role", "guest"}}}},
           {"items", {{{"id", kProject}, {"title", "Album"}, {"depth", 0}}}},
           {"folders", {{{"id", kFolder}, {"itemId", kProject}, {"name", "Stems"}, {"position", 0}}}},
           {"attachments",
            {{{"id", kFile}, {"itemId", kProject}, {"projectId", kProject}, {"folderId", kFolder},
              {"fileName", "notes.txt"}, {"fileType", "text/plain"}, {"currentVersionId", kFileVersion},
              {"content", kFileContent}, {"shareLinks", 2}, {"usageVersions", 1}, {"thumbnailBase64", "iVBORw0KGgo="}}}},
           {"versions",
            {{{"id", kVersion}, {"projectId", kProject}, {"title", "Mix 1"}, {"versionNumber", 1},
              {"audioAsset", {{"filename", "mix1.wav"}, {"storageKey", "media/mix1"}, {"mediaType", "audio/wav"}}},
              {"media", "RIFF-media-bytes"}}}},
           {"docs",
            {{{"id", kDoc}, {"title", "Lyrics"}, {"scopeType", "space"}, {"content", json::Json::array()},
              {"markdown", "# Lyrics\n"}, {"contentRev", 3}},
             {{"id", kProjectDoc}, {"title", "Setlist"}, {"scopeType", "episode"}, {"scopeId", kProject},
              {"markdown", "# Setlist\n"}},
             {{"id", kPrivateDoc}, {"title", "Ideas"}, {"scopeType", "space"}, {"isPrivate", true}, {"createdBy", kAda},
              {"markdown", "# Ideas\n"}}}}}}}};
    // The text is parsed as one JSON value and appended as one element, so it must be a single
    // space object, not an array.
    if (!extraSpaces.empty()) fixture["spaces"].push_back(json::parse(extraSpaces));
    return json::dump(fixture);
}

EmulatorHarness::EmulatorHarness(const std::string& extraSpaces) {
    // The model shares this clock, so time seen through it starts at the real present.
    clock = std::make_shared<platform::ManualWallClock>(std::chrono::system_clock::now());
    model = std::make_shared<emulator::EmulatorModel>(clock);
    model->loadFixture(fixtureText(passkey, extraSpaces));
    emulator::ServerOptions options;
    options.tlsCertificate = certificates.loopback().certificate;
    options.tlsKey = certificates.loopback().key;
    options.manualClock = true;
    options.minPartBytes = 5;  // the tests' parts are a few bytes; storage's own minimum is 5 MiB
    server = std::make_unique<emulator::EmulatorServer>(model, options);
    server->start();
}

// Stops the server before the members it was built from are destroyed.
EmulatorHarness::~EmulatorHarness() { server->stop(); }

// The path is joined directly to the origin, so it must begin with a slash.
Reply EmulatorHarness::send(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                            std::vector<std::pair<std::string, std::string>> headers) {
    return perform({method, origin() + path, std::move(headers), body, certificates.caFile()});
}

Reply EmulatorHarness::get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
    return send("GET", path, std::nullopt, std::move(headers));
}

Reply EmulatorHarness::post(const std::string& path, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers) {
    return send("POST", path, body, std::move(headers));
}

// Unlike send, this takes a complete URL and does not prepend the origin.
Reply EmulatorHarness::fetch(const std::string& method, const std::string& url, const std::optional<std::string>& body,
                             std::vector<std::pair<std::string, std::string>> headers) {
    return perform({method, url, std::move(headers), body, certificates.caFile()});
}

// Sends the publishable key as bearer token too, for calls made without a signed-in user;
// userHeaders puts an access token there instead.
std::vector<std::pair<std::string, std::string>> EmulatorHarness::keyHeaders() const {
    return {{"apikey", kPublishableKey}, {"Authorization", std::string("Bearer ") + kPublishableKey}};
}

std::vector<std::pair<std::string, std::string>> EmulatorHarness::userHeaders(const std::string& accessToken) const {
    return {{"apikey", kPublishableKey}, {"Authorization", "Bearer " + accessToken}};
}

// Throws on any status but 200, so callers can use the returned JSON without checking it.
json::Json EmulatorHarness::signIn(const std::string& email, const std::string& password) {
    Reply reply = post("/auth/v1/token?grant_type=password", json::dump({{"email", email}, {"password", password}}),
                       keyHeaders());
    if (reply.status != 200) throw std::runtime_error("sign-in failed: " + std::to_string(reply.status) + " " + reply.body);
    return reply.json();
}

// For GET the body argument is ignored and nothing is sent. The action follows a slash already in
// the prefix, so it needs none of its own.
Reply EmulatorHarness::control(const std::string& method, const std::string& action, const json::Json& body) {
    return send(method, "/_emulator/" + action, method == "GET" ? std::nullopt : std::optional(json::dump(body)),
                {{"X-Emulator-Key", server->controlKey()}});
}

}  // namespace emulatortest
