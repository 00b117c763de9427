// The failure of a durable write, thrown or delivered by every step of the write road: the op
// builders, the journal, the tracker and the feed's dispatch.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

class OrvWriteError : public std::exception {
public:
    enum class Kind { notSent, deferred, rejected, outcomeUnknown, notApplied, conflictedCopy, staleBase };

    // The rejection code that counts as transient: such a write is removed from the journal
    // instead of being closed as rejected, and the change may be made again.
    static constexpr std::string_view transientRejection = "forbidden";

    // Refused before anything reached the service; the message names the reason.
    static OrvWriteError notSent(std::string message) { return {Kind::notSent, std::move(message), std::nullopt}; }
    // Not sent now, for a condition that may pass; the message names it.
    static OrvWriteError deferred(std::string message) { return {Kind::deferred, std::move(message), std::nullopt}; }
    // The service refused the operation with `code`.
    static OrvWriteError rejected(std::string code) { return {Kind::rejected, std::move(code), std::nullopt}; }
    // No answer settled whether `opId` was applied.
    static OrvWriteError outcomeUnknown(std::string opId) {
        return {Kind::outcomeUnknown, std::move(opId), std::nullopt};
    }
    // No answer settled whether `opId` was applied, and none is awaited any more: the journal
    // holds the write "uncertain", where it is the user's to retry, dismiss or reconcile (with
    // orvale-server pending), and it is never sent again on its own.
    static OrvWriteError awaitingUser(std::string opId) {
        return {Kind::outcomeUnknown, std::move(opId), std::string(awaitingUserMark)};
    }
    static OrvWriteError notApplied(std::string opId, std::optional<std::string> reason) {
        return {Kind::notApplied, std::move(opId), std::move(reason)};
    }
    static OrvWriteError conflictedCopy(std::string opId, std::string siblingId) {
        return {Kind::conflictedCopy, std::move(opId), std::move(siblingId)};
    }
    static OrvWriteError staleBase(std::string opId, std::optional<std::string> reason) {
        return {Kind::staleBase, std::move(opId), std::move(reason)};
    }

    Kind kind() const noexcept { return kind_; }
    // The payload: the message of notSent and deferred, the code of rejected, the opId of the
    // other cases.
    const std::string& message() const noexcept { return first_; }
    const std::string& code() const noexcept { return first_; }
    const std::string& opId() const noexcept { return first_; }
    // The reason of notApplied and staleBase; the sibling id of conflictedCopy (in `siblingId`).
    const std::optional<std::string>& reason() const noexcept { return second_; }
    const std::string& siblingId() const noexcept { return second_ ? *second_ : first_; }

    bool is(Kind kind) const noexcept { return kind_ == kind; }
    bool isAwaitingUser() const noexcept { return kind_ == Kind::outcomeUnknown && second_ == awaitingUserMark; }
    bool isNotSentOrDeferred() const noexcept { return kind_ == Kind::notSent || kind_ == Kind::deferred; }

    // The text shown to the user: the message of notSent and deferred, a fixed text per case for
    // the others.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const OrvWriteError& a, const OrvWriteError& b) {
        return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    static constexpr std::string_view awaitingUserMark = "awaiting the user";

    OrvWriteError(Kind kind, std::string first, std::optional<std::string> second);

    Kind kind_;
    std::string first_;
    std::optional<std::string> second_;
    std::string description_;
};
