/*
 * Turns the body of a document read answer into an OrvDocumentRead and compares such a read with a
 * row. Decoding runs from cheap to specific: size, JSON shape, typed record, then identifiers,
 * revision, text size and timestamp, and it throws at the first check that fails. It lower-cases
 * both identifiers, which the comparison relies on.
 */
#include "Server/contract/OrvDocumentRead.h"
#include "platform/AsciiText.h"

#include "Server/contract/ContractJson.h"
#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvContractDocuments.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/contract/OrvRowDate.h"

namespace {

constexpr const char* documentReadOffContract = "Document read response off contract";

}  // namespace

OrvDocumentRead OrvDocumentRead::decode(std::string_view body) {
    if (body.size() > maxBodyBytes) throw OrvFeedError::decode(documentReadOffContract);
    const json::Json object = OrvContract::parseBody(body);
    // The "updatedAt" key has to be present, although its decoded value may still be empty and
    // then gives no time.
    if (!object.is_object() || object.empty() || !object.contains("updatedAt")) throw OrvFeedError::decode(documentReadOffContract);

    const auto response = json::decodeValue<OrvContract::DocReadResponse>(object, "");
    if (!OrvContract::isUUID(response.docId) || !OrvContract::isUUID(response.spaceId))
        throw OrvFeedError::decode(documentReadOffContract);
    constexpr std::int64_t twoTo53 = std::int64_t{1} << 53;
    // From 2^53 on, a double skips whole numbers: 9007199254740993 would read as 9007199254740992.
    // The bound keeps the cast in the next check exact.
    if (response.contentRev < 0 || response.contentRev >= twoTo53) throw OrvFeedError::decode(documentReadOffContract);
    // The revision must be the number as sent, not a value the decoder had to round.
    const auto& raw = object.at("contentRev");
    if (!raw.is_number() || raw.get<double>() != static_cast<double>(response.contentRev))
        throw OrvFeedError::decode(documentReadOffContract);
    if (response.markdown.size() > maxMarkdownBytes) throw OrvFeedError::decode(documentReadOffContract);

    std::optional<double> updatedAt;
    if (response.updatedAt) {
        // The two forms exclude each other: with true a fraction is required, with false it is
        // refused, so both are tried.
        updatedAt = parseInternetDateTime(*response.updatedAt, true);
        if (!updatedAt) updatedAt = parseInternetDateTime(*response.updatedAt, false);
        if (!updatedAt) throw OrvFeedError::decode("Invalid document timestamp");
    }

    // The values are positional and several are strings, so their order must follow the struct's
    // declaration.
    return OrvDocumentRead{
        platform::asciiLowercased(response.docId),
        platform::asciiLowercased(response.spaceId),
        response.title,
        updatedAt,
        response.contentRev,
        response.markdown,
        response.updatedAt,
    };
}

bool OrvDocumentRead::matches(const OrvDoc& doc, std::string_view space) const {
    // Identifiers of a valid read are lower-case UUIDs, so ASCII case folding is exact here.
    return id == platform::asciiLowercased(doc.id) && spaceId == platform::asciiLowercased(space) && title == doc.title && updatedAtWire &&
           doc.updatedAtWire && *updatedAtWire == *doc.updatedAtWire;
}
