/*
 * Shows notices through the desktop's notification server on D-Bus. Public calls hop to the
 * object's thread, then wait in whenKnown until the server's owner and capabilities have been
 * read, so their completions can rely on both. byIdentifier_ and byServerId_ are two views of the
 * shown notices and change together: a reply to Notify fills them, a removal or a close signal
 * empties them. They are used on the object's thread without a lock; only the delegate, which may
 * be set from elsewhere, has one.
 */
#include "app/drive/qt/FreedesktopNotificationCenter.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QStringList>
#include <QVariantMap>

#include <utility>

FreedesktopNotificationCenter::FreedesktopNotificationCenter(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(bus), watcher_(QString::fromLatin1(service), bus, QDBusServiceWatcher::WatchForOwnerChange) {
    connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { ownerChanged(newOwner); });
    // The bus connects slots by their text signature, so the SLOT strings must match the slots'
    // declared parameter types, and the destructor must repeat the same arguments to disconnect.
    bus_.connect(QString::fromLatin1(service), QString::fromLatin1(objectPath), QString::fromLatin1(interfaceName),
                 QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(QString::fromLatin1(service), QString::fromLatin1(objectPath), QString::fromLatin1(interfaceName),
                 QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
    bus_.disconnect(QString::fromLatin1(service), QString::fromLatin1(objectPath), QString::fromLatin1(interfaceName),
                    QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    bus_.disconnect(QString::fromLatin1(service), QString::fromLatin1(objectPath), QString::fromLatin1(interfaceName),
                    QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

// The ampersand goes first, or the entities made by the later steps would be escaped again: "a<b"
// becomes "a&lt;b", while the reverse order would give "a&amp;lt;b".
QString FreedesktopNotificationCenter::escapedBody(const std::string& body) {
    QString text = QString::fromStdString(body);
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return text;
}

// Queued even when the caller is already on this thread, so a completion does not run inside the
// call that asked for it.
void FreedesktopNotificationCenter::onThread(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// ---- the server: its owner and capabilities ----

void FreedesktopNotificationCenter::whenKnown(std::function<void()> then) {
    // Queued before known() runs, because known() empties the list at once when nothing is left to
    // read.
    waiting_.push_back(std::move(then));
    known();
}

// Reads what is not known yet, one read at a time; an owner change meanwhile voids the read.
void FreedesktopNotificationCenter::known() {
    // The handler of the read in progress calls known() again, so work added meanwhile is picked
    // up then.
    if (reading_) return;
    if (!owner_) {
        reading_ = true;
        // Remembered to recognise a stale answer: a read started at generation 3 is dropped if an
        // owner change has made it 4, since ownerChanged has already stored the newer owner.
        const auto generation = generation_;
        auto* watch = new QDBusPendingCallWatcher(
            bus_.interface()->asyncCall(QStringLiteral("GetNameOwner"), QString::fromLatin1(service)), this);
        connect(watch, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            reading_ = false;
            if (generation == generation_) {
                QDBusPendingReply<QString> reply = *call;
                // An unset owner_ means not read yet, an empty one means no server is running; a
                // failed lookup counts as the latter.
                owner_ = reply.isError() ? QString() : reply.value();
            }
            known();
        });
        return;
    }
    // Without a server there are no capabilities to ask for, so the waiting work runs at once and
    // sees the empty owner.
    if (!owner_->isEmpty() && !capabilitiesKnown_) {
        readCapabilities();
        return;
    }
    // The list is taken out before the loop, because a step may call whenKnown and would otherwise
    // change the list being walked.
    for (auto& then : std::exchange(waiting_, {})) then();
}

void FreedesktopNotificationCenter::readCapabilities() {
    reading_ = true;
    const auto generation = generation_;
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(objectPath),
                                                  QString::fromLatin1(interfaceName), QStringLiteral("GetCapabilities"));
    auto* watch = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        reading_ = false;
        if (generation == generation_) {
            QDBusPendingReply<QStringList> reply = *call;
            // Set even when the call failed; otherwise known() would ask again without end. Bodies
            // are then sent as plain text.
            capabilitiesKnown_ = true;
            bodyMarkup_ = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        }
        known();
    });
}

void FreedesktopNotificationCenter::ownerChanged(const QString& newOwner) {
    // Voids a read still in progress. The signal itself delivers the new owner, so only the
    // capabilities must be read again.
    ++generation_;
    owner_ = newOwner;
    capabilitiesKnown_ = false;
    bodyMarkup_ = false;
    // The notices of the server that left are gone with it.
    if (newOwner.isEmpty()) {
        byIdentifier_.clear();
        byServerId_.clear();
    }
    // A read still out ends void and reads again (see known).
    if (!waiting_.empty()) known();
}

bool FreedesktopNotificationCenter::fromOwner() const {
    // Signals carry the sender's unique bus name, which is also what owner_ holds, so those of
    // another or an earlier owner are ignored. calledFromDBus() comes first because message() is
    // only meaningful during a D-Bus call.
    return calledFromDBus() && owner_ && !owner_->isEmpty() && message().service() == *owner_;
}

// ---- UserNotificationCenter ----

void FreedesktopNotificationCenter::getNotificationSettings(std::function<void(Settings)> completion) {
    onThread([this, completion = std::move(completion)] {
        whenKnown([this, completion] {
            Settings settings;
            // A missing server is reported as denied, so the gate logs the notice as not shown.
            // notDetermined is not returned here.
            settings.authorizationStatus = owner_->isEmpty() ? AuthorizationStatus::denied : AuthorizationStatus::authorized;
            settings.alertStyle = AlertStyle::banner;
            completion(settings);
        });
    });
}

// No user is asked: the grant depends only on whether a server is running.
void FreedesktopNotificationCenter::requestAuthorization(std::function<void(bool, Failure)> completion) {
    onThread([this, completion = std::move(completion)] {
        whenKnown([this, completion] {
            if (owner_->isEmpty())
                completion(false, std::string("no notification server is running"));
            else
                completion(true, std::nullopt);
        });
    });
}

void FreedesktopNotificationCenter::add(const Request& request, std::function<void(Failure)> completion) {
    onThread([this, request, completion = std::move(completion)] {
        whenKnown([this, request, completion] {
            // Zero asks the server for a new notice. If the identifier is already shown under
            // server id 7, passing 7 makes the server replace that notice.
            std::uint32_t replaces = 0;
            if (auto shown = byIdentifier_.find(request.identifier); shown != byIdentifier_.end())
                replaces = shown->second.serverId;
            QVariantMap hints;
            if (!request.threadIdentifier.empty())
                hints.insert(QString::fromLatin1(threadHint), QString::fromStdString(request.threadIdentifier));
            auto message = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(objectPath),
                                                          QString::fromLatin1(interfaceName), QStringLiteral("Notify"));
            // The body is escaped only for a server that reads markup; another would show the
            // entities literally. The action list alternates key and label, and -1 leaves the
            // display time to the server.
            message << QString::fromLatin1(appName) << static_cast<uint>(replaces) << QString()
                    << QString::fromStdString(request.title)
                    << (bodyMarkup_ ? escapedBody(request.body) : QString::fromStdString(request.body))
                    << QStringList{QString::fromLatin1(defaultAction), QStringLiteral("Open")} << hints << -1;
            auto* watch = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
            connect(watch, &QDBusPendingCallWatcher::finished, this, [this, request, completion](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                QDBusPendingReply<uint> reply = *call;
                if (reply.isError()) {
                    completion(reply.error().message().toStdString());
                    return;
                }
                const std::uint32_t id = reply.value();
                // The server may answer with a new id instead of the replaced one. If 7 became 9,
                // the entry for 7 must go, or a late close signal for 7 would erase the record of
                // the notice shown as 9.
                if (auto earlier = byIdentifier_.find(request.identifier);
                    earlier != byIdentifier_.end() && earlier->second.serverId != id)
                    byServerId_.erase(earlier->second.serverId);
                byIdentifier_[request.identifier] = Shown{id, request.userInfo};
                byServerId_[id] = request.identifier;
                completion(std::nullopt);
            });
        });
    });
}

void FreedesktopNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    onThread([this, identifiers] {
        for (const auto& identifier : identifiers) {
            auto shown = byIdentifier_.find(identifier);
            // Identifiers not shown, or already closed by the user, are skipped.
            if (shown == byIdentifier_.end()) continue;
            auto message = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(objectPath),
                                                          QString::fromLatin1(interfaceName),
                                                          QStringLiteral("CloseNotification"));
            message << static_cast<uint>(shown->second.serverId);
            // Sent without waiting for a reply. The records go at once, so the close signal that
            // follows finds nothing to do.
            bus_.call(message, QDBus::NoBlock);
            // The server id is read through the iterator, so this erase must come before the one
            // that invalidates it.
            byServerId_.erase(shown->second.serverId);
            byIdentifier_.erase(shown);
        }
    });
}

void FreedesktopNotificationCenter::setDelegate(std::weak_ptr<Delegate> delegate) {
    // Runs on the caller's thread without the hop, hence the lock shared with actionInvoked.
    std::lock_guard lock(delegateLock_);
    delegate_ = std::move(delegate);
}

// ---- the server's signals ----

void FreedesktopNotificationCenter::actionInvoked(uint id, const QString& action) {
    // Only the default action, a click on the notice itself, is passed on.
    if (!fromOwner() || action != QLatin1String(defaultAction)) return;
    auto found = byServerId_.find(id);
    if (found == byServerId_.end()) return;
    Response response;
    response.actionIdentifier = action.toStdString();
    // Only the identifier and the user info were kept, so title, body and thread stay empty in the
    // response.
    response.request.identifier = found->second;
    response.request.userInfo = byIdentifier_[found->second].userInfo;
    std::shared_ptr<Delegate> delegate;
    {
        // The lock is released before the delegate is called, so the delegate may call
        // setDelegate; the shared_ptr keeps it alive during the call.
        std::lock_guard lock(delegateLock_);
        delegate = delegate_.lock();
    }
    if (delegate) delegate->didReceive(response, [] {});
}

void FreedesktopNotificationCenter::notificationClosed(uint id, uint) {
    if (!fromOwner()) return;
    auto found = byServerId_.find(id);
    if (found == byServerId_.end()) return;
    // found->second is the key for this erase, so the entry that holds it is removed last.
    byIdentifier_.erase(found->second);
    byServerId_.erase(found);
}
