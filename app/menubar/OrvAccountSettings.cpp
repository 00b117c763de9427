// The account model's settings part: who is signed in, the spaces and projects with their switches,
// the change switches, document editing, the repair lists and sign-out.
#include "app/menubar/OrvAccountModel.h"

#include "Server/mounts/OrvMounts.h"
#include "Server/mounts/OrvPendingWrites.h"

#include "platform/Log.h"
#include "platform/SharedDefaults.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

// Backs the account settings with a facade and keeps published copies of what it reads. start()
// loads the switches and calls refresh(), which blanks the old account's repair lists and starts
// the loaders. Those chain: loadSpaces() goes on to reloadRepairLists(), and that to
// reloadDocuments(), each doing its slow read through facadeWork. Each loader notes the account
// before its read and compares it afterwards, so a result that arrives after a change of user is
// dropped. The setters store a change through the facade and patch the published row instead of
// loading again.
OrvAccountFacade& OrvAccountModel::facade() const {
    if (!context_.facade) throw std::logic_error("the account model has no facade");
    return *context_.facade;
}

const std::string& OrvAccountModel::webDomain() const { return facade().webDomain; }

// The facade's own background hook wins when it is set. The context's worker pool is the fallback,
// so context_.workers must be there whenever the hook is not.
void OrvAccountModel::runInBackground(std::function<void()> work) {
    if (facade().background)
        facade().background(std::move(work));
    else
        context_.workers->async(std::move(work));
}

std::optional<std::string> OrvAccountModel::sessionUser() const {
    const auto session = facade().session();
    if (!session) return std::nullopt;
    return session->userId;
}

// The session is read anew on each call. Two empty values are equal, so work begun while signed
// out still counts as current if nobody has signed in since.
bool OrvAccountModel::sameAccount(const std::optional<std::string>& account) const { return sessionUser() == account; }

// Missing defaults and a missing list both read as empty. For the lists of disabled ids that means
// everything is switched on.
std::vector<std::string> OrvAccountModel::stringList(const std::string& key) const {
    if (!facade().defaults) return {};
    return facade().defaults->stringListValue(key).value_or(std::vector<std::string>{});
}

namespace {

// The list under `key` with `id` in it or not, each once and sorted; other entries as they were.
void switchId(platform::SharedDefaults& defaults, const std::string& key, const std::string& id, bool off) {
    // The list is read inside the callback, from the object being changed, and not from an earlier
    // stringList() call that may be out of date.
    defaults.modify([&](nlohmann::json& object) {
        std::set<std::string> ids;
        if (const auto it = object.find(key); it != object.end() && it->is_array())
            for (const auto& entry : *it)
                if (entry.is_string()) ids.insert(entry.get<std::string>());
        // The list names what is switched off, so an id never seen before is on. With
        // ["b","a","b"] stored, switching "c" off writes ["a","b","c"]; switching "a" on instead
        // writes ["b"].
        if (off)
            ids.insert(id);
        else
            ids.erase(id);
        object[key] = nlohmann::json(std::vector<std::string>(ids.begin(), ids.end()));
    });
}

}  // namespace

void OrvAccountModel::start() {
    auto& f = facade();
    // The six switches are assigned directly and announced once by the notify below, not one by
    // one.
    folderChanges_ = f.isOn(OrvMounts::folderChangesKey);
    fileUploads_ = f.isOn(OrvMounts::fileUploadsKey);
    fileOrganization_ = f.isOn(OrvMounts::fileOrganizationKey);
    fileDeletion_ = f.isOn(OrvMounts::fileDeletionKey);
    fileSaves_ = f.isOn(OrvMounts::fileSavesKey);
    showDocs_ = f.isOn(OrvMounts::showDocsKey);
    changes_.notify();
    refresh();
    if (auto* center = context_.notificationCenter)
        sessionObserver_ = center->addObserver(
            std::string(OrvAuth::sessionDidChange), std::nullopt,
            [main = context_.mainThread, weak = std::weak_ptr<Life>(life_)](const platform::Notification&) {
                // The observer touches nothing of the model itself. The weak pointer is locked
                // only on the main thread, so a refresh still queued when the model goes away does
                // nothing.
                main->post([weak] {
                    if (auto life = weak.lock()) life->model->refresh();
                });
            });
}

void OrvAccountModel::refresh() {
    const auto session = facade().session();
    std::optional<std::string> who;
    if (session) who = session->email ? *session->email : session->userId;
    publish(signedInAs_, std::move(who));
    // Emptied before any loading starts, so the last account's saved changes and documents are not
    // on show while the new reads run.
    publish(pendingWrites_, std::vector<OrvPendingWrite>{});
    publish(recoveryStatus_, std::string());
    publish(uploadStatus_, std::string());
    publish(uploadsReadError_, std::optional<std::string>{});
    publish(documentRecovery_, std::vector<OrvDocumentRecovery>{});
    publish(documentRecoveryStatus_, std::string());
    if (signedInAs_)
        loadSpaces();
    else
        publish(spaces_, std::vector<SpaceRow>{});
    // Runs whether or not somebody is signed in, and does not wait for the listing started above.
    reloadRepairLists();
}

OrvAccountModel::SpaceRow OrvAccountModel::spaceRow(const OrvAuth::Space& space,
                                                    const std::vector<std::string>& disabled) const {
    SpaceRow row;
    row.id = space.id;
    row.name = space.name;
    row.archived = space.archivedAt.has_value();
    // A space is enabled when its id is absent from the disabled list. The caller reads that list
    // once for all rows, while the project list below has a key per space.
    row.enabled = std::find(disabled.begin(), disabled.end(), space.id) == disabled.end();
    const auto off = stringList(OrvMounts::disabledProjectsKey(space.id));
    if (const auto projects = facade().projects(space.id))
        for (const auto& [id, title] : *projects)
            row.projects.push_back({id, title, std::find(off.begin(), off.end(), id) == off.end()});
    row.documentEditing = facade().documentEditingEnabled(space.id);
    return row;
}

// `done` runs on each path: at once after a change of user or a failed listing, otherwise at the
// end of the repair lists.
void OrvAccountModel::loadSpaces(std::function<void()> done) {
    const auto account = sessionUser();
    facadeWork([facade = context_.facade] { return facade->listSpaces(); },
               [this, account, done](OrvOutcome<std::vector<OrvAuth::Space>> listed) {
                   // A listing made for a user who has gone since is not theirs to show.
                   if (!sameAccount(account)) {
                       if (done) done();
                       return;
                   }
                   if (!listed.ok()) {
                       // A failed listing changes only the status text; the rows already published
                       // stay.
                       publish(status_, "Could not list spaces: " + errorText(listed.error()));
                       if (done) done();
                       return;
                   }
                   const auto disabled = stringList(std::string(OrvMounts::disabledSpacesKey));
                   std::vector<SpaceRow> rows;
                   rows.reserve(listed.value().size());
                   for (const auto& space : listed.value()) rows.push_back(spaceRow(space, disabled));
                   publish(spaces_, std::move(rows));
                   publish(status_, std::string());
                   reloadRepairLists(done);
               });
}

// The account compared here is the recovery account, not the session user, because it is the one
// whose saved changes are reported. If it changed during the read, the document step is skipped
// too.
void OrvAccountModel::reloadRepairLists(std::function<void()> done) {
    const auto account = facade().recoveryAccount();
    facadeWork([facade = context_.facade] { return facade->pendingWritesReport(); },
               [this, account, done](OrvOutcome<OrvPendingWritesReport> report) {
                   if (facade().recoveryAccount() != account) {
                       if (done) done();
                       return;
                   }
                   if (report.ok()) {
                       publish(pendingWrites_, report.value().writes);
                       publish(uploadsReadError_, report.value().uploadsError);
                   } else {
                       // Failure leaves the lists as they are and still goes on to the documents,
                       // which are read separately.
                       publish(recoveryStatus_, std::string(savedChangesUnreadable));
                   }
                   reloadDocuments(account, done);
               });
}

// Takes the account noted before the first read instead of asking again, so a change between the
// two reads is noticed as well.
void OrvAccountModel::reloadDocuments(const std::optional<std::string>& account, std::function<void()> done) {
    facadeWork([facade = context_.facade] { return facade->documentRecovery(); },
               [this, account, done](OrvOutcome<std::vector<OrvDocumentRecovery>> rows) {
                   if (facade().recoveryAccount() == account) {
                       if (rows.ok())
                           publish(documentRecovery_, std::move(rows.value()));
                       else
                           publish(documentRecoveryStatus_, std::string(documentRecoveryUnreadable));
                   }
                   if (done) done();
               });
}

// The choice is stored before the row is patched and the change is posted last, so whoever reacts
// to the post finds the new value. A space without a row is still stored and announced.
void OrvAccountModel::setSpace(const std::string& space, bool enabled) {
    if (facade().defaults) switchId(*facade().defaults, std::string(OrvMounts::disabledSpacesKey), space, !enabled);
    auto rows = spaces_;
    if (auto it = std::find_if(rows.begin(), rows.end(), [&](const SpaceRow& row) { return row.id == space; });
        it != rows.end()) {
        it->enabled = enabled;
        publish(spaces_, std::move(rows));
    }
    facade().postMountPreferencesDidChange();
}

void OrvAccountModel::setProject(const std::string& project, const std::string& space, bool enabled) {
    if (facade().defaults) switchId(*facade().defaults, OrvMounts::disabledProjectsKey(space), project, !enabled);
    auto rows = spaces_;
    if (auto it = std::find_if(rows.begin(), rows.end(), [&](const SpaceRow& row) { return row.id == space; });
        it != rows.end()) {
        auto& projects = it->projects;
        if (auto p = std::find_if(projects.begin(), projects.end(), [&](const ProjectRow& row) { return row.id == project; });
            p != projects.end()) {
            p->enabled = enabled;
            publish(spaces_, std::move(rows));
        }
    }
    // Only the one space is refreshed here, where setSpace() announces a change of the mount
    // preferences.
    facade().refreshSpace(space);
}

void OrvAccountModel::setDocumentEditing(bool on, const std::string& space) {
    if (!signedInAs_) return;
    facade().setDocumentEditingEnabled(on, space);
    auto rows = spaces_;
    if (auto it = std::find_if(rows.begin(), rows.end(), [&](const SpaceRow& row) { return row.id == space; });
        it != rows.end()) {
        it->documentEditing = on;
        publish(spaces_, std::move(rows));
    }
}

void OrvAccountModel::resetDocumentEditing(const std::string& space) {
    const auto account = sessionUser();
    // recoveringDocument_ also serves as the lock that keeps a second reset from starting while
    // one is under way.
    if (!account || recoveringDocument_) return;
    // Editing goes off before the reset begins, so it is off even when the reset fails, as the
    // failure text says.
    setDocumentEditing(false, space);
    publish(recoveringDocument_, true);
    facadeWork(
        [facade = context_.facade, account = *account, space] {
            // Uses the account noted at the start, so a user who signs in meanwhile does not have
            // their documents reset.
            facade->resetDocumentEditing(account, space);
            return true;
        },
        [this, account](OrvOutcome<bool> reset) {
            if (sameAccount(account))
                publish(status_, std::string(reset.ok() ? "Editing reset. Reopen documents before enabling editing "
                                                          "again. Saved edits were kept."
                                                        : "Editing is off. The reset could not finish; all saved "
                                                          "bases and edits were kept."));
            // Cleared outside the account check. Otherwise a change of user during the reset would
            // leave every later reset refused.
            publish(recoveringDocument_, false);
        });
}

// Field and key must be the same pair that start() reads; a new switch has to be added in both
// places.
void OrvAccountModel::setSwitch(bool& field, std::string_view key, bool on) {
    publish(field, on);
    facade().setOn(key, on);
}

void OrvAccountModel::setFolderChanges(bool on) { setSwitch(folderChanges_, OrvMounts::folderChangesKey, on); }
void OrvAccountModel::setFileUploads(bool on) { setSwitch(fileUploads_, OrvMounts::fileUploadsKey, on); }
void OrvAccountModel::setFileOrganization(bool on) {
    setSwitch(fileOrganization_, OrvMounts::fileOrganizationKey, on);
}
void OrvAccountModel::setFileDeletion(bool on) { setSwitch(fileDeletion_, OrvMounts::fileDeletionKey, on); }
void OrvAccountModel::setFileSaves(bool on) { setSwitch(fileSaves_, OrvMounts::fileSavesKey, on); }
void OrvAccountModel::setShowDocs(bool on) { setSwitch(showDocs_, OrvMounts::showDocsKey, on); }

void OrvAccountModel::beginSignOut() {
    publish(busy_, true);
    signOut();
}

// busy_ is raised by beginSignOut(), not here, but lowered here on success and failure alike. The
// name and the lists are left to refresh().
void OrvAccountModel::signOut() {
    facadeWork(
        [facade = context_.facade] {
            facade->signOut();
            return true;
        },
        [this](OrvOutcome<bool>) {
            publish(busy_, false);
            publish(status_, std::string());
        });
}
