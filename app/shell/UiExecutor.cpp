/*
 * Runs work on the GUI thread by queuing it to a context object that lives there. With a real
 * clock, delayed work becomes a Qt timer; with a manual one it waits in a list guarded by a mutex,
 * and an advance of the clock moves what is due into the same queue. The factory must call
 * subscribe() after construction, or advances would go unnoticed.
 */
#include "app/shell/UiExecutor.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

class QtUiExecutor final : public UiExecutor, public std::enable_shared_from_this<QtUiExecutor> {
public:
    explicit QtUiExecutor(std::shared_ptr<platform::MonotonicClock> clock)
        : clock_(std::move(clock)), context_(new QObject(QCoreApplication::instance())) {}

    void subscribe() {
        if (!clock_->isManual()) return;
        // shared_from_this() works only once a shared_ptr owns the object, so this cannot be done
        // in the constructor. The weak pointer keeps the clock's callback from holding the
        // executor alive.
        std::weak_ptr<QtUiExecutor> weak = shared_from_this();
        subscription_ = clock_->onAdvance([weak] {
            if (auto self = weak.lock()) self->postDue();
        });
    }

    ~QtUiExecutor() override {
        subscription_.reset();
        // The context belongs to the application (gone with it); queued work for it is dropped
        // with it.
        if (!context_) return;
        // A QObject may be deleted directly only on its own thread; from another, its event loop
        // has to do it.
        if (isUiThread())
            delete context_.data();
        else
            context_->deleteLater();
    }

    void post(std::function<void()> work) override {
        if (!context_) return;
        // Queued even when called on the GUI thread, so work is not run inside post() and keeps
        // its order.
        QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
    }

    void postAfter(platform::Duration delay, std::function<void()> work) override {
        if (clock_->isManual()) {
            {
                std::lock_guard guard(mutex_);
                delayed_.push_back({clock_->now() + delay, sequence_++, std::move(work)});
            }
            // Work with no delay is due already and would otherwise wait for the next advance.
            if (delay <= platform::Duration::zero()) postDue();
            return;
        }
        // Rounded up so that a timer is not asked to fire early: 1.2 ms becomes 2 ms. A negative
        // delay becomes 0.
        const auto ms = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(delay).count());
        // The timer is started from posted work because it needs the GUI thread's event loop.
        // singleShot is given an int, so longer delays are cut to INT32_MAX ms, about 24 days.
        post([context = context_, ms, work = std::move(work)]() mutable {
            QTimer::singleShot(static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)), context.data(), std::move(work));
        });
    }

    bool isUiThread() const override { return QThread::currentThread() == QCoreApplication::instance()->thread(); }
    const std::shared_ptr<platform::MonotonicClock>& clock() const override { return clock_; }

private:
    struct Delayed {
        platform::MonoTime due;
        std::uint64_t sequence;
        std::function<void()> work;
    };

    // Posts, in due order, the delayed work that the clock has reached.
    void postDue() {
        std::vector<Delayed> due;
        {
            std::lock_guard guard(mutex_);
            const auto now = clock_->now();
            // Work not yet due moves to the front and stays; the tail is taken out under the lock
            // and posted after its release.
            auto split = std::stable_partition(delayed_.begin(), delayed_.end(),
                                               [&](const Delayed& d) { return d.due > now; });
            due.assign(std::make_move_iterator(split), std::make_move_iterator(delayed_.end()));
            delayed_.erase(split, delayed_.end());
        }
        // The sequence settles ties: (due 5, no. 2), (5, no. 1), (3, no. 7) are posted as 7, 1, 2.
        std::sort(due.begin(), due.end(), [](const Delayed& a, const Delayed& b) {
            return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
        for (auto& d : due) post(std::move(d.work));
    }

    std::shared_ptr<platform::MonotonicClock> clock_;
    QPointer<QObject> context_;
    platform::ClockSubscription subscription_;
    std::mutex mutex_;               // guards delayed_, sequence_
    std::vector<Delayed> delayed_;   // manual clock only
    std::uint64_t sequence_ = 0;
};

}  // namespace

std::shared_ptr<UiExecutor> makeQtUiExecutor(std::shared_ptr<platform::MonotonicClock> clock) {
    // A null clock means the system's monotonic clock.
    auto executor = std::make_shared<QtUiExecutor>(clock ? std::move(clock) : platform::systemMonotonicClock());
    executor->subscribe();
    return executor;
}
