#include "tests/app/support/DesktopProbe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace apptest {
namespace {

// The desktop may call back into this process (an item's properties, its activation), whose
// objects live on the GUI thread: the wait keeps that thread's events running.
QDBusMessage call(const char* method, const QVariantList& arguments = {}) {
    auto message = QDBusMessage::createMethodCall("io.orvale.test.Desktop", "/io/orvale/test/Desktop",
                                                  "io.orvale.test.Desktop", method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::BlockWithGui, 10000);
}

QVariant first(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first();
}

std::vector<std::string> strings(const QDBusMessage& reply) {
    std::vector<std::string> out;
    for (const auto& s : first(reply).toStringList()) out.push_back(s.toStdString());
    return out;
}

}  // namespace

std::vector<std::string> DesktopProbe::registeredItems() const { return strings(call("RegisteredItems")); }

std::vector<std::pair<std::string, std::int64_t>> DesktopProbe::registrations() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& line : strings(call("Registrations"))) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        out.emplace_back(line.substr(0, tab), std::stoll(line.substr(tab + 1)));
    }
    return out;
}

std::string DesktopProbe::itemToolTip(const std::string& item) const {
    return first(call("ItemToolTip", {QString::fromStdString(item)})).toString().toStdString();
}

bool DesktopProbe::activateItem(const std::string& item) const {
    return first(call("ActivateItem", {QString::fromStdString(item)})).toBool();
}

bool DesktopProbe::clickMenuItem(const std::string& item, const std::string& label) const {
    return first(call("ClickMenuItem", {QString::fromStdString(item), QString::fromStdString(label)})).toBool();
}

std::vector<RecordedNotification> DesktopProbe::notifications() const {
    std::vector<RecordedNotification> out;
    for (const auto& text : strings(call("Notifications"))) {
        const auto object = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
        RecordedNotification n;
        n.id = static_cast<std::uint32_t>(object.value("id").toInteger());
        n.app = object.value("app").toString().toStdString();
        n.summary = object.value("summary").toString().toStdString();
        n.body = object.value("body").toString().toStdString();
        for (const auto& action : object.value("actions").toArray()) n.actions.push_back(action.toString().toStdString());
        out.push_back(std::move(n));
    }
    return out;
}

void DesktopProbe::invokeAction(std::uint32_t id, const std::string& key) const {
    call("InvokeAction", {QVariant::fromValue(uint(id)), QString::fromStdString(key)});
}

void DesktopProbe::closeNotification(std::uint32_t id, std::uint32_t reason) const {
    call("CloseNotification", {QVariant::fromValue(uint(id)), QVariant::fromValue(uint(reason))});
}

std::vector<std::string> DesktopProbe::fileManagerCalls() const { return strings(call("FileManagerCalls")); }
bool DesktopProbe::claimWatcher() const { return first(call("ClaimWatcher")).toBool(); }
bool DesktopProbe::releaseWatcher() const { return first(call("ReleaseWatcher")).toBool(); }
void DesktopProbe::reset() const { call("Reset"); }
bool DesktopProbe::available() const { return call("RegisteredItems").type() == QDBusMessage::ReplyMessage; }

}  // namespace apptest
