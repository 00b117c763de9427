// The tree builders the headless engine gives its domains: for the signed-in account's domain,
// an OrvSource following one sync feed per shown space; for the test-space domain, a flat one
// reading the space through the MCP client.
#pragma once

namespace treebuilders {

// Sets the process's OrvTreeBuilderFactory. Call once, before the engine runs.
void install();

}  // namespace treebuilders
