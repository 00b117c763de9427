// The application facade on the local API: one route per facade operation, answering only the
// local client key (the dispatcher checks it, as for the account routes). Every route runs on the
// connection's own thread, never on a backend's or a feed's queue: a facade call may wait on a
// builder or a feed, and those queues must stay free for the work it waits on.
//
// The engine's process registers it through StandaloneServer::Options::keyedBackends:
//   options.keyedBackends.push_back(api::KeyedBackend::of(std::make_shared<OrvFacadeBackend>()));
//
// Refusals are CommonErrors: invalidParameters for ids of the wrong form, refused (a text for the
// user) for what the facade will not do.
#pragma once

#include "Common/OrvFacade.h"
#include "Common/OrvFacadeReports.h"
#include "Server/api/BackendCallRegistration.h"
#include "Server/api/DispatchBackend.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {
class SerialQueue;
}

class OrvFacadeBackend final : public api::DispatchBackend {
public:
    OrvFacadeBackend();
    ~OrvFacadeBackend() override;

    static void registerCalls(api::BackendCallRegistration& registration);

    std::string displayName() const override { return "facade"; }
    DomainService::CodingScope::Info codingInfo() const override { return {}; }
    // Never used: every facade route is queue-exempt.
    platform::SerialQueue& queue() override;
    // The dispatcher checked the local client key already.
    void checkForDomainApproval(const api::HeaderMap&, const std::string&) override {}
    // The engine is stopping: the service calls of facade routes that ask `stopping()` end.
    void stop() override;
    // Answers true once stop() ran; for the cancel test of a route's calls to the service.
    std::function<bool()> stopping() const;

    // ---- settings and spaces (OrvFacadeSettingsRoutes.cpp) ----
    OrvFacade::SettingsReturn settings(const OrvFacade::SettingsParameter&);
    OrvFacade::SettingsReturn setSwitch(const OrvFacade::SetSwitchParameter& parameter);
    OrvFacade::SettingsReturn setSpaceSetting(const OrvFacade::SetSpaceSettingParameter& parameter);
    OrvFacade::SpacesChangedReturn spacesChanged(const OrvFacade::SpacesChangedParameter&);
    OrvFacade::ProjectsReturn projects(const OrvFacade::ProjectsParameter& parameter);
    OrvFacade::RefreshSpaceReturn refreshSpace(const OrvFacade::RefreshSpaceParameter& parameter);
    OrvFacade::SpaceFolderReturn spaceFolder(const OrvFacade::SpaceFolderParameter& parameter);
    OrvFacade::LocateReturn locate(const OrvFacade::LocateParameter& parameter);

    // ---- domains (OrvFacadeDomainRoutes.cpp) ----
    OrvFacade::DomainsReturn domains(const OrvFacade::DomainsParameter&);
    OrvFacade::RemoveDomainReturn removeDomain(const OrvFacade::RemoveDomainParameter& parameter);

    // ---- reports and repairs (OrvFacadeReportRoutes.cpp) ----
    OrvFacade::PendingReturn pending(const OrvFacade::PendingParameter&);
    OrvFacade::PendingActionReturn pendingAction(const OrvFacade::PendingActionParameter& parameter);
    OrvFacade::DocumentsReturn documents(const OrvFacade::DocumentsParameter&);
    OrvFacade::DocumentActionReturn documentAction(const OrvFacade::DocumentActionParameter& parameter);
    OrvFacade::ResetDocumentsReturn resetDocuments(const OrvFacade::ResetDocumentsParameter& parameter);
    OrvFacade::TransfersReturn transfers(const OrvFacade::TransfersParameter& parameter);
    OrvFacade::ReconcileReturn reconcile(const OrvFacade::ReconcileParameter& parameter);

    // ---- argument checks shared by the routes ----

    // `text` when it is a UUID (either case); else invalidParameters.
    static std::string requireUUID(std::string_view text, std::string_view what);

private:
    // Registers a route that runs on the connection's thread.
    template <class P, class R>
    static void route(api::BackendCallRegistration& registration, R (OrvFacadeBackend::*operation)(const P&)) {
        static_assert(P::queueExempt, "a facade route runs on the connection's thread");
        registration.registerBackendCall(operation);
    }

    std::unique_ptr<platform::SerialQueue> queue_;
    const std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};
