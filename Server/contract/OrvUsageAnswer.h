// Whether an attachment is in use elsewhere, asked before a deletion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

class OrvUsageAnswer {
public:
    struct Answered {
        std::int64_t shareLinks = 0;
        std::int64_t versions = 0;
        bool complete = false;
        friend bool operator==(const Answered&, const Answered&) = default;
    };
    struct Unknown {
        std::string reason;  // why no answer could be read
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    struct RateLimited {
        friend bool operator==(const RateLimited&, const RateLimited&) = default;
    };
    using Value = std::variant<Answered, Unknown, RateLimited>;

    static OrvUsageAnswer answered(std::int64_t shareLinks, std::int64_t versions, bool complete) {
        return OrvUsageAnswer(Answered{shareLinks, versions, complete});
    }
    static OrvUsageAnswer unknown(std::string reason) { return OrvUsageAnswer(Unknown{std::move(reason)}); }
    static OrvUsageAnswer rateLimited() { return OrvUsageAnswer(RateLimited{}); }

    // Reads the body of "/api/attachments/<id>/usage". Never fails: a body that does not decode,
    // or one with a negative count, is unknown("usage response off contract").
    static OrvUsageAnswer decode(std::string_view body);

    const Value& value() const noexcept { return value_; }

    // Yes for `answered` only.
    bool isAnswer() const noexcept { return std::holds_alternative<Answered>(value_); }
    // Yes for an answer with share links, versions, or counts that are not complete.
    bool warns() const noexcept;

    friend bool operator==(const OrvUsageAnswer&, const OrvUsageAnswer&) = default;

private:
    explicit OrvUsageAnswer(Value value) : value_(std::move(value)) {}
    Value value_;
};
