/*
 * Composes the description once, at construction, so what() can return a pointer into it. The
 * cases read text_ because the parameter has already been moved from.
 */
#include "Server/contract/OrvFeedError.h"

OrvFeedError::OrvFeedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
    switch (kind_) {
    case Kind::unavailable:
        description_ = "unavailable: " + text_;
        break;
    case Kind::rateLimited:
        description_ = "rate limited: " + text_;
        break;
    case Kind::decode:
        description_ = "decode: " + text_;
        break;
    case Kind::notReady:
        description_ = "feed not ready";
        break;
    case Kind::notAuthenticated:
        description_ = "not authenticated";
        break;
    }
}
