// What the account model's settings part reaches of the engine: the session (who is signed in, the
// spaces listing, sign-out), the shared defaults of the space and project switches, and the drive
// facade in process (projects, switches, document editing, the repair lists and their repairs).
// The application binds it to OrvAuth and OrvMounts; a test scripts the parts it steps.
//
// Every call may block: the model makes them on its background executor, except the switch
// setters and the reads of creation, which are quick and made on the main thread as the facade
// allows. The repairs answer their completion once, on any thread.
#pragma once

#include "Server/journal/OrvPendingWrite.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/session/OrvAuth.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class OrvMultipartError;
struct OrvDocumentRecovery;
struct OrvPendingWritesReport;
namespace platform {
class NotificationCenter;
class SharedDefaults;
}  // namespace platform

struct OrvAccountFacade {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    using Work = std::function<void()>;

    // ---- the session ----
    std::function<std::optional<OrvAuth::Session>()> session;
    std::function<std::vector<OrvAuth::Space>()> listSpaces;
    std::function<void()> signOut;

    // ---- the switches ----
    // Holds "orv.disabledSpaces" and "orv.disabledProjects.<space>".
    std::shared_ptr<platform::SharedDefaults> defaults;
    // Posts "io.orvale.drive.mountPreferencesDidChange" in the process.
    std::function<void()> postMountPreferencesDidChange;
    // The value of a switch of the drive ("orv.showDocs" or one of the five change switches) and
    // its setter, which stores it and re-applies it to the live tree builders.
    std::function<bool(std::string_view key)> isOn;
    std::function<void(std::string_view key, bool on)> setOn;
    std::function<std::optional<Pairs>(const std::string& space)> projects;
    std::function<void(const std::string& space)> refreshSpace;
    std::function<bool(const std::string& space)> documentEditingEnabled;
    std::function<void(bool on, const std::string& space)> setDocumentEditingEnabled;
    std::function<void(const std::string& account, const std::string& space)> resetDocumentEditing;

    // ---- the repair lists and their repairs ----
    std::function<std::optional<std::string>()> recoveryAccount;
    std::function<OrvPendingWritesReport()> pendingWritesReport;
    std::function<std::vector<OrvDocumentRecovery>()> documentRecovery;
    // None: confirmed online.
    std::function<void(const OrvPendingWrite&, std::function<void(const std::optional<OrvWriteError>&)>)> retryWrite;
    std::function<void(const OrvPendingWrite&, std::function<void(const std::variant<bool, OrvWriteError>&)>)>
        dismissWrite;
    // None: discarded.
    std::function<void(const OrvPendingWrite&, std::function<void(const std::optional<OrvMultipartError>&)>)>
        discardUpload;
    std::function<std::optional<std::string>(const OrvDocumentRecovery&)> retryDocumentSave;
    std::function<void(const OrvDocumentRecovery&)> clearDocumentSave;
    std::function<std::string(const OrvDocumentRecovery&)> documentRecoveryMarkdown;

    // ---- the application ----
    // The service's web domain in the texts that name the website ("" when none is configured).
    std::string webDomain;
    // Runs blocking work off the main thread; unset: the model's worker pool.
    std::function<void(Work)> background;

    // The web domain of a website origin: its host, with its port unless it is the scheme's own
    // ("https://app.example:8443/x" gives "app.example:8443"); "" for none.
    static std::string webDomainOf(std::string_view origin);

    // Over OrvAuth `auth`, OrvMounts and the engine's facade scope of the process, posting on
    // `center`; `webDomain` from the configured website.
    static std::shared_ptr<OrvAccountFacade> engine(OrvAuth& auth, std::shared_ptr<platform::SharedDefaults> defaults,
                                                    platform::NotificationCenter* center, std::string webDomain);
};
