/*
 * Takes and drops one class reference for each listed GIO and libsecret object type inside a
 * call_once, so a caller that arrives during the first run waits until it has finished.
 */
#include "platform/GioTypes.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>

namespace platform {

void ensureGioTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A class reference initialises the class, its parents and its interfaces.
        for (GType type : {G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_PROXY, G_TYPE_DBUS_MESSAGE, G_TYPE_DBUS_AUTH_OBSERVER,
                           G_TYPE_DBUS_METHOD_INVOCATION, G_TYPE_TASK, G_TYPE_CANCELLABLE, G_TYPE_SOCKET_CLIENT,
                           G_TYPE_SOCKET_CONNECTION, G_TYPE_SOCKET, G_TYPE_IO_STREAM, G_TYPE_CREDENTIALS,
                           G_TYPE_SOCKET_ADDRESS, SECRET_TYPE_SERVICE, SECRET_TYPE_COLLECTION, SECRET_TYPE_ITEM,
                           SECRET_TYPE_PROMPT})
            g_type_class_unref(g_type_class_ref(type));
        // SecretValue is a boxed type without a class to reference, so registering it is enough.
        g_type_ensure(SECRET_TYPE_VALUE);
    });
}

}  // namespace platform
