// The bounded memory of the version ids each attachment has moved through, as this account's tree
// has shown them: per attachment the eight most recent version ids, newest last, and a logical
// clock that evicts the attachments not seen for the longest time. The tree builder owns one value
// (guarded by its lock), updates it when a committed tree shows an attachment's content change and
// keeps it in its snapshot; saves over a file read one attachment's list.
#pragma once

#include "Common/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OrvFormerVersions {
    static constexpr std::size_t versionsPerAttachment = 8;
    static constexpr std::size_t retainedAttachments = 4096;
    // Eviction runs only once this many attachments have gathered beyond the retained ones.
    static constexpr std::size_t evictionSlack = 256;

    struct Entry {
        std::vector<std::string> versions;  // lower-case UUID text, oldest first, no duplicates, 1 to 8
        std::int64_t touched = 0;           // the clock when this entry last changed

        static Entry decode(const json::ObjectReader& in);
        void encode(json::ObjectWriter& out) const;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::map<std::string, Entry> entries;  // by lower-case attachment id
    std::int64_t clock = 0;

    // Records that the attachment moved from `previous` to `current`: each id that is a UUID moves
    // to the end of the attachment's list (previous before current), the list keeps its last 8.
    // Nothing changes, the clock included, when the attachment id is not a UUID or no id is.
    void remember(std::string_view attachmentId, const std::optional<std::string>& previous,
                  const std::optional<std::string>& current);

    // The attachment's remembered version ids, oldest first; empty when there are none.
    std::vector<std::string> versions(std::string_view attachmentId) const;

    // {"entries": {id: {"versions": [...], "touched": n}}, "clock": n}; all four keys required.
    static OrvFormerVersions decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const OrvFormerVersions&, const OrvFormerVersions&) = default;
};
