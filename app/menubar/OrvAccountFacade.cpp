/*
 * Binds the account model's function slots to the session object and to the static calls of the
 * mounts, pending writes, repairs and upload records. The bound functions keep no results: each
 * call goes straight to the engine, and those needing the facade scope look it up at that moment.
 * The drive's switches go through a table that pairs a key with its reader and setter, so one pair
 * of slots serves them all.
 */
#include "app/menubar/OrvAccountFacade.h"

#include "Common/OrvUpload.h"
#include "Server/mounts/OrvDocumentRepairs.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/mounts/OrvPendingWrites.h"
#include "Server/mounts/OrvUploadRecords.h"

#include "platform/NotificationCenter.h"
#include "platform/WorkerPool.h"

namespace {

// The drive's switches by key: OrvMounts' reader and setter of each.
struct Switch {
    // A view, not a copy: the key's characters must live as long as the table.
    std::string_view key;
    bool (*read)();
    void (*write)(bool);
};
// A new switch needs its row here. Without one its key reads as off and setting it does nothing.
// Reader and setter in a row must belong to the same switch.
const Switch switches[] = {
    {OrvMounts::showDocsKey, &OrvMounts::showsDocs, &OrvMounts::setShowsDocs},
    {OrvMounts::folderChangesKey, &OrvMounts::folderChangesEnabled, &OrvMounts::setFolderChangesEnabled},
    {OrvMounts::fileUploadsKey, &OrvMounts::fileUploadsEnabled, &OrvMounts::setFileUploadsEnabled},
    {OrvMounts::fileOrganizationKey, &OrvMounts::fileOrganizationEnabled, &OrvMounts::setFileOrganizationEnabled},
    {OrvMounts::fileDeletionKey, &OrvMounts::fileDeletionEnabled, &OrvMounts::setFileDeletionEnabled},
    {OrvMounts::fileSavesKey, &OrvMounts::fileSavesEnabled, &OrvMounts::setFileSavesEnabled},
};

// Compares the whole key exactly. Null means the key is not in the table, and both callers check
// for it.
const Switch* switchOf(std::string_view key) {
    for (const auto& entry : switches)
        if (entry.key == key) return &entry;
    return nullptr;
}

}  // namespace

std::string OrvAccountFacade::webDomainOf(std::string_view origin) {
    const auto start = origin.find("://");
    if (start == std::string_view::npos) return {};
    const auto scheme = origin.substr(0, start);
    auto host = origin.substr(start + 3);
    // With no path, query or fragment the search finds nothing, and substr then keeps the whole
    // rest.
    host = host.substr(0, host.find_first_of("/?#"));
    // The last colon starts a port unless a "]" follows it, in which case it belongs to a
    // bracketed IPv6 address. "[::1]" is thus left whole, while "[::1]:80" under http becomes
    // "[::1]".
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        const auto port = host.substr(colon + 1);
        // An empty port, as in "app.example:", is dropped along with its colon.
        if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80") || port.empty())
            host = host.substr(0, colon);
    }
    return std::string(host);
}

// The closures hold `auth` by reference and `center` as a plain pointer, so both must outlive the
// facade and its copies. `background` is left unset here.
std::shared_ptr<OrvAccountFacade> OrvAccountFacade::engine(OrvAuth& auth,
                                                           std::shared_ptr<platform::SharedDefaults> defaults,
                                                           platform::NotificationCenter* center,
                                                           std::string webDomain) {
    auto f = std::make_shared<OrvAccountFacade>();
    f->session = [&auth] { return auth.session(); };
    f->listSpaces = [&auth] { return auth.listSpaces(); };
    f->signOut = [&auth] { auth.signOut(); };
    f->defaults = std::move(defaults);
    // A null center is allowed, and the change is then not posted.
    f->postMountPreferencesDidChange = [center] {
        if (center) center->post("io.orvale.drive.mountPreferencesDidChange");
    };
    f->isOn = [](std::string_view key) {
        const auto* entry = switchOf(key);
        return entry && entry->read();
    };
    f->setOn = [](std::string_view key, bool on) {
        if (const auto* entry = switchOf(key)) entry->write(on);
    };
    f->projects = [](const std::string& space) { return OrvMounts::projects(space); };
    f->refreshSpace = [](const std::string& space) { OrvMounts::refresh(space); };
    f->documentEditingEnabled = [](const std::string& space) { return OrvMounts::documentEditingEnabled(space); };
    f->setDocumentEditingEnabled = [](bool on, const std::string& space) {
        OrvMounts::setDocumentEditingEnabled(on, space);
    };
    f->resetDocumentEditing = [](const std::string& account, const std::string& space) {
        OrvDocumentRepairs::resetDocumentEditing(OrvFacadeScope::current(), account, space);
    };
    f->recoveryAccount = [] { return OrvMounts::recoveryAccount(); };
    f->pendingWritesReport = [] { return OrvPendingWrites::report(OrvFacadeScope::current()); };
    f->documentRecovery = [] { return OrvDocumentRepairs::documentRecovery(OrvFacadeScope::current()); };
    // Turns the engine's result into the optional the model expects: none for success, otherwise
    // the error, which is read on failure alone. `done` is called without a check, so it must not
    // be empty.
    f->retryWrite = [](const OrvPendingWrite& row, std::function<void(const std::optional<OrvWriteError>&)> done) {
        OrvPendingWrites::retryWrite(OrvFacadeScope::current(), row, [done](const OrvWriteResult& result) {
            done(result.isSuccess() ? std::nullopt : std::optional<OrvWriteError>(result.error()));
        });
    };
    f->dismissWrite = [](const OrvPendingWrite& row,
                         std::function<void(const std::variant<bool, OrvWriteError>&)> done) {
        OrvPendingWrites::dismissWrite(OrvFacadeScope::current(), row, std::move(done));
    };
    // Unlike the other repairs, this one is also handed the process's shared worker pool.
    f->discardUpload = [](const OrvPendingWrite& row,
                          std::function<void(const std::optional<OrvMultipartError>&)> done) {
        OrvUploadRecords::discardUpload(OrvFacadeScope::current(), row, std::move(done),
                                        platform::WorkerPool::shared());
    };
    f->retryDocumentSave = [](const OrvDocumentRecovery& row) {
        return OrvDocumentRepairs::retryDocumentSave(OrvFacadeScope::current(), row);
    };
    f->clearDocumentSave = [](const OrvDocumentRecovery& row) {
        OrvDocumentRepairs::clearDocumentSave(OrvFacadeScope::current(), row);
    };
    f->documentRecoveryMarkdown = [](const OrvDocumentRecovery& row) {
        return OrvDocumentRepairs::documentRecoveryMarkdown(OrvFacadeScope::current(), row);
    };
    // Stored as given: a caller that starts from a full origin passes it through webDomainOf
    // first.
    f->webDomain = std::move(webDomain);
    return f;
}
