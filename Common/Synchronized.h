// synchronized(object, fn): runs fn under a lock tied to the object's address and returns its
// value. Blocks on one object exclude each other; blocks on different objects do not. The lock
// is recursive, so a block may call code that synchronizes on the same object again. Locks of
// the table exist only while some block holds or waits for them.
//
// Pass the object itself or a pointer to it; both name the same lock.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace synchronization_detail {

// Takes the lock of `key` for the lifetime of the guard.
class AddressLock {
public:
    explicit AddressLock(const void* key);
    ~AddressLock();
    AddressLock(const AddressLock&) = delete;
    AddressLock& operator=(const AddressLock&) = delete;

private:
    const void* key_;
    void* entry_;
};

}  // namespace synchronization_detail

template <class T, class Fn>
decltype(auto) synchronized(const T* object, Fn&& fn) {
    synchronization_detail::AddressLock guard(static_cast<const void*>(object));
    return std::forward<Fn>(fn)();
}

template <class T, class Fn>
decltype(auto) synchronized(const std::shared_ptr<T>& object, Fn&& fn) {
    return synchronized(static_cast<const T*>(object.get()), std::forward<Fn>(fn));
}

template <class T, class Fn>
    requires(!std::is_pointer_v<T>)
decltype(auto) synchronized(const T& object, Fn&& fn) {
    return synchronized(std::addressof(object), std::forward<Fn>(fn));
}
