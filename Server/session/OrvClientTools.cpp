// OrvClient: the five MCP tools of the test space and the two plain reads of signed addresses.

#include "Server/session/OrvClient.h"

#include "Common/Json.h"
#include "Server/session/ReplyText.h"
#include "platform/AsciiText.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace {

using json::Json;

// Tells an absent member (null pointer) from one that holds JSON null (pointer to a null value);
// several checks below depend on that difference. The pointer leads into `object` and is valid
// only while that object lives unchanged.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The first member when present, else the second.
const Json* either(const Json& object, const char* first, const char* second) {
    // A first member that holds JSON null still counts as present, so the second one is not looked
    // at.
    const Json* value = member(object, first);
    return value ? value : member(object, second);
}

std::optional<std::string> textOf(const Json* value) {
    return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

std::int64_t wholeNumber(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
}

// A cursor must move: a page that repeats a cursor already seen would list the space forever,
// or answer part of it as if it were complete.
void checkCursor(std::set<std::string>& seen, const std::string& cursor, std::string_view tool) {
    // Keeping each cursor of the listing, not just the last, also catches longer loops such as a,
    // b, a.
    if (!seen.insert(cursor).second) throw OrvClient::ClientError::decode(std::string(tool) + ": cursor repeated");
}

}  // namespace

// Gathers the active projects page by page. A row that cannot be judged throws and drops what was
// gathered so far, so the caller gets either the whole listing or an error, not a shortened list
// that looks complete.
std::vector<OrvClient::Project> OrvClient::listProjects() {
    std::vector<Project> projects;
    std::optional<std::string> cursor;
    std::set<std::string> seen;
    long archived = 0;
    do {
        Json arguments = {{"space_id", spaceId_}, {"limit", 100}, {"archived", false}};
        // The first request carries no cursor; each later one sends back the cursor of the page
        // before it.
        if (cursor) arguments["cursor"] = *cursor;
        const Json answer = callTool("list_projects", arguments, false);
        for (const Json& row : replyRows(answer)) {
            auto id = textOf(member(row, "id"));
            if (!id) throw ClientError::decode("list_projects: row without a string id " + replytext::sortedKeyList(row));
            // An absent archived_at is an error while a null one means active. Treating both alike
            // would list archived projects as active if the service stopped sending the member.
            const Json* archivedAt = member(row, "archived_at");
            if (!archivedAt)
                throw ClientError::tool("list_projects: row " + *id + " has no archived_at \u2014 cannot tell archived from active");
            if (archivedAt->is_string()) {
                // Archived rows should not arrive, as the request asks for active ones only. They
                // are left out and counted, so the log gets one line after the last page instead
                // of one for each row.
                ++archived;
                continue;
            }
            if (!archivedAt->is_null())
                throw ClientError::tool("list_projects: row " + *id + " archived_at is " + archivedAt->type_name() +
                                        ", expected null or a timestamp");
            Project project;
            project.id = *id;
            project.title = toolText(either(row, "title", "name"), "list_projects " + *id + " title");
            project.updatedAt = parseToolDate(member(row, "updated_at"));
            projects.push_back(std::move(project));
        }
        cursor = nextPageCursor(answer);
        if (cursor) checkCursor(seen, *cursor, "list_projects");
    } while (cursor);
    if (archived > 0)
        logger_.error("list_projects: %{public}ld archived rows returned despite archived:false \u2014 filter ignored", archived);
    return projects;
}

// Lists the files of one project under the same all-or-nothing rule as listProjects, with one
// exception: a row with no size may be skipped and logged. The page is read here directly instead
// of through replyRows and nextPageCursor, because it carries the extra members hasMore and
// scopeTruncated, which must both be present.
std::vector<OrvClient::File> OrvClient::listFiles(std::string_view projectId) {
    const std::string asked(projectId);
    std::vector<File> files;
    std::optional<std::string> cursor;
    std::set<std::string> seen;
    do {
        Json arguments = {{"space_id", spaceId_}, {"projectId", asked}, {"limit", 100}};
        if (cursor) arguments["cursor"] = *cursor;
        const Json answer = callTool("list_files", arguments, false);
        const Json* rows = member(answer, "files");
        const Json* hasMore = member(answer, "hasMore");
        const Json* truncated = member(answer, "scopeTruncated");
        // Everything below relies on this check: the rows are objects and both flags are real
        // booleans, so reading them cannot fail on type. An empty `files` array passes and gives a
        // page without rows.
        if (!rows || !rows->is_array() || !std::all_of(rows->begin(), rows->end(), [](const Json& v) { return v.is_object(); }) ||
            !hasMore || !hasMore->is_boolean() || !truncated || !truncated->is_boolean())
            throw ClientError::decode("list_files: unexpected page shape " + replytext::sortedKeyList(answer));
        // A truncated scope fails before any row of the page is used, since files absent from the
        // listing could otherwise be taken for deleted ones.
        if (truncated->get<bool>()) throw ClientError::tool("list_files: " + asked + " scope truncated \u2014 listing incomplete");
        for (const Json& row : *rows) {
            auto id = textOf(member(row, "id"));
            if (!id) throw ClientError::decode("list_files: row without a string id " + replytext::sortedKeyList(row));
            if (!member(row, "fileName")) throw ClientError::tool("list_files: unexpected row shape " + replytext::sortedKeyList(row));
            // A row that names another project means that the filter was not applied, so the
            // listing fails. A row without a text projectId is accepted and takes the project that
            // was asked for.
            if (auto owner = textOf(member(row, "projectId")); owner && *owner != asked)
                throw ClientError::tool("list_files: row " + *id + " belongs to " + *owner + ", asked for " + asked +
                                        " \u2014 filter ignored");
            File file;
            file.id = *id;
            file.name = toolText(member(row, "fileName"), "list_files " + *id + " fileName");
            if (file.name.empty()) throw ClientError::decode("list_files: " + *id + " has an empty fileName");
            file.source = textOf(member(row, "source"));
            const Json* size = member(row, "fileSizeBytes");
            if (size && size->is_number()) {
                file.size = wholeNumber(*size);
            } else if (!size || size->is_null()) {
                // Without a size, a file whose source is "upload" or unknown is logged and left
                // out rather than listed as empty. A file from any other source is kept with size
                // 0. The source therefore has to be read before the size.
                if (!file.source || *file.source == "upload") {
                    logger_.error("list_files: %{public}s has no fileSizeBytes; skipped", *id);
                    continue;
                }
                file.size = 0;
            } else {
                // A size sent as text, such as "12", is refused and not converted.
                throw ClientError::decode("list_files: " + *id + " fileSizeBytes is " + size->type_name());
            }
            file.folderId = textOf(member(row, "folderId"));
            file.type = textOf(member(row, "fileType"));
            file.createdAt = parseToolDate(member(row, "createdAt"));
            file.updatedAt = parseToolDate(member(row, "updatedAt"));
            file.projectId = asked;
            files.push_back(std::move(file));
        }
        // The cursor just used must be cleared first. If it stayed in place on a last page without
        // nextCursor, checkCursor would find it in `seen` and report a repeated cursor instead of
        // letting the loop end.
        cursor.reset();
        if (const Json* next = member(answer, "nextCursor"); next && !next->is_null()) {
            if (!next->is_string()) throw ClientError::decode(std::string("list_files: nextCursor is ") + next->type_name());
            if (!next->get_ref<const std::string&>().empty()) cursor = next->get<std::string>();
        }
        // Only the cursor drives the loop; hasMore serves as a cross-check. A page that promises
        // more without saying where to go on would otherwise end the listing early and pass for
        // complete.
        if (hasMore->get<bool>() && !cursor) throw ClientError::decode("list_files: hasMore without a nextCursor");
        if (cursor) checkCursor(seen, *cursor, "list_files");
    } while (cursor);
    return files;
}

std::vector<OrvClient::Version> OrvClient::listVersions(std::string_view projectId) {
    const std::string asked(projectId);
    std::vector<Version> versions;
    std::optional<std::string> cursor;
    std::set<std::string> seen;
    do {
        Json arguments = {{"space_id", spaceId_}, {"projectId", asked}, {"limit", 100}};
        if (cursor) arguments["cursor"] = *cursor;
        const Json answer = callTool("list_versions", arguments, false);
        for (const Json& row : replyRows(answer)) {
            auto id = textOf(member(row, "id"));
            if (!id) throw ClientError::decode("list_versions: row without a string id " + replytext::sortedKeyList(row));
            const Json* label = either(row, "label", "name");
            if (!label) throw ClientError::tool("list_versions: unexpected row shape " + replytext::sortedKeyList(row));
            Version version;
            version.id = *id;
            // The number is optional: a missing or non-numeric one leaves the field unset and does
            // not fail the row.
            if (const Json* number = either(row, "version_number", "versionNumber"); number && number->is_number())
                version.number = wholeNumber(*number);
            // A label that is present but null marks an unnamed version, which gets a fixed name.
            // A row with neither label nor name was already refused above as an unexpected shape.
            version.name = label->is_null() ? "Version" : toolText(label, "list_versions " + *id + " label");
            version.kind = textOf(member(row, "kind"));
            version.createdAt = parseToolDate(either(row, "created_at", "createdAt"));
            version.projectId = asked;
            versions.push_back(std::move(version));
        }
        cursor = nextPageCursor(answer);
        if (cursor) checkCursor(seen, *cursor, "list_versions");
    } while (cursor);
    return versions;
}

OrvClient::SignedURL OrvClient::downloadURL(std::string_view fileId) {
    const Json answer = callTool("get_file_download_url", {{"space_id", spaceId_}, {"fileId", std::string(fileId)}}, true);
    auto kind = textOf(member(answer, "kind"));
    auto url = textOf(member(answer, "url"));
    // An absent kind is an empty optional, which compares unequal to "download", so a reply
    // without that member is refused as well.
    if (kind != "download" || !url || !platform::HttpClient::parseURL(*url))
        throw ClientError::tool("no download url for " + std::string(fileId) + ": " + json::dump(answer));
    const Json* expires = member(answer, "expiresInSeconds");
    if (!expires || !expires->is_number())
        throw ClientError::decode("get_file_download_url: no expiresInSeconds " + replytext::sortedKeyList(answer));
    // The clock is read after the call has returned, so time spent pacing or retrying inside
    // callTool is not taken off the lifetime. The result is an absolute time in seconds: 1000 on
    // the clock and 300 in the reply give 1300.
    const double now = std::chrono::duration<double>(options_.wallClock->now().time_since_epoch()).count();
    return {*url, now + expires->get<double>()};
}

// Unlike downloadURL, this treats missing media as an ordinary answer: a version that is not
// found, or a reply without a usable address, gives none. Other errors still reach the caller.
std::optional<OrvClient::VersionMedia> OrvClient::versionMedia(std::string_view versionId) {
    Json answer;
    try {
        answer = callTool("get_version_media", {{"space_id", spaceId_}, {"versionId", std::string(versionId)}}, true);
    } catch (const ClientError& e) {
        const std::string message = platform::asciiLowercased(e.text());
        // A missing version is recognised by the wording of the tool's error, in any letter case.
        // The kind is checked too, so an HTTP or transport error whose text happens to contain the
        // same words is not mistaken for it.
        if (e.kind() == ClientError::Kind::tool && message.find("not found") != std::string::npos) return std::nullopt;
        throw;
    }
    auto url = textOf(member(answer, "url"));
    if (!url || !platform::HttpClient::parseURL(*url)) return std::nullopt;
    const Json* lifetime = either(answer, "expiresInSeconds", "expires_in_seconds");
    // A reply without a numeric lifetime is taken to last 300 seconds.
    const double seconds = lifetime && lifetime->is_number() ? lifetime->get<double>() : 300.0;
    VersionMedia media;
    media.url = *url;
    media.expiresAt = std::chrono::duration<double>(options_.wallClock->now().time_since_epoch()).count() + seconds;
    const Json* fileName = either(answer, "filename", "fileName");
    if (fileName && !fileName->is_null())
        media.fileName = toolText(fileName, "get_version_media " + std::string(versionId) + " filename");
    media.mediaType = textOf(either(answer, "media_type", "mediaType"));
    if (const Json* duration = either(answer, "duration_ms", "durationMs"); duration && duration->is_number())
        media.durationMs = wholeNumber(*duration);
    return media;
}

std::string OrvClient::fetch(const std::string& url, const std::optional<DomainService::ByteRange>& range) {
    platform::HttpRequest request;
    request.url = url;
    request.idleTimeout = std::chrono::seconds(60);
    request.followRedirects = true;
    // A Range header names a first and a last byte, so it cannot express zero bytes. Such a range,
    // like no range at all, sends no header.
    if (range && range->length > 0)
        request.setHeader("Range", DomainService::httpRangeValue(*range));
    const auto response = perform(request);
    if (response.status < 200 || response.status > 299) throw ClientError::http(response.status, replytext::utf8Prefix(response.body, 200));
    return response.body;
}

// Learns the size of the content without reading it all: it asks for the first byte and takes the
// total from the reply headers. A Content-Range of "bytes 0-0/12345" gives 12345.
std::int64_t OrvClient::probeSize(const std::string& url) {
    platform::HttpRequest request;
    request.url = url;
    request.idleTimeout = std::chrono::seconds(60);
    request.followRedirects = true;
    request.setHeader("Range", "bytes=0-0");
    const auto response = perform(request);
    auto integer = [](std::string text) -> std::optional<std::int64_t> {
        text = std::string(platform::asciiTrimmed(text));
        if (text.empty()) return std::nullopt;
        std::size_t digitsFrom = text[0] == '+' || text[0] == '-' ? 1 : 0;
        // The digits are checked by hand because stoll stops at the first other character and
        // would read "12abc" as 12. A number too large for 64 bits makes stoll throw, which gives
        // none below.
        if (digitsFrom == text.size() || text.find_first_not_of("0123456789", digitsFrom) != std::string::npos) return std::nullopt;
        try {
            return std::stoll(text);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    if (response.status == 206) {
        if (auto range = response.header("Content-Range")) {
            // The total follows the last slash. A server that does not know it sends "*" there,
            // which is no integer, so the code falls through to the error at the end, with status
            // 206.
            const auto slash = range->rfind('/');
            if (slash != std::string::npos)
                if (auto total = integer(range->substr(slash + 1))) return *total;
        }
    } else if (response.status == 200) {
        // Status 200 means that the range was ignored and the whole content was sent, so
        // Content-Length is the full size. Without a usable header, the length of the received
        // body serves instead.
        if (auto length = response.header("Content-Length"))
            if (auto value = integer(*length)) return *value;
        return static_cast<std::int64_t>(response.body.size());
    }
    throw ClientError::http(response.status, replytext::utf8Prefix(response.body, 120));
}
