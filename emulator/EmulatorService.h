// The emulated service's answers, free of any socket: every HTTP route (auth, REST, app API,
// signed storage, MCP and the control API) and every sync frame a client sends. The server reads
// requests and frames, hands them here, and writes back what comes out.
#pragma once

#include "emulator/EmulatorHttp.h"
#include "emulator/EmulatorModel.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace emulator {

struct ServiceSettings {
    std::string origin;    // "https://127.0.0.1:<port>": auth, REST, app API and storage
    std::string syncURL;   // "wss://127.0.0.1:<port>/sync"
    std::string signingKey;  // HMAC key of storage addresses, new per run
    std::string controlKey;  // gate of "/_emulator/"
    bool manualClock = false;
    // The smallest part a multipart upload may have, its last part excepted.
    std::int64_t minPartBytes = 5 * 1024 * 1024;
};

// A scripted fault of one route or one kind of server frame.
struct Fault {
    std::string route;      // route name ("auth.token", "api.download-url", …) or frame type ("delta", …)
    std::optional<std::string> spaceId;  // frames only
    int times = 1;          // how many requests or frames it takes; 0 = until cleared
    // One of these actions:
    std::optional<int> status;  // answer with this status, these headers and this body
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool undeclaredLength = false;  // with status: the body goes out chunked, without Content-Length
    bool hold = false;      // keep the answer or frame until released
    bool holdAnswer = false;  // routes: handle the request now, keep its answer until released
    bool drop = false;      // close the connection without an answer / leave the frame out
    std::optional<std::size_t> cutBody;  // send only this many body bytes, then close
    std::optional<int> closeCode;        // frames: close the socket with this code
    std::optional<std::string> raw;      // frames: send this text instead
};

class FaultTable {
public:
    void add(Fault fault);
    void clear();
    // Takes one use of the first fault for the route (and space, for frames).
    std::optional<Fault> take(const std::string& route, const std::optional<std::string>& spaceId = std::nullopt);
    // Releases held answers: every waiter registered before this call.
    void releaseAll();
    // Registers a waiter for release; called when a held answer starts waiting.
    void onRelease(std::function<void()> waiter);
    // How many held answers and frames wait for release.
    std::size_t held();

private:
    std::mutex mutex_;
    std::vector<Fault> faults_;                  // guarded by mutex_
    std::vector<std::function<void()>> waiters_;  // guarded by mutex_
};

// What a handled sync frame asks the socket to do.
struct SyncOutput {
    std::vector<std::string> frames;  // to send to this socket, in order
};

// The identity of one sync socket.
struct SyncPeer {
    std::string spaceId;
    std::string userId;
    std::string clientId;
};

class EmulatorService {
public:
    EmulatorService(std::shared_ptr<EmulatorModel> model, ServiceSettings settings);

    // The route name of a request: what faults and the request list call it.
    std::string routeOf(const HttpCall& call) const;
    // Answers one request (the sync upgrade excepted).
    HttpAnswer handle(const HttpCall& call);

    // The upgrade of "/space/<id>?clientId=…": 0 when the socket may open, else the refusal status
    // (401 bad token, 403 foreign origin, 404 unknown path). `member` is false for a non-member,
    // whose socket opens and is closed with 4001.
    struct Upgrade {
        int status = 0;
        SyncPeer peer;
        bool member = false;
    };
    Upgrade checkUpgrade(const HttpCall& call);

    // One text frame from a socket.
    SyncOutput handleFrame(const SyncPeer& peer, const std::string& text);
    // Runs a durable op as the member `actorId` through the rules of dispatched writes (inside
    // locked()); every socket of the space hears of it. The new sync id, or the refusal's code
    // and message.
    std::variant<std::int64_t, std::pair<std::string, std::string>> applyAs(State& state, Space& space,
                                                                           const std::string& actorId, json::Json op);

    // Records a finished request for the control API's list.
    void noteRequest(const HttpCall& call, const HttpAnswer& answer);

    FaultTable& faults() { return faults_; }
    EmulatorModel& model() { return *model_; }
    const ServiceSettings& settings() const { return settings_; }

    // A signed storage address of an object ("/storage/<bucket>/<path>?expires=…&sig=…"), valid
    // 300 s; parts add "partNumber" and "uploadId".
    std::string signedURL(const std::string& method, const std::string& bucket, const std::string& path,
                          const std::optional<std::pair<std::int64_t, std::string>>& part = std::nullopt);

    // Route groups, each in its own file.
    HttpAnswer handleAuth(const HttpCall& call, const std::string& route);
    HttpAnswer handleRest(const HttpCall& call, const std::string& route);
    HttpAnswer handleAppApi(const HttpCall& call, const std::string& route);
    HttpAnswer handleUploads(const HttpCall& call, const std::string& route);
    HttpAnswer handleStorage(const HttpCall& call, const std::string& route);
    HttpAnswer handleMcp(const HttpCall& call, const std::string& route);
    HttpAnswer handleControl(const HttpCall& call, const std::string& route);

    // The user of a bearer access token that is still valid; none otherwise.
    std::optional<std::string> userOfToken(State& state, const std::optional<std::string>& token) const;
    // Counts a request against the rule for the user; the seconds to wait when it is over.
    std::optional<long> rateLimit(State& state, const OrvContract::RateLimit& rule, const std::string& userId) const;

private:
    std::shared_ptr<EmulatorModel> model_;
    ServiceSettings settings_;
    FaultTable faults_;
};

}  // namespace emulator
