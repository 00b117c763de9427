// An immutable text shared between copies: one pointer wide, a copy costs a reference count. For
// a value that many records repeat (the space id of every entry of a tree): make it once and copy
// it into each. It reads as a const std::string (str(), conversions to std::string and
// std::string_view) and compares by its text. Copies may be made, read and dropped on any thread.
#pragma once

#include "Common/CopyOnWrite.h"

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

class SharedString {
public:
    SharedString() noexcept = default;  // the empty text, with no allocation
    SharedString(std::string text) : text_(std::move(text)) {}                // NOLINT: implicit on purpose
    SharedString(std::string_view text) : SharedString(std::string(text)) {}  // NOLINT: implicit on purpose
    SharedString(const char* text) : SharedString(std::string(text)) {}        // NOLINT: implicit on purpose

    const std::string& str() const noexcept { return *text_; }
    operator const std::string&() const noexcept { return str(); }  // NOLINT: implicit on purpose
    operator std::string_view() const noexcept { return str(); }    // NOLINT: implicit on purpose
    const char* c_str() const noexcept { return str().c_str(); }
    std::size_t size() const noexcept { return str().size(); }
    bool empty() const noexcept { return str().empty(); }

    // Whether two copies share one text (then they are equal without comparing).
    bool sharesWith(const SharedString& other) const noexcept { return text_.sharesWith(other.text_); }

    friend bool operator==(const SharedString& a, const SharedString& b) noexcept { return a.text_ == b.text_; }
    friend bool operator==(const SharedString& a, std::string_view b) noexcept { return a.str() == b; }
    friend bool operator==(const SharedString& a, const std::string& b) noexcept { return a.str() == b; }
    friend bool operator==(const SharedString& a, const char* b) noexcept { return a.str() == b; }
    friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) noexcept {
        return a.str() <=> b.str();
    }
    friend std::strong_ordering operator<=>(const SharedString& a, std::string_view b) noexcept {
        return std::string_view(a.str()) <=> b;
    }

private:
    CopyOnWrite<std::string> text_;  // never edited: shared by every copy
};

template <>
struct std::hash<SharedString> {
    std::size_t operator()(const SharedString& text) const noexcept { return std::hash<std::string>{}(text.str()); }
};
