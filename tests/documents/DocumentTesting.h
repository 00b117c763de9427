// Identities and helpers shared by the document-editing tests.
#pragma once

#include "Server/documents/OrvDocumentEdit.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace documenttest {

inline const std::string kAccount = "2d3e9b7a-9a38-4d5b-8e31-0c2d9b7a6e11";
inline const std::string kSpace = "1c2d9b7a-9a38-4d5b-8e31-0c2d9b7a6e11";
inline const std::string kOtherSpace = "0a2d9b7a-9a38-4d5b-8e31-0c2d9b7a6e11";
inline const std::string kDoc = "0b7e1a52-9a38-4d5b-8e31-0c2d9b7a6e11";
inline const std::string kOtherDoc = "3e4f9b7a-9a38-4d5b-8e31-0c2d9b7a6e11";

inline std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// An edit base of the test account and space as an export gives it.
inline OrvDocumentEditBase exported(const std::string& markdown = "# Plan\n", std::int64_t revision = 7,
                                    const std::string& doc = kDoc) {
    OrvDocumentEditBase base;
    base.accountId = kAccount;
    base.docId = doc;
    base.spaceId = kSpace;
    base.title = "Plan";
    base.updatedAt = "2024-01-02T03:04:05Z";
    base.baseContentRev = revision;
    base.baseToken = "token-1";
    base.markdown = markdown;
    return base;
}

}  // namespace documenttest
