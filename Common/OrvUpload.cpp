/*
 * Turns upload requests, answers and failures into JSON and back, does the part arithmetic of an
 * upload plan, and checks signed storage addresses. The decoders throw json::DecodeError for a
 * body of the wrong shape, while the plan and address checks throw OrvMultipartError, which can
 * itself travel inside a failure answer. A plan has to be validated before its path is built from
 * its ids; the address checks then compare that path with the end of a URL. The functions share no
 * changing state.
 */
#include "Common/OrvUpload.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace json {
template <>
struct EnumTraits<OrvMultipartError::Kind> {
    using E = OrvMultipartError::Kind;
    // These strings are the wire form of the kinds, so changing one breaks the exchange with a
    // peer that still uses the old text. The array length has to follow the number of rows.
    static constexpr std::array<std::pair<E, std::string_view>, 6> table{{
        {E::failed, "failed"},
        {E::http, "http"},
        {E::wait, "wait"},
        {E::conflictedCopy, "conflicted_copy"},
        {E::accountChanged, "account_changed"},
        {E::contentMismatch, "content_mismatch"},
    }};
};

template <>
struct EnumTraits<OrvUploadRequest::Command::Step> {
    using E = OrvUploadRequest::Command::Step;
    // The enumerator is registerUpload because "register" is a reserved word in C++; the wire and
    // the logs still use "register".
    static constexpr std::array<std::pair<E, std::string_view>, 8> table{{
        {E::create, "create"},
        {E::list, "list"},
        {E::sign, "sign"},
        {E::complete, "complete"},
        {E::recover, "recover"},
        {E::registerUpload, "register"},
        {E::presign, "presign"},
        {E::prepare, "prepare"},
    }};
};

template <>
struct EnumTraits<OrvUploadResponse::Kind> {
    using E = OrvUploadResponse::Kind;
    static constexpr std::array<std::pair<E, std::string_view>, 9> table{{
        {E::plan, "plan"},
        {E::created, "created"},
        {E::parts, "parts"},
        {E::signedAddresses, "signed_addresses"},
        {E::recovery, "recovery"},
        {E::item, "item"},
        {E::conflictedCopy, "conflicted_copy"},
        {E::failure, "failure"},
        {E::completed, "completed"},
    }};
};
}  // namespace json

// ---- OrvMultipartError -------------------------------------------------------------------

OrvMultipartError::OrvMultipartError(Kind kind, std::string text, std::int64_t status)
    : kind_(kind), text_(std::move(text)), status_(status) {
    // The description is built once and stored because what() hands out a pointer into it, which
    // has to outlive the call. http() sets the retry delay after this constructor has run, so the
    // description cannot mention it.
    switch (kind_) {
        case Kind::failed: description_ = text_; break;
        case Kind::http: description_ = "upload route answered HTTP " + std::to_string(status_); break;
        case Kind::wait: description_ = "waiting: " + text_; break;
        case Kind::conflictedCopy: description_ = "saved as conflicted copy " + text_; break;
        case Kind::accountChanged: description_ = "not signed in, or signed in as another user"; break;
        case Kind::contentMismatch: description_ = "the uploaded content differs from the file"; break;
    }
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. The upload text comes first, the save text second.
const std::vector<std::string>& OrvMultipartError::noDigestMessages() {
    static const std::vector<std::string> messages{noDigestRefusal(false), noDigestRefusal(true)};
    return messages;
}

std::string OrvMultipartError::noDigestRefusal(bool saveOver) {
    return saveOver ? "This save was recorded without the file's fingerprint. Save the file again."
                    : "This upload was recorded without the file's fingerprint. Add the file again.";
}

std::string OrvMultipartError::historyLostRefusal(bool saveOver) {
    return saveOver ? "Orvale lost track of this save. Check the file online, then save it again if needed."
                    : "Orvale lost track of this upload. Check the folder online, then add the file again if needed.";
}

std::string OrvMultipartError::registeredThenChanged(bool saveOver) {
    return saveOver ? "This save reached Orvale, but the file has changed online since."
                    : "This file reached Orvale, but it has changed online since.";
}

// Rebuilds the failure through the factories, so the description is derived again from the kind
// and its payload instead of being read from the JSON.
OrvMultipartError OrvMultipartError::decode(const json::ObjectReader& in) {
    switch (in.required<Kind>("kind")) {
        case Kind::failed: return failed(in.required<std::string>("text"));
        case Kind::http: return http(in.required<std::int64_t>("status"), in.optional<std::int64_t>("retry_after"));
        case Kind::wait: return wait(in.required<std::string>("text"));
        case Kind::conflictedCopy: return conflictedCopy(in.required<std::string>("text"));
        case Kind::accountChanged: return accountChanged();
        case Kind::contentMismatch: return contentMismatch();
    }
    // The switch has no default, which lets a compiler warn about a kind without a case; this
    // throw covers a value that matches none.
    throw json::DecodeError(in.path(), "unknown upload failure");
}

// Writes just the members that decode reads for the same kind. A new kind needs a case in both,
// and in the constructor for its description.
void OrvMultipartError::encode(json::ObjectWriter& out) const {
    out.set("kind", kind_);
    switch (kind_) {
        case Kind::failed:
        case Kind::wait:
        case Kind::conflictedCopy: out.set("text", text_); break;
        case Kind::http:
            out.set("status", status_);
            out.setOptional("retry_after", retryAfter_);
            break;
        case Kind::accountChanged:
        case Kind::contentMismatch: break;
    }
}

// ---- OrvUploadRequest --------------------------------------------------------------------

std::string_view OrvUploadRequest::Command::name() const { return json::enumToWire(step); }

OrvUploadRequest::Command OrvUploadRequest::Command::decode(const json::ObjectReader& in) {
    Command c;
    c.step = in.required<Step>("step");
    // Payload members are read as optional first, because which of them are required depends on
    // the step. A member the step does not need is kept rather than refused, and a missing plan is
    // accepted for every step.
    c.plan = in.optional<OrvMultipartPlan>("plan");
    c.digest = in.optional<std::string>("digest");
    c.uploadId = in.optional<std::string>("upload_id");
    c.partNumbers = in.optional<std::vector<std::int64_t>>("part_numbers");
    c.parts = in.optional<std::vector<OrvMultipartPart>>("parts");
    // Reports the absent key by its full path, so the error points at the member and also names
    // the step that wanted it.
    auto need = [&](bool present, std::string_view key) {
        if (!present)
            throw json::DecodeError(json::childPath(in.path(), key),
                                    "missing required key for step \"" + std::string(c.name()) + "\"");
    };
    // Presence is all that is tested here: an empty part list or a digest of the wrong length gets
    // through and is left to the code that carries out the step.
    switch (c.step) {
        case Step::create: need(c.digest.has_value(), "digest"); break;
        case Step::list: need(c.uploadId.has_value(), "upload_id"); break;
        case Step::sign:
            need(c.uploadId.has_value(), "upload_id");
            need(c.partNumbers.has_value(), "part_numbers");
            break;
        case Step::complete:
            need(c.uploadId.has_value(), "upload_id");
            need(c.parts.has_value(), "parts");
            need(c.digest.has_value(), "digest");
            break;
        case Step::registerUpload:
            need(c.uploadId.has_value(), "upload_id");
            need(c.digest.has_value(), "digest");
            break;
        case Step::recover:
        case Step::presign:
        case Step::prepare: break;
    }
    return c;
}

void OrvUploadRequest::Command::encode(json::ObjectWriter& out) const {
    out.set("step", step);
    out.setOptional("plan", plan);
    out.setOptional("digest", digest);
    out.setOptional("upload_id", uploadId);
    out.setOptional("part_numbers", partNumbers);
    out.setOptional("parts", parts);
}

OrvUploadRequest OrvUploadRequest::decode(const json::ObjectReader& in) {
    OrvUploadRequest r;
    r.identity = in.required<std::string>("identity");
    // The limit counts bytes, not characters: 1,024 two-byte letters fill it exactly.
    if (r.identity.empty() || r.identity.size() > 2048)
        throw json::DecodeError(json::childPath(in.path(), "identity"), "must hold 1 to 2048 bytes");
    r.parent = in.required<DomainService::ItemIdentifier>("parent");
    r.name = in.required<std::string>("name");
    r.size = in.required<std::int64_t>("size");
    r.contentType = in.required<std::string>("content_type");
    r.existingItem = in.optional<DomainService::ItemIdentifier>("existing_item");
    r.saveRevision = in.optional<std::int64_t>("save_revision");
    r.modificationDate = in.optional<DomainService::Date>("modification_date");
    r.command = in.required<Command>("command");
    return r;
}

void OrvUploadRequest::encode(json::ObjectWriter& out) const {
    out.set("identity", identity);
    out.set("parent", parent);
    out.set("name", name);
    out.set("size", size);
    out.set("content_type", contentType);
    out.setOptional("existing_item", existingItem);
    out.setOptional("save_revision", saveRevision);
    out.setOptional("modification_date", modificationDate);
    out.set("command", command);
}

// ---- OrvUploadResponse -------------------------------------------------------------------

namespace {
// Turns part numbers into decimal text, since JSON object keys are strings. The result is sorted
// as text, so "10" comes before "2" and a reader must not take map order for part order.
std::map<std::string, std::string> addressMap(const std::map<std::int64_t, std::string>& urls) {
    std::map<std::string, std::string> out;
    for (const auto& [number, url] : urls) out.emplace(std::to_string(number), url);
    return out;
}
}  // namespace

OrvUploadResponse OrvUploadResponse::planAnswer(OrvMultipartPlan plan) {
    OrvUploadResponse r;
    r.kind = Kind::plan;
    r.plan = std::move(plan);
    return r;
}
OrvUploadResponse OrvUploadResponse::createdAnswer(std::string uploadId,
                                                   const std::map<std::int64_t, std::string>& partURLs) {
    OrvUploadResponse r;
    r.kind = Kind::created;
    r.uploadId = std::move(uploadId);
    r.addresses = addressMap(partURLs);
    return r;
}
OrvUploadResponse OrvUploadResponse::partsAnswer(std::vector<OrvMultipartPart> parts) {
    OrvUploadResponse r;
    r.kind = Kind::parts;
    r.parts = std::move(parts);
    return r;
}
OrvUploadResponse OrvUploadResponse::signedAddressesAnswer(const std::map<std::int64_t, std::string>& urls) {
    OrvUploadResponse r;
    r.kind = Kind::signedAddresses;
    r.addresses = addressMap(urls);
    return r;
}
OrvUploadResponse OrvUploadResponse::recoveryAnswer(OrvMultipartRecovery recovery) {
    OrvUploadResponse r;
    r.kind = Kind::recovery;
    r.recovery = std::move(recovery);
    return r;
}
OrvUploadResponse OrvUploadResponse::itemAnswer(DomainService::Entry entry) {
    OrvUploadResponse r;
    r.kind = Kind::item;
    r.entry = std::move(entry);
    return r;
}
OrvUploadResponse OrvUploadResponse::conflictedCopyAnswer(DomainService::Entry entry, std::string copyId) {
    OrvUploadResponse r;
    r.kind = Kind::conflictedCopy;
    r.entry = std::move(entry);
    // The id is lower-cased on this side only; decode keeps the spelling it receives.
    r.conflictedCopyId = platform::asciiLowercased(copyId);
    return r;
}
OrvUploadResponse OrvUploadResponse::failureAnswer(OrvMultipartError error) {
    OrvUploadResponse r;
    r.kind = Kind::failure;
    r.failure = std::move(error);
    return r;
}
// A default-constructed answer already has the kind completed and no payload. Changing the default
// of that member would change this answer.
OrvUploadResponse OrvUploadResponse::completedAnswer() { return OrvUploadResponse{}; }

OrvUploadResponse OrvUploadResponse::decode(const json::ObjectReader& in) {
    OrvUploadResponse r;
    r.kind = in.required<Kind>("kind");
    // Reads the payload of the given kind and leaves the other members unset, even when the JSON
    // holds keys for them.
    switch (r.kind) {
        case Kind::plan: r.plan = in.required<OrvMultipartPlan>("plan"); break;
        case Kind::created:
            r.uploadId = in.required<std::string>("upload_id");
            r.addresses = in.required<std::map<std::string, std::string>>("addresses");
            break;
        case Kind::parts: r.parts = in.required<std::vector<OrvMultipartPart>>("parts"); break;
        case Kind::signedAddresses:
            r.addresses = in.required<std::map<std::string, std::string>>("addresses");
            break;
        case Kind::recovery: r.recovery = in.required<OrvMultipartRecovery>("recovery"); break;
        case Kind::item: r.entry = in.required<DomainService::Entry>("entry"); break;
        case Kind::conflictedCopy:
            r.entry = in.required<DomainService::Entry>("entry");
            r.conflictedCopyId = in.required<std::string>("conflicted_copy_id");
            break;
        case Kind::failure: r.failure = in.required<OrvMultipartError>("failure"); break;
        case Kind::completed: break;
    }
    if (r.addresses) {
        // Address keys are part numbers written in decimal.
        for (const auto& [key, url] : *r.addresses) {
            // The whole key has to be one number of at least 1. "12x" stops before the end, "-5"
            // parses but is below 1, and a value too large for 64 bits sets the error code.
            // Leading zeros pass, so "07" is accepted as 7.
            std::int64_t number = 0;
            const auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
            if (key.empty() || ec != std::errc() || ptr != key.data() + key.size() || number < 1)
                throw json::DecodeError(json::childPath(json::childPath(in.path(), "addresses"), key),
                                        "not a part number");
        }
    }
    return r;
}

void OrvUploadResponse::encode(json::ObjectWriter& out) const {
    out.set("kind", kind);
    out.setOptional("plan", plan);
    out.setOptional("upload_id", uploadId);
    out.setOptional("addresses", addresses);
    out.setOptional("parts", parts);
    out.setOptional("recovery", recovery);
    out.setOptional("entry", entry);
    out.setOptional("conflicted_copy_id", conflictedCopyId);
    out.setOptional("failure", failure);
}

bool OrvMultipartPlan::fileNameAllowed(std::string_view name) {
    // UTF-8 validity is settled before the loop, which relies on it: the byte tests below tell
    // lead bytes from continuation bytes by their value alone.
    if (name.empty() || name == "." || name == ".." || !json::isValidUtf8(name)) return false;
    std::size_t utf16Units = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        // Looking at single bytes is enough here, because "/" and these control codes cannot occur
        // inside a multi-byte sequence of valid UTF-8.
        if (byte == '/' || byte < 0x20 || byte == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
        // Bytes of the form 10xxxxxx continue a character and add nothing, so the count grows at
        // lead bytes: C3 A9 adds 1, F0 9F 98 80 adds 2.
        if ((byte & 0xC0) != 0x80) utf16Units += byte >= 0xF0 ? 2 : 1;  // a four-byte scalar is a surrogate pair
    }
    // A name of 127 four-byte characters counts 254 units and passes; one more makes 256 and is
    // refused.
    return utf16Units <= 255;
}

// ---- OrvMultipartPlan --------------------------------------------------------------------

namespace {

[[noreturn]] void invalidPlan() { throw OrvMultipartError::failed("Invalid upload plan"); }

}  // namespace

bool OrvMultipartPlan::isLowerCaseUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The hyphens of the 8-4-4-4-12 form sit at these indexes: 8, then 8+1+4 = 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Tests the ids first, then the numbers, then the name. All failures give the same text, so a
// caller cannot tell which rule was broken.
void OrvMultipartPlan::validate() const {
    const auto isLowerUUID = &OrvMultipartPlan::isLowerCaseUUID;
    for (const std::string* id : {&ownerDomain, &spaceId, &itemId, &attachmentId})
        if (!isLowerUUID(*id)) invalidPlan();
    if (folderId && !isLowerUUID(*folderId)) invalidPlan();
    if (versionId && !isLowerUUID(*versionId)) invalidPlan();
    // The range tests have to precede partCount, which answers 1 for a negative size or a part
    // size below 1 and would hide both.
    if (size < 0 || size > maximumSize || partSize < 1) invalidPlan();
    // At the default part size, the maximum size gives exactly 10,000 parts. This limit matters
    // for smaller parts: with 1 MiB parts it is reached at 10,000 MiB.
    if (partCount() > maximumParts) invalidPlan();
    // A new file needs a name, while a save may lack one; a name that a save does carry is not
    // tested.
    if (!versionId && (!fileName || !fileNameAllowed(*fileName))) invalidPlan();
}

// Rounds up without adding the part size to the file size, which could overflow. With 64 MiB
// parts, 67,108,864 bytes give 67,108,863 / 67,108,864 + 1 = 1 part, and one byte more gives 2.
std::int64_t OrvMultipartPlan::partCount() const {
    if (size <= 0 || partSize <= 0) return 1;
    return (size - 1) / partSize + 1;
}

// A number outside the plan yields 0. The last part takes what the full ones leave: 150,000,000
// bytes in 64 MiB parts make 3 parts, the last holding 150,000,000 - 134,217,728 = 15,782,272. The
// single part of an empty file holds 0 bytes.
std::int64_t OrvMultipartPlan::partBytes(std::int64_t number) const {
    const std::int64_t count = partCount();
    if (number < 1 || number > count) return 0;
    if (number < count) return partSize;
    return size - (count - 1) * partSize;
}

// Ids are compared without regard to ASCII case, so plans that were not validated still match.
// Comparing the presence of the version ids first is what makes it valid to dereference the other
// plan's id afterwards.
bool OrvMultipartPlan::sameUpload(const OrvMultipartPlan& other) const {
    return platform::asciiLowercased(ownerDomain) == platform::asciiLowercased(other.ownerDomain) &&
           platform::asciiLowercased(spaceId) == platform::asciiLowercased(other.spaceId) &&
           platform::asciiLowercased(itemId) == platform::asciiLowercased(other.itemId) && subtask == other.subtask &&
           platform::asciiLowercased(attachmentId) == platform::asciiLowercased(other.attachmentId) &&
           versionId.has_value() == other.versionId.has_value() &&
           (!versionId || platform::asciiLowercased(*versionId) == platform::asciiLowercased(*other.versionId)) &&
           size == other.size && partSize == other.partSize;
}

// Copies the other plan, gives it this plan's owner and compares the two as wholes, so there is no
// list of fields to maintain here. Unlike sameUpload, the comparison minds letter case, and plans
// with the same owner are turned away at the start.
bool OrvMultipartPlan::differsOnlyInSaveOwner(const OrvMultipartPlan& other) const {
    if (!isSave() || !other.isSave()) return false;
    if (itemId == other.itemId && subtask == other.subtask) return false;
    OrvMultipartPlan moved = other;
    moved.itemId = itemId;
    moved.subtask = subtask;
    return moved == *this;
}

std::vector<std::int64_t> OrvMultipartPlan::missingParts(const std::vector<OrvMultipartPart>& received) const {
    const std::int64_t count = partCount();
    std::set<std::int64_t> seen;
    for (const auto& part : received) {
        // The range test comes first, then the insertion, which fails for a number already seen.
        // Throwing on one bad part means a partly valid list is not used.
        if (part.partNumber < 1 || part.partNumber > count || !seen.insert(part.partNumber).second ||
            part.size != partBytes(part.partNumber) || part.etag.empty() || part.etag.size() > 1024)
            throw OrvMultipartError::failed("Invalid upload parts");
    }
    std::vector<std::int64_t> missing;
    // Counting upwards gives the ascending order. For a plan of 3 parts, received parts 1 and 3
    // give the list 2; with nothing received, the result names every part.
    for (std::int64_t n = 1; n <= count; ++n)
        if (!seen.count(n)) missing.push_back(n);
    return missing;
}

// Validated ids hold hexadecimal digits and hyphens, so they can be joined without escaping and
// cannot add a path segment. The result has no leading slash; the address check puts one in front.
std::string OrvMultipartPlan::path() const {
    std::string out = "attachments/";
    if (subtask) out += "subtasks/";
    out += itemId + "/" + attachmentId;
    if (versionId) out += "/" + *versionId;
    return out;
}

// ---- signed storage addresses ------------------------------------------------------------

namespace {

[[noreturn]] void invalidAddress() { throw OrvMultipartError::failed("Invalid upload address"); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes `text`; refuses a broken escape and a decoded NUL.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two more characters: "%41" at the end of the text passes this test, "%4"
        // does not.
        if (i + 2 >= text.size()) invalidAddress();
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) invalidAddress();
        // For "%2F" this is 2 * 16 + 15 = 47, a slash. Decoding runs once, so "%252E" becomes
        // "%2E" and stays that way.
        const char c = static_cast<char>(high * 16 + low);
        if (c == '\0') invalidAddress();
        out.push_back(c);
        // Steps over the two digits; the loop's own increment moves past the percent sign.
        i += 2;
    }
    return out;
}

// Characters an address may hold as they are: the unreserved and reserved ones of RFC 3986 and
// "%" of an escape. No spaces, controls, quotes, backslashes or bytes above 0x7E.
bool addressCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool hostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The query items of a checked address, names and values percent-decoded.
std::vector<std::pair<std::string, std::string>> checkedAddress(std::string_view url, std::string_view planPath) {
    // An empty plan path has to be refused, because the required ending would shrink to "/" and
    // match every path that ends in a slash.
    if (url.empty() || url.size() > 8192 || planPath.empty()) invalidAddress();
    for (char c : url)
        if (!addressCharacter(c)) invalidAddress();
    // The character test lets "#" through as a reserved character, so a fragment has to be refused
    // separately.
    if (url.find('#') != std::string_view::npos) invalidAddress();
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) invalidAddress();
    const std::string scheme = platform::asciiLowercased(url.substr(0, schemeEnd));
    if (scheme != "https" && scheme != "http") invalidAddress();
    std::string_view rest = url.substr(schemeEnd + 3);
    // The authority ends at the first slash or question mark. With neither, the rest becomes empty
    // and the path test further down refuses the address.
    const auto authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // An "@" would mean that the text before it is user information and the real host follows, so
    // it is refused before the host is read.
    if (authority.empty() || authority.find('@') != std::string_view::npos) invalidAddress();

    // host [":" port], the host a name, an IPv4 address or a bracketed IPv6 address.
    std::string_view host, port;
    if (authority.front() == '[') {
        // The shortest IPv6 address is "::", which puts the closing bracket at index 3. The host
        // is kept without its brackets.
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close < 3) invalidAddress();
        host = authority.substr(1, close - 1);
        for (char c : host)
            if (hexValue(c) < 0 && c != ':' && c != '.') invalidAddress();
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') invalidAddress();
            port = after.substr(1);
        }
    } else {
        // Splits at the first colon. An IPv6 address without brackets therefore fails, with an
        // empty host for "::1" or with further colons left in the port.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (host.empty() || host.front() == '.' || host.front() == '-') invalidAddress();
        for (char c : host)
            if (!hostCharacter(c)) invalidAddress();
    }
    // A colon with nothing after it leaves the port empty, which the next test would take for no
    // port at all.
    if (authority.back() == ':') invalidAddress();
    if (!port.empty()) {
        int number = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        // The number has to use up the whole port text and lie in 1 to 65535, so "443x", "0" and
        // "65536" are refused.
        if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) invalidAddress();
    }
    const std::string lowerHost = platform::asciiLowercased(host);
    if (scheme == "http" && lowerHost != "127.0.0.1" && lowerHost != "localhost" && lowerHost != "::1")
        invalidAddress();

    const auto queryStart = rest.find('?');
    const std::string_view path = rest.substr(0, queryStart);
    const std::string_view query = queryStart == std::string_view::npos ? std::string_view() : rest.substr(queryStart + 1);
    if (path.empty() || path.front() != '/') invalidAddress();
    // Decoding comes before the split into segments, so that escaped dots and slashes count:
    // "%2e%2e" becomes ".." and is refused below.
    const std::string decoded = percentDecoded(path);
    std::size_t start = 1;
    // Starts behind the leading slash. Allowing start to equal the size gives a path with a
    // trailing slash one last empty segment, which is accepted here, and the break then ends the
    // loop.
    while (start <= decoded.size()) {
        const auto end = decoded.find('/', start);
        const std::string_view segment = std::string_view(decoded).substr(
            start, (end == std::string::npos ? decoded.size() : end) - start);
        if (segment == "." || segment == "..") invalidAddress();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The added slash makes the match begin at a segment boundary, so "/oldattachments/..." does
    // not pass for "attachments/...". The size test comes first because the subtraction would
    // otherwise wrap around. Segments before the tail may be anything but dot segments.
    const std::string tail = "/" + std::string(planPath);
    if (decoded.size() < tail.size() || decoded.compare(decoded.size() - tail.size(), tail.size(), tail) != 0)
        invalidAddress();

    std::vector<std::pair<std::string, std::string>> items;
    std::size_t from = 0;
    // Splits at "&" and "=" before decoding, so an escaped separator stays part of its name or
    // value. "partNumber=3&uploadId=a%26b" gives the pairs partNumber, 3 and uploadId, a&b. An
    // item without "=" gets an empty value, and "+" is not turned into a space.
    while (from < query.size()) {
        const auto end = query.find('&', from);
        const std::string_view item = query.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        const auto equals = item.find('=');
        items.emplace_back(percentDecoded(item.substr(0, equals)),
                           equals == std::string_view::npos ? std::string() : percentDecoded(item.substr(equals + 1)));
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    return items;
}

// Counts decoded names, so a name spelled with escapes is counted too. Letter case matters.
std::size_t countOf(const std::vector<std::pair<std::string, std::string>>& items, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [&](const auto& item) { return item.first == name; }));
}

// Returns the first match as a pointer into items, valid while that vector is unchanged, or null
// when the name is absent.
const std::string* valueOf(const std::vector<std::pair<std::string, std::string>>& items, std::string_view name) {
    for (const auto& item : items)
        if (item.first == name) return &item.second;
    return nullptr;
}

}  // namespace

std::string OrvMultipartURL::validate(std::string_view url, std::int64_t partNumber, std::string_view uploadId,
                                      std::string_view planPath) {
    const auto items = checkedAddress(url, planPath);
    // Exactly one of each is required, because with duplicates the receiver might read another
    // value than the one compared here. It also guarantees that valueOf does not return null
    // below.
    if (countOf(items, "partNumber") != 1 || countOf(items, "uploadId") != 1) invalidAddress();
    // The number is compared as text, so "03" does not match part 3. The upload id is compared in
    // its decoded form.
    if (*valueOf(items, "partNumber") != std::to_string(partNumber) || *valueOf(items, "uploadId") != uploadId)
        invalidAddress();
    // Returns the address as it came, not a decoded or rebuilt one, since a signature depends on
    // the exact text.
    return std::string(url);
}

std::string OrvSinglePutURL::validate(std::string_view url, std::string_view planPath) {
    const auto items = checkedAddress(url, planPath);
    // Either item would make this the address of one part of a multipart upload, so it is refused
    // here whatever its value.
    if (countOf(items, "partNumber") != 0 || countOf(items, "uploadId") != 0) invalidAddress();
    return std::string(url);
}
