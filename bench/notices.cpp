// Notices on the desktop's notification service: 1,000 notices through the refusal notifier (the
// center's settings read, the delivery gate, the generic poster and the D-Bus notification center)
// against the floor of 1,000 raw QDBusMessage Notify calls of the same content, both sent to the
// test desktop's notification server on a private session bus, both pipelined (every call sent
// before the replies are awaited), in the same run:
//   floor_s   the raw calls until their last reply;
//   ours_s    the notices until the last add completion;
//   ratio     ours / floor.
// The program runs itself again under tests/app/desktop's with-desktop-session when the test
// desktop does not answer.
#include "app/drive/OrvRefusalNotifier.h"
#include "app/drive/UiExecutor.h"
#include "app/drive/qt/FreedesktopNotificationCenter.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "bench/BenchDesktop.h"
#include "tests/app/support/DesktopProbe.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Center = accountdrive::UserNotificationCenter;

constexpr int notices = 1000;
constexpr const char* title = "New files from your team";
constexpr const char* body = "\u201Cvocals.wav\u201D was added to Spring Album.";
constexpr const char* thread = "orv.teammates";

// The center, counting the add completions it answers.
class CountingCenter final : public Center {
public:
    explicit CountingCenter(std::shared_ptr<Center> real) : real_(std::move(real)) {}
    void getNotificationSettings(std::function<void(Settings)> completion) override {
        real_->getNotificationSettings(std::move(completion));
    }
    void requestAuthorization(std::function<void(bool, Failure)> completion) override {
        real_->requestAuthorization(std::move(completion));
    }
    void add(const Request& request, std::function<void(Failure)> completion) override {
        real_->add(request, [this, completion = std::move(completion)](Failure failure) {
            if (failure) ++failures;
            ++answered;
            completion(std::move(failure));
        });
    }
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override {
        real_->removeDeliveredNotifications(identifiers);
    }
    void setDelegate(std::weak_ptr<Delegate> delegate) override { real_->setDelegate(std::move(delegate)); }

    int answered = 0;  // the GUI thread
    int failures = 0;  // the GUI thread

private:
    std::shared_ptr<Center> real_;
};

template <class Done>
void runUntil(Done done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The floor: Notify as the center sends it, without our layers.
double rawNotifies() {
    auto bus = QDBusConnection::sessionBus();
    QVariantMap hints;
    hints.insert(QStringLiteral("x-orvale-thread"), QString::fromLatin1(thread));
    int answered = 0;
    int failures = 0;
    std::vector<std::unique_ptr<QDBusPendingCallWatcher>> watches;
    watches.reserve(notices);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < notices; ++i) {
        auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                      QStringLiteral("/org/freedesktop/Notifications"),
                                                      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        message << QStringLiteral("Orvale") << 0u << QString() << QString::fromUtf8(title) << QString::fromUtf8(body)
                << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << -1;
        watches.push_back(std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(message)));
        QObject::connect(watches.back().get(), &QDBusPendingCallWatcher::finished, [&](QDBusPendingCallWatcher* call) {
            QDBusPendingReply<uint> reply = *call;
            if (reply.isError()) ++failures;
            ++answered;
        });
    }
    runUntil([&] { return answered == notices; });
    const double elapsed = seconds(start);
    if (failures) throw std::runtime_error("the notification server refused raw Notify calls");
    return elapsed;
}

// Ours: each notice reads the center's settings, passes the gate and is posted.
double notifierNotices(OrvRefusalNotifier& notifier, CountingCenter& center) {
    // The server's name owner and capabilities are read once, before the clock starts.
    bool known = false;
    center.getNotificationSettings([&](Center::Settings) { known = true; });
    runUntil([&] { return known; });
    center.answered = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < notices; ++i) {
        center.getNotificationSettings([&notifier, &center, i](Center::Settings settings) {
            notifier.whenAllowed(settings, center, "teammate-files notice", [&notifier, i](Center& allowed) {
                notifier.postNotice(allowed, title, body, thread, std::nullopt, "orv.teammates.bench-" + std::to_string(i),
                                    "teammate-files notice");
            });
        });
    }
    runUntil([&] { return center.answered == notices; });
    const double elapsed = seconds(start);
    if (center.failures) throw std::runtime_error("the notification server refused notices");
    return elapsed;
}

void BM_Notices(benchmark::State& state) {
    apptest::DesktopProbe desktop(apptest::DesktopProbe::Wait::blocked);
    platform::SerialQueue queue("ui");
    accountdrive::QueueExecutor ui(queue);
    auto center = std::make_shared<CountingCenter>(std::make_shared<FreedesktopNotificationCenter>());
    auto notifier = OrvRefusalNotifier::make({center, platform::systemWallClock(), &ui, {}});
    double floor = 0;
    double ours = 0;
    for (auto _ : state) {
        desktop.reset();
        floor = rawNotifies();
        desktop.reset();
        ours = notifierNotices(*notifier, *center);
    }
    desktop.reset();
    state.counters["floor_s"] = floor;
    state.counters["ours_s"] = ours;
    state.counters["ratio"] = ours / floor;
}
BENCHMARK(BM_Notices)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (int code = benchdesktop::ensureDesktop(argc, argv, ORVALE_DESKTOP_LAUNCHER, false, "bench_notices")) return code;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
