#include "tests/app/support/DesktopProbe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace apptest {
namespace {

// The desktop may call back into this process (an item's properties, its activation), whose
// objects live on the GUI thread: unless the probe was made for a process it never calls, the
// wait keeps that thread's events running.
QDBusMessage callIn(DesktopProbe::Wait wait, const char* method, const QVariantList& arguments = {}) {
    auto message = QDBusMessage::createMethodCall("io.orvale.test.Desktop", "/io/orvale/test/Desktop",
                                                  "io.orvale.test.Desktop", method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(
        message, wait == DesktopProbe::Wait::runningEvents ? QDBus::BlockWithGui : QDBus::Block, 10000);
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

std::vector<std::string> DesktopProbe::registeredItems() const { return strings(callIn(wait_, "RegisteredItems")); }

std::vector<std::pair<std::string, std::int64_t>> DesktopProbe::registrations() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& line : strings(callIn(wait_, "Registrations"))) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        out.emplace_back(line.substr(0, tab), std::stoll(line.substr(tab + 1)));
    }
    return out;
}

std::string DesktopProbe::itemToolTip(const std::string& item) const {
    return first(callIn(wait_, "ItemToolTip", {QString::fromStdString(item)})).toString().toStdString();
}

bool DesktopProbe::activateItem(const std::string& item) const {
    return first(callIn(wait_, "ActivateItem", {QString::fromStdString(item)})).toBool();
}

bool DesktopProbe::clickMenuItem(const std::string& item, const std::string& label) const {
    return first(callIn(wait_, "ClickMenuItem", {QString::fromStdString(item), QString::fromStdString(label)})).toBool();
}

std::vector<std::string> DesktopProbe::menuLayout(const std::string& item) const {
    return strings(callIn(wait_, "MenuLayout", {QString::fromStdString(item)}));
}

std::string DesktopProbe::itemIconPixmap(const std::string& item) const {
    return first(callIn(wait_, "ItemIconPixmap", {QString::fromStdString(item)})).toString().toStdString();
}

bool DesktopProbe::contextMenuItem(const std::string& item) const {
    return first(callIn(wait_, "ContextMenuItem", {QString::fromStdString(item)})).toBool();
}

std::vector<RecordedNotification> DesktopProbe::notifications() const {
    std::vector<RecordedNotification> out;
    for (const auto& text : strings(callIn(wait_, "Notifications"))) {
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
    callIn(wait_, "InvokeAction", {QVariant::fromValue(uint(id)), QString::fromStdString(key)});
}

void DesktopProbe::closeNotification(std::uint32_t id, std::uint32_t reason) const {
    callIn(wait_, "CloseNotification", {QVariant::fromValue(uint(id)), QVariant::fromValue(uint(reason))});
}

std::vector<std::string> DesktopProbe::fileManagerCalls() const { return strings(callIn(wait_, "FileManagerCalls")); }
bool DesktopProbe::claimWatcher() const { return first(callIn(wait_, "ClaimWatcher")).toBool(); }
bool DesktopProbe::releaseWatcher() const { return first(callIn(wait_, "ReleaseWatcher")).toBool(); }
void DesktopProbe::reset() const { callIn(wait_, "Reset"); }
bool DesktopProbe::available() const { return callIn(wait_, "RegisteredItems").type() == QDBusMessage::ReplyMessage; }

}  // namespace apptest
