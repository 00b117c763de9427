// The failure of a feed or of a service read.
#pragma once

#include <exception>
#include <string>

class OrvFeedError : public std::exception {
public:
    enum class Kind { unavailable, rateLimited, decode, notReady, notAuthenticated };

    static OrvFeedError unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
    static OrvFeedError rateLimited(std::string text) { return {Kind::rateLimited, std::move(text)}; }
    static OrvFeedError decode(std::string text) { return {Kind::decode, std::move(text)}; }
    static OrvFeedError notReady() { return {Kind::notReady, {}}; }
    static OrvFeedError notAuthenticated() { return {Kind::notAuthenticated, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The payload of unavailable, rateLimited and decode; empty for the others.
    const std::string& text() const noexcept { return text_; }
    // "unavailable: <text>", "rate limited: <text>", "decode: <text>", "feed not ready",
    // "not authenticated".
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const OrvFeedError& a, const OrvFeedError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    OrvFeedError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string description_;
};
