// The one set-up of the drive engine for every program that runs it (orvale-server and the
// application): the tree builders its domains get, and the facade environment, routes and path
// resolver, so that a process serves the same local API whichever program it is.
//
//   auto listener = std::make_shared<api::LocalListener>(api::LocalListener::open(port));  // port first
//   StandaloneServer::Options options;
//   options.container = folder;
//   options.listener = std::move(listener);
//   OrvEngineSetup::install(options);
//   auto server = StandaloneServer::make(std::move(options));
//   server->run();
#pragma once

#include "Server/backends/StandaloneServer.h"

namespace OrvEngineSetup {

// Sets the process's tree-builder factory: for the signed-in account's domain an OrvSource that
// follows one sync feed per shown space; for the test-space domain a flat one reading the space
// through the MCP client. Call once, before the engine runs.
void installTreeBuilders();

// Makes the engine the process's facade: the environment (the options' defaults and domain
// registry, which it sets when absent), the facade routes and the resolver of the file manager's
// paths. Call before the engine runs, with the options' container set.
void installFacade(StandaloneServer::Options& options);

// Both of the above.
void install(StandaloneServer::Options& options);

}  // namespace OrvEngineSetup
