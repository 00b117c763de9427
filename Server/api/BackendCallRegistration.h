// How backend classes register their operations with the local API server without knowing it.
//
// An operation is a member function of the backend class (an "unbound method"), in one of three
// shapes:
//   plain        R  (B::*)(const P&)
//   input data   R  (B::*)(const P&, const api::Bytes& body)
//   output data  std::pair<R, api::Bytes> (B::*)(const P&), or std::pair<R, api::ReplyData> for
//                a reply that may come from a spool file
// P is a parameter record of the local API (JSONParameter): it decodes from JSON and declares its
// route (path, HTTP method, form and queue exemption); R is its return record. The form of the
// operation must be the form P declares. A queue-exempt parameter type runs on the connection's
// thread instead of the backend's queue.
#pragma once

#include "Common/Json.h"
#include "Server/api/DispatchBackend.h"
#include "Server/api/HttpMessage.h"
#include "Server/api/ParameterTraits.h"
#include "Server/api/ReplyData.h"

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace api {

using Bytes = std::string;

// The result of one backend call as the pipeline handles it, with R erased.
struct CallResult {
    std::function<std::string()> describe;  // text form for the debug log (secrets left out)
    std::function<std::string()> encode;    // the JSON of R; may throw
    // Writes the JSON of R (the bytes of encode()) to a sink in pieces as it is encoded, so a long
    // reply starts on its way before it is whole; may throw, also after pieces went out.
    std::function<void(const std::function<void(std::string_view)>&)> stream;
    std::optional<ReplyData> data;          // reply bytes of an output-data operation
};

// One decoded call, ready to run on a backend.
class PreparedCall {
public:
    virtual ~PreparedCall() = default;
    virtual std::string describe() const = 0;  // text form of P for the debug log
    // Runs the operation bound to `backend` (which has the route's backend type). May throw.
    virtual CallResult run(DispatchBackend& backend, const Bytes& body) = 0;
};

// A registered operation with its types erased.
struct BackendCall {
    enum class Form { plain, inputData, outputData };

    HttpMethod method = HttpMethod::post;
    std::string endpoint;
    Form form = Form::plain;
    bool queueExempt = false;
    std::uint64_t maxBodyBytes = 0;  // the longest request body the route reads
    std::type_index backendType = typeid(void);
    // True when `backend` is of the route's backend type.
    std::function<bool(DispatchBackend&)> accepts;
    // Decodes P from the argument text; throws on malformed JSON.
    std::function<std::unique_ptr<PreparedCall>(std::string_view argumentText)> decode;
};

// Text form of a record for the debug log: its JSON with every "secret" value replaced.
std::string describeForLog(json::Json value);

namespace detail {

template <class P, class Invoke>
class TypedPreparedCall final : public PreparedCall {
public:
    TypedPreparedCall(P parameter, Invoke invoke) : parameter_(std::move(parameter)), invoke_(std::move(invoke)) {}
    std::string describe() const override {
        try {
            return describeForLog(json::encodeValue<P>(parameter_));
        } catch (const std::exception&) {
            return "(unprintable)";
        }
    }
    CallResult run(DispatchBackend& backend, const Bytes& body) override { return invoke_(backend, parameter_, body); }

private:
    P parameter_;
    Invoke invoke_;
};

template <class R>
CallResult makeResult(R value, std::optional<ReplyData> data) {
    auto shared = std::make_shared<const R>(std::move(value));
    CallResult result;
    result.describe = [shared] {
        try {
            return describeForLog(json::encodeValue<R>(*shared));
        } catch (const std::exception&) {
            return std::string("(unprintable)");
        }
    };
    result.encode = [shared] { return json::encode(*shared); };
    result.stream = [shared](const std::function<void(std::string_view)>& sink) {
        if constexpr (json::Record<R>)
            json::writeStreaming(*shared, sink);
        else
            sink(json::encode(*shared));
    };
    result.data = std::move(data);
    return result;
}

}  // namespace detail

class BackendCallRegistration {
public:
    virtual ~BackendCallRegistration() = default;

    // Input data: the request body is passed to the operation.
    template <LocalApiParameter P, class R, DispatchBackendType B>
    void registerBackendCall(R (B::*operation)(const P&, const Bytes&)) {
        static_assert(P::variant == RouteVariant::inputData, "the operation's shape differs from its route's form");
        static_assert(std::is_same_v<R, typename P::Return>, "the operation returns another record than its route");
        add<P, B>(BackendCall::Form::inputData, [operation](DispatchBackend& backend, const P& p, const Bytes& body) {
            return detail::makeResult<R>((static_cast<B&>(backend).*operation)(p, body), std::nullopt);
        });
    }

    // Plain: the body is ignored; the reply carries JSON only.
    template <LocalApiParameter P, class R, DispatchBackendType B>
    void registerBackendCall(R (B::*operation)(const P&)) {
        static_assert(P::variant == RouteVariant::plain, "the operation's shape differs from its route's form");
        static_assert(std::is_same_v<R, typename P::Return>, "the operation returns another record than its route");
        add<P, B>(BackendCall::Form::plain, [operation](DispatchBackend& backend, const P& p, const Bytes&) {
            return detail::makeResult<R>((static_cast<B&>(backend).*operation)(p), std::nullopt);
        });
    }

    // Output data: the operation's bytes become the reply body.
    template <LocalApiParameter P, class R, DispatchBackendType B, class Data>
        requires(std::is_same_v<Data, Bytes> || std::is_same_v<Data, ReplyData>)
    void registerBackendCall(std::pair<R, Data> (B::*operation)(const P&)) {
        static_assert(P::variant == RouteVariant::outputData, "the operation's shape differs from its route's form");
        static_assert(std::is_same_v<R, typename P::Return>, "the operation returns another record than its route");
        add<P, B>(BackendCall::Form::outputData, [operation](DispatchBackend& backend, const P& p, const Bytes&) {
            auto [value, bytes] = (static_cast<B&>(backend).*operation)(p);
            return detail::makeResult<R>(std::move(value), ReplyData(std::move(bytes)));
        });
    }

protected:
    // Receives every registration; a later one for the same method and path replaces the earlier.
    virtual void addBackendCall(BackendCall call) = 0;

private:
    template <class P, class B, class Invoke>
    void add(BackendCall::Form form, Invoke invoke) {
        BackendCall call;
        call.method = ParameterTraits<P>::method();
        call.endpoint = std::string(ParameterTraits<P>::endpoint());
        call.form = form;
        call.queueExempt = ParameterTraits<P>::queueExempt;
        call.maxBodyBytes = ParameterTraits<P>::maxBodyBytes();
        call.backendType = typeid(B);
        call.accepts = [](DispatchBackend& backend) { return dynamic_cast<B*>(&backend) != nullptr; };
        call.decode = [invoke](std::string_view text) -> std::unique_ptr<PreparedCall> {
            return std::make_unique<detail::TypedPreparedCall<P, Invoke>>(json::decode<P>(text), invoke);
        };
        addBackendCall(std::move(call));
    }
};

}  // namespace api
