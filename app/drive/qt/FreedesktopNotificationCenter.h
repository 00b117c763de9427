// The desktop's notification service over D-Bus (org.freedesktop.Notifications on the session
// bus), as the notices use it:
//  - allowed while a server owns the name, turned off while none does (the desktop asks nobody
//    for permission); the owner and its capabilities are followed as they change;
//  - Notify as "Orvale" with the one action "default" (a click on the notice reaches the
//    application; no button is shown) and the thread in the hint "x-orvale-thread"; a request
//    identifier shown before in this run replaces that notice; bodies are escaped for a server
//    that reads markup in them;
//  - CloseNotification for removals; ActionInvoked and NotificationClosed count only when the
//    name's current owner sends them, for notices this process posted.
//
// The object lives on the thread that made it (the application's UI thread), which needs an event
// loop; its operations may be called from any thread and run there, as do their completions.
#pragma once

#include "app/drive/UserNotificationCenter.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FreedesktopNotificationCenter final : public QObject,
                                            protected QDBusContext,
                                            public accountdrive::UserNotificationCenter {
    Q_OBJECT

public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";
    static constexpr const char* interfaceName = "org.freedesktop.Notifications";
    static constexpr const char* appName = "Orvale";
    static constexpr const char* threadHint = "x-orvale-thread";
    static constexpr const char* defaultAction = "default";

    explicit FreedesktopNotificationCenter(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~FreedesktopNotificationCenter() override;

    void getNotificationSettings(std::function<void(Settings)> completion) override;
    void requestAuthorization(std::function<void(bool, Failure)> completion) override;
    void add(const Request& request, std::function<void(Failure)> completion) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void setDelegate(std::weak_ptr<Delegate> delegate) override;

    // The body as a server that reads markup shows it as typed: "&", "<" and ">" escaped.
    static QString escapedBody(const std::string& body);

private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    struct Shown {
        std::uint32_t serverId = 0;
        std::map<std::string, std::string> userInfo;
    };

    // Runs `work` on the object's thread.
    void onThread(std::function<void()> work);
    // Runs `then` once the owner of the name and its capabilities are known.
    void whenKnown(std::function<void()> then);
    void ownerChanged(const QString& newOwner);
    void readCapabilities();
    // Reads what is not known yet, then runs what waits for it.
    void known();
    // Whether the message being handled comes from the name's current owner.
    bool fromOwner() const;

    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    // The object's thread only.
    std::optional<QString> owner_;  // the owner's unique name, "" for none; none until read
    bool capabilitiesKnown_ = false;
    bool bodyMarkup_ = false;
    bool reading_ = false;
    std::uint64_t generation_ = 0;  // a change of the owner voids a read made before it
    std::vector<std::function<void()>> waiting_;
    std::map<std::string, Shown> byIdentifier_;
    std::map<std::uint32_t, std::string> byServerId_;
    std::mutex delegateLock_;
    std::weak_ptr<Delegate> delegate_;  // guarded by delegateLock_
};
