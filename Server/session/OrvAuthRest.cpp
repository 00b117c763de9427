// OrvAuth: bearerGET, the GET of every read made as the user, and the REST reads of spaces,
// Recently Deleted, project levels and document membership.

#include "Server/session/OrvAuth.h"

#include "Common/Json.h"
#include "Server/session/ReplyText.h"
#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvRowDate.h"
#include "Server/contract/OrvRows.h"
#include "platform/AsciiText.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/Sleeper.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

namespace {

using json::Json;

constexpr auto readTimeout = std::chrono::seconds(60);
// Caps a single wait. With two waits per token a busy service can add 20 seconds, or 40 when a 401
// in between starts a second round with a renewed token.
constexpr auto longestBusyWait = std::chrono::seconds(10);

// Trims blanks (ASCII spaces and tabs, and the Unicode space separators) from both ends.
std::string trimmedBlanks(std::string_view text) {
    static const std::vector<std::string_view> separators = {
        " ", "\t", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    bool trimmed = true;
    // Repeats until a full pass removes nothing, since removing one separator can expose another
    // that was already tried. For a tab, a space and "5", the first pass removes the tab, the
    // second the space, and the third ends the loop.
    while (trimmed && !text.empty()) {
        trimmed = false;
        for (auto separator : separators) {
            if (text.starts_with(separator)) {
                text.remove_prefix(separator.size());
                trimmed = true;
            }
            // If the prefix step has emptied the text, this test is false, so remove_suffix is not
            // asked to cut more than is left.
            if (text.ends_with(separator)) {
                text.remove_suffix(separator.size());
                trimmed = true;
            }
        }
    }
    return std::string(text);
}

// The whole text as a floating-point number in the C locale's syntax; none when anything is left.
std::optional<double> wholeNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::istringstream in(text);
    // Under another global locale the decimal point could be read differently, so the classic one
    // is set explicitly.
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    if (in.fail()) return std::nullopt;
    // Reading stops at the first character that does not fit a number, so leftovers must be looked
    // for: "2.5" is accepted, "5s" is not.
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return value;
}

Json parseBody(const std::string& body) { return json::parse(body); }

// An empty array passes, which callers read as no rows. A single object, such as an error reply,
// does not.
bool isArrayOfObjects(const Json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); });
}

// The permission check runs on the finished URL, query included, and before any token is attached
// to it.
std::string restURL(const OrvDriveConfig& config, std::string_view path,
                    const std::vector<std::pair<std::string, std::string>>& items) {
    std::string url = config.supabaseURL + std::string(path);
    if (!items.empty()) url += "?" + platform::HttpClient::queryString(items);
    if (!platform::HttpClient::isPermittedURL(url)) throw OrvAuth::AuthError::notConfigured();
    return url;
}

// An optional UUID key: none for missing or null, the lower-case UUID, or a decode failure.
std::optional<std::string> optionalUUID(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::nullopt;
    if (it->is_string() && OrvContract::isUUID(it->get_ref<const std::string&>()))
        return platform::asciiLowercased(it->get_ref<const std::string&>());
    throw OrvAuth::AuthError::decode("trash: " + std::string(key) + " is not a uuid");
}

// Missing, null, non-string and empty values all give false. Once it returns true, reading the key
// as a string cannot throw.
bool isNonEmptyText(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool isUUIDText(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() && OrvContract::isUUID(it->get_ref<const std::string&>());
}

}  // namespace

// The outer loop runs once per token and the inner one repeats a send while the service is busy. A
// return means a 2xx status; other outcomes are exceptions. A pinned token is used as given and is
// not renewed, which ties the read to the session it came from.
platform::HttpResponse OrvAuth::bearerGET(const std::string& url, const std::optional<std::string>& apikey,
                                          const std::optional<std::string>& pinnedToken, const SendGuard& beforeSend,
                                          const std::function<bool()>& cancelled) {
    std::string token = pinnedToken ? *pinnedToken : validAccessToken();
    bool renewed = false;
    for (;;) {
        // Rebuilt for each token, because the Authorization header has to carry the renewed one.
        platform::HttpRequest request;
        request.url = url;
        request.idleTimeout = readTimeout;
        request.followRedirects = true;  // credentials never follow to another origin
        request.setHeader("Authorization", "Bearer " + token);
        request.setHeader("Accept", "application/json");
        if (apikey) request.setHeader("apikey", *apikey);
        request.cancelled = cancelled;

        // Permits two repeats, so three sends in a row for one token. A third 503 finds the
        // allowance at 0, leaves the loop and is thrown as an http error.
        int busyAllowance = 2;
        platform::HttpResponse response;
        for (;;) {
            // Both checks sit inside the inner loop so that they also run before every repeat,
            // when the caller's situation may have changed during the wait.
            if (cancelled && cancelled()) throw AuthError::transport("the read was cancelled");
            if (beforeSend && !beforeSend()) throw SendRefused();
            response = send(request);
            if (response.status != 503 || busyAllowance <= 0) break;
            auto retryAfter = response.header("Retry-After");
            // A 503 without Retry-After is not repeated, as nothing tells how long to wait.
            if (!retryAfter) break;
            --busyAllowance;
            auto seconds = wholeNumber(trimmedBlanks(*retryAfter));
            // The date form of Retry-After is not a number and ends the retries here, as a
            // negative value does. Zero is allowed and repeats without a pause.
            if (!seconds || !std::isfinite(*seconds) || *seconds < 0) break;
            // The value is limited to 10 while still a double, because converting something like
            // 1e300 to a duration's count would overflow. "2.5" waits 2.5 seconds, "120" waits 10.
            const auto wait = std::min<platform::Duration>(
                std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(std::min(*seconds, 10.0))),
                longestBusyWait);
            // A stop during the wait ends the read now, as the same retryable failure as above.
            if (!options_.sleeper->sleepUnlessCancelled(wait, cancelled))
                throw AuthError::transport("the read was cancelled");
        }
        // The flag allows a single renewal. A second 401, or one for a pinned token, falls through
        // to the throw below.
        if (response.status == 401 && !pinnedToken && !renewed) {
            renewed = true;
            token = renewAfterUnauthorized(token).accessToken;
            continue;
        }
        if (response.status >= 200 && response.status <= 299) return response;
        // Reached for every status outside 2xx, with the quoted part of the reply limited so that
        // a long error page does not end up in the message.
        throw AuthError::http(response.status, replytext::utf8Prefix(response.body, 400));
    }
}

OrvAuth::Space OrvAuth::parseSpaceRow(const Json& row) {
    auto id = row.find("id");
    auto name = row.find("name");
    if (id == row.end() || !id->is_string() || name == row.end() || !name->is_string())
        throw AuthError::decode("spaces: row without id/name: " + replytext::sortedKeyList(row));
    // A null value is accepted but an absent key is not. Otherwise a reply lacking the column
    // would look the same as one for a space with no archive date.
    if (!row.contains("archived_at")) throw AuthError::decode("spaces: row without archived_at");
    Space space;
    space.id = id->get<std::string>();
    space.name = name->get<std::string>();
    space.archivedAt = parseRowDate(&row.at("archived_at"));
    auto updated = row.find("updated_at");
    // Unlike archived_at, this key may be absent; parseRowDate then gets a null pointer.
    space.updatedAt = parseRowDate(updated == row.end() ? nullptr : &*updated);
    return space;
}

// Archived spaces are included, since the query does not filter on archived_at. One malformed row
// fails the whole list instead of being left out.
std::vector<OrvAuth::Space> OrvAuth::listSpaces() {
    auto configuration = config();
    if (!configuration) throw AuthError::notConfigured();
    // With the newest update first, the limit of 500 cuts off the spaces updated longest ago.
    const auto url = restURL(*configuration, "/rest/v1/spaces",
                             {{"select", "id,name,archived_at,updated_at"}, {"order", "updated_at.desc"}, {"limit", "500"}});
    const auto response = bearerGET(url, configuration->supabasePublishableKey);
    const Json rows = parseBody(response.body);
    if (!isArrayOfObjects(rows)) throw AuthError::decode("spaces: not a JSON array");
    std::vector<Space> spaces;
    for (const Json& row : rows) spaces.push_back(parseSpaceRow(row));
    return spaces;
}

// Shared by both trash reads. It sends the token of the session passed in, so a 401 is thrown and
// not answered by a renewal that might belong to another user.
Json OrvAuth::trashQuery(const OrvDriveConfig& config, std::string_view table, std::string_view select,
                         std::string_view spaceId, const std::vector<std::pair<std::string, std::string>>& extraItems,
                         int limit, const Session& as, const std::function<bool()>& cancelled) {
    // Filters in the query are combined with AND, so extraItems can narrow the result but not
    // widen it beyond deleted rows of this space.
    std::vector<std::pair<std::string, std::string>> items = {
        {"select", std::string(select)},
        {"space_id", "eq." + platform::asciiLowercased(spaceId)},
        {"deleted_at", "not.is.null"}};
    items.insert(items.end(), extraItems.begin(), extraItems.end());
    // Newest deletions come first, so the limit drops the oldest ones.
    items.emplace_back("order", "deleted_at.desc");
    items.emplace_back("limit", std::to_string(limit));
    const auto url = restURL(config, "/rest/v1/" + std::string(table), items);
    const auto response = bearerGET(url, config.supabasePublishableKey, as.accessToken, nullptr, cancelled);
    Json rows = parseBody(response.body);
    if (!isArrayOfObjects(rows)) throw AuthError::decode(std::string(table) + ": not a JSON array");
    return rows;
}

namespace {
constexpr std::string_view fileTable = "task_attachments";
// Must name the columns parseTrashRows reads. Leaving out id or deleted_at makes every row fail,
// leaving out item_id makes every row be skipped, and a missing name, size or source passes
// silently with a fallback.
constexpr std::string_view fileSelect = "id,file_name,file_size,deleted_at,item_id,folder_id,source";
constexpr std::string_view folderTable = "attachment_folders";
constexpr std::string_view folderSelect = "id,name,parent_folder_id,deleted_at,item_id";
}  // namespace

// Files and folders come from two requests, one after the other, each with its own limit. They are
// not one snapshot: something deleted or restored between them may show in one list and not in the
// other.
OrvTrashRows OrvAuth::trashedRows(std::string_view spaceId, const Session& as, const std::function<bool()>& cancelled) {
    if (!OrvContract::isUUID(spaceId)) throw AuthError::decode("Invalid space identifier");
    auto configuration = config();
    if (!configuration) throw AuthError::notConfigured();
    const Json files = trashQuery(*configuration, fileTable, fileSelect, spaceId, {{"source", "eq.upload"}},
                                  static_cast<int>(OrvTrashRows::fileLimit), as, cancelled);
    const Json folders = trashQuery(*configuration, folderTable, folderSelect, spaceId, {},
                                    static_cast<int>(OrvTrashRows::folderLimit), as, cancelled);
    return parseTrashRows(files, folders);
}

// Gives an empty result when the row is not in this space's trash or has no item_id. File rows are
// not filtered by source here, unlike in trashedRows, so callers that care must look at the source
// field.
OrvTrashRows OrvAuth::trashedRow(std::string_view spaceId, std::string_view rowId, bool folder, const Session& as,
                                 const std::function<bool()>& cancelled) {
    if (!OrvContract::isUUID(spaceId) || !OrvContract::isUUID(rowId)) throw AuthError::decode("Invalid trash identifier");
    auto configuration = config();
    if (!configuration) throw AuthError::notConfigured();
    const Json rows = trashQuery(*configuration, folder ? folderTable : fileTable, folder ? folderSelect : fileSelect,
                                 spaceId, {{"id", "eq." + platform::asciiLowercased(rowId)}}, 1, as, cancelled);
    // The other kind is passed as an empty array, so the result holds at most one row.
    return folder ? parseTrashRows(Json::array(), rows) : parseTrashRows(rows, Json::array());
}

OrvTrashRows OrvAuth::parseTrashRows(const Json& files, const Json& folders) {
    OrvTrashRows rows;
    for (const Json& row : files) {
        // Tested before the item_id skip below, so a malformed row fails the read even if it would
        // have been skipped.
        if (!isUUIDText(row, "id") || !isNonEmptyText(row, "deleted_at"))
            throw AuthError::decode("trash: file row without id/deleted_at");
        auto itemId = optionalUUID(row, "item_id");
        // A row without an item is left out, not treated as an error; an item_id that is present
        // but not a UUID throws.
        if (!itemId) continue;
        OrvTrashedFile file;
        file.id = platform::asciiLowercased(row.at("id").get<std::string>());
        file.itemId = *itemId;
        file.deletedAt = row.at("deleted_at").get<std::string>();
        auto size = row.find("file_size");
        if (size != row.end() && size->is_number()) {
            const double value = size->get<double>();
            // Casting a double outside the 64-bit range is undefined, and 9.2e18 lies just under
            // its upper end of about 9.22e18. So 1536.7 becomes 1536, and a floating-point 1e19
            // becomes 0. A missing or non-numeric size leaves the field at its default.
            file.size = size->is_number_integer() ? size->get<std::int64_t>()
                        : std::isfinite(value) && std::fabs(value) < 9.2e18 ? static_cast<std::int64_t>(value)
                                                                             : 0;
        }
        file.folderId = optionalUUID(row, "folder_id");
        auto name = row.find("file_name");
        file.name = name != row.end() && name->is_string() ? name->get<std::string>() : "Untitled file";
        auto source = row.find("source");
        file.source = source != row.end() && source->is_string() ? source->get<std::string>() : "";
        rows.files.push_back(std::move(file));
    }
    for (const Json& row : folders) {
        auto name = row.find("name");
        // Stricter than for files: a folder must have a name, although it may be empty, while a
        // file without one gets a placeholder.
        if (!isUUIDText(row, "id") || name == row.end() || !name->is_string() || !isNonEmptyText(row, "deleted_at"))
            throw AuthError::decode("trash: folder row without id/name/deleted_at");
        auto itemId = optionalUUID(row, "item_id");
        if (!itemId) continue;
        OrvTrashedFolder folder;
        folder.id = platform::asciiLowercased(row.at("id").get<std::string>());
        folder.itemId = *itemId;
        folder.parentFolderId = optionalUUID(row, "parent_folder_id");
        folder.name = name->get<std::string>();
        folder.deletedAt = row.at("deleted_at").get<std::string>();
        rows.folders.push_back(std::move(folder));
    }
    return rows;
}

// Returns the lower-case ids of the projects the user may write to. For an empty list no request
// is made, but a session and a configuration are still required.
std::set<std::string> OrvAuth::writableProjects(const std::vector<std::string>& ids,
                                                const std::function<bool()>& cancelled) {
    auto before = currentSession();
    if (!before) throw AuthError::notSignedIn();
    // The token is not pinned, so a renewal may happen between batches. Keeping the id allows the
    // comparison at the end to catch a different user.
    const std::string userId = before->userId;
    auto configuration = config();
    if (!configuration) throw AuthError::notConfigured();

    // The set merges repeated ids, including ones that differ only in case. The parser depends on
    // this, as it refuses a project that is answered twice.
    std::set<std::string> asked;
    for (const auto& id : ids) {
        if (!OrvContract::isUUID(id)) throw AuthError::decode("Invalid project identifier");
        asked.insert(platform::asciiLowercased(id));
    }
    std::set<std::string> writable;
    std::vector<std::string> ordered(asked.begin(), asked.end());
    // Asks in batches of 100: 250 ids become 0 to 99, 100 to 199 and 200 to 249. Each answer is
    // checked against its own batch.
    for (std::size_t start = 0; start < ordered.size(); start += 100) {
        const auto end = std::min(ordered.size(), start + 100);
        std::set<std::string> run(ordered.begin() + static_cast<std::ptrdiff_t>(start),
                                  ordered.begin() + static_cast<std::ptrdiff_t>(end));
        // Builds a Postgres array literal such as {a,b}. The elements were checked as UUIDs above,
        // so they need no quoting.
        std::string list = "{";
        for (auto it = run.begin(); it != run.end(); ++it) list += (it == run.begin() ? "" : ",") + *it;
        list += "}";
        const auto url = restURL(*configuration, "/rest/v1/rpc/get_user_project_levels", {{"p_project_ids", list}});
        const auto response = bearerGET(url, configuration->supabasePublishableKey, std::nullopt, nullptr, cancelled);
        for (const auto& id : parseProjectLevels(response.body, run)) writable.insert(id);
    }
    // Runs after the last batch, so a change of user discards the results of all batches.
    auto after = currentSession();
    if (!after || after->userId != userId) throw AuthError::notSignedIn();
    return writable;
}

// A project that was asked for but not answered is simply not writable. A project not asked for, a
// repeated one or an unknown level fails the whole answer, so no partial set of rights comes out
// of it.
std::set<std::string> OrvAuth::parseProjectLevels(std::string_view body, const std::set<std::string>& asked) {
    const Json rows = json::parse(body);
    if (!isArrayOfObjects(rows)) throw AuthError::decode("Project access response is not an array");
    std::set<std::string> seen;
    std::set<std::string> writable;
    for (const Json& row : rows) {
        auto project = row.find("project_id");
        auto level = row.find("level");
        if (project == row.end() || !project->is_string() || level == row.end() || !level->is_string())
            throw AuthError::decode("Invalid project access response");
        const std::string id = platform::asciiLowercased(project->get<std::string>());
        auto parsed = json::enumFromWire<OrvContract::ProjectLevel>(level->get_ref<const std::string&>());
        // insert reports false for an id already seen, which is how duplicates are found;
        // lower-casing first catches those that differ only in case.
        if (!asked.contains(id) || !seen.insert(id).second || !parsed)
            throw AuthError::decode("Invalid project access response");
        if (OrvContract::canWrite(*parsed)) writable.insert(id);
    }
    return writable;
}

// True means a member with a role other than guest. An invalid space id is reported as
// notSignedIn, not as a decode error.
bool OrvAuth::documentMembershipRole(std::string_view spaceId, std::string_view accountId,
                                     const std::function<bool()>& cancelled) {
    if (!OrvContract::isUUID(spaceId)) throw AuthError::notSignedIn();
    std::optional<Session> current;
    // Any failure to obtain a session, whatever its cause, reaches the caller as notSignedIn.
    try {
        current = validSession();
    } catch (const std::exception&) {
        throw AuthError::notSignedIn();
    }
    if (current->userId != accountId) throw AuthError::notSignedIn();
    auto configuration = config();
    if (!configuration) throw AuthError::notConfigured();
    const auto url = restURL(*configuration, "/rest/v1/space_members",
                             {{"select", "role"},
                              {"space_id", "eq." + platform::asciiLowercased(spaceId)},
                              {"user_id", "eq." + platform::asciiLowercased(accountId)},
                              {"limit", "1"}});
    // Uses the token of the session just compared, so the answer belongs to that account and a 401
    // is thrown instead of renewed.
    const auto response = bearerGET(url, configuration->supabasePublishableKey, current->accessToken, nullptr, cancelled);
    auto after = currentSession();
    if (!after || after->userId != accountId) throw AuthError::notSignedIn();
    return parseMembership(response.body);
}

bool OrvAuth::parseMembership(std::string_view body) {
    const Json rows = json::parse(body);
    // The request asks for one row at most, so a longer answer is refused instead of picking one
    // of the roles.
    if (!isArrayOfObjects(rows) || rows.size() > 1) throw AuthError::decode("Invalid document membership response");
    if (rows.empty()) return false;
    auto role = rows[0].find("role");
    std::optional<OrvContract::Role> parsed;
    // A missing, non-string or unknown role leaves parsed empty and throws below, so it is not
    // mistaken for either answer.
    if (role != rows[0].end() && role->is_string()) parsed = json::enumFromWire<OrvContract::Role>(role->get_ref<const std::string&>());
    if (!parsed) throw AuthError::decode("Invalid document membership role");
    return *parsed != OrvContract::Role::guest;
}
