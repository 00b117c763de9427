/*
 * Receives a signal from the session bus and passes it to a NotificationCenter, skipping what this
 * process sent itself. The constructor builds a private context, connection and subscription, and
 * starts the thread last, so signals that arrive earlier wait in the context. State owns all of
 * these and its destructor takes them down in the order they depend on each other. When there is
 * no address or no connection, state_ stays null and no thread runs.
 */
#include "platform/DistributedListener.h"

#include "platform/GioTypes.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <gio/gio.h>
#include <unistd.h>

#include <map>
#include <thread>

namespace platform {

struct DistributedListener::State {
    NotificationCenter* center = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    std::thread thread;
    // Senders seen, and whether each is this process (used on the listener's thread only).
    std::map<std::string, bool> ownSenders;

    // Whether the bus name `sender` belongs to this process.
    bool isOwn(const std::string& sender) {
        // The bus does not give a unique name to a second connection during its lifetime, so one
        // answer per sender is enough and later signals cost no round trip.
        if (auto known = ownSenders.find(sender); known != ownSenders.end()) return known->second;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                      g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        bool own = false;
        if (reply) {
            guint32 pid = 0;
            g_variant_get(reply, "(u)", &pid);
            own = static_cast<pid_t>(pid) == ::getpid();
            g_variant_unref(reply);
        } else if (error) {
            g_error_free(error);
        }
        // A query that fails is remembered as not own, so the sender's signals are delivered.
        ownSenders.emplace(sender, own);
        return own;
    }

    ~State() {
        // The thread is joined first, so the rest of the teardown does not run beside a callback
        // that uses this State.
        if (loop) {
            g_main_loop_quit(loop);
            if (thread.joinable()) thread.join();
        }
        if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
        if (context) {
            // Runs what the unsubscription left for this context.
            while (g_main_context_iteration(context, FALSE)) {
            }
        }
        if (loop) g_main_loop_unref(loop);
        if (connection) {
            // The connection was opened for this listener alone, so closing it cuts off no other
            // user of the bus.
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (context) g_main_context_unref(context);
    }
};

DistributedListener::DistributedListener(NotificationCenter& center, const std::optional<std::string>& busAddress) {
    if (!busAddress || busAddress->empty()) return;
    ensureGioTypes();
    auto state = std::make_unique<State>();
    state->center = &center;
    state->context = g_main_context_new();
    // The connection is made with the listener's context as the thread default, so its signals
    // are dispatched there.
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    state->connection = g_dbus_connection_new_for_address_sync(busAddress->c_str(), flags, nullptr, nullptr, &error);
    if (state->connection) {
        // With exit-on-close set, GLib would end the process with SIGTERM when the bus goes away.
        g_dbus_connection_set_exit_on_close(state->connection, FALSE);
        state->subscription = g_dbus_connection_signal_subscribe(
            state->connection, nullptr, NotificationCenter::busInterface, NotificationCenter::busSignal,
            NotificationCenter::busObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* s = static_cast<State*>(data);
                // g_variant_get needs a matching type, and any program on the bus can send this
                // signal with other contents.
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return;
                if (sender && s->isOwn(sender)) return;
                const gchar* name = nullptr;
                const gchar* object = nullptr;
                // The & forms borrow the strings from `parameters`, so they are not freed here. An
                // empty object is passed on as no object.
                g_variant_get(parameters, "(&s&s)", &name, &object);
                std::optional<std::string> text;
                if (object && *object) text = object;
                s->center->post(name, text);
            },
            state.get(), nullptr);
    }
    g_main_context_pop_thread_default(state->context);
    if (!state->connection) {
        Log::logger("notifications").debug("no bus for other processes' notifications: %s",
                                            error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return;
    }
    state->loop = g_main_loop_new(state->context, FALSE);
    // The thread gets the raw pointers, not `state`, which is moved into state_ below. The State
    // object itself stays at its address, so the pointer given to the subscription remains good.
    state->thread = std::thread([context = state->context, loop = state->loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    state_ = std::move(state);
}

DistributedListener::~DistributedListener() = default;

}  // namespace platform
