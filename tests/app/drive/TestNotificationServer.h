// A notification server for tests: owns org.freedesktop.Notifications on its own connection to
// the bus, records every Notify, answers ids counting from 1 (a replaced id is kept), and emits
// ActionInvoked or NotificationClosed when a test asks.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <mutex>
#include <vector>

class TestNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notice {
        QString appName;
        uint replacesId = 0;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        uint id = 0;
    };

    // Connects to the session bus under `connectionName` and takes the name.
    explicit TestNotificationServer(QStringList capabilities = {QStringLiteral("actions"), QStringLiteral("body")},
                                    const QString& connectionName = QStringLiteral("test-notification-server"));
    ~TestNotificationServer() override;

    bool owns() const { return owns_; }
    // Gives the name up (the center then finds no server).
    void leave();

    std::vector<Notice> notices() const;
    std::vector<uint> closed() const;
    // A click on notice `id`, sent by this server.
    void click(uint id, const QString& action = QStringLiteral("default"));
    void dismiss(uint id);
    // Notify answers the D-Bus error `name` with `message` from now on (an empty name: it answers
    // again).
    void refuseNotify(const QString& name, const QString& message);

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

Q_SIGNALS:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    QString connectionName_;
    QDBusConnection bus_;
    QStringList capabilities_;
    bool owns_ = false;
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;  // guarded by mutex_
    std::vector<uint> closed_;     // guarded by mutex_
    uint next_ = 1;                // guarded by mutex_
    QString refusal_;              // guarded by mutex_
    QString refusalMessage_;       // guarded by mutex_
};
