// The desktop's notification service as the application uses it: whether notices may be shown,
// delivery of a notice at once (a repeated identifier replaces the notice shown under it),
// removal of shown notices, and a delegate that hears which notice the user clicked.
//
// Completions run on threads of the implementation's choosing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace accountdrive {

class UserNotificationCenter {
public:
    enum class AuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral };
    enum class AlertStyle { none, banner, alert };

    struct Settings {
        AuthorizationStatus authorizationStatus = AuthorizationStatus::notDetermined;
        AlertStyle alertStyle = AlertStyle::banner;
    };

    // One notice: shown at once, without sound or badge.
    struct Request {
        std::string identifier;
        std::string title;
        std::string body;
        // Notices of one thread are grouped; empty for none.
        std::string threadIdentifier;
        std::map<std::string, std::string> userInfo;
        friend bool operator==(const Request&, const Request&) = default;
    };

    // The user clicked a notice.
    struct Response {
        std::string actionIdentifier;
        Request request;
    };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        // `completion` must be called once the click was handled.
        virtual void didReceive(const Response& response, std::function<void()> completion) = 0;
    };

    // The text of a failure, or none.
    using Failure = std::optional<std::string>;

    virtual ~UserNotificationCenter() = default;
    virtual void getNotificationSettings(std::function<void(Settings)> completion) = 0;
    // Asks the user to allow alerts. `completion(granted, failure)`.
    virtual void requestAuthorization(std::function<void(bool, Failure)> completion) = 0;
    virtual void add(const Request& request, std::function<void(Failure)> completion) = 0;
    virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
    // The center holds the delegate weakly.
    virtual void setDelegate(std::weak_ptr<Delegate> delegate) = 0;
};

}  // namespace accountdrive
