// The desktop notification center over D-Bus against a test notification server on a private
// session bus (the launcher's): what Notify carries, replacing and closing, which clicks count,
// and a server that comes and goes.
#include "app/drive/OrvRefusalNotifier.h"
#include "app/drive/qt/FreedesktopNotificationCenter.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "tests/app/drive/TestNotificationServer.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

using Center = accountdrive::UserNotificationCenter;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "orvale-drive-tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

class Clicks final : public Center::Delegate {
public:
    void didReceive(const Center::Response& response, std::function<void()> completion) override {
        responses.push_back(response);
        completion();
    }
    std::vector<Center::Response> responses;
};

class FreedesktopCenterTest : public ::testing::Test {
protected:
    FreedesktopCenterTest() {
        application();
        QObject::connect(&ownerWatch_, &QDBusServiceWatcher::serviceOwnerChanged,
                         [this](const QString&, const QString&, const QString& owner) { ownerSeen_ = owner; });
    }

    template <class F>
    static bool until(F&& condition) {
        return QTest::qWaitFor(std::forward<F>(condition), 30000);
    }
    Center::Settings settings() {
        std::optional<Center::Settings> answer;
        center_->getNotificationSettings([&](Center::Settings s) { answer = s; });
        EXPECT_TRUE(until([&] { return answer.has_value(); }));
        return answer.value_or(Center::Settings{});
    }
    Center::Failure add(const Center::Request& request) {
        std::optional<Center::Failure> answer;
        center_->add(request, [&](Center::Failure failure) { answer = failure; });
        EXPECT_TRUE(until([&] { return answer.has_value(); }));
        return answer.value_or(std::string("no answer"));
    }
    static Center::Request request(std::string identifier, std::string body = "b", std::string thread = "") {
        Center::Request r;
        r.identifier = std::move(identifier);
        r.title = "Title & <i>more</i>";
        r.body = std::move(body);
        r.threadIdentifier = std::move(thread);
        return r;
    }

    // Whether the bus's news that the name changed hands reached this process: the center hears it
    // in the same delivery, so a notice sent after it meets the current server.
    bool ownerChangeDelivered() {
        const QString owner = QDBusConnection::sessionBus().interface()->serviceOwner(
            QString::fromLatin1(FreedesktopNotificationCenter::service));
        return until([&] { return ownerSeen_ == owner; });
    }

    platform::LogCapture log_;
    QDBusServiceWatcher ownerWatch_{QString::fromLatin1(FreedesktopNotificationCenter::service),
                                    QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForOwnerChange};
    QString ownerSeen_;
    std::shared_ptr<FreedesktopNotificationCenter> center_ = std::make_shared<FreedesktopNotificationCenter>();
};

// Without a server, notices are turned off: the gate drops them with its line, and a Notify
// sent anyway fails with the bus's error.
TEST_F(FreedesktopCenterTest, WithoutAServerNoticesAreTurnedOff) {
    EXPECT_EQ(settings().authorizationStatus, Center::AuthorizationStatus::denied);

    platform::SerialQueue queue("ui");
    accountdrive::QueueExecutor ui(queue);
    auto notifier = OrvRefusalNotifier::make({center_, platform::systemWallClock(), &ui, {}});
    notifier->notifyRefusal({"1:rename", "a.txt"});
    EXPECT_TRUE(until([&] { return log_.contains("snap-back notice not shown: notifications are turned off for Orvale"); }));

    const auto failure = add(request("orv.uploads.1"));
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("org.freedesktop.Notifications"), std::string::npos) << *failure;
}

// What a notice carries; a server that reads markup in bodies gets the service's names escaped.
TEST_F(FreedesktopCenterTest, NotifyCarriesTheNoticeAndEscapesBodiesForMarkup) {
    for (bool markup : {false, true}) {
        SCOPED_TRACE(markup ? "body-markup" : "plain bodies");
        QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
        if (markup) capabilities << QStringLiteral("body-markup");
        TestNotificationServer server(capabilities);
        ASSERT_TRUE(server.owns());
        ASSERT_TRUE(ownerChangeDelivered());
        EXPECT_EQ(settings().authorizationStatus, Center::AuthorizationStatus::authorized);
        EXPECT_EQ(add(request(markup ? "b" : "a", "\u201C<b>x</b> & co\u201D was added.", "orv.teammates")), std::nullopt);
        ASSERT_EQ(server.notices().size(), 1u);
        const auto notice = server.notices()[0];
        EXPECT_EQ(notice.appName, "Orvale");
        EXPECT_EQ(notice.replacesId, 0u);
        EXPECT_EQ(notice.summary, "Title & <i>more</i>");
        EXPECT_EQ(notice.body.toStdString(), markup ? "\u201C&lt;b&gt;x&lt;/b&gt; &amp; co\u201D was added."
                                                    : "\u201C<b>x</b> & co\u201D was added.");
        EXPECT_EQ(notice.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
        EXPECT_EQ(notice.hints.value(QStringLiteral("x-orvale-thread")).toString(), "orv.teammates");
        EXPECT_EQ(add(request("c")), std::nullopt);
        EXPECT_FALSE(server.notices().back().hints.contains(QStringLiteral("x-orvale-thread")));
    }
}

// A repeated identifier replaces its notice; a removal closes it; once the server closed a
// notice, the identifier starts a new one.
TEST_F(FreedesktopCenterTest, ARepeatedIdentifierReplacesItsNoticeUntilItIsClosed) {
    TestNotificationServer server;
    add(request("orv.needsAttention"));
    add(request("orv.needsAttention"));
    add(request("orv.uploads.1"));
    auto notices = server.notices();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[1].replacesId, notices[0].id);
    EXPECT_EQ(notices[2].id, 2u);

    center_->removeDeliveredNotifications({"orv.needsAttention", "never.shown"});
    EXPECT_TRUE(until([&] { return server.closed() == std::vector<uint>{notices[0].id}; }));
    add(request("orv.needsAttention"));
    EXPECT_EQ(server.notices().back().replacesId, 0u);

    // The server closed it: the next one is new. A click sent after the close is the mark that
    // the close has been taken in (one sender's signals arrive in order).
    auto clicks = std::make_shared<Clicks>();
    center_->setDelegate(clicks);
    add(request("mark"));
    server.dismiss(server.notices()[3].id);
    server.click(server.notices().back().id);
    ASSERT_TRUE(until([&] { return !clicks->responses.empty(); }));
    add(request("orv.needsAttention"));
    EXPECT_EQ(server.notices().back().replacesId, 0u);
}

// A click counts when the name's owner sends it for a notice of this process: the delegate gets
// the notice's identifier and user info. Another sender, another action or an unknown id: nothing.
TEST_F(FreedesktopCenterTest, OnlyTheOwnersClicksOnOurNoticesCount) {
    TestNotificationServer server;
    auto clicks = std::make_shared<Clicks>();
    center_->setDelegate(clicks);
    auto attention = request("orv.needsAttention");
    attention.userInfo["orv.open"] = "finderChanges";
    add(attention);
    const uint id = server.notices().back().id;

    // A foreign sender: its own connection, the same path and interface. Its signal has reached
    // the bus before the server's (the ping's answer comes after it), and the server's arrive in
    // order: once the good click is in, every other one was seen.
    auto foreign = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("foreign"));
    auto fake = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                           QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    fake << id << QStringLiteral("default");
    ASSERT_TRUE(foreign.send(fake));
    foreign.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
    server.click(id, QStringLiteral("snooze"));
    server.click(id + 100);
    server.click(id);
    ASSERT_TRUE(until([&] { return !clicks->responses.empty(); }));
    ASSERT_EQ(clicks->responses.size(), 1u);
    EXPECT_EQ(clicks->responses[0].actionIdentifier, "default");
    EXPECT_EQ(clicks->responses[0].request.identifier, "orv.needsAttention");
    EXPECT_EQ(clicks->responses[0].request.userInfo.at("orv.open"), "finderChanges");
    QDBusConnection::disconnectFromBus(QStringLiteral("foreign"));
}

// A server that answers Notify with an error: the poster's line names the notice and the bus's
// message, and the identifier is not taken as shown (the next one is a new notice).
TEST_F(FreedesktopCenterTest, ANotifyErrorIsTheNoticesFailure) {
    TestNotificationServer server;
    ASSERT_TRUE(ownerChangeDelivered());
    platform::SerialQueue queue("ui");
    accountdrive::QueueExecutor ui(queue);
    auto notifier = OrvRefusalNotifier::make({center_, platform::systemWallClock(), &ui, {}});
    server.refuseNotify(QStringLiteral("org.freedesktop.Notifications.Error.Full"), QStringLiteral("too many notices"));
    notifier->postNotice(*center_, "1 change needs attention", "b", "orv.attention", "finderChanges", "orv.needsAttention",
                         "needs-attention notice");
    EXPECT_TRUE(until([&] { return log_.contains("needs-attention notice failed: too many notices"); }));
    notifier->notifyRefusal({"1:rename", "a.txt"});
    EXPECT_TRUE(until([&] { return log_.contains("snap-back notice failed: too many notices"); }));
    EXPECT_TRUE(server.notices().empty());

    server.refuseNotify({}, {});
    EXPECT_EQ(add(request("orv.needsAttention")), std::nullopt);
    ASSERT_EQ(server.notices().size(), 1u);
    EXPECT_EQ(server.notices()[0].replacesId, 0u);
}

// A close sent by another connection than the server's is not the server's: the notice stays
// shown and its identifier still replaces it.
TEST_F(FreedesktopCenterTest, AForeignCloseIsIgnored) {
    TestNotificationServer server;
    add(request("orv.needsAttention"));
    const uint id = server.notices().back().id;
    auto foreign = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("foreign-close"));
    auto fake = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                           QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("NotificationClosed"));
    fake << id << 2u;
    ASSERT_TRUE(foreign.send(fake));
    foreign.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
    // The server's own click after it marks that the foreign close has been taken in.
    auto clicks = std::make_shared<Clicks>();
    center_->setDelegate(clicks);
    server.click(id);
    ASSERT_TRUE(until([&] { return !clicks->responses.empty(); }));
    add(request("orv.needsAttention"));
    EXPECT_EQ(server.notices().back().replacesId, id);
    QDBusConnection::disconnectFromBus(QStringLiteral("foreign-close"));
}

// A server that leaves turns notices off; one that comes turns them on.
TEST_F(FreedesktopCenterTest, AServerThatComesAndGoesIsFollowed) {
    auto server = std::make_unique<TestNotificationServer>();
    EXPECT_EQ(settings().authorizationStatus, Center::AuthorizationStatus::authorized);
    server->leave();
    EXPECT_TRUE(until([&] { return settings().authorizationStatus == Center::AuthorizationStatus::denied; }));
    server.reset();
    TestNotificationServer another(QStringList{QStringLiteral("body-markup")}, QStringLiteral("another"));
    EXPECT_TRUE(until([&] { return settings().authorizationStatus == Center::AuthorizationStatus::authorized; }));
    add(request("x", "<b>"));
    EXPECT_EQ(another.notices().back().body, "&lt;b&gt;");
}

}  // namespace
