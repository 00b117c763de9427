#pragma once

// GLib registers its object types lazily, on first use, and two threads that first use related
// types at the same moment can deadlock inside GLib (one holds the type lock and waits for a
// type's one-time registration, the other is inside that registration and waits for the type
// lock). The D-Bus connection of the notification center and the secret service proxies of the
// keychain are such related types. Every user of GIO in this process calls this first: it
// registers and initialises those types once, on one thread, before any of them is used.

namespace platform {

void ensureGioTypes();

}  // namespace platform
