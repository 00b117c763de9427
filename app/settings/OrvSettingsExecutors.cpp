/*
 * Binds the background executor to the shared worker pool and the main one to a queued call on the
 * application object, which runs on a later turn of the event loop even when posted from the main
 * thread.
 */
#include "app/settings/OrvSettingsExecutors.h"

#include "platform/WorkerPool.h"

#include <QCoreApplication>
#include <QMetaObject>

OrvSettingsExecutors OrvSettingsExecutors::application() {
    OrvSettingsExecutors executors;
    executors.background = [](std::function<void()> work) { platform::WorkerPool::shared().async(std::move(work)); };
    executors.main = [](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    };
    return executors;
}
