// The local client key: the credential of the local API's account routes.
//
// Made at first start from 32 random bytes (64 lower-case hexadecimal characters) and kept in the
// container's file "local-api.key" (0600). The application's own connection reads it from there;
// it is never logged.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace api {

class LocalApiKey {
public:
    static constexpr const char* fileName = "local-api.key";
    static constexpr std::size_t length = 64;

    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Reads the key of `containerDir`, making it when there is none. A file that holds no valid
    // key is kept aside as "local-api.key.corrupt" and replaced. Two processes starting together
    // end up with the same key. Throws Error when the file cannot be read or written.
    static std::string loadOrCreate(const std::filesystem::path& containerDir);

    // Whether `text` has the form of a key.
    static bool isWellFormed(const std::string& text);
};

}  // namespace api
