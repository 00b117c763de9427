/*
 * Changes the state of the test keyring through blocking D-Bus calls to the secret service, and
 * can hide the session bus from this process. Functions report failure as false, without the D-Bus
 * error text. Resetting builds on unlocking, which needs the password in
 * ORVALE_TEST_KEYRING_PASSWORD; it then restores the default alias and deletes the items, so it
 * undoes what locking or dropping the alias left behind.
 */
#include "tests/session/KeyringControl.h"

#include <gio/gio.h>

#include <cstdlib>

namespace keyringtest {
namespace {

constexpr const char* service = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* loginPath = "/org/freedesktop/secrets/collection/login";

// Returns a reply the caller must unref, or null on any error, including no answer within 10000
// ms. Callers pass freshly made, floating `arguments`, which the call consumes, so they must not
// free them.
GVariant* call(GDBusConnection* bus, const char* interface, const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, service, servicePath, interface, method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) g_error_free(error);
    return reply;
}

// GIO shares one session connection per process; the caller gets its own reference to it, or null
// when no bus can be reached.
GDBusConnection* sessionBus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }


}  // namespace

bool lockAll() {
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", loginPath);
    // The list names the login collection alone. A reply counts as success; its contents are not
    // read.
    GVariant* reply = call(bus, "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths));
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

bool unlockLogin() {
    const char* password = std::getenv("ORVALE_TEST_KEYRING_PASSWORD");
    GDBusConnection* bus = sessionBus();
    if (!bus || !password) return false;
    bool unlocked = false;
    // A plain-text transfer session (the bus is private to the test), then gnome-keyring's own
    // unlock-with-password call.
    if (GVariant* opened = call(bus, "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")))) {
        GVariant* output = nullptr;
        const char* session = nullptr;
        // `output` is a new reference and is released below, but `session` points into `opened`,
        // which must therefore live until the secret has been built.
        g_variant_get(opened, "(v&o)", &output, &session);
        // The secret holds the session path, its parameters, the value and the content type. The
        // parameters are zero bytes long, and the password is sent without its terminating NUL.
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::char_traits<char>::length(password), 1),
            "text/plain");
        if (GVariant* reply = call(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                   "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", loginPath, secret))) {
            unlocked = true;
            g_variant_unref(reply);
        }
        g_variant_unref(output);
        g_variant_unref(opened);
    }
    g_object_unref(bus);
    return unlocked;
}

bool dropDefaultCollection() {
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    // The path "/" stands for no object, so this removes the alias and leaves the login collection
    // and its items in place.
    GVariant* reply = call(bus, "org.freedesktop.Secret.Service", "SetAlias", g_variant_new("(so)", "default", "/"));
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

bool reset() {
    // Unlocking comes first because an earlier case may have left the collection locked, and its
    // items could then not be deleted without a prompt.
    if (!unlockLogin()) return false;
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    bool ok = false;
    if (GVariant* alias =
            call(bus, "org.freedesktop.Secret.Service", "SetAlias", g_variant_new("(so)", "default", loginPath))) {
        g_variant_unref(alias);
        // An empty attribute set matches every item, unlocked and locked.
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        if (GVariant* found = call(bus, "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes))) {
            // An empty keyring is a success too. One failed deletion makes the result false, but
            // the loop still tries the remaining items.
            ok = true;
            GVariantIter* unlocked = nullptr;
            GVariantIter* locked = nullptr;
            g_variant_get(found, "(aoao)", &unlocked, &locked);
            for (GVariantIter* list : {unlocked, locked}) {
                const char* path = nullptr;
                // "&o" lends a path that belongs to `found`, so it is not freed here and `found`
                // is released only after both lists.
                while (g_variant_iter_next(list, "&o", &path)) {
                    GError* error = nullptr;
                    // call() addresses the service's own path, whereas Delete has to go to the
                    // path of each item.
                    GVariant* deleted = g_dbus_connection_call_sync(bus, service, path, "org.freedesktop.Secret.Item",
                                                                    "Delete", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                                    10000, nullptr, &error);
                    if (error) {
                        ok = false;
                        g_error_free(error);
                    }
                    if (deleted) g_variant_unref(deleted);
                }
                g_variant_iter_free(list);
            }
            g_variant_unref(found);
        }
    }
    g_object_unref(bus);
    return ok;
}

namespace {
// Keeps an unset variable apart from an empty one, so that restore() can unset the first and set
// the second.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}
void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}
}  // namespace

// Both variables have to change: without an address, GIO looks for a bus socket in
// XDG_RUNTIME_DIR. The old values are saved in the initialisers, before the body overwrites them.
NoSessionBus::NoSessionBus() : address_(variable("DBUS_SESSION_BUS_ADDRESS")), runtime_(variable("XDG_RUNTIME_DIR")) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/orvale-test-runtime", 1);
}

NoSessionBus::~NoSessionBus() {
    restore("DBUS_SESSION_BUS_ADDRESS", address_);
    restore("XDG_RUNTIME_DIR", runtime_);
}

}  // namespace keyringtest
