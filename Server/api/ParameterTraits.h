// What the local API server reads from a parameter record's type: its route (path and HTTP
// method) and whether the call runs off the backend's queue.
#pragma once

#include "Common/JSONParameter.h"
#include "Server/api/HttpMessage.h"

#include <cstdint>
#include <string_view>

namespace api {

template <class P>
concept LocalApiParameter = JSONParameter<P>;

constexpr HttpMethod toHttpMethod(HTTPMethod method) {
    switch (method) {
        case HTTPMethod::GET: return HttpMethod::get;
        case HTTPMethod::POST: return HttpMethod::post;
        case HTTPMethod::DELETE: return HttpMethod::del;
    }
    return HttpMethod::post;
}

// A parameter type of an input-data route may declare the longest body it takes.
template <class P>
concept DeclaresBodyLimit = requires {
    { P::maxBodyBytes } -> std::convertible_to<std::uint64_t>;
};

template <LocalApiParameter P>
struct ParameterTraits {
    static constexpr HttpMethod method() { return toHttpMethod(P::method); }
    static constexpr std::string_view endpoint() { return P::endpoint; }
    static constexpr bool queueExempt = BackendQueueExempt<P>;
    // The longest request body the route reads: none where the operation takes no body, the
    // parameter type's own limit, else the server's (UINT64_MAX here).
    static constexpr std::uint64_t maxBodyBytes() {
        if constexpr (P::variant != RouteVariant::inputData)
            return 0;
        else if constexpr (DeclaresBodyLimit<P>)
            return P::maxBodyBytes;
        else
            return UINT64_MAX;
    }
};

}  // namespace api
