// Where a document lives.
#pragma once

#include "Common/Json.h"

#include <optional>
#include <string>

struct OrvDocumentPlacement {
    std::string space;  // the space identifier, lower case
    std::string scopeType;
    std::optional<std::string> scopeId;
    std::optional<std::string> folderId;
    bool isPrivate = false;

    // {"scopeType", "scopeId", "folderId", "isPrivate"}; an absent scope identifier or folder is
    // JSON null. The space is not part of it.
    json::Json jsonObject() const;

    friend bool operator==(const OrvDocumentPlacement&, const OrvDocumentPlacement&) = default;
};
