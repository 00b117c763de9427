// The page of the service's website that shows an item, and its address on the website origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct OrvWebPage {
    enum class Kind { space, project, subtask, file, version, doc };

    Kind kind = Kind::space;
    std::string space;
    std::string project;                // project, subtask, file, version
    std::optional<std::string> subtask;  // subtask (always), file (when the file sits in a sub-item)
    std::string file;                   // file
    std::string version;                // version
    std::string doc;                    // doc

    static OrvWebPage spacePage(std::string space) { return {Kind::space, std::move(space), {}, {}, {}, {}, {}}; }
    static OrvWebPage projectPage(std::string space, std::string project) {
        return {Kind::project, std::move(space), std::move(project), {}, {}, {}, {}};
    }
    static OrvWebPage subtaskPage(std::string space, std::string project, std::string subtask) {
        return {Kind::subtask, std::move(space), std::move(project), std::move(subtask), {}, {}, {}};
    }
    static OrvWebPage filePage(std::string space, std::string project, std::optional<std::string> subtask,
                               std::string file) {
        return {Kind::file, std::move(space), std::move(project), std::move(subtask), std::move(file), {}, {}};
    }
    static OrvWebPage versionPage(std::string space, std::string project, std::string version) {
        return {Kind::version, std::move(space), std::move(project), {}, {}, std::move(version), {}};
    }
    static OrvWebPage docPage(std::string space, std::string doc) {
        return {Kind::doc, std::move(space), {}, {}, {}, {}, std::move(doc)};
    }

    // The page's address on `origin` ("https://host[:port]", optionally with a final "/"), ids
    // as lower-case UUIDs; none when the origin is not a plain web origin (https, or http on a
    // local host; no user, password, query, fragment or path) or an id is not a UUID.
    std::optional<std::string> url(std::string_view origin) const;

    friend bool operator==(const OrvWebPage&, const OrvWebPage&) = default;
};
