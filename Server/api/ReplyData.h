// The body of an output-data reply of the local API: bytes in memory, or a spool file that the
// reply reads in pieces as it goes out, so a download of any size passes with bounded memory.
#pragma once

#include "platform/SpoolFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace api {

struct ReplyData {
    std::string bytes;
    // When set, the reply's bytes are the file's (and `bytes` is empty). The file goes when the
    // last holder lets it go: after the reply, or with a reply that never went out.
    std::shared_ptr<const platform::SpoolFile> file;
    // Asked before each piece of the file goes out; true cuts the reply off (the account the
    // bytes came from signed out, or their source stopped). None: never.
    std::function<bool()> withdrawn;

    ReplyData() = default;
    ReplyData(std::string data) : bytes(std::move(data)) {}  // NOLINT: bytes are the usual reply
    ReplyData(const char* data) : bytes(data) {}            // NOLINT

    static ReplyData fromFile(std::shared_ptr<const platform::SpoolFile> file, std::function<bool()> withdrawn = {}) {
        ReplyData data;
        data.file = std::move(file);
        data.withdrawn = std::move(withdrawn);
        return data;
    }

    std::uint64_t size() const { return file ? file->size() : bytes.size(); }
    bool empty() const { return size() == 0; }
    // Every byte, read whole: for small replies and tests.
    std::string contents() const { return file ? file->contents() : bytes; }

    friend bool operator==(const ReplyData& data, std::string_view expected) { return data.contents() == expected; }
};

}  // namespace api
