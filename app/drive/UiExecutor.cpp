/*
 * Maps the executor interface onto a serial queue, which supplies the order, the delays and the
 * clock.
 */
#include "app/drive/UiExecutor.h"

#include "platform/SerialQueue.h"

namespace accountdrive {

void QueueExecutor::post(std::function<void()> work) { queue_.async(std::move(work)); }

DelayedWork QueueExecutor::postAfter(platform::Duration delay, std::function<void()> work) {
    auto item = queue_.asyncAfter(delay, std::move(work));
    // The handle still reads as set after the work has run; only cancel() or a new assignment
    // clears it.
    return DelayedWork([item]() mutable { item.cancel(); });
}

platform::MonoTime QueueExecutor::now() const { return queue_.clock()->now(); }

}  // namespace accountdrive
