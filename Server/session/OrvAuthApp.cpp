// OrvAuth: the app API as the signed-in user: document read, edit export and external save,
// the multipart upload routes, and a space's recent file activity. None of these follows a
// redirect, and each is tied to one account: a session of another user fails the call.

#include "Server/session/OrvAuth.h"

#include "Common/Json.h"
#include "Common/OrvUpload.h"
#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvContractAnswers.h"
#include "Server/contract/OrvDocumentRead.h"
#include "Server/documents/OrvDocumentEdit.h"
#include "platform/AsciiText.h"
#include "Server/session/OrvRecentFileActivity.h"
#include "platform/HttpClient.h"

namespace {

// Applied as idleTimeout, so it bounds silence on the connection and not the length of the whole
// call. A retry after a 401 reuses the request and so gets the same allowance again.
constexpr auto appTimeout = std::chrono::seconds(60);

}  // namespace

std::optional<std::string> OrvAuth::usableAppOrigin(std::string_view appOrigin) {
    constexpr std::string_view scheme = "https://";
    // Query and fragment marks are searched for before the text is split, because "host?x" has no
    // slash and would otherwise be taken whole as the authority.
    if (!appOrigin.starts_with(scheme) || appOrigin.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    std::string_view rest = appOrigin.substr(scheme.size());
    const auto slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes all the remaining text.
    const std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos && rest.substr(slash) != "/") return std::nullopt;
    // With "name@host" the real host is the part after the "@", so user information is refused
    // instead of being carried into every URL built from the origin.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    const std::string origin = std::string(scheme) + std::string(authority);
    // The checks above look at delimiters alone. The client's own parser decides the rest, so a
    // returned origin is one it can parse.
    auto parts = platform::HttpClient::parseURL(origin);
    if (!parts || parts->host.empty()) return std::nullopt;
    return origin;
}

namespace {

// A missing configuration and an unusable origin end in the same error. The result has no trailing
// slash, so a path appended to it must bring its own leading one.
std::string appOriginOf(const std::optional<OrvDriveConfig>& configuration) {
    if (!configuration) throw OrvAuth::AuthError::notConfigured();
    auto origin = OrvAuth::usableAppOrigin(configuration->appOrigin);
    if (!origin) throw OrvAuth::AuthError::notConfigured();
    return *origin;
}

}  // namespace

// Works on a copy, which leaves the caller's request unchanged. A 3xx reply comes back as an
// ordinary response, and callers that demand 200 throw on it.
platform::HttpResponse OrvAuth::sendApp(const platform::HttpRequest& request) const {
    platform::HttpRequest once = request;
    once.followRedirects = false;
    return send(once);
}

// Takes the request by value because the second send needs a new Authorization header; method, URL
// and body go out again unchanged. The second reply is returned whatever its status, so a repeated
// 401 cannot loop.
platform::HttpResponse OrvAuth::sendAppRenewingOnce(platform::HttpRequest request, std::string_view accountId) {
    auto response = sendApp(request);
    constexpr std::string_view bearer = "Bearer ";
    const auto sent = request.header("Authorization");
    if (response.status != 401 || !sent || !sent->starts_with(bearer)) return response;
    // Passes on the token that was refused, without its prefix: "Bearer abc" yields "abc".
    const Session renewed = renewAfterUnauthorized(sent->substr(bearer.size()));
    // The renewed session may belong to someone else by now. Checking before the resend keeps the
    // request and its body from going out under that account.
    if (!platform::equalsIgnoringAsciiCase(renewed.userId, accountId)) throw AuthError::notSignedIn();
    request.setHeader("Authorization", std::string(bearer) + renewed.accessToken);
    return sendApp(request);
}

// Called after a reply has arrived and before its status is read, so a changed account is reported
// as notSignedIn even when the HTTP call itself failed. Having no session counts as a change.
// Without foldCase the ids must match exactly.
void OrvAuth::requireSameUserAfter(std::string_view accountId, bool foldCase) {
    auto after = currentSession();
    const bool same = after && (foldCase ? platform::equalsIgnoringAsciiCase(after->userId, accountId) : after->userId == accountId);
    if (!same) throw AuthError::notSignedIn();
}

// Builds the request without a query. Callers append "?" and their items to the URL, so the path
// passed in must not contain a query already.
platform::HttpRequest OrvAuth::appRequest(std::string_view path, std::string_view accountId) {
    const std::string origin = appOriginOf(config());
    const std::string url = origin + std::string(path);
    if (!platform::HttpClient::parseURL(url)) throw AuthError::notConfigured();
    const Session current = validSession();
    // Compared before the token is placed in the request, so a token of another account is not
    // sent.
    if (!platform::equalsIgnoringAsciiCase(current.userId, accountId)) throw AuthError::notSignedIn();
    platform::HttpRequest request;
    request.url = url;
    request.idleTimeout = appTimeout;
    request.setHeader("Authorization", "Bearer " + current.accessToken);
    request.setHeader("Accept", "application/json");
    return request;
}

// Compares account ids exactly, where appRequest ignores case. A 401 is not renewed here: it
// surfaces as an http error like any other status but 200.
OrvDocumentRead OrvAuth::readDocument(std::string_view docId, std::string_view accountId,
                                      const std::function<bool()>& cancelled) {
    if (!OrvContract::isUUID(docId)) throw AuthError::decode("Invalid document identifier");
    const std::string origin = appOriginOf(config());
    const std::string url = origin + std::string(OrvContract::Paths::docExport) + "?" +
                            platform::HttpClient::queryString({{"docId", platform::asciiLowercased(docId)}, {"purpose", "read"}});
    const Session current = validSession();
    if (current.userId != accountId) throw AuthError::notSignedIn();
    platform::HttpRequest request;
    request.url = url;
    request.idleTimeout = appTimeout;
    request.setHeader("Authorization", "Bearer " + current.accessToken);
    request.setHeader("Accept", "application/json");
    request.cancelled = cancelled;
    const auto response = sendApp(request);
    requireSameUserAfter(accountId, false);
    if (response.status != 200) throw AuthError::http(response.status, "Document read refused");
    return OrvDocumentRead::decode(response.body);
}

// The space is not part of the query. It is validated here and then handed to decodeExport
// together with the account and document that were asked for.
OrvDocumentEditBase OrvAuth::exportEditBase(std::string_view docId, std::string_view spaceId, std::string_view accountId,
                                            std::function<bool()> cancelled) {
    RequestScope::sentToService();  // a check after the export reads the keychain again
    if (!OrvContract::isUUID(docId) || !OrvContract::isUUID(spaceId)) throw AuthError::decode("Invalid document identity");
    auto request = appRequest(OrvContract::Paths::docExport, accountId);
    request.url += "?" + platform::HttpClient::queryString({{"docId", platform::asciiLowercased(docId)}, {"external", "1"}});
    request.cancelled = std::move(cancelled);
    const auto response = sendAppRenewingOnce(std::move(request), accountId);
    requireSameUserAfter(accountId, true);
    if (response.status != 200) throw AuthError::http(response.status, "Document edit export refused");
    return OrvDocumentEditBase::decodeExport(response.body, accountId, spaceId, docId);
}

// An exception from here does not prove that nothing was stored: the account check and the status
// check both follow the send. A 401 makes the same body go out a second time with the renewed
// token.
OrvDocumentSaveReceipt OrvAuth::sendExternalSave(const OrvDocumentSaveRequest& saveRequest,
                                                 std::function<bool()> cancelled) {
    RequestScope::sentToService();  // a check after the save reads the keychain again
    auto request = appRequest(OrvContract::Paths::docExternalSave, saveRequest.accountId);
    request.method = "POST";
    request.cancelled = std::move(cancelled);
    request.setHeader("Content-Type", "application/json");
    request.body = saveRequest.body;
    const auto response = sendAppRenewingOnce(std::move(request), saveRequest.accountId);
    auto after = currentSession();
    // Only the session's id is lower-cased, so saveRequest.accountId must already be lower-case to
    // match.
    if (!after || platform::asciiLowercased(after->userId) != saveRequest.accountId) throw AuthError::notSignedIn();
    if (response.status != 200) throw AuthError::http(response.status, "Document save not confirmed");
    return OrvDocumentSaveReceipt::decode(response.body, saveRequest);
}

// The transparent comparator std::less<> lets a string_view be looked up without building a
// string. The map is static, so the returned reference stays valid after the call.
const std::map<std::string, std::string, std::less<>>& OrvAuth::multipartRoutePath() {
    static const std::map<std::string, std::string, std::less<>> routes = {
        {"create", std::string(OrvContract::Paths::multipartCreate)},
        {"sign-parts", std::string(OrvContract::Paths::multipartSignParts)},
        {"list-parts", std::string(OrvContract::Paths::multipartListParts)},
        {"complete", std::string(OrvContract::Paths::multipartComplete)},
        {"recover", std::string(OrvContract::Paths::multipartRecover)},
        {"upload-url", std::string(OrvContract::Paths::storageUploadURL)},
    };
    return routes;
}

// Returns the reply without examining its status or body; both are left to the caller.
platform::HttpResponse OrvAuth::sendMultipart(std::string_view routeKey, std::string_view method, std::string body,
                                              std::string_view accountId, std::function<bool()> cancelled,
                                              OnUnauthorized unauthorized) {
    RequestScope::sentToService();  // the account check after the route reads the keychain again
    auto route = multipartRoutePath().find(routeKey);
    // Unknown keys are refused before any session or network work. POST is accepted on every
    // listed route, DELETE on "complete" alone, and the method match is case-sensitive.
    if (route == multipartRoutePath().end() || !(method == "POST" || (method == "DELETE" && routeKey == "complete")))
        throw OrvMultipartError::failed("Unsupported multipart route");
    std::string origin = appOriginOf(config());
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    const std::string url = origin + route->second;
    if (!platform::HttpClient::parseURL(url)) throw AuthError::notConfigured();

    // The plan's account is lower-cased, as the service's user ids are compared everywhere.
    auto sameAccount = [&] {
        auto current = currentSession();
        if (!current || !platform::equalsIgnoringAsciiCase(current->userId, accountId))
            throw OrvMultipartError::accountChanged();
    };
    // Checked on both sides of validSession: first so that no token is obtained for the wrong
    // account, then again because the session can change while that call runs.
    sameAccount();
    const Session valid = validSession();
    sameAccount();

    platform::HttpRequest request;
    request.method = std::string(method);
    request.url = url;
    request.idleTimeout = appTimeout;
    request.body = std::move(body);
    request.setHeader("Authorization", "Bearer " + valid.accessToken);
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    request.cancelled = std::move(cancelled);
    // Without renewOnce a 401 goes back to the caller, who must then deal with the expired token.
    if (unauthorized == OnUnauthorized::renewOnce) return sendAppRenewingOnce(std::move(request), accountId);
    return sendApp(request);
}

std::vector<OrvRecentFileActivity> OrvAuth::recentFileActivity(std::string_view spaceId, std::string_view accountId,
                                                              int limit) {
    if (!OrvContract::isUUID(spaceId) || limit < 1 || limit > 50) throw AuthError::decode("Invalid file activity request");
    // One lower-case form serves both the request path and the conversion of the returned events.
    const std::string space = platform::asciiLowercased(spaceId);
    auto request = appRequest(OrvContract::Paths::spaceFileActivity(space), accountId);
    request.url += "?" + platform::HttpClient::queryString({{"limit", std::to_string(limit)}});
    // appRequest parsed the URL before the query was added, so the finished one is parsed again.
    if (!platform::HttpClient::parseURL(request.url)) throw AuthError::notConfigured();
    const auto response = sendApp(request);
    requireSameUserAfter(accountId, true);
    if (response.status != 200) throw AuthError::http(response.status, "File activity refused");
    OrvContract::FileActivityResponse answer;
    try {
        answer = json::decode<OrvContract::FileActivityResponse>(response.body);
    } catch (const json::DecodeError& e) {
        throw AuthError::decode("file activity: " + std::string(e.what()));
    }
    std::vector<OrvRecentFileActivity> activity;
    // Events that fromEvent turns into nothing are dropped without an error, so the list can be
    // shorter than the service's answer. The order of the answer is kept.
    for (const auto& event : answer.events)
        if (auto item = OrvRecentFileActivity::fromEvent(event, space)) activity.push_back(std::move(*item));
    return activity;
}
