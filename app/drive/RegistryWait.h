// Waiting for the domain registry's answer from a blocking step of the account drive.
#pragma once

#include "platform/DomainManager.h"

#include <chrono>
#include <functional>

namespace accountdrive {

// Starts a registry operation and waits for its completion; throws its error, or
// DomainError::timedOut when no answer comes within `wait`.
void awaitRegistry(const std::function<void(platform::DomainManager::Completion)>& start,
                   std::chrono::milliseconds wait = platform::DomainManager::defaultWait);

}  // namespace accountdrive
