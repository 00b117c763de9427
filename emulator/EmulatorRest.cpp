// The REST reads: a small table query over the rows the signed-in user may see, with exactly
// the filters the drive uses ("eq.", "gt.", "is.null", "not.is.null", one "order", "limit",
// "select" with renamed columns), at most 1,000 rows an answer.

#include "emulator/EmulatorCrypto.h"
#include "emulator/EmulatorRules.h"
#include "emulator/EmulatorService.h"

#include <algorithm>

namespace emulator {

using json::Json;

namespace {

// All four keys are present in each error body; details and hint are null, so a client can read
// them without checking that they exist.
HttpAnswer restError(int status, const std::string& code, const std::string& message) {
    return jsonAnswer(status, {{"code", code}, {"message", message}, {"details", nullptr}, {"hint", nullptr}});
}

Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The most rows one answer holds, as the service's REST API caps them: a longer list is read in
// pages ("id=gt." the last id of the page before).
constexpr std::size_t maxRows = 1000;

// Applies the query items to `rows`, whose objects hold every column of the table. "select" may
// rename a column ("alias:column").
std::variant<Json, HttpAnswer> query(const HttpCall& call, std::vector<Json> rows, const std::set<std::string>& columns) {
    // With "select=fileId:id,file_name" this becomes ("fileId", "id") and ("file_name",
    // "file_name"). Left empty, it means whole rows.
    std::vector<std::pair<std::string, std::string>> select;  // answer key, column
    std::optional<std::pair<std::string, bool>> order;  // column, descending
    std::optional<std::size_t> limit;
    // Filters act on `rows` inside this loop, while select, order and limit are only gathered here
    // and applied after it. So the position of an item in the URL does not change the answer, and
    // several filters must all hold for a row to stay.
    for (const auto& [key, value] : call.query) {
        if (key == "select") {
            std::string rest = value;
            while (!rest.empty()) {
                // Without a comma, find gives npos: substr(0, npos) is then the whole rest, and
                // the rest becomes empty, which ends the loop. A trailing comma adds nothing, but
                // an empty item before a comma is taken as a column named "" and refused below.
                auto comma = rest.find(',');
                std::string item = rest.substr(0, comma);
                rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
                auto colon = item.find(':');
                if (colon == std::string::npos)
                    select.emplace_back(item, item);
                else
                    select.emplace_back(item.substr(0, colon), item.substr(colon + 1));
            }
            // Checking the columns here is what lets the row.at(c) further down run without
            // throwing.
            for (const auto& [_, c] : select)
                if (!columns.count(c)) return restError(400, "42703", "column " + c + " does not exist");
        } else if (key == "order") {
            // The split is at the last dot: "updated_at.desc" gives the column "updated_at" and
            // "desc", and a bare "id" sorts ascending. "id.desc.nullslast" would give the column
            // "id.desc", which no table has, so it is answered with 400.
            auto dot = value.rfind('.');
            std::string column = value.substr(0, dot);
            std::string direction = dot == std::string::npos ? "asc" : value.substr(dot + 1);
            if (!columns.count(column) || (direction != "asc" && direction != "desc"))
                return restError(400, "PGRST100", "unsupported order " + value);
            order = {column, direction == "desc"};
        } else if (key == "limit") {
            // At most six digits, so the value stays at or below 999999 and std::stoul can neither
            // throw nor overflow.
            if (value.empty() || value.size() > 6 || !std::all_of(value.begin(), value.end(), ::isdigit))
                return restError(400, "PGRST100", "limit is not a number");
            limit = std::stoul(value);
        } else {
            // Any other key is taken as a column filter. An unknown one has to be refused before
            // row.at(key) below, which throws on a missing key.
            if (!columns.count(key)) return restError(400, "42703", "column " + key + " does not exist");
            std::function<bool(const Json&)> keep;
            if (value == "not.is.null") {
                keep = [](const Json& v) { return !v.is_null(); };
            } else if (value == "is.null") {
                keep = [](const Json& v) { return v.is_null(); };
            } else if (value.rfind("eq.", 0) == 0) {
                std::string wanted = value.substr(3);
                // Only string cells can match, so a null cell fails "eq." and "gt." alike,
                // whatever the wanted text is.
                keep = [wanted](const Json& v) { return v.is_string() && v.get<std::string>() == wanted; };
            } else if (value.rfind("gt.", 0) == 0) {
                std::string bound = value.substr(3);
                // Strictly greater, in byte order of the strings: a page asked for with the last
                // id of the page before does not repeat that id.
                keep = [bound](const Json& v) { return v.is_string() && v.get<std::string>() > bound; };
            } else {
                return restError(400, "PGRST100", "unsupported filter " + key + "=" + value);
            }
            // Rows are dropped at once, so the next filter sees only what this one kept.
            std::erase_if(rows, [&](const Json& row) { return !keep(row.at(key)); });
        }
    }
    if (order) {
        const auto& [column, descending] = *order;
        // A stable sort leaves rows with equal values in the order in which the model gave them,
        // so the same request cuts at the same rows while the data is unchanged.
        std::stable_sort(rows.begin(), rows.end(), [&, descending = descending](const Json& a, const Json& b) {
            const Json& x = a.at(column);
            const Json& y = b.at(column);
            // Nulls last, as the service sorts them.
            if (x.is_null() != y.is_null()) return y.is_null();
            // Here both values are null or both are set. Descending swaps the operands instead of
            // negating the result, so equal values compare false both ways, as std::stable_sort
            // requires.
            return descending ? y < x : x < y;
        });
    }
    // Cutting comes after the sort, so the first rows in the asked order survive. With 3,000 rows,
    // "limit=5000" cuts nothing here and the next line leaves 1,000; "limit=0" gives an empty
    // array.
    if (limit && rows.size() > *limit) rows.resize(*limit);
    if (rows.size() > maxRows) rows.resize(maxRows);
    Json out = Json::array();
    for (auto& row : rows) {
        if (select.empty()) {
            out.push_back(std::move(row));
            continue;
        }
        Json picked = Json::object();
        // The cell is copied, not moved, because one column may be picked under two names. If two
        // items share an answer key, the later one wins.
        for (const auto& [key, c] : select) picked[key] = row.at(c);
        out.push_back(std::move(picked));
    }
    return out;
}

// The filters of a read of the attachment or folder table that can be checked on the model's rows
// before any JSON is made. A read of one space asking for nothing else, in id order, may also
// stop at its limit: the model keeps a space's rows in id order.
struct Prefilter {
    // Values taken from "space_id=eq.", "item_id=eq." and "id=gt."; an unset one does not restrict
    // the rows.
    std::optional<std::string> spaceId, itemId, afterId;
    std::optional<bool> deleted;  // "not.is.null" or "is.null"
    std::size_t stopAt = 0;       // 0: read every row

    // Reads the same items as query() but reports no errors: what it does not understand it passes
    // over, and query() later answers with 400 or applies the filter itself. Its only effect is
    // that fewer rows are turned into JSON.
    explicit Prefilter(const HttpCall& call) {
        bool onlyThese = true, byIdAscending = false;
        std::optional<std::size_t> limit;
        for (const auto& [key, value] : call.query) {
            // The choice of columns has no influence on which rows are needed.
            if (key == "select") continue;
            if (key == "order") {
                byIdAscending = value == "id.asc";
            } else if (key == "limit") {
                // The same check as in query(); a malformed limit is ignored here because query()
                // refuses it.
                if (!value.empty() && value.size() <= 6 && std::all_of(value.begin(), value.end(), ::isdigit))
                    limit = std::stoul(value);
            } else if ((key == "space_id" || key == "item_id") && value.rfind("eq.", 0) == 0) {
                (key == "space_id" ? spaceId : itemId) = value.substr(3);
            } else if (key == "id" && value.rfind("gt.", 0) == 0) {
                afterId = value.substr(3);
            } else if (key == "deleted_at" && (value == "is.null" || value == "not.is.null")) {
                deleted = value == "not.is.null";
            } else {
                // A filter not checked here may remove rows later in query(). Stopping at the
                // limit would then be too early: with "limit=10" and a filter on folder_id, the
                // first ten rows could all be dropped although later ones match.
                onlyThese = false;
            }
        }
        // One space is required because rows are added space by space, so the first rows of
        // several spaces need not be those with the lowest ids. A limit of 0 leaves stopAt at 0,
        // which reads every row, and query() then cuts them all away.
        if (onlyThese && byIdAscending && spaceId && limit) stopAt = std::min(*limit, maxRows);
    }
    bool skipsSpace(const std::string& space) const { return spaceId && *spaceId != space; }
    // Compares the model's own fields. A row without an item never equals a wanted item, and with
    // no deleted_at filter both deleted and live rows pass.
    bool admits(const std::string& id, const std::optional<std::string>& item, bool isDeleted) const {
        if (itemId && item != itemId) return false;
        if (afterId && !(id > *afterId)) return false;
        return !deleted || *deleted == isDeleted;
    }
    bool full(std::size_t rows) const { return stopAt != 0 && rows >= stopAt; }
};

}  // namespace

// Checks the API key, then the token, then the rate limit, and only then builds the rows of the
// routed table for query() to filter, sort and cut. The project level route answers by itself.
HttpAnswer EmulatorService::handleRest(const HttpCall& call, const std::string& route) {
    return model_->locked([&](State& state) -> HttpAnswer {
        if (!call.header("apikey") || !constantTimeEquals(*call.header("apikey"), state.publishableKey))
            return jsonAnswer(401, {{"message", "Invalid API key"}});
        // The user comes before the rate limit because the limit is counted per user. From here on
        // the user is also put on the answer, which the server hands to noteRequest.
        auto user = userOfToken(state, call.bearer());
        if (!user) return restError(401, "PGRST301", "JWT expired");
        if (auto wait = rateLimit(state, OrvContract::RateLimits::bearerAuth, *user)) {
            auto answer = rateLimitedAnswer(*wait);
            answer.userId = user;
            return answer;
        }
        std::vector<Json> rows;
        // Must name exactly the keys the branch puts in its rows: query() admits a column by this
        // set and then reads it with row.at, which throws when the key is missing. A new column
        // has to be added in both places.
        std::set<std::string> columns;
        if (route == "rest.spaces") {
            columns = {"id", "name", "archived_at", "updated_at"};
            for (const auto& s : state.spaces)
                if (s.member(*user))
                    rows.push_back({{"id", s.id}, {"name", s.name}, {"archived_at", nullable(s.archivedAt)},
                                    {"updated_at", s.updatedAt}});
        } else if (route == "rest.task_attachments") {
            columns = {"id",         "file_name",    "file_size",          "deleted_at",        "item_id",
                       "folder_id",  "source",       "space_id",           "current_version_id", "content_hash",
                       "uploaded_by", "created_at",  "updated_at",         "client_modified_at"};
            const Prefilter wanted(call);
            for (const auto& s : state.spaces) {
                if (!s.member(*user) || wanted.skipsSpace(s.id)) continue;
                for (const auto& [id, a] : s.attachments) {
                    // Leaves only the inner loop. That is enough, because stopAt is set only
                    // together with a space id, so skipsSpace passes over the other spaces.
                    if (wanted.full(rows.size())) break;
                    if (!wanted.admits(id, a.row.itemId, a.row.deletedAt.has_value())) continue;
                    rows.push_back({{"id", id}, {"file_name", a.row.fileName},
                                    {"file_size", a.row.fileSize ? Json(*a.row.fileSize) : Json(nullptr)},
                                    {"deleted_at", nullable(a.row.deletedAt)}, {"item_id", nullable(a.row.itemId)},
                                    {"folder_id", nullable(a.row.folderId)}, {"source", nullable(a.row.source)},
                                    {"space_id", s.id}, {"current_version_id", nullable(a.row.currentVersionId)},
                                    {"content_hash", nullable(a.row.contentHash)}, {"uploaded_by", nullable(a.row.uploadedBy)},
                                    {"created_at", nullable(a.row.createdAt)}, {"updated_at", nullable(a.row.updatedAt)},
                                    {"client_modified_at", nullable(a.row.clientModifiedAt)}});
                }
            }
        } else if (route == "rest.attachment_folders") {
            columns = {"id", "name", "parent_folder_id", "deleted_at", "item_id", "space_id", "created_at", "updated_at"};
            const Prefilter wanted(call);
            for (const auto& s : state.spaces) {
                if (!s.member(*user) || wanted.skipsSpace(s.id)) continue;
                for (const auto& [id, f] : s.folders) {
                    if (wanted.full(rows.size())) break;
                    // The same early checks as for attachments; query() still runs on the admitted
                    // rows.
                    if (!wanted.admits(id, f.itemId, f.deletedAt.has_value())) continue;
                    rows.push_back({{"id", id}, {"name", f.name}, {"parent_folder_id", nullable(f.parentFolderId)},
                                    {"deleted_at", nullable(f.deletedAt)}, {"item_id", nullable(f.itemId)},
                                    {"space_id", s.id}, {"created_at", nullable(f.createdAt)},
                                    {"updated_at", nullable(f.updatedAt)}});
                }
            }
        } else if (route == "rest.space_members") {
            columns = {"role", "space_id", "user_id"};
            for (const auto& s : state.spaces) {
                if (!s.member(*user)) continue;
                // Lists every member of each space the user belongs to, not just the user's own
                // row.
                for (const auto& m : s.members)
                    rows.push_back({{"role", OrvContract::rawValue(m.role)}, {"space_id", s.id}, {"user_id", m.userId}});
            }
        } else if (route == "rest.project_levels") {
            // Expects an array literal such as "{id1,id2}". "{}" is valid and gives an empty
            // array.
            auto ids = call.param("p_project_ids");
            if (!ids || ids->size() < 2 || ids->front() != '{' || ids->back() != '}')
                return restError(400, "PGRST100", "p_project_ids must be an array literal");
            std::string list = ids->substr(1, ids->size() - 2);
            Json out = Json::array();
            while (!list.empty()) {
                auto comma = list.find(',');
                // Ids are lowercased before the check and the lookup, and the answer carries the
                // lowercased form.
                std::string id = asciiLowercased(list.substr(0, comma));
                list = comma == std::string::npos ? "" : list.substr(comma + 1);
                if (!isUUID(id)) return restError(400, "22P02", "invalid input syntax for type uuid");
                // The request names no space, so every space is searched for the project. An id
                // that is unknown or lies in a space of others adds no entry, so the answer can be
                // shorter than the request.
                for (const auto& s : state.spaces)
                    if (s.items.count(id) && s.member(*user))
                        out.push_back({{"project_id", id}, {"level", OrvContract::rawValue(levelOf(s, *user, id))}});
            }
            // Returns without query(), so select, order and limit have no effect on this route.
            auto answer = jsonAnswer(200, out);
            answer.userId = user;
            return answer;
        }
        auto result = query(call, std::move(rows), columns);
        HttpAnswer answer = std::holds_alternative<Json>(result) ? jsonAnswer(200, std::get<Json>(result))
                                                                 : std::get<HttpAnswer>(result);
        // Set for the 400 answers of query() as well as for rows.
        answer.userId = user;
        return answer;
    });
}

}  // namespace emulator
