// What the local API server needs of a backend (the domain backends and the account backend).
#pragma once

#include "Common/CommonError.h"
#include "Common/Entry.h"
#include "Server/api/HttpMessage.h"

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>

namespace platform {
class SerialQueue;
}

namespace api {

class BackendCallRegistration;

class DispatchBackend {
public:
    virtual ~DispatchBackend() = default;

    // Written in front of the request path in the dispatcher's log lines.
    virtual std::string displayName() const = 0;

    // The coding context of the backend's JSON encoder and decoder: the domain's root and trash
    // item identifiers (none for the account backend). Arguments are decoded and return records
    // and error replies encoded inside a DomainService::CodingScope built from it.
    virtual DomainService::CodingScope::Info codingInfo() const = 0;

    // The serial queue on which the backend's operations run, one at a time.
    virtual platform::SerialQueue& queue() = 0;

    // Approves a request before its arguments are looked at. `headers` has lower-cased names.
    // Throws CommonError to refuse; changes nothing.
    virtual void checkForDomainApproval(const HeaderMap& headers, const std::string& path) = 0;

    // True for a domain backend with a tree builder (an account domain of the service): its calls
    // skip the debug hooks and its data replies are written at once.
    virtual bool hasTreeBuilder() const { return false; }

    // The engine is stopping (or the backend is being replaced): work of the backend still
    // waiting, such as a call to the service, ends now instead of holding the stop. Called before
    // the local API's connections are joined; nothing by default.
    virtual void stop() {}

    // Every backend class also provides
    //     static void registerCalls(api::BackendCallRegistration&);
    // which registers each of its operations once (see DispatchBackendType).
};

template <class B>
concept DispatchBackendType = std::derived_from<B, DispatchBackend> && requires(BackendCallRegistration& registration) {
    { B::registerCalls(registration) } -> std::same_as<void>;
};

// A backend of routes of its own (the application's facade) that answer only the holder of the
// local client key, whatever domain the request names. Its routes are registered with the
// account and domain routes, before the server listens.
struct KeyedBackend {
    std::shared_ptr<DispatchBackend> backend;
    std::type_index type = typeid(void);
    std::function<void(BackendCallRegistration&)> registerCalls;

    template <DispatchBackendType B>
    static KeyedBackend of(std::shared_ptr<B> backend) {
        return {std::move(backend), typeid(B), [](BackendCallRegistration& registration) { B::registerCalls(registration); }};
    }
};

}  // namespace api
