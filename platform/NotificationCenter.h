#pragma once

// In-process notifications by name, with an optional object string, plus distributed notifications.
//
// post() delivers to the matching observers of this process, synchronously on the posting thread.
// postDistributed() does the same and also emits the D-Bus signal "Posted" (name, object) of interface
// "io.orvale.drive.Notifications" on the session bus, when there is one; without a session bus (no
// address, or the connection fails) it stays local and says so once in the debug log.
//
// An observer stays registered while its ObserverToken lives. Destroying the token from another thread
// waits for a delivery to it that is running; destroying it inside its own handler is allowed.
// No lock is held while a handler runs: a handler may post, or wait for another thread that posts to
// it, and one observer may be called on several posting threads at once.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace platform {

struct Notification {
    std::string name;
    std::optional<std::string> object;
    // An in-process value beside the object text (a user-info record, a list of values); never
    // sent over the bus. Observers read it with std::any_cast to the type the poster documents.
    std::any payload;
};

class ObserverToken {
public:
    ObserverToken() = default;
    explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}
    ObserverToken(ObserverToken&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
    ObserverToken& operator=(ObserverToken&& other) noexcept {
        if (this != &other) {
            reset();
            remove_ = std::exchange(other.remove_, nullptr);
        }
        return *this;
    }
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken() { reset(); }
    void reset() {
        if (remove_) std::exchange(remove_, nullptr)();
    }
    explicit operator bool() const { return static_cast<bool>(remove_); }

private:
    std::function<void()> remove_;
};

class NotificationCenter {
public:
    static constexpr const char* busInterface = "io.orvale.drive.Notifications";
    static constexpr const char* busSignal = "Posted";
    static constexpr const char* busObjectPath = "/io/orvale/drive/Notifications";

    using Handler = std::function<void(const Notification&)>;

    // The process's center; its bus is the session bus named by DBUS_SESSION_BUS_ADDRESS.
    static NotificationCenter& shared();

    // `busAddress`: the D-Bus address for distributed notifications; std::nullopt for none (local only).
    explicit NotificationCenter(std::optional<std::string> busAddress);
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Observes notifications named `name`; with `object`, only those posted with that object.
    [[nodiscard]] ObserverToken addObserver(std::string name, std::optional<std::string> object, Handler handler);

    void post(const std::string& name, const std::optional<std::string>& object = std::nullopt);
    // Delivers in-process only, with `payload` for the observers.
    void post(const std::string& name, const std::optional<std::string>& object, std::any payload);
    void postDistributed(const std::string& name, const std::optional<std::string>& object = std::nullopt);

    // Whether distributed notifications currently reach a bus (connects on first use).
    bool hasBus();

    struct Observer;
    struct Bus;

private:
    void deliver(const Notification& notification);

    struct Registry {
        std::mutex mutex;
        std::multimap<std::string, std::shared_ptr<Observer>> observers;  // guarded by mutex
    };
    // Shared with the tokens, which may outlive the center.
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
    std::unique_ptr<Bus> bus_;  // internally locked
};

}  // namespace platform
