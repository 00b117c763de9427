#include "Server/api/Errors.h"

#include "Common/Json.h"

namespace api {

std::string statusLineSafe(std::string reason) {
    for (char& c : reason) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    return reason;
}

HttpReply errorResponse(const CommonError& error, const std::optional<DomainService::CodingScope::Info>& codingInfo) {
    HttpReply reply;
    reply.status = static_cast<unsigned>(error.httpStatus());
    reply.reason = statusLineSafe(error.reasonPhrase());
    try {
        std::string text;
        if (codingInfo) {
            DomainService::CodingScope scope(codingInfo->root, codingInfo->trash);
            text = json::encode(error);
        } else {
            text = json::encode(error);
        }
        reply.headers.emplace_back(std::string(CommonError::errorHeader), std::move(text));
    } catch (const std::exception&) {
        return HttpReply{500, "Internal server error", {}, {}};
    }
    return reply;
}

}  // namespace api
