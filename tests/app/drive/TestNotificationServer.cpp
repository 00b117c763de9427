/*
 * Serves desktop notification calls on its own named bus connection and keeps what arrives for a
 * test to read. Incoming calls add to the recorded lists under mutex_, and notices() and closed()
 * return copies taken under the same lock, so a test can read while calls are being answered.
 * Signals go the other way, emitted by click() and dismiss() through the registered object.
 */
#include "tests/app/drive/TestNotificationServer.h"

#include <QDBusConnectionInterface>

namespace {
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
}  // namespace

TestNotificationServer::TestNotificationServer(QStringList capabilities, const QString& connectionName)
    : connectionName_(connectionName),
      bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)),
      capabilities_(std::move(capabilities)) {
    bus_.registerObject(QString::fromLatin1(path), this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
    // Fails when another connection already holds the name; owns_ then stays false and leave() has
    // nothing to release.
    owns_ = bus_.registerService(QString::fromLatin1(service));
}

TestNotificationServer::~TestNotificationServer() {
    leave();
    bus_.unregisterObject(QString::fromLatin1(path));
    QDBusConnection::disconnectFromBus(connectionName_);
}

void TestNotificationServer::leave() {
    if (owns_) bus_.unregisterService(QString::fromLatin1(service));
    owns_ = false;
}

std::vector<TestNotificationServer::Notice> TestNotificationServer::notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
}

std::vector<uint> TestNotificationServer::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void TestNotificationServer::click(uint id, const QString& action) { Q_EMIT ActionInvoked(id, action); }

// Emits the signal without touching closed_, which records CloseNotification calls alone.
void TestNotificationServer::dismiss(uint id) { Q_EMIT NotificationClosed(id, 2); }

void TestNotificationServer::refuseNotify(const QString& name, const QString& message) {
    std::lock_guard lock(mutex_);
    refusal_ = name;
    refusalMessage_ = message;
}

uint TestNotificationServer::Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
    std::lock_guard lock(mutex_);
    if (!refusal_.isEmpty()) {
        // The error takes the place of the normal reply, so the 0 below is not sent. A refused
        // call records no notice and uses up no id.
        sendErrorReply(refusal_, refusalMessage_);
        return 0;
    }
    // Two new notices get 1 and 2; a call replacing 1 answers 1 again and is appended as a further
    // notice, and the next new one gets 3.
    const uint id = replacesId != 0 ? replacesId : next_++;
    notices_.push_back({appName, replacesId, summary, body, actions, hints, id});
    return id;
}

void TestNotificationServer::CloseNotification(uint id) {
    std::lock_guard lock(mutex_);
    closed_.push_back(id);
}

QStringList TestNotificationServer::GetCapabilities() { return capabilities_; }

QString TestNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("Orvale tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("orvale-test-notifications");
}
