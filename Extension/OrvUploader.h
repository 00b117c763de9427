// The extension's side of an upload: sends the bytes of a file straight to the signed storage
// addresses the engine hands out, and asks the engine (upload control) for every other step.
//
//   prepare → (a new file of 1 to 16 MiB) presign → PUT the whole file → complete → register
//           → otherwise recover → create, or list → sign the missing parts → PUT the parts,
//             four at a time → complete (recover after an unconfirmed completion) → register
//
// The content's SHA-256 is read streaming before anything is asked; parts are read from the file
// while they go out, so memory stays flat whatever the size. Waits the engine answers, 429s and an
// engine that cannot be reached are retried with back-off until the wait budget is spent; an
// expired part address is signed again. With a speed limit, each request waits until the limit
// has paid for its bytes. While uploads are paused no part starts: the upload waits for the pause
// to end (a part already on its way finishes), and its wait budget starts afresh. Re-running with
// the same identity resumes: the engine's record says where the upload stands, and only the parts
// storage lacks are sent. Storage requests carry no credential of the user and follow no redirect.
#pragma once

#include "Common/Entry.h"
#include "Common/OrvUpload.h"

#include "platform/Clock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {
class HttpClient;
class Sleeper;
}  // namespace platform

class OrvUploader {
public:
    // One upload-control request to the engine and its answer. Throws what the local API client
    // throws (a CommonError the engine answered, DomainConnection::Error without an answer).
    using Engine = std::function<OrvUploadResponse(const OrvUploadRequest&)>;

    struct Options {
        std::filesystem::path file;
        DomainService::ItemIdentifier parent;
        std::string name;
        std::string contentType = "application/octet-stream";
        // A save over this file (its content version as Finder last saw it), else a new file.
        std::optional<DomainService::ItemIdentifier> existingItem;
        std::optional<std::int64_t> saveRevision;
        std::optional<DomainService::Date> modificationDate;
        // The upload's identity: given to resume an earlier run, else a new one.
        std::optional<std::string> identity;
        // How long waits, rate limits and an unreachable engine are retried.
        std::chrono::seconds wait{120};
        int concurrency = 4;
        // The upload speed limit in bytes per second, asked before each request that sends bytes;
        // below 1, or unset: no limit. The parts that go at once share it.
        std::function<std::int64_t()> uploadLimit;
        // The end of the upload pause, none while uploads may go; asked before each part (or the
        // whole file) is sent. Unset: never paused.
        std::function<std::optional<platform::WallTime>()> pausedUntil;
    };

    // How often a paused upload asks whether the pause ended.
    static constexpr std::chrono::seconds pausePollInterval{2};

    struct Result {
        DomainService::Entry entry;
        std::string identity;
        std::optional<std::string> conflictedCopyId;  // the save became this conflicted copy
    };

    // The upload could not be finished; what() is one line for the user.
    class Failure : public std::runtime_error {
    public:
        explicit Failure(const std::string& message, std::optional<OrvMultipartError> error = std::nullopt)
            : std::runtime_error(message), error_(std::move(error)) {}
        const std::optional<OrvMultipartError>& error() const { return error_; }

    private:
        std::optional<OrvMultipartError> error_;
    };

    OrvUploader(Engine engine, std::shared_ptr<platform::HttpClient> storage,
                std::shared_ptr<platform::Sleeper> sleeper = nullptr,
                std::shared_ptr<platform::MonotonicClock> clock = nullptr);

    // Uploads the file; `progress` gets one line per step worth telling (the identity once the
    // engine took the upload, then a line per part sent). Throws Failure; a domain that takes no
    // uploads through upload control throws the engine's CommonError notImplemented, before any
    // line and any byte.
    Result upload(const Options& options, const std::function<void(std::string_view)>& progress = nullptr);

    // SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, read in pieces.
    static std::string sha256OfFile(const std::filesystem::path& file);
    // A new random upload identity (a UUID in lower case).
    static std::string newIdentity();

private:
    struct Run;

    Engine engine_;
    std::shared_ptr<platform::HttpClient> storage_;
    std::shared_ptr<platform::Sleeper> sleeper_;
    std::shared_ptr<platform::MonotonicClock> clock_;
};
