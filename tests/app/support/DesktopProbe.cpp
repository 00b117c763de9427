/*
 * Drives the test desktop over the session bus and turns its replies into plain C++ values. Every
 * method goes through callIn, which sends one call and waits in the manner the probe's wait_
 * selects. The helpers first and strings then unpack the reply's leading argument. A failed call
 * does not throw there: it comes back as an error message and ends up as false, an empty string or
 * an empty list.
 */
#include "tests/app/support/DesktopProbe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace apptest {
namespace {

// Limits the D-Bus call itself. The event loop's own timer adds 1000 ms, so it fires at 11000 ms
// and the bus can report its time-out at 10000 ms first.
constexpr int callTimeoutMs = 10000;

// The desktop may call back into this process (an item's properties, its activation), whose
// objects live on the GUI thread: unless the probe was made for a process it never calls, the
// wait keeps that thread's events running. It waits on a pending call's watcher rather than with
// QDBus::BlockWithGui, whose wait in this Qt can miss a reply that lands just as it starts and
// then never return; the watcher reports a call that finished before it was made, and the loop
// ends at the call's time-out whatever happens.
QDBusMessage callIn(DesktopProbe::Wait wait, const char* method, const QVariantList& arguments = {}) {
    auto message = QDBusMessage::createMethodCall("io.orvale.test.Desktop", "/io/orvale/test/Desktop",
                                                  "io.orvale.test.Desktop", method);
    message.setArguments(arguments);
    auto bus = QDBusConnection::sessionBus();
    // Runs no events while waiting, so it suits only a desktop that will not call back into this
    // process; otherwise both sides would wait until the time-out.
    if (wait == DesktopProbe::Wait::blocked) return bus.call(message, QDBus::Block, callTimeoutMs);
    QDBusPendingCallWatcher watcher(bus.asyncCall(message, callTimeoutMs));
    // A call that has already finished must skip the loop, since its finished signal may not come
    // again to end it.
    if (!watcher.isFinished()) {
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        // The loop is the timer's context, so a reply that arrives first destroys the loop and
        // cancels the timer with it.
        QTimer::singleShot(callTimeoutMs + 1000, &loop, &QEventLoop::quit);
        // User input is held back during the wait, so a probe call cannot set off clicks or keys
        // in the widgets under test.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // Reached when the backstop timer ended the loop. Returning an error message lets callers
    // treat it like any other failed call.
    if (!watcher.isFinished())
        return QDBusMessage::createError(QDBusError::Timeout, QString("the test desktop did not answer ") + method);
    return watcher.reply();
}

// An error or an empty reply gives an invalid QVariant, which converts to false, "" or an empty
// list. Callers therefore cannot tell a failed call from a genuine negative answer.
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
    // Each line is a name, a tab and a number: "a\t42" becomes {"a", 42}. Lines without a tab are
    // skipped, but text after the tab that is not a number makes std::stoll throw.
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
        // Text that does not parse gives an empty object, so the entry is still added, with id 0
        // and empty fields, and the count matches the desktop's list.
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
    // The casts to uint make the arguments travel as D-Bus unsigned 32-bit values; a plain int
    // would be sent as a signed type. The reply is ignored, so a failure goes unnoticed here.
    callIn(wait_, "InvokeAction", {QVariant::fromValue(uint(id)), QString::fromStdString(key)});
}

void DesktopProbe::closeNotification(std::uint32_t id, std::uint32_t reason) const {
    callIn(wait_, "CloseNotification", {QVariant::fromValue(uint(id)), QVariant::fromValue(uint(reason))});
}

std::vector<std::string> DesktopProbe::fileManagerCalls() const { return strings(callIn(wait_, "FileManagerCalls")); }
bool DesktopProbe::claimWatcher() const { return first(callIn(wait_, "ClaimWatcher")).toBool(); }
bool DesktopProbe::releaseWatcher() const { return first(callIn(wait_, "ReleaseWatcher")).toBool(); }
void DesktopProbe::reset() const { callIn(wait_, "Reset"); }
// Looks at the reply's type and not its content, so a desktop with no registered items still
// counts as available.
bool DesktopProbe::available() const { return callIn(wait_, "RegisteredItems").type() == QDBusMessage::ReplyMessage; }

}  // namespace apptest
