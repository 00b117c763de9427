// What a parameter record of the local API says about its route: the path (`endpoint`), the
// HTTP method, the return record, the form in which bytes travel beside the records, and
// whether the call runs off the backend's queue.
//
// A parameter type declares them with ORV_ROUTE inside its body:
//   ORV_ROUTE(ListFolderReturn, "/ListFolder", HTTPMethod::POST, RouteVariant::plain, false);
#pragma once

#include "Common/Json.h"

#include <concepts>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

enum class HTTPMethod { GET, POST, DELETE };

constexpr std::string_view httpMethodName(HTTPMethod method) {
    switch (method) {
        case HTTPMethod::GET: return "GET";
        case HTTPMethod::POST: return "POST";
        case HTTPMethod::DELETE: return "DELETE";
    }
    return "POST";
}

// How bytes travel beside the records:
//   plain       - the request body is ignored and the reply carries JSON only;
//   inputData   - the request body bytes go to the operation;
//   outputData  - the operation returns bytes that the reply carries.
enum class RouteVariant { plain, inputData, outputData };

// A parameter record that names its route.
template <class P>
concept JSONParameter = json::Record<P> && json::Record<typename P::Return> && requires {
    { P::endpoint } -> std::convertible_to<std::string_view>;
    { P::method } -> std::convertible_to<HTTPMethod>;
    { P::variant } -> std::convertible_to<RouteVariant>;
    { P::queueExempt } -> std::convertible_to<bool>;
};

// A parameter whose operation runs on the serving thread instead of the backend's queue.
template <class P>
concept BackendQueueExempt = JSONParameter<P> && P::queueExempt;

#define ORV_ROUTE(ReturnType, path, httpMethod, routeVariant, exempt) \
    using Return = ReturnType;                                         \
    static constexpr std::string_view endpoint = path;                 \
    static constexpr HTTPMethod method = httpMethod;                   \
    static constexpr RouteVariant variant = routeVariant;              \
    static constexpr bool queueExempt = exempt

// A compile-time list of parameter types, in registration order.
template <class... Ps>
struct RouteList {
    static constexpr std::size_t size = sizeof...(Ps);

    // Calls fn.template operator()<P>() for each parameter type, in order.
    template <class Fn>
    static void forEach(Fn&& fn) {
        (fn.template operator()<Ps>(), ...);
    }

    template <std::size_t I>
    using At = std::tuple_element_t<I, std::tuple<Ps...>>;
};
