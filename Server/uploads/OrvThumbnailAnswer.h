// The raw answer of a thumbnail-address read, before the thumbnail cache reads it.
#pragma once

#include <string>
#include <variant>

struct OrvThumbnailAnswer {
    struct Http {
        int status = 0;
        std::string data;
        friend bool operator==(const Http&, const Http&) = default;
    };
    struct Transport {
        std::string message;
        friend bool operator==(const Transport&, const Transport&) = default;
    };
    struct NotAuthenticated {
        friend bool operator==(const NotAuthenticated&, const NotAuthenticated&) = default;
    };

    std::variant<Http, Transport, NotAuthenticated> value;

    friend bool operator==(const OrvThumbnailAnswer&, const OrvThumbnailAnswer&) = default;
};
