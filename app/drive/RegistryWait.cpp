/*
 * Turns the registry's asynchronous completion into a blocking call that returns on success and
 * throws on an error or a timeout.
 */
#include "app/drive/RegistryWait.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace accountdrive {

void awaitRegistry(const std::function<void(platform::DomainManager::Completion)>& start, std::chrono::milliseconds wait) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        // The outer optional says whether an answer came, the inner one whether it was an error;
        // an answer holding none is success.
        std::optional<std::optional<platform::DomainError>> answer;
    };
    // Shared with the completion, so an answer that comes after the timeout still writes to live
    // memory.
    auto state = std::make_shared<State>();
    start([state](std::optional<platform::DomainError> error) {
        std::lock_guard lock(state->mutex);
        state->answer.emplace(std::move(error));
        state->done.notify_all();
    });
    // Locked only after start returns, so a completion that runs inside start cannot deadlock; the
    // predicate then sees its answer without waiting.
    std::unique_lock lock(state->mutex);
    if (!state->done.wait_for(lock, wait, [&] { return state->answer.has_value(); }))
        throw platform::DomainError(platform::DomainError::Code::timedOut, "the domain registry did not answer in time");
    if (*state->answer) throw **state->answer;
}

}  // namespace accountdrive
