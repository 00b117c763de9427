/*
 * Serves backend calls over HTTP on a loopback port and keeps the table that maps domain names to
 * backends. Calls are registered first, then startListening() opens the port. The server shows a
 * request to checkHead() before its body is read; one that passes reaches handleRequest(), which
 * approves it again, decodes the arguments, runs the call and builds the reply. Steps return
 * either their result or an HttpReply that ends the request. Reply bodies are closures that run
 * after handleRequest() has returned. Connection threads read routes_ without a lock, while
 * backends_ and random_ have their own mutexes.
 */
#include "Server/api/BackendDispatch.h"

#include "Server/api/CallerPresence.h"

#include "Common/Endpoints.h"
#include "Server/api/Errors.h"
#include "Server/api/ThrottlingWriter.h"
#include "platform/AsciiText.h"
#include "platform/Base64.h"
#include "platform/ConstantTime.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace api {

namespace {

using Endpoints::authorizationHeader;
using Endpoints::domainHeader;

// Used where no settings were given. The object is a function-local static, so the reference stays
// valid in reply bodies that run later.
const DispatchSettings& noSettings() {
    static const DispatchSettings none;
    return none;
}

// A web address's query may be its signature ("sig=…", "X-Amz-Signature=…"): whoever holds it
// may read or write what it signs. No log line carries one.
void withholdQuery(std::string& text) {
    const auto scheme = text.find("://");
    const auto query = text.find('?');
    if (scheme == std::string::npos || query == std::string::npos || query < scheme) return;
    text.erase(query);
    text += "?<query withheld>";
}

json::Json redactSecrets(json::Json value) {
    if (value.is_string()) {
        withholdQuery(value.get_ref<std::string&>());
    } else if (value.is_object()) {
        for (auto& [key, item] : value.items()) {
            // The value under these two keys is replaced whatever its type, so an object or array
            // stored there is not descended into.
            if (key == "secret" || key == "push_token")
                item = "<private>";
            else
                item = redactSecrets(std::move(item));
        }
    } else if (value.is_array()) {
        for (auto& item : value) item = redactSecrets(std::move(item));
    }
    return value;
}

}  // namespace

// Works on its own value, so the masking does not reach the record that the caller goes on to use.
// An exception while masking or dumping yields a fixed text, so that a log line cannot fail the
// request it describes.
std::string describeForLog(json::Json value) {
    try {
        return json::dump(redactSecrets(std::move(value)));
    } catch (const std::exception&) {
        return "(unprintable)";
    }
}

// Members are initialised in the order the class declares them: options_ comes before refusals_,
// which reads it. Without a RefusalLog in the options, refusals_ becomes a shared_ptr with no
// owner that points at the shared instance and will not delete it. Nothing listens yet; the public
// constructor registers the calls and then starts the server.
BackendDispatch::BackendDispatch(std::optional<std::uint16_t> port, std::shared_ptr<DispatchBackend> accountBackend,
                                 std::type_index accountBackendType, Options options)
    : logger_(platform::Log::logger("dispatch")),
      port_(port.value_or(defaultPort)),
      accountBackend_(std::move(accountBackend)),
      accountBackendType_(accountBackendType),
      options_([&] {
          // The default is filled in before options_ becomes const, so later code can use the
          // clock without a null check.
          if (!options.clock) options.clock = std::make_shared<SystemDispatchClock>();
          return std::move(options);
      }()),
      refusals_(options_.refusals ? options_.refusals
                                  : std::shared_ptr<RefusalLog>(std::shared_ptr<RefusalLog>(), &RefusalLog::shared())),
      random_(std::random_device{}()) {}

// Connection threads call handlers that hold `this`, so the server is stopped before the members
// are destroyed.
BackendDispatch::~BackendDispatch() { stop(); }

// Runs last in the public constructor. Handlers and limits must be in place before start(),
// because requests can arrive as soon as the port is open.
void BackendDispatch::startListening() {
    server_.setUnmatchedHandler([this](HttpRequest& request) { return handleUnknownRoute(request); });
    server_.setHeadGate([this](const HttpRequest& request) { return checkHead(request); });
    server_.setLimits(options_.limits);
    try {
        if (options_.listener)
            server_.start(std::move(*options_.listener));
        else
            server_.start(port_);
    } catch (...) {
        // The rethrown error leaves a constructor whose delegated constructor has already
        // completed, so the destructor runs too and calls stop() a second time.
        server_.stop();
        throw;
    }
    // With a requested port of 0 or a ready-made listener the real number is known only now.
    port_ = server_.port();
}

std::size_t BackendDispatch::stop() {
    // Held and paced replies end their waits first, so the connection threads can be joined.
    options_.clock->interrupt();
    return server_.stop();
}

// ---- the table -----------------------------------------------------------------------------

std::shared_ptr<DispatchBackend> BackendDispatch::operator[](const std::string& domain) const {
    // The pointer is copied under the lock, so the caller's backend stays alive even if its entry
    // is replaced or removed a moment later.
    std::lock_guard guard(lock_);
    auto it = backends_.find(domain);
    return it == backends_.end() ? nullptr : it->second;
}

void BackendDispatch::setBackend(const std::string& domain, std::shared_ptr<DispatchBackend> backend) {
    // Locals are destroyed in reverse order, so declaring this before the guard means the mutex is
    // released first. A backend destructor that used the table would otherwise deadlock on the
    // non-recursive mutex.
    std::shared_ptr<DispatchBackend> released;  // dropped outside the lock
    std::lock_guard guard(lock_);
    if (backend) {
        // A new domain gets an empty slot here, which is filled before the lock is released; the
        // table therefore holds no null entries that a reader could see.
        auto& slot = backends_[domain];
        released = std::exchange(slot, std::move(backend));
    } else if (auto it = backends_.find(domain); it != backends_.end()) {
        released = std::move(it->second);
        backends_.erase(it);
    }
}

BackendDispatch::BackendTable BackendDispatch::backends() const {
    std::lock_guard guard(lock_);
    return backends_;
}

void BackendDispatch::removeBackends(const std::vector<std::string>& keep) {
    std::vector<std::shared_ptr<DispatchBackend>> released;  // dropped outside the lock
    std::lock_guard guard(lock_);
    // Names are collected first and erased in a second pass, since erasing the current entry would
    // invalidate the iterator of the range loop. An empty `keep` clears the table, and names in
    // `keep` without an entry have no effect.
    std::vector<std::string> doomed;
    for (const auto& [domain, backend] : backends_)
        if (std::find(keep.begin(), keep.end(), domain) == keep.end()) doomed.push_back(domain);
    for (const auto& domain : doomed) {
        // The lookup cannot miss: the name came from this table and the lock has been held since.
        auto it = backends_.find(domain);
        released.push_back(std::move(it->second));
        backends_.erase(it);
    }
}

// The decision rests on the type the call was registered for, not on the domain the request names.
bool BackendDispatch::needsLocalClientKey(const BackendCall& call) const {
    if (call.backendType == accountBackendType_) return true;
    return std::any_of(options_.keyedBackends.begin(), options_.keyedBackends.end(),
                       [&](const KeyedBackend& keyed) { return keyed.type == call.backendType; });
}

std::shared_ptr<DispatchBackend> BackendDispatch::backendFor(const BackendCall& call, const std::string& domain) const {
    // For account and keyed routes the domain value plays no part in the choice; the table is
    // searched only for the remaining types.
    if (call.backendType == accountBackendType_) return accountBackend_;
    for (const auto& keyed : options_.keyedBackends)
        if (keyed.type == call.backendType) return keyed.backend;
    std::shared_ptr<DispatchBackend> backend = (*this)[domain];
    // A backend of a type that the call does not accept is reported like a missing one, so the
    // call is not run on the wrong class.
    if (backend && !call.accepts(*backend)) return nullptr;
    return backend;
}

// ---- routes --------------------------------------------------------------------------------

void BackendDispatch::registerRoute(HttpMethod method, const std::string& path, LocalHttpServer::Handler handler,
                                    std::uint64_t maxBodyBytes) {
    server_.route(method, path, std::move(handler), maxBodyBytes);
    // Holds paths without their methods, so two methods on one path leave one entry.
    alreadyRegistered_.insert(path);
    // A null entry marks a route with no backend call behind it. checkHead() lets such a route
    // through after the host check, without domain or key, so its handler must do any approval
    // itself.
    routes_[{method, path}] = nullptr;
}

void BackendDispatch::addBackendCall(BackendCall call) {
    // The handler and routes_ share this one object, which keeps the reference passed to
    // handleRequest() valid for as long as the route exists.
    auto shared = std::make_shared<const BackendCall>(std::move(call));
    registerRoute(shared->method, shared->endpoint,
                  [this, shared](HttpRequest& request) { return handleRequest(request, *shared); },
                  shared->maxBodyBytes);
    // Must follow registerRoute(), which writes null into the same slot. In the other order the
    // route would lose its call, and checkHead() would skip approval before reading the body.
    routes_[{shared->method, shared->endpoint}] = shared;
}

HttpReply BackendDispatch::handleUnknownRoute(const HttpRequest& request) {
    if (logsRefusal()) logger_.error("⛔️ %s: unimplemented", clippedForLog(request.path));
    return errorResponse(CommonError::notImplemented());
}

std::optional<HttpReply> BackendDispatch::checkHead(const HttpRequest& request) {
    // The host check comes first, so a request under a foreign host name gets the same refusal
    // whether or not its route exists.
    if (auto refused = checkHost(request)) return refused;
    if (!request.routable) return handleUnknownRoute(request);
    auto route = routes_.find({request.method, request.path});
    // An unknown route is answered before its body is read.
    if (route == routes_.end()) return handleUnknownRoute(request);
    if (!route->second) return std::nullopt;
    // Only a refusal matters here. The approved backend is dropped, and handleRequest() looks it
    // up afresh once the body has arrived.
    auto approved = approvedBackend(request, *route->second);
    if (auto* refusal = std::get_if<HttpReply>(&approved)) return std::move(*refusal);
    return std::nullopt;
}

std::optional<HttpReply> BackendDispatch::checkHost(const HttpRequest& request) const {
    // Only a client that addressed this loopback port by a loopback name gets in; a web page that
    // rebinds some other name to 127.0.0.1 sends that other name.
    auto it = request.headers.find("host");
    if (it != request.headers.end()) {
        std::string host = platform::asciiLowercased(it->second);
        // The server's own port: set before its threads start, unlike port_, which the
        // constructor copies only after the server listens.
        std::string port = ":" + std::to_string(server_.port());
        // The port is part of the match. On port 8080, "localhost:8080" and "LocalHost:8080" pass,
        // while "localhost" alone, "localhost:9000" and a request without a Host header are
        // refused.
        if (host == "127.0.0.1" + port || host == "localhost" + port) return std::nullopt;
    }
    if (logsRefusal())
        logger_.error("⛔️ %s: refused request for host %s", clippedForLog(request.path),
                      it == request.headers.end() ? std::string("(none)") : clippedForLog(it->second));
    return HttpReply{403, "Forbidden", {}, {}};
}

// ---- the pipeline --------------------------------------------------------------------------

bool BackendDispatch::logsEndpoint(const std::string& path) const {
#ifdef ORVALE_TEST_HOOKS
    // Paths are compared exactly. A listed path loses its request and result lines, but its error
    // and refusal lines are still written.
    if (options_.settings) {
        auto ignored = options_.settings->ignoreLoggingForEndpoints();
        if (std::find(ignored.begin(), ignored.end(), path) != ignored.end()) return false;
    }
#else
    (void)path;
#endif
    return logger_.wants(platform::LogLevel::debug);
}

std::string BackendDispatch::arguments(const HttpRequest& request, const DispatchBackend& backend) {
    // The argument text is taken from the query for whatever method the route uses; the body is
    // left for the call itself.
    if (request.query.empty()) {
        if (logsRefusal())
            logger_.error("❌ %s%s: malformed arguments: no query string for GET request", backend.displayName(),
                          clippedForLog(request.path));
        throw CommonError::invalidParameters();
    }
    // Later query items are ignored, so the arguments must come first. The name is compared as
    // received, and only the value is percent-decoded.
    const auto& [name, value] = request.query.front();
    std::string text;
    if (name != Endpoints::argumentsQueryItem || !percentDecode(value, text)) {
        if (logsRefusal())
            logger_.error("❌ %s%s: malformed arguments: bad query string for get request %s", backend.displayName(),
                          clippedForLog(request.path), clippedForLog("(" + name + ", " + value + ")"));
        throw CommonError::invalidParameters();
    }
    return text;
}

std::optional<HttpReply> BackendDispatch::runDebugHooks(const HttpRequest& request, const DispatchBackend& backend) {
#ifdef ORVALE_TEST_HOOKS
    const DispatchSettings& settings = options_.settings ? *options_.settings : noSettings();
    double delay = settings.responseDelay();
    // Blocks this connection's thread. The sleep goes through the clock so that stop() can
    // interrupt it.
    if (delay > 0) options_.clock->sleep(delay);
    std::uint64_t draw;
    std::uint64_t extra;
    {
        // Connection threads share one generator, whose state must not be advanced by two of them
        // at once. Both numbers are drawn in one short hold, before any use.
        std::lock_guard guard(randomLock_);
        draw = random_();
        extra = random_();
    }
    // The top 24 bits are scaled to the range from 0 up to but not including 100. A draw whose top
    // bits are 0x800000 gives 50.0, so an error rate of 50 does not fire and 51 does; rate 0
    // cannot fire and rate 100 cannot miss.
    double r = static_cast<double>(draw >> 40) / static_cast<double>(1ull << 24) * 100.0;
    if (static_cast<double>(settings.errorRate()) > r) {
        auto type = settings.errorType().value_or(SimulatedErrorType::random);
        // For the random type, one bit of the second draw picks between the two errors with even
        // odds, independently of the draw that decided whether to fail.
        bool crash = type == SimulatedErrorType::clientCrash ||
                     (type == SimulatedErrorType::random && (extra & (1ull << 17)) != 0);
        auto info = backend.codingInfo();
        if (crash) {
            logger_.error("🐒 %s%s: simulated error: requesting client crash", backend.displayName(), request.path);
            return errorResponse(CommonError::requestingClientCrash(), info);
        }
        logger_.error("🌀 %s%s: simulated error", backend.displayName(), request.path);
        return errorResponse(CommonError::internalError(), info);
    }
#else
    (void)request;
    (void)backend;
#endif
    return std::nullopt;
}

// Runs twice for a backend request that passes the head gate, so checkForDomainApproval() is
// called twice as well. Errors found before the backend is known are encoded without coding info;
// later ones carry the backend's.
std::variant<HttpReply, std::shared_ptr<DispatchBackend>> BackendDispatch::approvedBackend(const HttpRequest& request,
                                                                                            const BackendCall& call) {
    // 1. Domain header.
    auto domain = request.headers.find(std::string(domainHeader));
    // The header is required on account and keyed routes too, although its value does not select
    // their backend.
    if (domain == request.headers.end()) {
        if (logsRefusal()) logger_.error("⛔️ %s: no domain specified", clippedForLog(request.path));
        return errorResponse(CommonError::invalidParameters());
    }
    // 2. Backend.
    std::shared_ptr<DispatchBackend> backend = backendFor(call, domain->second);
    if (!backend) {
        if (logsRefusal())
            logger_.error("⛔️ %s: unknown domain specified: %s", clippedForLog(request.path),
                          clippedForLog(domain->second));
        return errorResponse(CommonError::unknownDomain());
    }

    // 3. Approval. Account and keyed routes answer only the holder of the local client key.
    try {
        if (needsLocalClientKey(call)) {
            auto key = request.headers.find(std::string(authorizationHeader));
            // The test for an empty configured key comes first; without it, an empty header value
            // would equal an empty key and be let in.
            if (options_.localClientKey.empty() || key == request.headers.end() ||
                !platform::constantTimeEquals(key->second, options_.localClientKey)) {
                if (logsRefusal())
                    logger_.error("✋ %s%s: missing authorization", backend->displayName(), clippedForLog(request.path));
                throw CommonError::authenticationRequired();
            }
        }
        // Key holders go through this check as well. The backend refuses by throwing, and a
        // CommonError becomes the reply.
        backend->checkForDomainApproval(request.headers, request.path);
    } catch (const CommonError& error) {
        return errorResponse(error, backend->codingInfo());
    } catch (const std::exception& error) {
        logger_.error("❌ %s%s: unknown error %@", backend->displayName(), clippedForLog(request.path), error);
        return HttpReply::internalServerError();
    }
    return backend;
}

// One request on its way through the pipeline, once its backend is known.
struct BackendDispatch::Exchange {
    // `backend` is declared first, so it is set before the members that query it; `approved` has
    // been moved from by then. The reply bodies copy the name, path and coding info they need,
    // because this object ends with handleRequest().
    Exchange(const HttpRequest& request, std::shared_ptr<DispatchBackend> approved)
        : backend(std::move(approved)),
          name(backend->displayName()),
          info(backend->codingInfo()),
          path(clippedForLog(request.path)),
          plainBackend(!backend->hasTreeBuilder()) {}

    const std::shared_ptr<DispatchBackend> backend;  // held until the reply is built
    const std::string name;                          // the backend's display name, for the log
    const DomainService::CodingScope::Info info;     // the coding context of its records
    const std::string path;                          // the request's path, clipped for the log
    const bool plainBackend;                         // no tree builder: debug hooks, paced data
};

HttpReply BackendDispatch::handleRequest(HttpRequest& request, const BackendCall& call) {
    // 1 to 3. Domain header, backend, approval (the head gate ran them before the body was read;
    // the backend may have been replaced since).
    auto approved = approvedBackend(request, call);
    if (auto* refusal = std::get_if<HttpReply>(&approved)) return std::move(*refusal);
    // From here on this pointer keeps the backend alive, so removing its domain from the table
    // does not disturb the running request.
    const Exchange exchange(request, std::get<std::shared_ptr<DispatchBackend>>(std::move(approved)));

    // 4, 5. Arguments and decoding.
    auto decoded = decodeCall(request, call, exchange);
    if (auto* refusal = std::get_if<HttpReply>(&decoded)) return std::move(*refusal);
    // Refers into `decoded`, which must therefore stay in scope until the call has run.
    PreparedCall& prepared = *std::get<std::unique_ptr<PreparedCall>>(decoded);

    // 6. Request log.
    const bool logged = logsEndpoint(request.path);
    // The decision is made once and reused for the result line, so the two lines appear or stay
    // away together even if the log level changes during the call.
    if (logged) logRequest(exchange, prepared, request.body.size());

    // 7. Debug hooks, for backends without a tree builder.
    if (exchange.plainBackend)
        if (auto simulated = runDebugHooks(request, *exchange.backend)) return std::move(*simulated);

    // 8, 9. The call, and its failure.
    auto ran = runCall(request, call, exchange, prepared);
    if (auto* failure = std::get_if<HttpReply>(&ran)) return std::move(*failure);
    CallResult& result = std::get<CallResult>(ran);

    // 10. Result log.
    if (logged) logResult(exchange, result);

    // 11, 12. Encoding and reply.
    return result.data ? dataReply(exchange, std::move(result)) : jsonReply(exchange, std::move(result));
}

BackendDispatch::Step<std::unique_ptr<PreparedCall>> BackendDispatch::decodeCall(const HttpRequest& request,
                                                                                 const BackendCall& call,
                                                                                 const Exchange& exchange) {
    std::string text;
    // Kept apart from decoding because arguments() has already logged its failure and chosen the
    // error. In the second block, a decoding exception of whatever kind becomes invalidParameters,
    // with its text going to the log only.
    try {
        text = arguments(request, *exchange.backend);
    } catch (const CommonError& error) {
        return errorResponse(error, exchange.info);
    }
    try {
        // The scope must be alive while decode() runs, so that identifiers are read with this
        // backend's root and trash; it ends on return or on an exception.
        DomainService::CodingScope scope(exchange.info.root, exchange.info.trash);
        return call.decode(text);
    } catch (const std::exception& error) {
        if (logsRefusal())
            logger_.error("❌ %s%s: malformed arguments %@; arguments were \"%s\"", exchange.name, exchange.path,
                          clippedForLog(error.what()), clippedForLog(text));
        return errorResponse(CommonError::invalidParameters(), exchange.info);
    }
}

void BackendDispatch::logRequest(const Exchange& exchange, const PreparedCall& prepared, std::size_t bodyBytes) {
    logger_.debug("⭕️ %s%s: %s + %ld bytes", exchange.name, exchange.path, clippedForLog(prepared.describe()),
                  static_cast<long>(bodyBytes));
}

BackendDispatch::Step<CallResult> BackendDispatch::runCall(HttpRequest& request, const BackendCall& call,
                                                           const Exchange& exchange, PreparedCall& prepared) {
    // On the connection's thread when exempt, else on the backend's queue.
    try {
        if (call.queueExempt) {
            CallerPresence presence(request.callerGone);
            return prepared.run(*exchange.backend, request.body);
        }
        // The connection thread waits here for the result, so the lambda can capture locals by
        // reference. CallerPresence is created inside it, on the thread that runs the call, and
        // lasts as long as the call.
        return exchange.backend->queue().sync([&] {
            CallerPresence presence(request.callerGone);
            return prepared.run(*exchange.backend, request.body);
        });
    } catch (const CommonError& error) {
        // A failure of the engine itself is an error and always gets its line. A refusal (a missing
        // item, an outdated base, a name taken) is the caller's to act on: an info line, bounded.
        if (error.httpStatus() >= 500)
            logger_.error("❌ %s%{public}s: %s", exchange.name, exchange.path, clippedForLog(error.errorDescription()));
        else if (logsRefusal())
            logger_.info("❌ %s%{public}s: %s", exchange.name, exchange.path, clippedForLog(error.errorDescription()));
        return errorResponse(error, exchange.info);
    } catch (const std::exception& error) {
        logger_.error("❌ %s%s: unknown error %@", exchange.name, exchange.path, error);
        return HttpReply::internalServerError();
    } catch (...) {
        // Catches thrown values that are not std::exception, so they too end as an error reply
        // instead of leaving the handler.
        logger_.error("❌ %s%s: unknown error %@", exchange.name, exchange.path, std::string("(not a std::exception)"));
        return HttpReply::internalServerError();
    }
}

// Must run before dataReply() or jsonReply(), which take the result over and move its contents
// out.
void BackendDispatch::logResult(const Exchange& exchange, const CallResult& result) {
    if (result.data)
        logger_.debug("✅ %s%s: %s + %ld bytes", exchange.name, exchange.path, clippedForLog(result.describe()),
                      static_cast<long>(result.data->size()));
    else
        logger_.debug("✅ %s%s: %s", exchange.name, exchange.path, clippedForLog(result.describe()));
}

HttpReply BackendDispatch::dataReply(const Exchange& exchange, CallResult result) {
    // The return record travels whole, Base64-encoded, in a header; the data is the body.
    std::string encoded;
    // Encoding happens before a reply exists, so a failure can still be answered with a proper
    // error status, unlike one in jsonReply().
    try {
        DomainService::CodingScope scope(exchange.info.root, exchange.info.trash);
        encoded = result.encode();
    } catch (const std::exception& error) {
        logger_.error("❌ %s%s: the answer could not be encoded: %@", exchange.name, exchange.path, error);
        return HttpReply::internalServerError();
    } catch (...) {
        logger_.error("❌ %s%s: the answer could not be encoded", exchange.name, exchange.path);
        return HttpReply::internalServerError();
    }
    std::string header = platform::base64Encoded(encoded);
    // The limit applies to the Base64 text, which needs four characters for three bytes: a record
    // of 3000 bytes is measured as 4000.
    if (header.size() > maxHeaderValueBytes) {
        logger_.error("❌ %s%s: the answer of %lu bytes does not fit in the \"%s\" header", exchange.name, exchange.path,
                      static_cast<unsigned long>(header.size()), std::string(Endpoints::responseHeader));
        return HttpReply::internalServerError();
    }
    HttpReply reply;
    reply.headers.emplace_back(std::string(Endpoints::responseHeader), std::move(header));
    // The size has to be read before the data is moved into the body closure below.
    reply.headers.emplace_back("Content-Length", std::to_string(result.data->size()));
    reply.headers.emplace_back("Connection", "Close");
    if (result.data->file) {
        // A spool file goes out in pieces, each after asking whether the bytes may still be served.
        reply.body = [data = std::move(*result.data)](const BodyWriter& writer) {
            constexpr std::size_t pieceBytes = 256u << 10;
            std::string piece(pieceBytes, '\0');
            const std::uint64_t size = data.file->size();
            // Advances by what was actually read, so short reads are fine. With full reads, a file
            // of 600000 bytes goes out as 262144, 262144 and 75712 bytes; an empty file writes
            // nothing.
            for (std::uint64_t offset = 0; offset < size;) {
                // Asked again before each piece, so a withdrawal stops the rest of a long transfer
                // but cannot recall pieces already written. The exception leaves the body short of
                // its Content-Length.
                if (data.withdrawn && data.withdrawn()) throw std::runtime_error("its bytes were withdrawn");
                const std::size_t read = data.file->read(offset, piece.data(), pieceBytes);
                // A read of zero would not move the offset, and the loop would spin forever
                // without this exit.
                if (read == 0) throw std::runtime_error("its spool file ended early");
                writer(std::string_view(piece.data(), read));
                offset += read;
            }
        };
        return reply;
    }
    // The closure owns the bytes through a shared pointer, so they outlive `result`, and copying
    // the closure does not copy the data.
    auto bytes = std::make_shared<Bytes>(std::move(result.data->bytes));
    if (exchange.plainBackend) {
        // A plain domain's data is paced by the outgoing bandwidth setting.
        reply.body = [this, bytes](const BodyWriter& writer) {
#ifdef ORVALE_TEST_HOOKS
            const DispatchSettings& settings = options_.settings ? *options_.settings : noSettings();
            ThrottlingWriter::write(logger_, settings, *options_.clock, writer, *bytes);
#else
            ThrottlingWriter::write(logger_, noSettings(), *options_.clock, writer, *bytes);
#endif
        };
    } else {
        reply.body = [bytes](const BodyWriter& writer) {
            if (!bytes->empty()) writer(*bytes);
        };
    }
    return reply;
}

HttpReply BackendDispatch::jsonReply(const Exchange& exchange, CallResult result) {
    // The return record is the body, streamed while it is encoded.
    HttpReply reply;
    // No Content-Length is set, because the size is unknown until the record has been encoded.
    reply.headers.emplace_back("Connection", "Close");
    reply.body = [this, stream = std::move(result.stream), info = exchange.info, name = exchange.name,
                  path = exchange.path](const BodyWriter& writer) {
        try {
            // Encoding takes place when the body runs, after handleRequest() has returned, so the
            // coding scope is opened here from the captured copy of the info.
            DomainService::CodingScope scope(info.root, info.trash);
            stream(writer);
        } catch (const std::exception& error) {
            // The status line is out: the reply can only be cut off.
            logger_.error("❌ %s%s: the answer was cut off: %@", name, path, error);
            // Passed on so that the server learns the body is incomplete and does not finish the
            // reply as if it were whole.
            throw;
        }
    };
    return reply;
}

}  // namespace api
