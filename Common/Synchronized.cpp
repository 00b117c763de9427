#include "Common/Synchronized.h"

#include <mutex>
#include <unordered_map>

namespace synchronization_detail {

namespace {

struct Entry {
    std::recursive_mutex mutex;
    std::size_t users = 0;  // blocks holding or waiting for `mutex`; guarded by tableMutex()
};

std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

// Node-based, so an Entry stays where it is while other keys come and go.
std::unordered_map<const void*, Entry>& table() {
    static auto* t = new std::unordered_map<const void*, Entry>();  // never destroyed: used at exit
    return *t;
}

}  // namespace

AddressLock::AddressLock(const void* key) : key_(key) {
    Entry* entry;
    {
        std::lock_guard lock(tableMutex());
        entry = &table()[key];
        ++entry->users;
    }
    entry->mutex.lock();
    entry_ = entry;
}

AddressLock::~AddressLock() {
    auto* entry = static_cast<Entry*>(entry_);
    entry->mutex.unlock();
    std::lock_guard lock(tableMutex());
    if (--entry->users == 0) table().erase(key_);
}

}  // namespace synchronization_detail
