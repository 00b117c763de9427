// What the local API server reads from a parameter record's type: its route (path and HTTP
// method) and whether the call runs off the backend's queue.
#pragma once

#include "Common/JSONParameter.h"
#include "Server/api/HttpMessage.h"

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

template <LocalApiParameter P>
struct ParameterTraits {
    static constexpr HttpMethod method() { return toHttpMethod(P::method); }
    static constexpr std::string_view endpoint() { return P::endpoint; }
    static constexpr bool queueExempt = BackendQueueExempt<P>;
};

}  // namespace api
