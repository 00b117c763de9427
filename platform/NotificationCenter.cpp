/*
 * Delivers notifications to handlers registered in this process and can also announce them as a
 * D-Bus signal. addObserver files a shared Observer under its name and returns a token whose
 * closure undoes that. deliver copies the matching observers under the registry lock, releases it,
 * then calls the handlers one after another on the posting thread. The registry lock and an
 * observer's own lock are never held together. Removal marks the observer and then waits for
 * handlers on other threads, so the mark and the list of running threads change under the same
 * observer lock.
 */
#include "platform/NotificationCenter.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/GioTypes.h"
#include "platform/Log.h"

namespace platform {

namespace {
Logger& notificationsLog() { return Log::logger("notifications"); }
}  // namespace

// One registration. The registry holds a shared pointer to it and so does every delivery in
// progress, so it can outlive its registry entry. The name is kept because the token needs it to
// find the entry again.
struct NotificationCenter::Observer {
    std::string name;
    std::optional<std::string> object;
    Handler handler;
    // No lock is held while the handler runs (it may post, or wait for a thread that posts to it);
    // removal waits until the deliveries running on other threads have ended.
    std::mutex mutex;
    std::condition_variable finished;      // signalled when a delivery ends
    bool removed = false;                  // guarded by mutex
    std::vector<std::thread::id> running;  // guarded by mutex; one entry per delivery under way

    // Needs mutex held. Entries of the calling thread are left out, since a handler that removes
    // itself would otherwise wait for its own return. With running = {A, A, B}, a removal on
    // thread A waits only until B's entry is gone.
    bool runningElsewhereLocked() const {
        const auto self = std::this_thread::get_id();
        return std::any_of(running.begin(), running.end(), [&](const std::thread::id& id) { return id != self; });
    }
};

// The session-bus connection, made on first use.
struct NotificationCenter::Bus {
    std::optional<std::string> address;
    std::mutex mutex;
    bool tried = false;                // guarded by mutex
    GDBusConnection* connection = nullptr;  // guarded by mutex

    // Emitting a signal only queues it in GIO, so the flush writes out what is still queued before
    // the reference is dropped.
    ~Bus() {
        if (connection) {
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }

    GDBusConnection* connect() {
        // mutex held
        if (tried) return connection;
        // Set before the attempt, so a failure is remembered too: later calls return the null
        // connection at once, without another connection attempt or log line.
        tried = true;
        if (!address || address->empty()) {
            notificationsLog().debug("no session bus: distributed notifications stay in this process");
            return nullptr;
        }
        ensureGioTypes();
        GError* error = nullptr;
        // The first flag makes this side authenticate as a client; the second makes GIO register
        // with the message bus, which a connection opened by plain address does not do by itself.
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection = g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &error);
        if (!connection) {
            notificationsLog().debug("session bus not reachable (%s): distributed notifications stay in this process",
                        error ? error->message : "unknown error");
            if (error) g_error_free(error);
            return nullptr;
        }
        // With exit-on-close set, GIO would end the process when the bus goes away.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        return connection;
    }

    // Holds mutex throughout, so emits from several threads go out one at a time and connect() has
    // the lock it needs.
    void emit(const Notification& notification) {
        std::lock_guard lock(mutex);
        GDBusConnection* bus = connect();
        if (!bus) return;
        // The signal always carries two strings, so a notification without an object is sent with
        // an empty one, and receivers cannot tell the two cases apart.
        const std::string object = notification.object.value_or("");
        // A D-Bus string must be valid UTF-8 without zero bytes, and c_str() below would cut the
        // text at an embedded zero. The check covers the bus only; local observers have already
        // had the notification.
        if (!g_utf8_validate(notification.name.data(), static_cast<gssize>(notification.name.size()), nullptr) ||
            !g_utf8_validate(object.data(), static_cast<gssize>(object.size()), nullptr) ||
            notification.name.find('\0') != std::string::npos || object.find('\0') != std::string::npos) {
            notificationsLog().error("❌ distributed notification not sent: name or object is not valid UTF-8 text");
            return;
        }
        GError* error = nullptr;
        // The null destination makes this a broadcast to whoever subscribed on the bus.
        // g_variant_new returns a floating reference, which the call consumes, so nothing is freed
        // here.
        if (!g_dbus_connection_emit_signal(bus, nullptr, busObjectPath, busInterface, busSignal,
                                           g_variant_new("(ss)", notification.name.c_str(), object.c_str()), &error)) {
            notificationsLog().error("❌ distributed notification %s not sent: %s", notification.name,
                        error ? error->message : "unknown error");
            if (error) g_error_free(error);
        }
    }
};

NotificationCenter& NotificationCenter::shared() {
    // The initialiser runs once even when several threads make the first call, so the environment
    // variable is read only then and later changes to it have no effect.
    static NotificationCenter* center = [] {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return new NotificationCenter(address ? std::optional<std::string>(address) : std::nullopt);
    }();  // never destroyed: observers may post during exit
    return *center;
}

NotificationCenter::NotificationCenter(std::optional<std::string> busAddress) : bus_(std::make_unique<Bus>()) {
    bus_->address = std::move(busAddress);
}

// Defaulted here rather than in the header because unique_ptr needs the complete Bus type to
// delete it.
NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(std::string name, std::optional<std::string> object, Handler handler) {
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->object = std::move(object);
    observer->handler = std::move(handler);
    {
        std::lock_guard lock(registry_->mutex);
        registry_->observers.emplace(std::move(name), observer);
    }
    // The closure holds weak pointers, so a token neither keeps the center's registry alive nor
    // fails when it outlives it.
    return ObserverToken([weakRegistry = std::weak_ptr<Registry>(registry_), weak = std::weak_ptr<Observer>(observer)] {
        auto observer = weak.lock();
        if (!observer) return;
        {
            // Waits for deliveries on other threads; one on this thread (removal from inside the
            // handler) cannot be waited for and ends on its own.
            std::unique_lock observerLock(observer->mutex);
            // Set before waiting: deliveries that have not yet entered the handler now skip it, so
            // the wait covers only those already in running.
            observer->removed = true;
            observer->finished.wait(observerLock, [&] { return !observer->runningElsewhereLocked(); });
        }
        auto registry = weakRegistry.lock();
        if (!registry) return;
        std::lock_guard lock(registry->mutex);
        // Several observers may share a name, so the entry is picked by pointer. The local shared
        // pointer outlives the lock, so erasing the entry does not destroy the handler's captures
        // while the registry is locked.
        auto [first, last] = registry->observers.equal_range(observer->name);
        for (auto it = first; it != last; ++it) {
            if (it->second == observer) {
                registry->observers.erase(it);
                break;
            }
        }
    });
}

// Observers added while this runs miss the notification, because the list is fixed before the
// first handler is called. Observers of one name are called in the order they were added, which
// multimap keeps for equal keys.
void NotificationCenter::deliver(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(registry_->mutex);
        auto [first, last] = registry_->observers.equal_range(notification.name);
        for (auto it = first; it != last; ++it) {
            const auto& observer = it->second;
            // An observer without an object accepts everything of its name. One registered for "a"
            // skips a notification for "b" and also one that has no object.
            if (observer->object && observer->object != notification.object) continue;
            matching.push_back(observer);
        }
    }
    const auto self = std::this_thread::get_id();
    for (const auto& observer : matching) {
        {
            std::lock_guard observerLock(observer->mutex);
            // The observer may have been removed since the list was made. Testing the mark and
            // adding to running under one lock means a removal either stops this delivery or waits
            // for it.
            if (observer->removed) continue;
            observer->running.push_back(self);
        }
        // An exception must not leave this loop: the running entry would stay behind, a removal on
        // another thread would wait forever, and the remaining observers would miss the
        // notification.
        try {
            observer->handler(notification);
        } catch (const std::exception& error) {
            notificationsLog().error("❌ observer of %s failed: %s", notification.name, error.what());
        } catch (...) {
            notificationsLog().error("❌ observer of %s failed", notification.name);
        }
        std::lock_guard observerLock(observer->mutex);
        // Erases one entry only, since a handler that posts to itself again has this thread listed
        // twice. The search succeeds because this call added an entry above.
        observer->running.erase(std::find(observer->running.begin(), observer->running.end(), self));
        observer->finished.notify_all();
    }
}

void NotificationCenter::post(const std::string& name, const std::optional<std::string>& object) {
    deliver(Notification{name, object, {}});
}

void NotificationCenter::post(const std::string& name, const std::optional<std::string>& object, std::any payload) {
    deliver(Notification{name, object, std::move(payload)});
}

void NotificationCenter::postDistributed(const std::string& name, const std::optional<std::string>& object) {
    const Notification notification{name, object};
    // Local observers come first and run without the bus lock, so a handler may itself call
    // postDistributed.
    deliver(notification);
    bus_->emit(notification);
}

bool NotificationCenter::hasBus() {
    std::lock_guard lock(bus_->mutex);
    return bus_->connect() != nullptr;
}

}  // namespace platform
