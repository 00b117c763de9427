/*
 * Stores, finds, replaces and deletes secrets through libsecret's blocking calls and turns each
 * outcome into one of the Keychain status numbers. An operation takes the State mutex, opens the
 * service, searches by the query's three attributes and then acts on the items found; the first
 * step that fails ends it with that step's status. Errors reported by GLib go through one path
 * that classifies them, logs them and hands back the status. Small owner structs release the GLib
 * objects on early returns.
 */
#include "platform/Keychain.h"

#include "platform/GioTypes.h"
#include "platform/Log.h"

#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace platform {
namespace {

// The schema is built once, on first use, and stays alive for the whole process because libsecret
// is given a pointer to it. SECRET_SCHEMA_NONE makes the schema's name part of the match, so an
// item stored under another schema with the same three attributes is not found.
const SecretSchema* itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s;
        // Zeroing also ends the attribute list: libsecret reads entries until one has a null name,
        // which is attributes[3] here.
        std::memset(&s, 0, sizeof s);
        s.name = "io.orvale.drive.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

Logger& keychainLog() { return Log::logger("keychain"); }

// Owns the GError that a GLib call may set. Hand out() to a call only while `error` is still null,
// since GLib expects an empty slot and does not free an earlier error.
struct ErrorBox {
    GError* error = nullptr;
    ~ErrorBox() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

// Domains are compared along with codes because the same number means different things in
// different domains. A null error, from a call that failed without detail, counts as failed.
std::int32_t statusOf(const GError* error) {
    if (!error) return Keychain::failed;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return Keychain::locked;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) return Keychain::itemNotFound;
    // A time-out or a missing reply is grouped with an absent service: in both cases nothing
    // answered.
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
         error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_DISCONNECTED ||
         error->code == G_DBUS_ERROR_FILE_NOT_FOUND || error->code == G_DBUS_ERROR_TIMEOUT ||
         error->code == G_DBUS_ERROR_NO_REPLY))
        return Keychain::noService;
    if (error->domain == G_IO_ERROR &&
        (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CLOSED ||
         error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_TIMED_OUT))
        return Keychain::noService;
    return Keychain::failed;
}

// Returns the status it logs, so a caller can report and leave in one statement. It reads the
// error's message, so it has to run before the caller's ErrorBox goes out of scope.
std::int32_t failure(std::string_view what, const GError* error) {
    const std::int32_t status = statusOf(error);
    keychainLog().error("secret service %s failed (%s): %s", what, Keychain::statusText(status),
                std::string(error && error->message ? error->message : "no detail"));
    return status;
}

// Whether a session bus can be reached at all, without letting D-Bus autolaunch a new one.
bool hasSessionBus() {
    // A non-empty address is taken as it is, without trying to connect; otherwise the presence of
    // "bus" in XDG_RUNTIME_DIR decides. The error_code overload makes a path that cannot be
    // examined count as no bus instead of throwing.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

struct ServiceRef {
    SecretService* service = nullptr;
    ~ServiceRef() {
        if (service) g_object_unref(service);
    }
};

// The table borrows its strings: g_hash_table_new sets no free functions, the keys are literals
// and the values point into the query. The query must therefore outlive this object and stay
// unchanged meanwhile.
struct Attributes {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    explicit Attributes(const Keychain::Query& query) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
        g_hash_table_insert(table, const_cast<char*>("access-group"), const_cast<char*>(query.accessGroup.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
};

// Owns the list nodes and one reference to each item, so an item taken from the list must not be
// used after the ItemList is gone.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() {
        if (items) g_list_free_full(items, g_object_unref);
    }
};

struct ValueRef {
    SecretValue* value = nullptr;
    ~ValueRef() {
        if (value) secret_value_unref(value);
    }
};

}  // namespace

std::string Keychain::statusText(std::int32_t status) {
    switch (status) {
        case success:
            return "success";
        case itemNotFound:
            return "no such item in the keyring";
        case duplicateItem:
            return "the item is in the keyring already";
        case noService:
            return "no secret service on the session bus (start gnome-keyring or another org.freedesktop.secrets "
                   "provider)";
        case locked:
            return "the keyring is locked";
        case noDefaultCollection:
            return "the keyring has no default collection";
        default:
            return "the secret service failed";
    }
}

struct SecretServiceKeychain::State {
    std::mutex mutex;  // one call at a time; guards nothing else
    // Atomic so that readsMade can answer without waiting for the mutex, which is held through
    // whole D-Bus calls.
    std::atomic<std::uint64_t> reads{0};

    // The service, or a status when none answers.
    std::int32_t open(ServiceRef& ref) {
        if (!hasSessionBus()) return Keychain::noService;
        ensureGioTypes();
        ErrorBox error;
        ref.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
        if (!ref.service) return failure("connection", error.error);
        return Keychain::success;
    }

    // The items with these attributes, locked ones included; secrets loaded for unlocked ones when
    // asked. Never unlocks anything.
    std::int32_t search(SecretService* service, const Keychain::Query& query, bool loadSecrets, ItemList& found) {
        Attributes attributes(query);
        ErrorBox error;
        // Without SECRET_SEARCH_ALL libsecret returns one item at most; read needs the others to
        // get past a locked match, and remove needs them to delete each copy.
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
        found.items = secret_service_search_sync(service, itemSchema(), attributes.table, flags, nullptr, error.out());
        // The error decides, not the list: a null list without an error is a search that matched
        // nothing, and that is still success.
        if (error.error) return failure("search", error.error);
        return Keychain::success;
    }
};

SecretServiceKeychain::SecretServiceKeychain() : state_(std::make_unique<State>()) {}
SecretServiceKeychain::~SecretServiceKeychain() = default;

// Answers with the first unlocked match that yields a secret. With one locked and one unlocked
// item the unlocked data comes back; `locked` is returned only when a locked match was seen and
// nothing could be read.
Keychain::ReadResult SecretServiceKeychain::read(const Query& query) {
    std::lock_guard guard(state_->mutex);
    // Counted before the service is opened, so an attempt that ends in noService counts as well.
    ++state_->reads;
    ServiceRef service;
    if (auto status = state_->open(service); status != success) return {status, std::nullopt};
    ItemList found;
    if (auto status = state_->search(service.service, query, true, found); status != success) return {status, std::nullopt};
    bool sawLocked = false;
    for (GList* node = found.items; node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            sawLocked = true;
            continue;
        }
        ValueRef value{secret_item_get_secret(item)};
        if (!value.value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.value, &length);
        // The bytes belong to the SecretValue, so they are copied before ValueRef drops it.
        // Passing the length keeps data with zero bytes inside whole.
        return {success, std::string(bytes ? bytes : "", bytes ? length : 0)};
    }
    return {sawLocked ? locked : itemNotFound, std::nullopt};
}

std::uint64_t SecretServiceKeychain::readsMade() const { return state_->reads.load(); }

std::int32_t SecretServiceKeychain::add(const Query& query, std::string_view data, std::string_view label) {
    std::lock_guard guard(state_->mutex);
    ServiceRef service;
    if (auto status = state_->open(service); status != success) return status;
    ItemList found;
    if (auto status = state_->search(service.service, query, false, found); status != success) return status;
    // A locked match is a duplicate too, because the search lists locked items without needing
    // their secrets.
    if (found.items) return duplicateItem;

    ErrorBox error;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out());
    // Null has two meanings here: with an error the lookup failed, without one the default alias
    // points to no collection, which has a status of its own.
    if (!collection) {
        if (error.error) return failure("default collection lookup", error.error);
        keychainLog().error("secret service add failed: %s", statusText(noDefaultCollection));
        return noDefaultCollection;
    }
    std::int32_t status = success;
    if (secret_collection_get_locked(collection)) {
        status = locked;
    } else {
        Attributes attributes(query);
        ValueRef value{secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/json")};
        // A string_view need not end in a zero byte, but the label is passed as a C string, hence
        // the copy. The secret needs none, as its length is given.
        const std::string text(label);
        SecretItem* item = secret_item_create_sync(collection, itemSchema(), attributes.table, text.c_str(), value.value,
                                                   SECRET_ITEM_CREATE_NONE, nullptr, error.out());
        if (item)
            g_object_unref(item);
        else
            status = failure("add", error.error);
    }
    g_object_unref(collection);
    return status;
}

std::int32_t SecretServiceKeychain::update(const Query& query, std::string_view data) {
    std::lock_guard guard(state_->mutex);
    ServiceRef service;
    if (auto status = state_->open(service); status != success) return status;
    ItemList found;
    if (auto status = state_->search(service.service, query, false, found); status != success) return status;
    if (!found.items) return itemNotFound;
    // Works on the first match alone: its lock state decides the answer, and further matches keep
    // their data.
    auto* item = static_cast<SecretItem*>(found.items->data);
    if (secret_item_get_locked(item)) return locked;
    ValueRef value{secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/json")};
    ErrorBox error;
    if (!secret_item_set_secret_sync(item, value.value, nullptr, error.out())) return failure("update", error.error);
    return success;
}

std::int32_t SecretServiceKeychain::remove(const Query& query) {
    std::lock_guard guard(state_->mutex);
    ServiceRef service;
    if (auto status = state_->open(service); status != success) return status;
    ItemList found;
    if (auto status = state_->search(service.service, query, false, found); status != success) return status;
    if (!found.items) return itemNotFound;
    // The lock check runs over the whole list before the first deletion, so with three matches of
    // which the second is locked none is deleted. A failure in the second loop is different: items
    // deleted before it stay deleted.
    for (GList* node = found.items; node; node = node->next)
        if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) return locked;
    for (GList* node = found.items; node; node = node->next) {
        ErrorBox error;
        if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, error.out()))
            return failure("delete", error.error);
    }
    return success;
}

std::shared_ptr<Keychain> systemKeychain() {
    // Callers share one object and with it one mutex and one read counter, so their operations run
    // one after another.
    static const std::shared_ptr<Keychain> keychain = std::make_shared<SecretServiceKeychain>();
    return keychain;
}

}  // namespace platform
