// A value kept out of line and shared between copies until one of them changes it. Copies cost
// a reference count instead of the value's size; equal copies of a large, rarely set record
// (an entry's user information) share one allocation.
//
// Reading goes through `*` and `->`; changing goes through edit(), which first makes the value
// this copy's own. A default box holds a default T without allocating. Boxes compare by value.
// As with any value, one box must not be changed while another thread reads it; separate copies
// may be read and changed on separate threads.
#pragma once

#include <memory>
#include <utility>

template <class T>
class CopyOnWrite {
public:
    CopyOnWrite() = default;
    CopyOnWrite(T value) : value_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit on purpose

    const T& operator*() const { return value_ ? *value_ : defaultValue(); }
    const T* operator->() const { return &**this; }

    // The value, made this box's own first.
    T& edit() {
        if (!value_) {
            value_ = std::make_shared<T>();
        } else if (value_.use_count() > 1) {
            value_ = std::make_shared<T>(*value_);
        }
        return *value_;
    }

    // Whether two boxes share one allocation (then they are equal without comparing).
    bool sharesWith(const CopyOnWrite& other) const { return value_ == other.value_; }

    friend bool operator==(const CopyOnWrite& a, const CopyOnWrite& b) { return a.sharesWith(b) || *a == *b; }

private:
    static const T& defaultValue() {
        static const T value{};
        return value;
    }

    std::shared_ptr<T> value_;
};
