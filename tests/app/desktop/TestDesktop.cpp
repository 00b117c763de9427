// orvale-test-desktop: the desktop services the application meets, on a private session bus, for
// tests. It owns
//   org.kde.StatusNotifierWatcher   the tray's watcher (a host is always registered: this one),
//   org.freedesktop.Notifications   a notification server that records each Notify call,
//   org.freedesktop.FileManager1    a file manager that records ShowItems and ShowFolders,
// and io.orvale.test.Desktop (object /io/orvale/test/Desktop), through which tests read what was
// recorded and act as the user of the desktop would: activate a tray item, click an entry of its
// menu, invoke a notification's action, make the watcher appear late. Prints "ready" once it owns its names.
//
//   orvale-test-desktop [--no-watcher] [--ready-file FILE]

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <ctime>

namespace {

constexpr auto watcherService = "org.kde.StatusNotifierWatcher";

qint64 monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    QStringList registeredItems() const { return items; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    QStringList items;
    QStringList registrations;  // "<service>\t<monotonic ns>"

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        // An item names its service, or its object path on the caller's connection.
        const QString service = serviceOrPath.startsWith('/') ? message().service() : serviceOrPath;
        if (!items.contains(service)) items.append(service);
        registrations.append(service + '\t' + QString::number(monotonicNanoseconds()));
        Q_EMIT StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString&) { Q_EMIT StatusNotifierHostRegistered(); }

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();
};

class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QJsonArray recorded;
    uint nextId = 1;

public Q_SLOTS:
    QStringList GetCapabilities() { return {"actions", "body", "body-markup", "persistence"}; }
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = "Orvale tests";
        version = "1";
        specVersion = "1.2";
        return "orvale-test-desktop";
    }
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        const uint id = replacesId ? replacesId : nextId++;
        QJsonObject record{{"id", qint64(id)}, {"app", appName}, {"icon", appIcon}, {"summary", summary},
                           {"body", body}, {"actions", QJsonArray::fromStringList(actions)}, {"timeout", timeout}};
        QJsonObject hintRecord;
        for (auto it = hints.begin(); it != hints.end(); ++it)
            if (it.value().canConvert<QString>()) hintRecord.insert(it.key(), it.value().toString());
        record.insert("hints", hintRecord);
        recorded.append(record);
        return id;
    }
    void CloseNotification(uint id) { Q_EMIT NotificationClosed(id, 3); }

Q_SIGNALS:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& actionKey);
};

class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList calls;

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&) { calls.append("ShowItems " + uris.join(' ')); }
    void ShowFolders(const QStringList& uris, const QString&) { calls.append("ShowFolders " + uris.join(' ')); }
    void ShowItemProperties(const QStringList& uris, const QString&) {
        calls.append("ShowItemProperties " + uris.join(' '));
    }
};

// How long the desktop waits for one answer of a tray item before it tells the test the item
// did not answer.
constexpr int itemCallTimeoutMs = 8000;

// Sends `call` to an item and runs `then` with its answer (or the error) on the event loop. The
// desktop never waits for an item inside a call: the item may be calling the desktop meanwhile (a
// notice, its registration, a property of the watcher), and both would stand still.
void whenAnswered(const QDBusMessage& call, std::function<void(const QDBusMessage&)> then) {
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, itemCallTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, then = std::move(then)] {
        watcher->deleteLater();
        then(watcher->reply());
    });
}

bool answered(const QDBusMessage& reply) { return reply.type() == QDBusMessage::ReplyMessage; }

QDBusMessage itemProperty(const QString& service, const QString& name) {
    auto call = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
    call << QString("org.kde.StatusNotifierItem") << name;
    return call;
}

// The value of a property read with Properties.Get, unwrapped from its variant.
QVariant propertyValue(const QDBusMessage& reply) {
    if (!answered(reply) || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

class Control : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.orvale.test.Desktop")

public:
    Control(Watcher& watcher, NotificationServer& notifications, FileManager& files)
        : watcher_(watcher), notifications_(notifications), files_(files) {}

    // Calls that read or use a tray item answer the test once the item has answered: the reply
    // is delayed, and the event loop keeps running meanwhile.

public Q_SLOTS:
    QStringList RegisteredItems() { return watcher_.items; }
    // "<service>\t<CLOCK_MONOTONIC nanoseconds>" per registration, in order.
    QStringList Registrations() { return watcher_.registrations; }
    // The title of the item's tool tip.
    QString ItemToolTip(const QString& service) {
        whenAnswered(itemProperty(service, "ToolTip"), [answer = delayAnswer()](const QDBusMessage& reply) {
            const auto value = propertyValue(reply);
            if (value.userType() != qMetaTypeId<QDBusArgument>()) return answer(QString());
            const auto argument = value.value<QDBusArgument>();
            QString icon, title, text;
            argument.beginStructure();
            argument >> icon;
            largestPixmap(argument);
            argument >> title >> text;
            argument.endStructure();
            answer(title);
        });
        return {};
    }
    // Clicks the item as a tray host does.
    bool ActivateItem(const QString& service) { return clickItem(service, "Activate"); }
    // Clicks the entry labelled `label` of the item's menu, as a tray host does over the menu the
    // item exports.
    bool ClickMenuItem(const QString& service, const QString& label) {
        withMenu(service, [service, label, answer = delayAnswer()](const QString& path) {
            if (path.isEmpty()) return answer(false);
            whenAnswered(layoutCall(service, path), [service, label, path, answer](const QDBusMessage& reply) {
                if (!answered(reply) || reply.arguments().size() < 2) return answer(false);
                const int id = menuEntry(reply.arguments().at(1).value<QDBusArgument>(), label);
                if (id < 0) return answer(false);
                auto event = QDBusMessage::createMethodCall(service, path, "com.canonical.dbusmenu", "Event");
                event << id << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << uint(0);
                whenAnswered(event, [answer](const QDBusMessage& done) { answer(answered(done)); });
            });
        });
        return false;
    }
    // The item's menu as a tray host reads it before showing it: AboutToShow on the root, then the
    // whole layout, one line per entry: depth, label, "on" or "off", and "separator" or "item".
    QStringList MenuLayout(const QString& service) {
        withMenu(service, [service, answer = delayAnswer()](const QString& path) {
            if (path.isEmpty()) return answer(QStringList());
            auto about = QDBusMessage::createMethodCall(service, path, "com.canonical.dbusmenu", "AboutToShow");
            about << 0;
            whenAnswered(about, [service, path, answer](const QDBusMessage&) {
                whenAnswered(layoutCall(service, path), [answer](const QDBusMessage& reply) {
                    if (!answered(reply) || reply.arguments().size() < 2) return answer(QStringList());
                    QStringList lines;
                    menuLines(reply.arguments().at(1).value<QDBusArgument>(), -1, lines);
                    answer(lines);
                });
            });
        });
        return {};
    }
    // The item's icon as the host reads it (the largest of IconPixmap): "<width> <height> <opaque
    // pixels> <red pixels>", red counting the badge's colour.
    QString ItemIconPixmap(const QString& service) {
        whenAnswered(itemProperty(service, "IconPixmap"), [answer = delayAnswer()](const QDBusMessage& reply) {
            const auto value = propertyValue(reply);
            if (value.userType() != qMetaTypeId<QDBusArgument>()) return answer(QString());
            const auto [bestWidth, bestHeight, best] = largestPixmap(value.value<QDBusArgument>());
            int opaque = 0, red = 0;
            // ARGB32 in network byte order.
            for (int i = 0; i + 3 < best.size(); i += 4) {
                const auto a = quint8(best[i]), r = quint8(best[i + 1]), g = quint8(best[i + 2]), b = quint8(best[i + 3]);
                if (a > 128) ++opaque;
                if (a > 128 && r > 200 && g < 90 && b < 90) ++red;
            }
            answer(QString("%1 %2 %3 %4").arg(bestWidth).arg(bestHeight).arg(opaque).arg(red));
        });
        return {};
    }
    // A right click on the item, as a host that lets the item show its menu does.
    bool ContextMenuItem(const QString& service) { return clickItem(service, "ContextMenu"); }

    // The recorded Notify calls, one JSON object each.
    QStringList Notifications() {
        QStringList out;
        for (const auto& value : notifications_.recorded)
            out.append(QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
        return out;
    }
    void InvokeAction(uint id, const QString& key) { Q_EMIT notifications_.ActionInvoked(id, key); }
    void CloseNotification(uint id, uint reason) { Q_EMIT notifications_.NotificationClosed(id, reason); }
    QStringList FileManagerCalls() { return files_.calls; }
    bool ClaimWatcher() { return QDBusConnection::sessionBus().registerService(watcherService); }
    bool ReleaseWatcher() { return QDBusConnection::sessionBus().unregisterService(watcherService); }
    void Reset() {
        notifications_.recorded = {};
        files_.calls.clear();
    }

private:
    // Calls a click method of the item (at 0, 0) and answers whether the item took it; the answer
    // waits for the item's, so this process never blocks on it.
    bool clickItem(const QString& service, const char* method) {
        auto call = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method);
        call << 0 << 0;
        whenAnswered(call, [answer = delayAnswer()](const QDBusMessage& reply) { answer(answered(reply)); });
        return false;
    }
    // Delays the answer to the call being handled; the returned function sends it, once.
    std::function<void(const QVariant&)> delayAnswer() {
        setDelayedReply(true);
        return [request = message()](const QVariant& value) {
            QDBusConnection::sessionBus().send(request.createReply(value));
        };
    }

    // Reads the path of the item's exported menu, then runs `then` with it ("" for none).
    static void withMenu(const QString& service, std::function<void(const QString&)> then) {
        whenAnswered(itemProperty(service, "Menu"), [then = std::move(then)](const QDBusMessage& reply) {
            then(propertyValue(reply).value<QDBusObjectPath>().path());
        });
    }

    static QDBusMessage layoutCall(const QString& service, const QString& path) {
        auto layout = QDBusMessage::createMethodCall(service, path, "com.canonical.dbusmenu", "GetLayout");
        layout << 0 << -1 << QStringList{};
        return layout;
    }

    struct Pixmap {
        int width = 0;
        int height = 0;
        QByteArray bytes;
    };
    // Reads an array of (width, height, ARGB bytes); the largest of them.
    static Pixmap largestPixmap(const QDBusArgument& argument) {
        Pixmap best;
        argument.beginArray();
        while (!argument.atEnd()) {
            Pixmap one;
            argument.beginStructure();
            argument >> one.width >> one.height >> one.bytes;
            argument.endStructure();
            if (one.width * one.height > best.width * best.height) best = one;
        }
        argument.endArray();
        return best;
    }

    static void menuLines(const QDBusArgument& node, int depth, QStringList& lines) {
        int id = -1;
        QVariantMap properties;
        node.beginStructure();
        node >> id >> properties;
        if (depth >= 0 && properties.value("visible", true).toBool())
            lines.append(QString::number(depth) + '\t' + properties.value("label").toString() + '\t' +
                         (properties.value("enabled", true).toBool() ? "on" : "off") + '\t' +
                         (properties.value("type").toString() == "separator" ? "separator" : "item"));
        node.beginArray();
        while (!node.atEnd()) {
            QDBusVariant child;
            node >> child;
            menuLines(child.variant().value<QDBusArgument>(), depth + 1, lines);
        }
        node.endArray();
        node.endStructure();
    }

    // The identifier of the entry labelled `label` in a menu layout (id, properties, children),
    // -1 when there is none.
    static int menuEntry(const QDBusArgument& node, const QString& label) {
        int id = -1;
        QVariantMap properties;
        node.beginStructure();
        node >> id >> properties;
        int found = properties.value("label").toString() == label ? id : -1;
        node.beginArray();
        while (!node.atEnd()) {
            QDBusVariant child;
            node >> child;
            const int inChild = menuEntry(child.variant().value<QDBusArgument>(), label);
            if (found < 0) found = inChild;
        }
        node.endArray();
        node.endStructure();
        return found;
    }

    Watcher& watcher_;
    NotificationServer& notifications_;
    FileManager& files_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const bool watcherNow = !arguments.contains("--no-watcher");
    QString readyFile;
    if (auto at = arguments.indexOf("--ready-file"); at >= 0 && at + 1 < arguments.size()) readyFile = arguments[at + 1];

    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "orvale-test-desktop: no session bus\n");
        return 1;
    }
    Watcher watcher;
    NotificationServer notifications;
    FileManager files;
    Control control(watcher, notifications, files);
    constexpr auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties;
    bool ok = bus.registerObject("/StatusNotifierWatcher", &watcher, exported) &&
              bus.registerObject("/org/freedesktop/Notifications", &notifications, exported) &&
              bus.registerObject("/org/freedesktop/FileManager1", &files, exported) &&
              bus.registerObject("/io/orvale/test/Desktop", &control, exported) &&
              bus.registerService("org.freedesktop.Notifications") &&
              bus.registerService("org.freedesktop.FileManager1") &&
              bus.registerService("org.kde.StatusNotifierHost-" + QString::number(QCoreApplication::applicationPid())) &&
              (!watcherNow || bus.registerService(watcherService)) && bus.registerService("io.orvale.test.Desktop");
    if (!ok) {
        std::fprintf(stderr, "orvale-test-desktop: cannot own its names: %s\n",
                     bus.lastError().message().toLocal8Bit().constData());
        return 1;
    }
    // The bus ends with its session: so does this program.
    QTimer busGone;
    QObject::connect(&busGone, &QTimer::timeout, [&] {
        if (!QDBusConnection::sessionBus().isConnected()) QCoreApplication::quit();
    });
    busGone.start(500);
    if (!readyFile.isEmpty()) {
        QFile file(readyFile);
        if (file.open(QIODevice::WriteOnly)) file.write("ready\n");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return application.exec();
}

#include "TestDesktop.moc"
