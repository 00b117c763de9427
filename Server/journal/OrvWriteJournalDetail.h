// Helpers shared by the journal's source files; not for use outside Server/journal.
#pragma once

#include "Common/Json.h"
#include "Server/journal/OrvWriteJournal.h"

#include <optional>
#include <string>
#include <string_view>

namespace journal_detail {

inline constexpr std::string_view newerVersionText =
    "A newer version of Orvale saved this change. Update Orvale to finish it.";
inline constexpr std::string_view notInHistoryText = "This change is not in recovery history";
inline constexpr std::string_view reusedIdentityText = "A request identity was reused for a different change";
inline constexpr std::string_view dismissalEvidence =
    "Dismissed in Drive Changes. Orv kept answering write_outcome_unknown, so whether it applied this change was "
    "never known.";

// `text` parsed as JSON when it is valid JSON, else none (the parse error is dropped by design:
// callers treat an unreadable body as "no such field").
std::optional<json::Json> parseJson(std::string_view text);

// The JSON object of `text`, or none when it is not JSON or not an object.
std::optional<json::Json> parseObject(std::string_view text);

// The string member `key` of `object`, or none.
const std::string* stringMember(const json::Json& object, std::string_view key);

// The "type" of the record's stored op body; none when the body is not an object with a string
// "type".
std::optional<std::string> mutationType(const OrvWriteJournal::Record& record);

// The members of `state` into `out`; its "records" member is `recordsText` when given (the text
// the map's codec writes for them), else encoded from the records.
void encodeState(const OrvWriteJournal::State& state, json::ObjectWriter& out, const std::string* recordsText);

// The record whose operation has `opId` (the first in iteration order); end() when none.
template <class Records>
auto findByOpId(Records& records, const std::string& opId) {
    auto it = records.begin();
    for (; it != records.end(); ++it)
        if (it->second.operation.opId == opId) break;
    return it;
}

}  // namespace journal_detail
