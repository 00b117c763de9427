/*
 * Builds errors as a case with a matching payload and turns them into a status, a reason phrase, a
 * log text and JSON. The factories pair a case with its payload type, and the constructor composes
 * the description once from both. The accessors tell from the type held in the variant which
 * details exist. encode() writes the payload that is held, while decode() picks the payload by the
 * case, so a new case has to be added to both in step with its factory.
 */
#include "Common/CommonError.h"

// The description is composed in the body because reasonPhrase() and the accessors read case_ and
// payload_, which are set by then. At most one suffix is added, as the variant holds one
// alternative; a domainError gets none, since its phrase already contains its details.
CommonError::CommonError(Case c, Payload payload) : case_(c), payload_(std::move(payload)) {
    // The reason phrase and the details: "Not found: item 42", "Refused: <message>".
    description_ = reasonPhrase();
    if (const auto id = itemIdentifier()) description_ += ": item " + id->description();
    if (const auto* e = entry()) description_ += ": item " + e->identifier.description();
    if (const auto* m = message()) description_ += ": " + *m;
}

CommonError CommonError::notFound(DomainService::ItemIdentifier item) { return {Case::notFound, item}; }
CommonError CommonError::wrongRevision(DomainService::Entry current) {
    return {Case::wrongRevision, std::move(current)};
}
CommonError CommonError::itemExists(DomainService::Entry existing) { return {Case::itemExists, std::move(existing)}; }
CommonError CommonError::unmapped() { return {Case::unmapped, std::monostate{}}; }
CommonError CommonError::domainError(std::string domain, std::int64_t code, std::optional<std::string> description) {
    return {Case::domainError, DomainErrorInfo{std::move(domain), code, std::move(description)}};
}
CommonError CommonError::deletionRejected(DomainService::Entry current) {
    return {Case::deletionRejected, std::move(current)};
}
CommonError CommonError::deferred(std::string text) { return {Case::deferred, std::move(text)}; }
CommonError CommonError::refused(std::string message) { return {Case::refused, std::move(message)}; }
CommonError CommonError::internalError() { return {Case::internalError, std::monostate{}}; }
CommonError CommonError::requestingClientCrash() { return {Case::requestingClientCrash, std::monostate{}}; }
CommonError CommonError::notImplemented() { return {Case::notImplemented, std::monostate{}}; }
CommonError CommonError::timedOut() { return {Case::timedOut, std::monostate{}}; }
CommonError CommonError::invalidParameters() { return {Case::invalidParameters, std::monostate{}}; }
CommonError CommonError::unknownDomain() { return {Case::unknownDomain, std::monostate{}}; }
CommonError CommonError::authenticationRequired() { return {Case::authenticationRequired, std::monostate{}}; }
CommonError CommonError::accountExists() { return {Case::accountExists, std::monostate{}}; }
CommonError CommonError::syncTokenExpired() { return {Case::syncTokenExpired, std::monostate{}}; }
CommonError CommonError::insufficientQuota() { return {Case::insufficientQuota, std::monostate{}}; }

// Returns a copy, unlike the accessors below, whose pointers aim into this error's payload and are
// valid only while the error lives and is not assigned to.
std::optional<DomainService::ItemIdentifier> CommonError::itemIdentifier() const {
    if (const auto* id = std::get_if<DomainService::ItemIdentifier>(&payload_)) return *id;
    return std::nullopt;
}

const DomainService::Entry* CommonError::entry() const { return std::get_if<DomainService::Entry>(&payload_); }

const std::string* CommonError::message() const { return std::get_if<std::string>(&payload_); }

const CommonError::DomainErrorInfo* CommonError::domainErrorInfo() const {
    return std::get_if<DomainErrorInfo>(&payload_);
}

// Five cases share 409, so the status alone does not identify an error; a client that has to tell
// wrongRevision from itemExists needs the case in the header's JSON.
int CommonError::httpStatus() const noexcept {
    switch (case_) {
        case Case::notFound: return 404;
        case Case::wrongRevision: return 409;
        case Case::itemExists: return 409;
        case Case::unmapped: return 500;
        case Case::domainError: return 500;
        case Case::deletionRejected: return 409;
        case Case::deferred: return 503;
        case Case::refused: return 400;
        case Case::internalError: return 500;
        case Case::requestingClientCrash: return 500;
        case Case::notImplemented: return 500;
        case Case::timedOut: return 408;
        case Case::invalidParameters: return 400;
        case Case::unknownDomain: return 404;
        case Case::authenticationRequired: return 401;
        case Case::accountExists: return 409;
        case Case::syncTokenExpired: return 409;
        case Case::insufficientQuota: return 401;
    }
    // Reached only when case_ holds a number outside the enumeration. As the switch has no default
    // label, a compiler can warn about a newly added case that is not handled.
    return 500;
}

std::string CommonError::reasonPhrase() const {
    switch (case_) {
        case Case::notFound: return "Not found";
        case Case::wrongRevision: return "Wrong revision";
        case Case::itemExists: return "Item exists";
        case Case::unmapped: return "Internal server error";
        case Case::domainError: {
            // Not checked for null: domainError() is the one place that makes this case, and
            // decode() goes through it too. Code 7 in domain "Store" with the description "gone"
            // gives "Error 7 in domain Store (gone)".
            const auto* info = domainErrorInfo();
            std::string out = "Error " + std::to_string(info->code) + " in domain " + info->domain;
            if (info->description) out += " (" + *info->description + ")";
            return out;
        }
        case Case::deletionRejected: return "Deletion rejected";
        case Case::deferred: return "Deferred";
        case Case::refused: return "Refused";
        case Case::internalError: return "Internal server error";
        case Case::requestingClientCrash: return "Requesting client crash";
        case Case::notImplemented: return "Not implemented";
        case Case::timedOut: return "Timed out";
        case Case::invalidParameters: return "Invalid parameters";
        case Case::unknownDomain: return "Not found";
        case Case::authenticationRequired: return "Authentication required";
        case Case::accountExists: return "Account exists";
        case Case::syncTokenExpired: return "Sync token expired";
        case Case::insufficientQuota: return "Insufficient quota";
    }
    return "Internal server error";
}

std::string CommonError::headerValue() const { return json::encode(*this); }

// The case is read first because it decides which other members are required: notFound without
// "item_identifier" fails to decode, while timedOut needs nothing more.
CommonError CommonError::decode(const json::ObjectReader& in) {
    const auto c = in.required<Case>("case");
    switch (c) {
        case Case::notFound: return notFound(in.required<DomainService::ItemIdentifier>("item_identifier"));
        case Case::wrongRevision:
        case Case::itemExists:
        case Case::deletionRejected:
            return CommonError(c, in.required<DomainService::Entry>("entry"));
        case Case::domainError:
            return domainError(in.required<std::string>("domain"), in.required<std::int64_t>("code"),
                               in.optional<std::string>("description"));
        case Case::deferred:
        case Case::refused:
            return CommonError(c, in.required<std::string>("message"));
        default:
            // These cases carry no payload, so other members of the object are not read. A new
            // case with details needs its own branch above, or the details are lost here.
            return CommonError(c, std::monostate{});
    }
}

// At most one of the payload blocks runs. An error made by refused("Full") is written with the
// case "refused" and the message "Full".
void CommonError::encode(json::ObjectWriter& out) const {
    out.set("case", case_);
    if (const auto id = itemIdentifier()) out.set("item_identifier", *id);
    if (const auto* e = entry()) out.set("entry", *e);
    if (const auto* m = message()) out.set("message", *m);
    if (const auto* info = domainErrorInfo()) {
        out.set("domain", info->domain);
        out.set("code", info->code);
        out.setOptional("description", info->description);
    }
}

// Rethrowing is the standard way to reach the exception behind the pointer. `failure` must not be
// null, which std::rethrow_exception requires.
std::string describeFailure(const std::exception_ptr& failure, const char* unknown) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return unknown;
    }
}
