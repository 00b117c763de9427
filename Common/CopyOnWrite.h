// A value kept out of line and shared between copies until one of them changes it. Copies cost
// a reference count instead of the value's size; equal copies of a large, rarely set record
// (an entry's user information) share one allocation. A box is one pointer wide.
//
// Reading goes through `*` and `->`; changing goes through edit(), which first makes the value
// this copy's own. A default box holds a default T without allocating. Boxes compare by value.
// As with any value, one box must not be changed while another thread reads it; separate copies
// may be read and changed on separate threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

template <class T>
class CopyOnWrite {
public:
    constexpr CopyOnWrite() noexcept = default;
    CopyOnWrite(T value) : block_(new Block{{1}, std::move(value)}) {}  // NOLINT: implicit on purpose

    CopyOnWrite(const CopyOnWrite& other) noexcept : block_(other.block_) {
        if (block_) block_->count.fetch_add(1, std::memory_order_relaxed);
    }
    CopyOnWrite(CopyOnWrite&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    CopyOnWrite& operator=(const CopyOnWrite& other) noexcept {
        CopyOnWrite copy(other);
        std::swap(block_, copy.block_);
        return *this;
    }
    CopyOnWrite& operator=(CopyOnWrite&& other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~CopyOnWrite() { release(); }

    const T& operator*() const { return block_ ? block_->value : defaultValue(); }
    const T* operator->() const { return &**this; }

    // The value, made this box's own first.
    T& edit() {
        if (!block_) {
            block_ = new Block{{1}, T{}};
        } else if (block_->count.load(std::memory_order_acquire) > 1) {
            Block* own = new Block{{1}, block_->value};
            release();
            block_ = own;
        }
        return block_->value;
    }

    // Whether two boxes share one allocation (then they are equal without comparing).
    bool sharesWith(const CopyOnWrite& other) const { return block_ == other.block_; }

    friend bool operator==(const CopyOnWrite& a, const CopyOnWrite& b) { return a.sharesWith(b) || *a == *b; }

private:
    struct Block {
        std::atomic<std::size_t> count;
        T value;
    };

    static const T& defaultValue() {
        static const T value{};
        return value;
    }
    void release() noexcept {
        if (block_ && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    }

    Block* block_ = nullptr;
};
