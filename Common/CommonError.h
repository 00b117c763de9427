// The error of every refusal that crosses the local API. Each case knows the HTTP status and
// reason phrase the local API answers it with, and travels as snake-case JSON in the
// "API-Error" header of the reply.
#pragma once

#include "Common/Entry.h"
#include "Common/Json.h"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

class CommonError : public std::exception {
public:
    // The cases, numbered 0 to 17 in this order.
    enum class Case {
        notFound,                // 0: carries the item's identifier
        wrongRevision,           // 1: carries the item's current entry
        itemExists,              // 2: carries the existing entry
        unmapped,                // 3: a case without a reply of its own; answered as an internal error
        domainError,             // 4: carries an error domain, a code and an optional description
        deletionRejected,        // 5: carries the current entry
        deferred,                // 6: carries a text
        refused,                 // 7: carries a message for the user
        internalError,           // 8
        requestingClientCrash,   // 9: the simulated request for a client crash
        notImplemented,          // 10: also an unknown route
        timedOut,                // 11: the retryable refusal
        invalidParameters,       // 12
        unknownDomain,           // 13: not found without details (a domain or an account)
        authenticationRequired,  // 14
        accountExists,           // 15
        syncTokenExpired,        // 16
        insufficientQuota,       // 17
    };

    // The values of case 4.
    struct DomainErrorInfo {
        std::string domain;
        std::int64_t code = 0;
        std::optional<std::string> description;
        friend bool operator==(const DomainErrorInfo&, const DomainErrorInfo&) = default;
    };

    // The name of the reply header that carries the error's JSON.
    static constexpr std::string_view errorHeader = "API-Error";

    // ---- making errors ----
    static CommonError notFound(DomainService::ItemIdentifier item);
    static CommonError wrongRevision(DomainService::Entry current);
    static CommonError itemExists(DomainService::Entry existing);
    static CommonError unmapped();
    static CommonError domainError(std::string domain, std::int64_t code, std::optional<std::string> description);
    static CommonError deletionRejected(DomainService::Entry current);
    static CommonError deferred(std::string text);
    static CommonError refused(std::string message);
    static CommonError internalError();
    static CommonError requestingClientCrash();
    static CommonError notImplemented();
    static CommonError timedOut();
    static CommonError invalidParameters();
    static CommonError unknownDomain();
    static CommonError authenticationRequired();
    static CommonError accountExists();
    static CommonError syncTokenExpired();
    static CommonError insufficientQuota();

    // ---- reading errors ----
    Case errorCase() const noexcept { return case_; }
    int caseNumber() const noexcept { return static_cast<int>(case_); }
    // notFound's identifier.
    std::optional<DomainService::ItemIdentifier> itemIdentifier() const;
    // The entry of wrongRevision, itemExists and deletionRejected; nullptr otherwise.
    const DomainService::Entry* entry() const;
    // The text of deferred and refused; nullptr otherwise.
    const std::string* message() const;
    // The values of domainError; nullptr otherwise.
    const DomainErrorInfo* domainErrorInfo() const;

    // The HTTP status and the exact reason phrase the local API answers this error with.
    int httpStatus() const noexcept;
    std::string reasonPhrase() const;
    // The value of the errorHeader header: the error's canonical snake-case JSON.
    std::string headerValue() const;

    // A one-line description for logs and messages.
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const CommonError& a, const CommonError& b) {
        return a.case_ == b.case_ && a.payload_ == b.payload_;
    }

    static CommonError decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;

private:
    using Payload =
        std::variant<std::monostate, DomainService::ItemIdentifier, DomainService::Entry, DomainErrorInfo, std::string>;
    CommonError(Case c, Payload payload);

    Case case_;
    Payload payload_;
    std::string description_;
};

// The text of any failure for a log line or a report: its what(), or `unknown` when it is no
// std::exception.
std::string describeFailure(const std::exception_ptr& failure, const char* unknown = "unknown error");

namespace json {
template <>
struct EnumTraits<CommonError::Case> {
    using E = CommonError::Case;
    static constexpr std::array<std::pair<E, std::string_view>, 18> table{{
        {E::notFound, "not_found"},
        {E::wrongRevision, "wrong_revision"},
        {E::itemExists, "item_exists"},
        {E::unmapped, "unmapped"},
        {E::domainError, "domain_error"},
        {E::deletionRejected, "deletion_rejected"},
        {E::deferred, "deferred"},
        {E::refused, "refused"},
        {E::internalError, "internal_error"},
        {E::requestingClientCrash, "requesting_client_crash"},
        {E::notImplemented, "not_implemented"},
        {E::timedOut, "timed_out"},
        {E::invalidParameters, "invalid_parameters"},
        {E::unknownDomain, "unknown_domain"},
        {E::authenticationRequired, "authentication_required"},
        {E::accountExists, "account_exists"},
        {E::syncTokenExpired, "sync_token_expired"},
        {E::insufficientQuota, "insufficient_quota"},
    }};
};
}  // namespace json
