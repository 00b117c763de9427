/*
 * Asks the desktop's file manager over D-Bus to show paths, and falls back to the browser opener
 * when that call yields no reply. Both public requests share one helper that turns paths into URIs
 * and makes a blocking call; its false return is what triggers the fallback. An empty list
 * succeeds without contacting anything.
 */
#include "platform/FileManager.h"

#include "platform/GioTypes.h"
#include "platform/Log.h"

#include <gio/gio.h>

#include <cstdlib>

namespace platform {
namespace {

Logger& filesLog() { return Log::logger("app"); }

}  // namespace

FileManager::FileManager(std::optional<std::string> busAddress, std::shared_ptr<BrowserOpener> opener)
    : busAddress_(std::move(busAddress)), opener_(std::move(opener)) {}

std::shared_ptr<FileManager> FileManager::system() {
    // An unset variable becomes nullopt, which makes call() return false at once and leaves the
    // opener to do the work.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return std::make_shared<FileManager>(address ? std::optional<std::string>(address) : std::nullopt,
                                         std::make_shared<XdgOpenBrowser>());
}

std::string FileManager::fileURI(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return "file://" + path.string();
    std::string out(uri);
    g_free(uri);
    return out;
}

bool FileManager::call(const char* method, const std::vector<std::filesystem::path>& paths) {
    if (!busAddress_ || busAddress_->empty()) return false;
    ensureGioTypes();
    GError* error = nullptr;
    // A connection of its own: no main context of another library is involved.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(busAddress_->c_str(), flags, nullptr, nullptr, &error);
    if (!bus) {
        filesLog().debug("no session bus for the file manager: %s", error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) {
        const auto uri = fileURI(path);
        g_variant_builder_add(&uris, "s", uri.c_str());
    }
    // g_variant_new consumes the builder, and the call takes over the floating tuple, so neither
    // is freed here. The time-out is passed in milliseconds, 5000 for the 5 s wait. An error reply
    // and a time-out both come back as null with error set.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
        g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::chrono::milliseconds(wait).count()), nullptr, &error);
    const bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    if (!ok) {
        filesLog().debug("the file manager did not take %s: %s", method, error ? error->message : "unknown error");
        if (error) g_error_free(error);
    }
    g_object_unref(bus);
    return ok;
}

bool FileManager::showItems(const std::vector<std::filesystem::path>& items) {
    if (items.empty()) return true;
    if (call("ShowItems", items)) return true;
    bool all = true;
    // The opener cannot select an item, so its parent folder is opened: "/a/b.txt" opens "/a". The
    // open() call stands before "&& all" so that one failure does not skip the remaining items.
    for (const auto& item : items)
        all = opener_->open(fileURI(item.parent_path()), wait) == BrowserOpener::Outcome::opened && all;
    return all;
}

bool FileManager::showFolders(const std::vector<std::filesystem::path>& folders) {
    if (folders.empty()) return true;
    if (call("ShowFolders", folders)) return true;
    bool all = true;
    // Folders are opened themselves, not their parents; again every one is tried, and a single
    // failure makes the result false.
    for (const auto& folder : folders) all = opener_->open(fileURI(folder), wait) == BrowserOpener::Outcome::opened && all;
    return all;
}

}  // namespace platform
