// A change signal for the models of the main thread: observers are called, in the order they
// subscribed, after each change the model announces. An observer stays while its subscription
// lives; it may end its own or another subscription while it is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

class OrvObservable {
public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                list_ = std::move(other.list_);
                id_ = other.id_;
            }
            return *this;
        }
        ~Subscription() { reset(); }
        void reset() {
            if (auto list = list_.lock()) list->erase(id_);
            list_.reset();
        }

    private:
        friend class OrvObservable;
        Subscription(std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> list, std::uint64_t id)
            : list_(std::move(list)), id_(id) {}
        std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> list_;
        std::uint64_t id_ = 0;
    };

    [[nodiscard]] Subscription subscribe(std::function<void()> observer) {
        const auto id = next_++;
        observers_->emplace(id, std::move(observer));
        return Subscription(observers_, id);
    }

    void notify() {
        // Observers that join or leave meanwhile: those gone are skipped, those new wait for the
        // next change.
        const auto last = next_;
        for (auto it = observers_->begin(); it != observers_->end() && it->first < last;) {
            const auto id = it->first;
            auto observer = it->second;
            observer();
            it = observers_->upper_bound(id);
        }
    }

private:
    std::shared_ptr<std::map<std::uint64_t, std::function<void()>>> observers_ =
        std::make_shared<std::map<std::uint64_t, std::function<void()>>>();
    std::uint64_t next_ = 1;
};
