// The MCP tool client of the test space: JSON-RPC "tools/call" requests to the service's MCP
// endpoint with an API key, paced under the service's limit of tool calls per minute, retried when
// the service turns a call away for rate limiting, and the decoding rules every tool shares (the
// user-content fence, the strict text rule, rows, cursors, dates). One client serves one test-space
// domain; any thread may use it, and every call blocks its thread.
//
// `paceLock_` guards `recentCalls_` only; it is never held while sleeping or while a request is
// in flight.
#pragma once

#include "Server/contract/OrvFeed.h"
#include "Server/session/OrvSpikeConfig.h"
#include "platform/Clock.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class HttpClient;
class Logger;
class Sleeper;
struct HttpRequest;
struct HttpResponse;
}  // namespace platform

class OrvClient {
public:
    static constexpr std::string_view userAgent = "orvale-drive/0.2 (io.orvale.drive)";
    static constexpr int maxCallsPerMinute = 50;

    class ClientError : public std::exception {
    public:
        enum class Kind { http, rpc, tool, decode, transport };
        static ClientError http(long status, std::string body);
        static ClientError rpc(std::string message);
        static ClientError tool(std::string message);
        static ClientError decode(std::string message);
        static ClientError transport(std::string description);

        Kind kind() const noexcept { return kind_; }
        long status() const noexcept { return status_; }
        const std::string& text() const noexcept { return text_; }
        // "HTTP 429: …" (the first 200 characters of the body), "rpc: …", "tool: …", "decode: …",
        // "transport: …".
        const std::string& description() const noexcept { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }
        friend bool operator==(const ClientError& a, const ClientError& b) {
            return a.kind_ == b.kind_ && a.status_ == b.status_ && a.text_ == b.text_;
        }

    private:
        ClientError(Kind kind, long status, std::string text);
        Kind kind_;
        long status_ = 0;
        std::string text_;
        std::string description_;
    };

    struct Project {
        std::string id;
        std::string title;
        std::optional<double> updatedAt;
        friend bool operator==(const Project&, const Project&) = default;
    };
    struct File {
        std::string id;
        std::string projectId;
        std::optional<std::string> folderId;
        std::string name;
        std::optional<std::string> type;
        std::int64_t size = 0;
        std::optional<std::string> source;
        std::optional<double> createdAt;
        std::optional<double> updatedAt;
        friend bool operator==(const File&, const File&) = default;
    };
    struct Version {
        std::string id;
        std::string projectId;
        std::string name;
        std::optional<std::int64_t> number;
        std::optional<std::string> kind;
        std::optional<double> createdAt;
        friend bool operator==(const Version&, const Version&) = default;
    };
    struct SignedURL {
        std::string url;
        double expiresAt = 0;
        friend bool operator==(const SignedURL&, const SignedURL&) = default;
    };
    struct VersionMedia {
        std::string url;
        double expiresAt = 0;
        std::optional<std::string> fileName;
        std::optional<std::string> mediaType;
        std::optional<std::int64_t> durationMs;
        friend bool operator==(const VersionMedia&, const VersionMedia&) = default;
    };
    struct Options {
        std::shared_ptr<platform::HttpClient> http;                // the MCP profile when none
        std::shared_ptr<platform::WallClock> wallClock;            // expiries of signed addresses
        std::shared_ptr<platform::MonotonicClock> monotonicClock;  // pacing
        std::shared_ptr<platform::Sleeper> sleeper;                // pacing and rate-limit waits
    };

    explicit OrvClient(const OrvSpikeConfig& config, Options options = {});
    ~OrvClient();
    OrvClient(const OrvClient&) = delete;
    OrvClient& operator=(const OrvClient&) = delete;

    const std::string& spaceId() const { return spaceId_; }

    // ---- JSON-RPC --------------------------------------------------------------------------
    nlohmann::json callTool(std::string_view name, const nlohmann::json& arguments, bool waitingDownload);
    nlohmann::json send(std::string_view method, const nlohmann::json& params, bool waitingDownload);
    // Waits until a tool call may go out (see paceWait).
    void pace(bool waitingDownload);
    // 0 when the call may go now (it is then recorded), else how long to wait. Caller holds paceLock_.
    platform::Duration paceWait();
    platform::HttpResponse perform(const platform::HttpRequest& request);

    // ---- shared decoding rules -------------------------------------------------------------
    // The content of `text` when the whole text is exactly one user-content fence:
    // <orvale_user_content type="t">content</orvale_user_content>, the type one or more of "_" and
    // "a" to "z", and no other opening or closing fence tag (in any letter case) in the content.
    // Ill-formed UTF-8 in the content comes out as U+FFFD. Otherwise none.
    static std::optional<std::string> fencedContent(std::string_view text);
    // The fenced content, or `text` unchanged when it is not one fence.
    static std::string unwrap(std::string_view text);
    // True when `text` holds an opening or a closing fence tag, in any letter case.
    static bool mentionsFence(std::string_view text);
    // The strict text rule for a reply member (`value` null when the member is absent).
    static std::string toolText(const nlohmann::json* value, std::string_view label);
    static std::vector<nlohmann::json> replyRows(const nlohmann::json& reply);
    static std::optional<std::string> nextPageCursor(const nlohmann::json& reply);
    static std::optional<double> parseToolDate(const nlohmann::json* value);

    // ---- tools -----------------------------------------------------------------------------
    std::vector<Project> listProjects();
    std::vector<File> listFiles(std::string_view projectId);
    std::vector<Version> listVersions(std::string_view projectId);
    SignedURL downloadURL(std::string_view fileId);
    std::optional<VersionMedia> versionMedia(std::string_view versionId);
    std::string fetch(const std::string& url, const std::optional<DomainService::ByteRange>& range);
    std::int64_t probeSize(const std::string& url);

private:
    std::string endpoint() const;

    std::string origin_;
    std::string apiKey_;
    std::string spaceId_;
    Options options_;
    platform::Logger& logger_;

    std::mutex paceLock_;
    std::deque<platform::MonoTime> recentCalls_;  // guarded by paceLock_
};
