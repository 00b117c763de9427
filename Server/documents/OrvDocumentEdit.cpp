/*
 * Reads the service's two answers in external document editing, an export and a save, and accepts
 * them when they fit what was asked for. An accepted export becomes the base, from which saveBody
 * takes the identities, revision and token of the save's JSON. The finished request carries that
 * exact text with its digest and the base's journalKey as contentVersion, so a match check can
 * later tell whether request, body and base still belong together. The save's answer is then read
 * against the same request.
 */
#include "Server/documents/OrvDocumentEdit.h"
#include "platform/AsciiText.h"

#include "Common/Json.h"
#include "Server/contract/OrvContractDocuments.h"
#include "Server/contract/OrvDocumentRead.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentJson.h"
#include "platform/Base64.h"

#include <algorithm>

#include <cmath>

namespace {

using json::Json;

constexpr const char* invalidBase = "Invalid edit base";
constexpr const char* baseMismatch = "Edit base identity or revision mismatch";
constexpr const char* invalidReceipt = "Invalid document save receipt";

}  // namespace

OrvDocumentEditBase OrvDocumentEditBase::decodeExport(std::string_view body, std::string_view account,
                                                      std::string_view space, std::string_view docId) {
    if (body.size() > maxBodyBytes) throw OrvFeedError::decode(invalidBase);
    const Json object = json::parse(body);
    if (!object.is_object()) throw OrvFeedError::decode(invalidBase);
    const auto answer = json::decodeValue<OrvContract::DocEditBaseResponse>(object, "");

    // The export must meet every rule of a document read.
    Json read = Json::object();
    read["docId"] = answer.docId;
    read["spaceId"] = answer.spaceId;
    read["title"] = answer.title;
    read["updatedAt"] = answer.updatedAt ? Json(*answer.updatedAt) : Json(nullptr);
    // Taken from the raw object, not from the decoded answer, so the document read judges the
    // value as it was sent; a missing one is handed over as null.
    read["contentRev"] = object.contains("contentRev") ? object.at("contentRev") : Json(nullptr);
    read["markdown"] = answer.externalMarkdown;
    const OrvDocumentRead document = OrvDocumentRead::decode(json::dump(read));

    const Json& rawBaseRev = object.at("baseContentRev");
    // A whole revision may be written as a float: 7.0 passes when the decoder gave 7, while 7.5
    // equals no integer and is refused.
    const bool exactBaseRev = rawBaseRev.is_number() && !rawBaseRev.is_boolean() &&
                              (rawBaseRev.is_number_integer() || rawBaseRev.get<double>() == static_cast<double>(answer.baseContentRev));
    // The account is checked for its form alone, since the answer is compared with no account. The
    // base revision must be the very revision of the exported content. The markdown limit counts
    // UTF-16 units, the token limit bytes.
    if (!OrvContract::isUUID(account) || document.id != platform::asciiLowercased(docId) || document.spaceId != platform::asciiLowercased(space) ||
        answer.baseContentRev != document.contentRev || !answer.updatedAt || !document.updatedAt ||
        answer.baseToken.empty() || answer.baseToken.size() > maxBaseTokenBytes ||
        utf16Length(answer.externalMarkdown) > maxMarkdownUTF16 || !exactBaseRev)
        throw OrvFeedError::decode(baseMismatch);

    OrvDocumentEditBase base;
    // Stored in lower case because the match checks compare identities as plain text and
    // journalKey hashes them.
    base.accountId = platform::asciiLowercased(account);
    base.docId = document.id;
    base.spaceId = document.spaceId;
    base.title = answer.title;
    base.updatedAt = *answer.updatedAt;
    base.baseContentRev = answer.baseContentRev;
    base.baseToken = answer.baseToken;
    base.markdown = answer.externalMarkdown;
    return base;
}

OrvDocumentSaveReceipt OrvDocumentSaveReceipt::decode(std::string_view body, const OrvDocumentSaveRequest& request) {
    using Outcome = OrvContract::Documents::SaveOutcome;
    if (body.size() > maxBodyBytes) throw OrvFeedError::decode(invalidReceipt);
    const Json object = json::parse(body);
    if (!object.is_object()) throw OrvFeedError::decode(invalidReceipt);
    auto outcomeText = object.find("outcome");
    std::optional<Outcome> outcome;
    if (outcomeText != object.end() && outcomeText->is_string())
        outcome = json::enumFromWire<Outcome>(outcomeText->get_ref<const std::string&>());
    if (!outcome) throw OrvFeedError::decode(invalidReceipt);
    auto docId = object.find("docId");
    if (docId == object.end() || !docId->is_string() || !OrvContract::isUUID(docId->get_ref<const std::string&>()))
        throw OrvFeedError::decode(invalidReceipt);

    OrvDocumentSaveReceipt receipt;
    receipt.outcome = *outcome;
    receipt.docId = platform::asciiLowercased(docId->get<std::string>());
    // An applied save must name the edited document itself; its links, if sent, are not read, and
    // a missing or null seq leaves the field empty.
    if (*outcome == Outcome::applied) {
        if (receipt.docId != request.docId) throw OrvFeedError::decode("Save receipt identity mismatch");
        auto seq = object.find("seq");
        if (seq != object.end() && !seq->is_null()) {
            // 2^53 - 1: up to here a double holds each whole number exactly, so the comparison and
            // the cast below lose nothing.
            constexpr double largest = 9007199254740991.0;
            const bool integral = seq->is_number_integer() || (seq->is_number_float() && std::trunc(seq->get<double>()) == seq->get<double>());
            // The type test comes first, so a string or object is refused before any numeric read;
            // 12 and 12.0 both pass as 12, while 12.5, -1 and 9007199254740992 are refused.
            if (!seq->is_number() || seq->is_boolean() || !integral || seq->get<double>() < 0 || seq->get<double>() > largest)
                throw OrvFeedError::decode("Invalid save sequence");
            receipt.seq = seq->is_number_float() ? static_cast<std::int64_t>(seq->get<double>()) : seq->get<std::int64_t>();
        }
        return receipt;
    }
    // A conflict receipt names the new copy in docId, so that must differ from the edited
    // document, and both links must be exactly these paths: for space s, edited document d and
    // copy c, /spaces/s/docs/c and /spaces/s/docs/d. An absent link reads as empty and so fails
    // too.
    const std::string copyLink = "/spaces/" + request.spaceId + "/docs/" + receipt.docId;
    const std::string originalLink = "/spaces/" + request.spaceId + "/docs/" + request.docId;
    auto link = [&](const char* key) {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    };
    const auto copy = link("conflictCopyUrl");
    const auto original = link("originalDocUrl");
    if (receipt.docId == request.docId || copy != copyLink || original != originalLink)
        throw OrvFeedError::decode("Conflict receipt identity mismatch");
    receipt.conflictCopyUrl = copy;
    receipt.originalDocUrl = original;
    return receipt;
}

// Hashes the fields in this fixed order; a change of order, separator or prefix gives stored bases
// a new key, and validation on open then refuses the file.
std::string OrvDocumentEditBase::journalKey() const {
    std::string input = "orv-external-edit-v1";
    for (const std::string& part : {accountId, spaceId, docId, updatedAt, std::to_string(baseContentRev), markdown}) {
        // The zero character marks where a field starts, so "ab" then "c" does not hash like "a"
        // then "bc".
        input += '\0';
        input += part;
    }
    return OrvText::sha256Hex(input);
}

std::string OrvDocumentSaveRequest::saveBody(const OrvDocumentEditBase& base, std::string_view markdown,
                                             std::string_view saveId) {
    return orvdocjson::write(Json{{"baseContentRev", base.baseContentRev},
                                  {"baseToken", base.baseToken},
                                  {"docId", base.docId},
                                  {"markdown", std::string(markdown)},
                                  {"saveId", std::string(saveId)},
                                  {"spaceId", base.spaceId}});
}

OrvContract::DocExternalSaveRequest OrvDocumentSaveRequest::decodedBody() const {
    return json::decode<OrvContract::DocExternalSaveRequest>(body);
}

std::string OrvDocumentSaveRequest::requestDigest() const {
    return OrvText::sha256Hex(orvdocjson::write(Json{{"accountId", accountId},
                                                     {"body", platform::base64Encoded(body)},
                                                     {"bodyDigest", bodyDigest},
                                                     {"contentVersion", contentVersion},
                                                     {"docId", docId},
                                                     {"requestIdentifier", requestIdentifier},
                                                     {"saveId", saveId},
                                                     {"spaceId", spaceId}}));
}

bool OrvDocumentSaveRequest::matchesWithoutBase(std::string_view account, std::string_view space) const {
    if (requestIdentifier.empty() || requestIdentifier.size() > maxRequestIdentifierBytes) return false;
    if (accountId != account || spaceId != space || !OrvContract::isUUID(docId)) return false;
    if (!OrvContract::isUUID(saveId)) return false;
    // The key cannot be computed again without the base, so 64 lower-case hex digits are all that
    // can be asked of it.
    if (contentVersion.size() != 64 ||
        !std::all_of(contentVersion.begin(), contentVersion.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    // The digest is checked before decoding, so a damaged body gives false here rather than a
    // decoding error.
    if (body.size() > maxBodyBytes || bodyDigest != OrvText::sha256Hex(body)) return false;
    const auto decoded = decodedBody();
    return decoded.docId == docId && decoded.spaceId == spaceId && decoded.saveId == saveId &&
           utf16Length(decoded.markdown) <= OrvDocumentEditBase::maxMarkdownUTF16;
}

bool OrvDocumentSaveRequest::matches(const OrvDocumentEditBase& base) const {
    if (requestIdentifier.empty() || requestIdentifier.size() > maxRequestIdentifierBytes) return false;
    if (accountId != base.accountId || spaceId != base.spaceId || docId != base.docId) return false;
    if (!OrvContract::isUUID(saveId)) return false;
    // Ties the request to the base's keyed fields; the token is not among them, which is why the
    // decoded body's token is compared on its own below.
    if (contentVersion != base.journalKey()) return false;
    if (body.size() > maxBodyBytes || bodyDigest != OrvText::sha256Hex(body)) return false;
    const auto decoded = decodedBody();
    return decoded.docId == base.docId && decoded.spaceId == base.spaceId &&
           decoded.baseContentRev == base.baseContentRev && decoded.baseToken == base.baseToken &&
           decoded.saveId == saveId && utf16Length(decoded.markdown) <= OrvDocumentEditBase::maxMarkdownUTF16;
}
