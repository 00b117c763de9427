/*
 * Turns an error into a complete reply without a body: its status and cleaned reason phrase first,
 * then its JSON as a header. If the JSON is too long or encoding throws, the half-built reply is
 * dropped for a plain 500.
 */
#include "Server/api/Errors.h"

#include "Common/Json.h"
#include "platform/Log.h"

namespace api {

std::string statusLineSafe(std::string reason) {
    for (char& c : reason) {
        // Where char is signed, UTF-8 bytes are negative and would pass for control characters
        // without this cast.
        auto u = static_cast<unsigned char>(c);
        // A line break would end the status line early; "a\r\nb" becomes "a  b", of the same
        // length.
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
            // The scope must still be alive while encode runs, so both stand in one block.
            DomainService::CodingScope scope(codingInfo->root, codingInfo->trash);
            text = json::encode(error);
        } else {
            text = json::encode(error);
        }
        if (text.size() > maxHeaderValueBytes) {
            // An entry too large for a header cannot travel with its error: the client learns of a
            // failure instead of reading a cut-off reply.
            platform::Log::logger("dispatch").error("❌ the reply to %s of %lu bytes does not fit in the \"%s\" header",
                                                    error.reasonPhrase(), static_cast<unsigned long>(text.size()),
                                                    std::string(CommonError::errorHeader));
            return HttpReply{500, "Internal server error", {}, {}};
        }
        reply.headers.emplace_back(std::string(CommonError::errorHeader), std::move(text));
    } catch (const std::exception&) {
        platform::Log::logger("dispatch").error("❌ the reply to %s could not be encoded", error.reasonPhrase());
        return HttpReply{500, "Internal server error", {}, {}};
    }
    return reply;
}

}  // namespace api
