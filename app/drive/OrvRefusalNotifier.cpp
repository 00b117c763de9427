/*
 * Puts each notice behind a check of the notification settings and routes clicks back to the
 * application. A notify call goes through deliver, which asks the center for its settings;
 * whenAllowed then runs the post step, asks the user first, or logs why nothing is shown. Each
 * post step builds its request only at that point and logs a failed add. Clicks come back through
 * didReceive, which moves to the UI executor before it opens anything, and they reach this object
 * only after becomeDelegate.
 */
#include "app/drive/OrvRefusalNotifier.h"

#include "platform/Clock.h"
#include "platform/Log.h"

#include <variant>

using Center = accountdrive::UserNotificationCenter;

platform::Logger& OrvRefusalNotifier::logger() { return platform::Log::logger("refusal"); }

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr, because deliver, notifyRefusal and didReceive call shared_from_this.
std::shared_ptr<OrvRefusalNotifier> OrvRefusalNotifier::make(Ports ports) {
    return std::shared_ptr<OrvRefusalNotifier>(new OrvRefusalNotifier(std::move(ports)));
}

void OrvRefusalNotifier::becomeDelegate() { ports_.center->setDelegate(weak_from_this()); }

void OrvRefusalNotifier::deliver(const std::string& label, std::function<void(Center&)> post) {
    // The settings answer arrives later on a thread of the center; holding self keeps the notifier
    // and its center alive until then.
    auto self = shared_from_this();
    ports_.center->getNotificationSettings([self, label, post = std::move(post)](Center::Settings settings) mutable {
        self->whenAllowed(settings, *self->ports_.center, label, std::move(post));
    });
}

void OrvRefusalNotifier::notifyRefusal(const OrvRefusal& refusal) {
    auto self = shared_from_this();
    // The refusal is copied into the work, since the caller's reference may be gone when the gate
    // opens.
    deliver("snap-back notice", [self, refusal](Center& center) {
        // The lock covers only the burst count, so the center is called with groupLock_ free.
        OrvRefusalGroup::Notice notice;
        {
            // Counted only here, once the gate let it through: a dropped refusal is no part of a burst.
            std::lock_guard lock(self->groupLock_);
            notice = self->group_.add(refusal, self->ports_.clock->now());
        }
        Center::Request request;
        if (const auto* single = std::get_if<OrvRefusal>(&notice)) {
            request.identifier = single->identifier;
            request.title = single->title();
            request.body = single->body();
        } else {
            const auto& summary = std::get<OrvRefusalGroup::Summary>(notice);
            request.identifier = summary.identifier;
            request.title = summary.title;
            request.body = summary.body;
        }
        center.add(request, [](Center::Failure failure) {
            if (failure) logger().error("snap-back notice failed: %s", *failure);
        });
    });
}

// No burst state is involved here: each call that passes the gate makes a request of its own.
void OrvRefusalNotifier::notifyUncheckedDeletes(const OrvUncheckedDeletes& deletes) {
    deliver("unchecked-delete notice", [deletes](Center& center) {
        Center::Request request;
        request.identifier = deletes.identifier;
        request.title = deletes.title();
        request.body = deletes.body();
        center.add(request, [](Center::Failure failure) {
            if (failure) logger().error("unchecked-delete notice failed: %s", *failure);
        });
    });
}

void OrvRefusalNotifier::whenAllowed(const Center::Settings& settings, Center& center, const std::string& label,
                                     std::function<void(Center&)> post) {
    using Status = Center::AuthorizationStatus;
    // The post step runs at most once: at once for the three allowing states, after a grant for
    // notDetermined, not at all for denied.
    switch (settings.authorizationStatus) {
        case Status::denied:
            logger().info("%s not shown: notifications are turned off for Orvale", label);
            return;
        case Status::notDetermined:
            center.requestAuthorization([&center, label, post = std::move(post)](bool granted, Center::Failure failure) {
                if (granted) {
                    post(center);
                    return;
                }
                // A plain refusal by the user carries no failure text and is logged as "no error".
                logger().error("%s not shown: notifications not allowed (%s)", label, failure.value_or("no error"));
            });
            return;
        case Status::authorized:
        case Status::provisional:
        case Status::ephemeral:
            post(center);
            return;
    }
}

// Does not check the settings itself; a caller that needs the gate passes through whenAllowed
// first.
void OrvRefusalNotifier::postNotice(Center& center, const std::string& title, const std::string& body,
                                    const std::string& thread, const std::optional<std::string>& tab,
                                    const std::string& identifier, const std::string& label) {
    Center::Request request;
    request.identifier = identifier;
    request.title = title;
    request.body = body;
    request.threadIdentifier = thread;
    // Without a tab the key stays absent, and a click on the notice then opens nothing.
    if (tab) request.userInfo[openKey] = *tab;
    center.add(request, [label](Center::Failure failure) {
        if (failure) logger().error("%s failed: %s", label, *failure);
    });
}

void OrvRefusalNotifier::didReceive(const Center::Response& response, std::function<void()> completion) {
    // The tab is copied out here because the response is only a reference and the posted work runs
    // after this call has returned.
    std::optional<std::string> tab;
    if (auto found = response.request.userInfo.find(openKey); found != response.request.userInfo.end()) tab = found->second;
    auto self = shared_from_this();
    ports_.ui->post([self, tab, completion = std::move(completion)] {
        // An absent tab compares unequal, so only a notice that carries exactly finderChangesTab
        // opens the settings.
        if (tab == finderChangesTab && self->ports_.showSettings) self->ports_.showSettings(*tab);
        // Runs for every click, also when no tab was opened, because the center expects to hear
        // that the click was handled.
        if (completion) completion();
    });
}
