/*
 * Sets up the facade backend and connects its routes to the local API. The dispatcher calls
 * registerCalls for the route table, and each route then runs on its connection's thread, so the
 * serial queue made here carries no facade route. stop() sets one shared flag, which the tests
 * handed out by stopping() read.
 */
#include "Server/mounts/OrvFacadeBackend.h"

#include "Server/journal/OrvUUID.h"
#include "platform/SerialQueue.h"

OrvFacadeBackend::OrvFacadeBackend() : queue_(std::make_unique<platform::SerialQueue>("facade")) {}

// Defined here, where SerialQueue is a complete type: the header only declares it, and destroying
// the unique_ptr needs its definition.
OrvFacadeBackend::~OrvFacadeBackend() = default;

platform::SerialQueue& OrvFacadeBackend::queue() { return *queue_; }

void OrvFacadeBackend::stop() { stopping_->store(true); }

// The test holds its own share of the flag, not `this`, so a call that outlives the backend can
// still ask it.
std::function<bool()> OrvFacadeBackend::stopping() const {
    return [stopping = stopping_] { return stopping->load(); };
}

void OrvFacadeBackend::registerCalls(api::BackendCallRegistration& registration) {
    route(registration, &OrvFacadeBackend::settings);
    route(registration, &OrvFacadeBackend::setSwitch);
    route(registration, &OrvFacadeBackend::setSpaceSetting);
    route(registration, &OrvFacadeBackend::spacesChanged);
    route(registration, &OrvFacadeBackend::projects);
    route(registration, &OrvFacadeBackend::refreshSpace);
    route(registration, &OrvFacadeBackend::spaceFolder);
    route(registration, &OrvFacadeBackend::locate);
    route(registration, &OrvFacadeBackend::domains);
    route(registration, &OrvFacadeBackend::removeDomain);
    route(registration, &OrvFacadeBackend::pending);
    route(registration, &OrvFacadeBackend::pendingAction);
    route(registration, &OrvFacadeBackend::documents);
    route(registration, &OrvFacadeBackend::documentAction);
    route(registration, &OrvFacadeBackend::resetDocuments);
    route(registration, &OrvFacadeBackend::transfers);
    route(registration, &OrvFacadeBackend::reconcile);
}

// Returns the text as it came, not lower-cased, so a lookup with the result has to ignore case
// itself.
std::string OrvFacadeBackend::requireUUID(std::string_view text, std::string_view what) {
    (void)what;
    if (!OrvUUID::parse(text)) throw CommonError::invalidParameters();
    return std::string(text);
}
