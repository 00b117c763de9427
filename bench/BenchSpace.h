// A seeded space of realistic shape for the benchmarks: projects with nested items three deep,
// attachment folders four deep, files spread over them, a few versions per project and a document
// every few projects; its rows, and the same rows as the service's snapshot buckets.
#pragma once

#include "Common/Json.h"
#include "Server/contract/OrvRows.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Two draws fill the digits: `high` gives the first 8, the next 4 and the 3 after the fixed "4";
// the top 12 bits of `low` follow the fixed "8" and its bottom 48 bits make the last part. The
// fixed digits mark version 4 and its variant. Since each id uses two draws, one more id anywhere
// shifts all that come after it.
inline std::string uuid(std::mt19937_64& random) {
    const std::uint64_t high = random();
    const std::uint64_t low = random();
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xfff),
                  static_cast<unsigned>(low >> 52), static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return text;
}

// The text is made from the rows once, so whoever changes `rows` later must make it again with
// snapshotOf.
struct Space {
    std::string id;
    OrvSpaceRows rows;
    std::string snapshotJson;  // the same rows as the service's snapshot buckets
};

// A missing value becomes an explicit null, so the key is still present in the row. optionalText
// does the same for strings.
inline json::Json optionalNumber(const std::optional<double>& value) { return value ? json::Json(*value) : json::Json(nullptr); }
inline json::Json optionalText(const std::optional<std::string>& value) { return value ? json::Json(*value) : json::Json(nullptr); }

// Writes one array per bucket under the service's names, which differ from the row names: items go
// to "episodes" and files to "attachments". A list without rows still gives an empty array, so the
// set of buckets stays the same.
inline std::string snapshotOf(const OrvSpaceRows& rows) {
    json::Json buckets = json::Json::object();
    auto& episodes = buckets["episodes"] = json::Json::array();
    // archivedAt is written as null whatever the item holds; makeSpace archives nothing.
    for (const auto& item : rows.items)
        episodes.push_back({{"id", item.id}, {"title", item.title}, {"parentId", optionalText(item.parentId)},
                            {"rootProjectId", item.rootProjectId}, {"archivedAt", nullptr},
                            {"createdAt", optionalNumber(item.createdAt)}, {"updatedAt", optionalNumber(item.updatedAt)}});
    auto& folders = buckets["folders"] = json::Json::array();
    for (const auto& folder : rows.folders)
        folders.push_back({{"id", folder.id}, {"itemId", folder.itemId}, {"parentFolderId", optionalText(folder.parentFolderId)},
                           {"name", folder.name}, {"createdAt", optionalNumber(folder.createdAt)},
                           {"updatedAt", optionalNumber(folder.updatedAt)}});
    auto& files = buckets["attachments"] = json::Json::array();
    for (const auto& file : rows.files)
        files.push_back({{"id", file.id}, {"itemId", file.itemId}, {"folderId", optionalText(file.folderId)},
                         {"name", file.name}, {"size", file.size}, {"source", file.source},
                         {"createdAt", optionalNumber(file.createdAt)}, {"updatedAt", optionalNumber(file.updatedAt)},
                         {"currentVersionId", optionalText(file.currentVersionId)},
                         {"uploadedBy", optionalText(file.uploadedBy)}, {"clientModifiedAt", nullptr},
                         {"contentHash", optionalText(file.contentHash)}});
    auto& versions = buckets["versions"] = json::Json::array();
    // The media are constants equal to those makeSpace gives its versions, so rows with other
    // media would not match their snapshot.
    for (const auto& version : rows.versions)
        versions.push_back({{"id", version.id}, {"projectId", version.projectId}, {"name", version.name},
                            {"number", version.number ? json::Json(*version.number) : json::Json(nullptr)},
                            {"media", {{"fileName", "cut.mov"}, {"mediaType", "video/quicktime"}}},
                            {"createdAt", optionalNumber(version.createdAt)}});
    auto& docs = buckets["docs"] = json::Json::array();
    for (const auto& doc : rows.docs)
        docs.push_back({{"id", doc.id}, {"title", doc.title}, {"scopeType", doc.scopeType}, {"scopeId", optionalText(doc.scopeId)},
                        {"isPrivate", doc.isPrivate}, {"content", doc.content ? *doc.content : json::Json(nullptr)},
                        {"createdAt", optionalNumber(doc.createdAt)}, {"updatedAt", optionalNumber(doc.updatedAt)}});
    // The rows written here have no document folders; the bucket is present but empty.
    buckets["docFolders"] = json::Json::array();
    return json::canonical(buckets);
}

// Hundreds of projects, each with nested items three deep and folders four deep; files spread
// over items and folders; a few versions per project; a document per few projects.
inline Space makeSpace(std::uint64_t seed, int projects, int files) {
    // Ids and places all come from this one generator, so a seed gives the same space again and
    // different seeds give different ids.
    std::mt19937_64 random(seed);
    Space space;
    space.id = uuid(random);
    auto& rows = space.rows;
    rows.complete = true;
    double clock = 1'700'000'000;
    // Moves the clock on and returns the new time, so no two stamps are equal. Braced initialisers
    // run left to right, so a row's creation time is 1.25 s before its update time: the first
    // project gets 1,700,000,001.25 and 1,700,000,002.5.
    auto stamp = [&] { return clock += 1.25; };
    // No folder means the file lies directly in the item. A project adds 15 places: three owners,
    // each with itself and four folders.
    std::vector<std::pair<std::string, std::optional<std::string>>> places;  // (item, folder) files can go to
    for (int p = 0; p < projects; ++p) {
        OrvItem project{uuid(random), "Project " + std::to_string(p), std::nullopt, {}, std::nullopt, stamp(), stamp()};
        // The id is drawn inside the initialiser above, so the project can be made its own root
        // only afterwards.
        project.rootProjectId = project.id;
        rows.items.push_back(project);
        // Holds the parents of the next depth. With the project itself, the loop makes 1 + 2 + 4 +
        // 8 = 15 items.
        std::vector<std::string> level{project.id};
        for (int depth = 0; depth < 3; ++depth) {  // 2, 4, 8 nested items
            std::vector<std::string> next;
            for (const auto& parent : level)
                for (int k = 0; k < 2; ++k) {
                    OrvItem item{uuid(random), "Task " + std::to_string(depth) + "." + std::to_string(k), parent,
                                 project.id, std::nullopt, stamp(), stamp()};
                    next.push_back(item.id);
                    rows.items.push_back(item);
                }
            level = next;
        }
        // Folders four deep in the project and in its deepest tasks.
        for (const auto& owner : {project.id, level.front(), level.back()}) {
            places.emplace_back(owner, std::nullopt);
            std::optional<std::string> parent;
            for (int depth = 0; depth < 4; ++depth) {
                OrvFolder folder{uuid(random), owner, parent, "Folder " + std::to_string(depth), stamp(), stamp()};
                // Each folder becomes the parent of the next, which makes a chain; the first has
                // no parent and lies at the top of its owner.
                parent = folder.id;
                places.emplace_back(owner, folder.id);
                rows.folders.push_back(folder);
            }
        }
        // Numbers start at 1 while names start at 0, so "Cut 0" is version 1.
        for (int v = 0; v < 4; ++v)
            rows.versions.push_back({uuid(random), project.id, "Cut " + std::to_string(v), v + 1, std::nullopt,
                                     std::string("hash"), OrvVersion::Media{"cut.mov", "video/quicktime"}, stamp()});
        // Projects 0, 3, 6 and so on get a document. With 15 projects and 4,800 files a space has
        // 225 items, 180 folders, 60 versions and 5 documents, 5,270 rows in all.
        if (p % 3 == 0) {
            OrvDoc doc{uuid(random), "Notes " + std::to_string(p), "episode", project.id, std::nullopt, false,
                       std::nullopt, json::parse(R"([{"type":"heading","props":{"level":2},"content":["Plan"]},
                           {"type":"paragraph","content":[{"type":"text","text":"Ship it","styles":{"bold":true}}]},
                           {"type":"bulletListItem","content":["one"]},{"type":"bulletListItem","content":["two"]}])"),
                       stamp(), stamp(), std::nullopt};
            rows.docs.push_back(doc);
        }
    }
    // Needs at least one project: with no places, size() - 1 would wrap round to the largest
    // value. The upper bound is inclusive, hence the - 1.
    std::uniform_int_distribution<std::size_t> pick(0, places.size() - 1);
    for (int f = 0; f < files; ++f) {
        const auto& [item, folder] = places[pick(random)];
        // Sizes differ by one byte from file to file, so no two are equal. Files 0, 20, 40 and so
        // on are links, 240 of 4,800.
        OrvFile file{uuid(random), item, folder, "Shot " + std::to_string(f) + ".mov", 1'000'000 + f,
                     f % 20 == 0 ? "link" : "upload", stamp(), stamp(), uuid(random), std::nullopt, std::nullopt,
                     std::nullopt};
        rows.files.push_back(file);
    }
    // Comes last because it reads the finished rows; anything added after it would be absent from
    // the snapshot.
    space.snapshotJson = snapshotOf(rows);
    return space;
}

}  // namespace bench
