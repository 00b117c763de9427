#include "Common/OrvUpload.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <charconv>

namespace json {
template <>
struct EnumTraits<OrvMultipartError::Kind> {
    using E = OrvMultipartError::Kind;
    static constexpr std::array<std::pair<E, std::string_view>, 7> table{{
        {E::failed, "failed"},
        {E::http, "http"},
        {E::unconfirmed, "unconfirmed"},
        {E::wait, "wait"},
        {E::conflictedCopy, "conflicted_copy"},
        {E::accountChanged, "account_changed"},
        {E::contentMismatch, "content_mismatch"},
    }};
};

template <>
struct EnumTraits<OrvUploadRequest::Command::Step> {
    using E = OrvUploadRequest::Command::Step;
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
    switch (kind_) {
        case Kind::failed: description_ = text_; break;
        case Kind::http: description_ = "upload route answered HTTP " + std::to_string(status_); break;
        case Kind::unconfirmed: description_ = "upload step not confirmed: " + text_; break;
        case Kind::wait: description_ = "waiting: " + text_; break;
        case Kind::conflictedCopy: description_ = "saved as conflicted copy " + text_; break;
        case Kind::accountChanged: description_ = "not signed in, or signed in as another user"; break;
        case Kind::contentMismatch: description_ = "the uploaded content differs from the file"; break;
    }
}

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

OrvMultipartError OrvMultipartError::decode(const json::ObjectReader& in) {
    switch (in.required<Kind>("kind")) {
        case Kind::failed: return failed(in.required<std::string>("text"));
        case Kind::http: return http(in.required<std::int64_t>("status"));
        case Kind::unconfirmed: return unconfirmed(in.required<std::string>("text"));
        case Kind::wait: return wait(in.required<std::string>("text"));
        case Kind::conflictedCopy: return conflictedCopy(in.required<std::string>("text"));
        case Kind::accountChanged: return accountChanged();
        case Kind::contentMismatch: return contentMismatch();
    }
    throw json::DecodeError(in.path(), "unknown upload failure");
}

void OrvMultipartError::encode(json::ObjectWriter& out) const {
    out.set("kind", kind_);
    switch (kind_) {
        case Kind::failed:
        case Kind::unconfirmed:
        case Kind::wait:
        case Kind::conflictedCopy: out.set("text", text_); break;
        case Kind::http: out.set("status", status_); break;
        case Kind::accountChanged:
        case Kind::contentMismatch: break;
    }
}

// ---- OrvUploadRequest --------------------------------------------------------------------

std::string_view OrvUploadRequest::Command::name() const { return json::enumToWire(step); }

OrvUploadRequest::Command OrvUploadRequest::Command::decode(const json::ObjectReader& in) {
    Command c;
    c.step = in.required<Step>("step");
    c.plan = in.optional<OrvMultipartPlan>("plan");
    c.digest = in.optional<std::string>("digest");
    c.uploadId = in.optional<std::string>("upload_id");
    c.partNumbers = in.optional<std::vector<std::int64_t>>("part_numbers");
    c.parts = in.optional<std::vector<OrvMultipartPart>>("parts");
    auto need = [&](bool present, std::string_view key) {
        if (!present)
            throw json::DecodeError(json::childPath(in.path(), key),
                                    "missing required key for step \"" + std::string(c.name()) + "\"");
    };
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
    r.conflictedCopyId = platform::asciiLowercased(copyId);
    return r;
}
OrvUploadResponse OrvUploadResponse::failureAnswer(OrvMultipartError error) {
    OrvUploadResponse r;
    r.kind = Kind::failure;
    r.failure = std::move(error);
    return r;
}
OrvUploadResponse OrvUploadResponse::completedAnswer() { return OrvUploadResponse{}; }

OrvUploadResponse OrvUploadResponse::decode(const json::ObjectReader& in) {
    OrvUploadResponse r;
    r.kind = in.required<Kind>("kind");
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
    if (name.empty() || name == "." || name == ".." || !json::isValidUtf8(name)) return false;
    std::size_t utf16Units = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte == '/' || byte < 0x20 || byte == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
        if ((byte & 0xC0) != 0x80) utf16Units += byte >= 0xF0 ? 2 : 1;  // a four-byte scalar is a surrogate pair
    }
    return utf16Units <= 255;
}
