/*
 * Follows a notification from a post to its observers, first inside one process and then across a
 * D-Bus session bus. Most tests build a center without a bus address and register lambdas that
 * record into locals; the token returned by addObserver keeps the registration alive, so it is
 * held for as long as deliveries are expected. Observers have run by the time post returns, which
 * lets the in-process tests check their records at once. The bus tests start a private
 * dbus-daemon, learn its address through a pipe and give it to the center and the listener; those
 * signals arrive later, so they are awaited with a deadline.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DistributedListener.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "tests/platform/TestFolder.h"
#include "tests/support/Process.h"

namespace platform {
namespace {

TEST(NotificationCenter, DeliversByNameAndObject) {
    NotificationCenter center(std::nullopt);
    std::vector<std::string> any, item7;
    // Without an object in the registration, posts of this name match whatever their object is,
    // even none; value_or writes "-" for the post that has none.
    auto all = center.addObserver("io.orvale.drive.ItemsChanged", std::nullopt,
                                  [&](const Notification& n) { any.push_back(n.object.value_or("-")); });
    auto one = center.addObserver("io.orvale.drive.ItemsChanged", "7",
                                  [&](const Notification& n) { item7.push_back(n.object.value_or("-")); });
    center.post("io.orvale.drive.ItemsChanged", "7");
    center.post("io.orvale.drive.ItemsChanged", "8");
    center.post("io.orvale.drive.ItemsChanged");
    // Same object but another name, so neither observer may record it: any stays at three entries
    // and item7 at one.
    center.post("io.orvale.drive.AccountsDidChange", "7");
    EXPECT_EQ(any, (std::vector<std::string>{"7", "8", "-"}));
    EXPECT_EQ(item7, (std::vector<std::string>{"7"}));

    // Resetting one token ends that registration alone. The next post takes any from 3 to 4
    // entries while item7 stays at 1.
    one.reset();
    center.post("io.orvale.drive.ItemsChanged", "7");
    EXPECT_EQ(item7.size(), 1u);
    EXPECT_EQ(any.size(), 4u);
}

TEST(NotificationCenter, PayloadsReachObserversInProcessOnly) {
    NotificationCenter center(std::nullopt);
    std::vector<int> seen;
    auto token = center.addObserver("io.orvale.drive.list", std::nullopt, [&](const Notification& n) {
        // The pointer form of any_cast gives null when the payload is empty or holds another type,
        // so such a post leaves seen as it was instead of throwing.
        if (const auto* list = std::any_cast<std::vector<int>>(&n.payload)) seen = *list;
    });
    center.post("io.orvale.drive.list", std::nullopt, std::vector<int>{1, 2});
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    center.post("io.orvale.drive.list");
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));  // no payload: nothing to read
}

TEST(NotificationCenter, ObserverMayRemoveItselfAndFailuresAreContained) {
    LogCapture capture;
    NotificationCenter center(std::nullopt);
    int calls = 0;
    // Declared ahead of the handler, which captures it by reference to drop its own registration
    // during its own call.
    ObserverToken self;
    self = center.addObserver("n", std::nullopt, [&](const Notification&) {
        ++calls;
        // This reset runs inside the delivery it ends, so it must not wait for that delivery to
        // finish: it would be waiting for itself.
        self.reset();
    });
    // Throws on both posts. The center has to catch and log each exception, or the first post
    // would throw into the test and the count of 2 could not be reached.
    auto thrower = center.addObserver("n", std::nullopt, [](const Notification&) { throw std::runtime_error("bad observer"); });
    center.post("n");
    center.post("n");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(capture.count("bad observer"), 2u);

    // A token outliving its center is harmless.
    auto* shortLived = new NotificationCenter(std::nullopt);
    auto token = shortLived->addObserver("n", std::nullopt, [](const Notification&) {});
    // Deleted by hand because a center on the stack, declared before its token, would be destroyed
    // after it, and the reset below needs the opposite order.
    delete shortLived;
    token.reset();
}

// A handler that waits for a queue whose work posts to the same observer must not deadlock: no lock
// of the observer may be held while its handler runs.
TEST(NotificationCenter, HandlerMayWaitForAnotherThreadThatPostsToItsObserver) {
    NotificationCenter center(std::nullopt);
    SerialQueue queue("io.orvale.drive.test.notifications");
    std::vector<std::string> seen;  // ordered by the sync below
    auto token = center.addObserver("n", std::nullopt, [&](const Notification& n) {
        seen.push_back(n.object.value_or("-"));
        // The inner post delivers on the queue's thread while the outer handler is blocked in sync
        // on the test thread, so two deliveries to one observer overlap. The check for "outer"
        // stops the inner delivery from calling sync again, this time from the queue's own thread,
        // which the queue refuses.
        if (n.object == "outer") queue.sync([&] { center.post("n", "inner"); });
    });
    center.post("n", "outer");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

// Removing an observer from another thread still returns only after its running delivery ended.
TEST(NotificationCenter, RemovalFromAnotherThreadWaitsForTheRunningDelivery) {
    NotificationCenter center(std::nullopt);
    std::promise<void> entered;
    std::promise<void> removing;
    auto removingSignal = removing.get_future().share();
    std::atomic<bool> handlerDone{false};
    auto token = center.addObserver("n", std::nullopt, [&](const Notification&) {
        entered.set_value();
        // Keeps the delivery running until the remover is about to reset the token; the deadline
        // keeps a broken handshake from blocking here for good.
        ASSERT_EQ(removingSignal.wait_for(testing::kDeadline), std::future_status::ready);
        // Set as the handler's last step, so a reset that returned too early could still read
        // false.
        handlerDone = true;
    });
    // A plain bool is enough: the remover writes it and the test reads it only after join.
    bool doneWhenRemoved = false;
    std::thread remover([&] {
        entered.get_future().wait();
        // Must come before the reset. The reset waits for the handler and the handler waits for
        // this signal, so in the other order both would be stuck until the deadline.
        removing.set_value();
        token.reset();
        doneWhenRemoved = handlerDone.load();
    });
    center.post("n");
    remover.join();
    EXPECT_TRUE(doneWhenRemoved);
    EXPECT_FALSE(token);
}

TEST(NotificationCenter, WithoutABusDistributedNotificationsStayLocalAndQuiet) {
    // No address at all and an address nobody listens on must behave alike: observers in the
    // process are served and no bus is reported.
    for (const std::optional<std::string>& address : {std::optional<std::string>(), std::optional<std::string>("unix:path=/nonexistent/orvale-bus")}) {
        // Created anew for each address, so both cases count their records from zero. Two posts
        // give two deliveries but a single record.
        LogCapture capture;
        NotificationCenter center(address);
        int delivered = 0;
        auto token = center.addObserver("io.orvale.drive.sessionDidChange", std::nullopt, [&](const Notification&) { ++delivered; });
        center.postDistributed("io.orvale.drive.sessionDidChange");
        center.postDistributed("io.orvale.drive.sessionDidChange");
        EXPECT_EQ(delivered, 2);
        EXPECT_FALSE(center.hasBus());
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u) << address.value_or("no address");  // said once, at debug
        EXPECT_EQ(records[0].level, LogLevel::debug);
        EXPECT_EQ(records[0].category, "notifications");
    }
}

// Runs a private session bus for one test and ends it (and reaps it) afterwards.
class PrivateBus {
public:
    // Starts the daemon and blocks until its address line has been read. If the program cannot be
    // executed, the child exits with 127, the pipe reaches end of file and address_ stays empty.
    PrivateBus() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // From here both processes hold the write end. The parent has to close its copy before
        // reading, or it would not see end of file when the child dies.
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) ::dup2(devnull, 2);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        // pid_ keeps its -1 here, so the destructor has nothing to end.
        if (child < 0) {
            ::close(fds[0]);
            return;
        }
        pid_ = child;
        // The daemon prints its address once it listens; end of file means it failed to start.
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(fds[0]);
    }
    ~PrivateBus() {
        // The guard matters because kill with -1 signals every process the user may signal. A
        // child that failed to start the daemon has a valid pid too and still needs reaping.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Both parts are needed: a child that could not run the daemon leaves a valid pid_ but no
    // address.
    bool running() const { return !address_.empty() && pid_ > 0; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
};

TEST(NotificationCenter, DistributedNotificationIsASignalOnTheSessionBus) {
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";

    GMainContext* context = g_main_context_new();
    // GDBus calls signal handlers in the context that was the thread default when subscribing.
    // Pushing this one first means the callback runs only while the loop below iterates it, on
    // this thread, so received needs no lock.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(listener, nullptr) << (error ? error->message : "");
    std::vector<std::pair<std::string, std::string>> received;
    const guint subscription = g_dbus_connection_signal_subscribe(
        listener, nullptr, NotificationCenter::busInterface, NotificationCenter::busSignal, NotificationCenter::busObjectPath,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
            const gchar* name = nullptr;
            const gchar* object = nullptr;
            // The & in the format borrows pointers into parameters instead of copying. They last
            // only as long as the variant, so emplace_back copies them into strings right here.
            g_variant_get(parameters, "(&s&s)", &name, &object);
            static_cast<std::vector<std::pair<std::string, std::string>>*>(data)->emplace_back(name, object);
        },
        &received, nullptr);
    // Make sure the match rule is installed before the signal is sent.
    GVariant* ping = g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    // The bus handles one connection's messages in order, so a reply to GetId shows that the
    // earlier subscription request was processed.
    if (ping) g_variant_unref(ping);

    {
        NotificationCenter center(bus.address());
        int local = 0;
        auto token = center.addObserver("io.orvale.drive.ItemsChanged", std::nullopt, [&](const Notification&) { ++local; });
        EXPECT_TRUE(center.hasBus());
        center.postDistributed("io.orvale.drive.ItemsChanged", "42");
        // A plain post stays in the process, and its name differs from the observed one, so local
        // remains 1.
        center.post("io.orvale.drive.localOnly", "1");
        EXPECT_EQ(local, 1);
    }  // destruction flushes the connection

    // Wait for the signal with a deadline: a timeout source ends the wait if it never comes.
    bool timedOut = false;
    GSource* timeout = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(testing::kDeadline).count()));
    g_source_set_callback(
        timeout, [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timedOut, nullptr);
    g_source_attach(timeout, context);
    while (received.empty() && !timedOut) g_main_context_iteration(context, TRUE);
    // The creation reference is still held, so this is valid even after the callback removed the
    // source. If it has not fired, destroying it keeps the context from holding a pointer to the
    // local timedOut.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "io.orvale.drive.ItemsChanged");
    EXPECT_EQ(received[0].second, "42");

    // The subscription carries a raw pointer to received, so it ends while that vector still
    // exists.
    g_dbus_connection_signal_unsubscribe(listener, subscription);
    g_dbus_connection_close_sync(listener, nullptr, nullptr);
    g_object_unref(listener);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}


TEST(NotificationCenter, OtherProcessesPostsArriveOnceAndOwnPostsAreNotRepeated) {
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    NotificationCenter center(bus.address());
    // The test runs no main loop, so signals from the bus are delivered on another thread while
    // the test thread reads the vector.
    std::mutex mutex;
    std::vector<std::string> received;
    auto token = center.addObserver("io.orvale.drive.ItemsChanged", std::nullopt, [&](const Notification& n) {
        std::lock_guard guard(mutex);
        received.push_back(n.object.value_or("<none>"));
    });
    DistributedListener listener(center, bus.address());
    ASSERT_TRUE(listener.listening());
    // Takes the lock itself, so it must not be called with the mutex held; std::mutex is not
    // recursive.
    auto count = [&] {
        std::lock_guard guard(mutex);
        return received.size();
    };
    // This post also goes out on the bus. It must not come back through the listener, or "1" would
    // stand in the list twice.
    center.postDistributed("io.orvale.drive.ItemsChanged", "1");  // delivered in-process, once
    // Another process posts, as a drive tool would.
    for (const char* object : {"2", ""}) {
        // As a bus client (--session: with the bus's hello), the bus being the private one.
        auto sent = testsupport::run({"gdbus", "emit", "--session", "--object-path", NotificationCenter::busObjectPath,
                                      "--signal",
                                      std::string(NotificationCenter::busInterface) + "." + NotificationCenter::busSignal,
                                      "'io.orvale.drive.ItemsChanged'", "'" + std::string(object) + "'"},
                                     {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        ASSERT_EQ(sent.exitCode, 0) << sent.err;
    }
    const auto until = std::chrono::steady_clock::now() + testing::kDeadline;
    while (count() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The listener is still active, so the comparison needs the lock as well.
    std::lock_guard guard(mutex);
    EXPECT_EQ(received, (std::vector<std::string>{"1", "2", "<none>"}));
}

TEST(NotificationCenter, AListenerWithoutABusListensToNothing) {
    NotificationCenter center(std::nullopt);
    EXPECT_FALSE(DistributedListener(center, std::nullopt).listening());
    EXPECT_FALSE(DistributedListener(center, "unix:path=/nonexistent/orvale-bus").listening());
}

}  // namespace
}  // namespace platform
