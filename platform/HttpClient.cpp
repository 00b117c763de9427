#include "platform/HttpClient.h"

#include "platform/AsciiText.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
namespace {

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isTokenName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    return true;
}

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() {
        if (handle) curl_url_cleanup(handle);
    }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    }
};

// Resolves `location` against `base` (an absolute or a relative reference).
std::optional<std::string> resolveReference(const std::string& base, const std::string& location) {
    UrlHandle url;
    if (!url.handle || curl_url_set(url.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(url.handle, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return url.get(CURLUPART_URL);
}

// What the transfer callback serves: the request's progress reports and its cancellation.
struct TransferWatch {
    const std::function<void(const HttpProgress&)>* progress;
    const std::function<bool()>* cancelled;
};

int watchTransfer(void* user, curl_off_t receiveTotal, curl_off_t received, curl_off_t sendTotal, curl_off_t sent) {
    const auto& watch = *static_cast<const TransferWatch*>(user);
    auto count = [](curl_off_t value) { return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{0}; };
    if (*watch.progress) (*watch.progress)(HttpProgress{count(sent), count(sendTotal), count(received), count(receiveTotal)});
    // Non-zero aborts the transfer (CURLE_ABORTED_BY_CALLBACK).
    return *watch.cancelled && (*watch.cancelled)() ? 1 : 0;
}

struct Collected {
    HttpResponse* response;
    std::uint64_t limit;
    bool bodiless = false;  // a HEAD: a declared length is the resource's, not an answer body's
    bool overLimit = false;
    // A 2xx answer's body goes here instead of the response, when set.
    const std::function<void(std::string_view)>* sink = nullptr;
    std::uint64_t received = 0;
    std::exception_ptr sinkFailure;
};

// The status of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"), or 0.
long statusOf(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    long status = 0;
    for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// A declared body longer than the limit: the answer fails before its body is read.
bool declaresTooMuch(const Collected& collected, long status) {
    if (collected.bodiless || status < 200 || status == 204 || status == 304) return false;
    auto length = collected.response->header("Content-Length");
    if (!length) return false;
    std::string_view digits = asciiTrimmed(*length);
    // A malformed length is left to libcurl, which refuses the answer itself.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (digits.size() > 18) return true;
    std::uint64_t declared = 0;
    for (char c : digits) declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
    return declared > collected.limit;
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* collected = static_cast<Collected*>(user);
    const std::size_t length = size * count;
    if (length > collected->limit - std::min(collected->limit, collected->received)) {
        collected->overLimit = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    collected->received += length;
    const long status = collected->response->status;
    if (*collected->sink && status >= 200 && status <= 299) {
        try {
            (*collected->sink)(std::string_view(data, length));
        } catch (...) {
            collected->sinkFailure = std::current_exception();
            return 0;
        }
        return length;
    }
    collected->response->body.append(data, length);
    return length;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    auto* collected = static_cast<Collected*>(user);
    HttpResponse* response = collected->response;
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a "100 Continue" too): start over.
        response->headers.clear();
        collected->received = 0;
        response->reason.clear();
        response->status = statusOf(line);
        auto first = line.find(' ');
        if (first != std::string_view::npos) {
            auto second = line.find(' ', first + 1);
            if (second != std::string_view::npos) response->reason = std::string(asciiTrimmed(line.substr(second + 1)));
        }
        return size * count;
    }
    if (asciiTrimmed(line).empty() && declaresTooMuch(*collected, response->status)) {
        collected->overLimit = true;
        return 0;  // ends the transfer before the body with CURLE_WRITE_ERROR
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        response->headers.push_back({std::string(asciiTrimmed(line.substr(0, colon))), std::string(asciiTrimmed(line.substr(colon + 1)))});
    return size * count;
}

// Adds the certificates of PEM text (from a file, or in memory) to `store`; false when it cannot
// be read or holds none.
bool addCertificates(X509_STORE* store, std::unique_ptr<BIO, decltype(&BIO_free)> bio) {
    if (!bio) {
        ERR_clear_error();
        return false;
    }
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // A certificate the store holds already is no error.
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
        ++added;
    }
    ERR_clear_error();
    return added > 0;
}

// What identifies the contents of a file without reading it; all zero when it cannot be read.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identityOf(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return {};
    return {info.st_dev, info.st_ino, info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The certificates that verify servers: those of libcurl's own CA bundle and CA folder, plus the
// extra CA file when one is set. Reading and decoding the system bundle costs tens of
// milliseconds; libcurl would do it for every request, since each has a handle of its own. The
// store is built once and kept while the files it was read from stay the same.
class TrustStores {
public:
    struct Source {
        std::string bundle;  // libcurl's CA bundle, or empty
        std::string folder;  // libcurl's CA folder, or empty
        std::string extra;   // the profile's extra CA file, or empty
        friend bool operator==(const Source&, const Source&) = default;
    };

    static TrustStores& shared() {
        static TrustStores* stores = new TrustStores();  // used until the process ends
        return *stores;
    }

    // libcurl's default bundle and folder, as a handle starts with them.
    static const Source& defaults() {
        static const Source source = [] {
            Source out;
            CurlDefaults probe;
            char* text = nullptr;
            if (probe.handle && curl_easy_getinfo(probe.handle, CURLINFO_CAINFO, &text) == CURLE_OK && text)
                out.bundle = text;
            text = nullptr;
            if (probe.handle && curl_easy_getinfo(probe.handle, CURLINFO_CAPATH, &text) == CURLE_OK && text)
                out.folder = text;
            return out;
        }();
        return source;
    }

    // The store for `source`, with a reference of the caller's; null when the bundle or the extra
    // file cannot be read.
    X509_STORE* storeFor(const Source& source) {
        const auto bundle = identityOf(source.bundle);
        // The extra file is small and tests replace it at will: it is compared by its bytes.
        std::optional<std::string> extra;
        if (!source.extra.empty()) {
            extra = readSmallFile(source.extra);
            if (!extra) return nullptr;
        }
        std::lock_guard guard(mutex_);
        for (auto& entry : entries_) {
            if (entry.source != source || entry.bundle != bundle || entry.extra != extra) continue;
            X509_STORE_up_ref(entry.store);
            return entry.store;
        }
        X509_STORE* store = build(source, extra);
        if (!store) return nullptr;
        // One entry per source: a changed file replaces what was read of it before.
        std::erase_if(entries_, [&](Entry& entry) {
            if (entry.source != source) return false;
            X509_STORE_free(entry.store);
            return true;
        });
        entries_.push_back({source, bundle, std::move(extra), store});
        X509_STORE_up_ref(store);
        return store;
    }

private:
    struct CurlDefaults {
        CURL* handle = curl_easy_init();
        ~CurlDefaults() {
            if (handle) curl_easy_cleanup(handle);
        }
    };
    struct Entry {
        Source source;
        FileIdentity bundle;
        std::optional<std::string> extra;  // the extra file's bytes
        X509_STORE* store;
    };

    // The whole file, or none when it cannot be read or is over 8 MiB.
    static std::optional<std::string> readSmallFile(const std::string& path) {
        std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
        if (!file) return std::nullopt;
        std::string bytes;
        char chunk[16 * 1024];
        while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get())) {
            bytes.append(chunk, n);
            if (bytes.size() > (8u << 20)) return std::nullopt;
        }
        if (std::ferror(file.get())) return std::nullopt;
        return bytes;
    }

    static X509_STORE* build(const Source& source, const std::optional<std::string>& extra) {
        X509_STORE* store = X509_STORE_new();
        if (!store) return nullptr;
        // As libcurl: a bundle or an extra file that cannot be read is an error, not less trust.
        bool readable = source.bundle.empty() || addCertificates(store, {BIO_new_file(source.bundle.c_str(), "r"), BIO_free});
        if (readable && extra)
            readable = addCertificates(store, {BIO_new_mem_buf(extra->data(), static_cast<int>(extra->size())), BIO_free});
        if (readable && !source.folder.empty()) {
            // Read a certificate at a time, when a chain asks for its issuer.
            if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
                X509_LOOKUP_add_dir(lookup, source.folder.c_str(), X509_FILETYPE_PEM);
        }
        // As libcurl sets up its own store: a trusted certificate in the middle of a chain ends it.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
        ERR_clear_error();
        if (!readable) {
            X509_STORE_free(store);
            return nullptr;
        }
        return store;
    }

    std::mutex mutex_;  // guards entries_
    std::vector<Entry> entries_;
};

// Gives a new connection the shared trust store of its source (looked up once per request), in
// place of the empty one libcurl made (it reads no CA file itself; see sendOnce).
CURLcode useTrustStore(CURL*, void* sslContext, void* user) {
    X509_STORE* store = *static_cast<X509_STORE* const*>(user);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);  // takes that reference
    return CURLE_OK;
}

// The state of a body read from a file range while it is sent.
struct FileBodyReader {
    int fd = -1;
    std::uint64_t next = 0;  // file offset of the next byte to send
    std::uint64_t left = 0;  // bytes still to send
    bool shrank = false;
    ~FileBodyReader() {
        if (fd >= 0) ::close(fd);
    }
};

size_t readFileBody(char* buffer, size_t size, size_t count, void* user) {
    auto* reader = static_cast<FileBodyReader*>(user);
    const std::uint64_t wanted = std::min<std::uint64_t>(reader->left, static_cast<std::uint64_t>(size) * count);
    if (wanted == 0) return 0;
    ssize_t n;
    do {
        n = ::pread(reader->fd, buffer, static_cast<size_t>(wanted), static_cast<off_t>(reader->next));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // The file ended (or failed) before the declared length: never send a short body.
        reader->shrank = true;
        return CURL_READFUNC_ABORT;
    }
    reader->next += static_cast<std::uint64_t>(n);
    reader->left -= static_cast<std::uint64_t>(n);
    return static_cast<size_t>(n);
}


HttpError::Kind kindOf(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpError::Kind::connect;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
            return HttpError::Kind::tls;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpError::Kind::refused;
        default:
            return HttpError::Kind::other;
    }
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isCredentialHeader(std::string_view name) {
    return equalsIgnoringAsciiCase(name, "Authorization") || equalsIgnoringAsciiCase(name, "apikey") ||
           equalsIgnoringAsciiCase(name, "Cookie");
}

}  // namespace

// Easy handles whose connections stay open for the next GET or HEAD, each with the trust store
// (a reference held) that verified its connections. A handle is used by one request at a time;
// one verified with another store (the extra CA file changed) is dropped, never reused.
class HttpConnections {
public:
    HttpConnections() = default;
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;
    ~HttpConnections() {
        for (const auto& handle : idle_) drop(handle);
    }

    struct Handle {
        CURL* curl = nullptr;
        X509_STORE* store = nullptr;  // a reference of the handle's, or none for plain http
    };

    // An idle handle whose connections `store` verified, with options reset; none when there is
    // no such handle. Handles of other stores are dropped.
    std::optional<Handle> take(X509_STORE* store) {
        std::vector<Handle> stale;
        std::optional<Handle> found;
        {
            std::lock_guard guard(mutex_);
            for (auto it = idle_.begin(); it != idle_.end();) {
                if (it->store != store) {
                    stale.push_back(*it);
                    it = idle_.erase(it);
                } else if (!found) {
                    found = *it;
                    it = idle_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& handle : stale) drop(handle);
        return found;
    }

    // Keeps a handle whose request ended, with its options reset; the oldest idle handle goes
    // when more than a few wait.
    void give(Handle handle) {
        curl_easy_reset(handle.curl);
        std::optional<Handle> evicted;
        {
            std::lock_guard guard(mutex_);
            idle_.push_back(handle);
            if (idle_.size() > maxIdle) {
                evicted = idle_.front();
                idle_.erase(idle_.begin());
            }
        }
        if (evicted) drop(*evicted);
    }

    static void drop(const Handle& handle) {
        if (handle.curl) curl_easy_cleanup(handle.curl);
        if (handle.store) X509_STORE_free(handle.store);
    }

private:
    static constexpr std::size_t maxIdle = 4;
    std::mutex mutex_;
    std::vector<Handle> idle_;  // guarded by mutex_, oldest first
};

namespace {

// The easy handle of one request, with its header list: a kept one given back to the pool
// afterwards when the request may share connections, else a fresh one cleaned up with its
// connection.
struct CurlHandle {
    HttpConnections* pool = nullptr;  // set when the handle goes back to it
    HttpConnections::Handle handle;
    curl_slist* headers = nullptr;

    CurlHandle(HttpConnections* sharing, X509_STORE* store) : pool(sharing) {
        if (store) X509_STORE_up_ref(store);
        if (pool) {
            if (auto kept = pool->take(store)) {
                handle.curl = kept->curl;
                handle.store = kept->store;
                if (store) X509_STORE_free(store);  // the kept handle holds its own reference
                return;
            }
        }
        handle.curl = curl_easy_init();
        handle.store = store;
    }
    ~CurlHandle() {
        if (pool && handle.curl)
            pool->give(handle);
        else
            HttpConnections::drop(handle);
        if (headers) curl_slist_free_all(headers);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
};

// The reference of the trust store a request's connections are verified with.
struct StoreReference {
    X509_STORE* store = nullptr;
    ~StoreReference() {
        if (store) X509_STORE_free(store);
    }
};

}  // namespace

HttpRequest& HttpRequest::setHeader(std::string name, std::string value) {
    auto existing = std::find_if(headers.begin(), headers.end(),
                                 [&](const HttpHeader& header) { return equalsIgnoringAsciiCase(header.name, name); });
    if (existing != headers.end())
        existing->value = std::move(value);
    else
        headers.push_back({std::move(name), std::move(value)});
    return *this;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& header : headers)
        if (equalsIgnoringAsciiCase(header.name, name)) return header.value;
    return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& header : headers)
        if (equalsIgnoringAsciiCase(header.name, name)) return header.value;
    return std::nullopt;
}

HttpClient::HttpClient() : HttpClient(Profile{}) {}

HttpClient::HttpClient(Profile profile)
    : profile_(std::move(profile)), connections_(std::make_shared<HttpConnections>()) {
    initialiseCurl();
    if (!profile_.extraCAFile) {
        const char* named = std::getenv(std::string(caFileVariable).c_str());
        if (named && *named) profile_.extraCAFile = std::filesystem::path(named);
    }
}

std::optional<HttpClient::URLParts> HttpClient::parseURL(std::string_view url) {
    initialiseCurl();
    if (url.empty() || url.find('\0') != std::string_view::npos) return std::nullopt;
    UrlHandle parsed;
    if (!parsed.handle) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = parsed.get(CURLUPART_SCHEME);
    auto host = parsed.get(CURLUPART_HOST);
    auto port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || host->empty() || !port) return std::nullopt;
    URLParts parts;
    parts.scheme = asciiLowercased(*scheme);
    parts.host = asciiLowercased(*host);
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    try {
        parts.port = std::stoi(*port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    parts.userInfo = parsed.get(CURLUPART_USER).has_value() || parsed.get(CURLUPART_PASSWORD).has_value();
    return parts;
}

bool HttpClient::isLoopbackHost(std::string_view host) {
    return equalsIgnoringAsciiCase(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

bool HttpClient::isPermittedURL(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && isLoopbackHost(parts->host);
}

std::string HttpClient::originText(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts) return "(invalid address)";
    const bool ipv6 = parts->host.find(':') != std::string::npos;
    return parts->scheme + "://" + (ipv6 ? "[" + parts->host + "]" : parts->host) + ":" + std::to_string(parts->port);
}

std::string HttpClient::percentEncode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3 / 2);
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string HttpClient::queryString(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out;
    for (const auto& [name, value] : items) {
        if (!out.empty()) out += '&';
        out += percentEncode(name);
        out += '=';
        out += percentEncode(value);
    }
    return out;
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
    if (request.bodyFile && (request.followRedirects || request.method == "GET" || request.method == "HEAD"))
        throw HttpError(HttpError::Kind::refused, "refused a file body on a " + request.method + " request" +
                                                      (request.followRedirects ? " that follows redirects" : ""));
    HttpRequest current = request;
    for (int hops = 0;; ++hops) {
        HttpResponse response = sendOnce(current);
        if (!current.followRedirects || !isRedirect(response.status)) return response;
        auto location = response.header("Location");
        if (!location || location->empty()) return response;
        if (hops >= profile_.maxRedirects)
            throw HttpError(HttpError::Kind::redirect, "too many redirects from " + originText(request.url));
        auto next = resolveReference(current.url, *location);
        if (!next || !isPermittedURL(*next))
            throw HttpError(HttpError::Kind::redirect,
                            "refused a redirect from " + originText(current.url) + " to " +
                                (next ? originText(*next) : std::string("an unreadable address")));
        auto from = parseURL(current.url);
        auto to = parseURL(*next);
        const bool sameOrigin = from && to && from->scheme == to->scheme && from->host == to->host && from->port == to->port;
        if (!sameOrigin)
            std::erase_if(current.headers, [](const HttpHeader& header) { return isCredentialHeader(header.name); });
        // As browsers do: a 303, and a 301 or 302 answering a POST, continue as a GET without a body.
        if (response.status == 303 || ((response.status == 301 || response.status == 302) && current.method == "POST")) {
            current.method = "GET";
            current.body.clear();
            std::erase_if(current.headers,
                          [](const HttpHeader& header) { return equalsIgnoringAsciiCase(header.name, "Content-Type"); });
        }
        current.url = *next;
    }
}

HttpResponse HttpClient::sendOnce(const HttpRequest& request) const {
    const std::string origin = originText(request.url);
    auto parts = parseURL(request.url);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http"))
        throw HttpError(HttpError::Kind::refused, "refused to send to " + origin + ": not an http(s) address");
    if (parts->scheme == "http" && !profile_.allowAnyHttpHost && !isLoopbackHost(parts->host))
        throw HttpError(HttpError::Kind::refused,
                        "refused to send to " + origin + ": plain http is only allowed to this machine");
    if (request.method.empty() || !isTokenName(request.method))
        throw HttpError(HttpError::Kind::refused, "refused a request with an invalid method");
    for (const auto& header : request.headers)
        if (!isTokenName(header.name) || hasLineBreakOrNul(header.value))
            throw HttpError(HttpError::Kind::refused, "refused a request with an invalid header");

    // The trust store is the process's, built once (TrustStores): libcurl reads no CA file.
    StoreReference trust;
    if (parts->scheme == "https") {
        TrustStores::Source source = TrustStores::defaults();
        if (profile_.extraCAFile) source.extra = profile_.extraCAFile->string();
        trust.store = TrustStores::shared().storeFor(source);
    }
    // Only a request that may go out twice takes a kept connection: libcurl sends a request again
    // when a kept connection closes before any answer, and a write must never be sent twice.
    const bool repeatable = (request.method == "GET" || request.method == "HEAD") && !request.bodyFile &&
                            request.body.empty() && (parts->scheme == "http" || trust.store);
    CurlHandle curl(repeatable ? connections_.get() : nullptr, trust.store);
    CURL* const handle = curl.handle.curl;
    if (!handle) throw HttpError(HttpError::Kind::other, "cannot make an HTTP request");
    HttpResponse response;
    Collected collected{&response, request.maxBodyBytes.value_or(profile_.maxBodyBytes), request.method == "HEAD"};
    collected.sink = &request.bodySink;
    char errorText[CURL_ERROR_SIZE] = {};

    const auto idle = request.idleTimeout.value_or(profile_.idleTimeout);
    const long idleSeconds = std::max<long>(1, static_cast<long>((idle.count() + 999) / 1000));
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(profile_.totalTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);
    // A body that goes to a sink is a download: read in larger pieces, fewer reads and calls.
    if (request.bodySink) curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &collected);
    const TransferWatch watch{&request.progress, &request.cancelled};
    if (request.progress || request.cancelled) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watchTransfer);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    if (parts->scheme == "https") {
        curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, useTrustStore);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &curl.handle.store);
    }
    // A connection of its own is closed when the request ends; a kept one stays open.
    if (!repeatable) curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);

    FileBodyReader fileBody;
    if (request.bodyFile) {
        const auto& range = *request.bodyFile;
        do {
            fileBody.fd = ::open(range.path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fileBody.fd < 0 && errno == EINTR);
        if (fileBody.fd < 0)
            throw HttpError(HttpError::Kind::refused, "cannot read the body file " + range.path.string());
        struct stat st {};
        if (::fstat(fileBody.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            range.offset > static_cast<std::uint64_t>(st.st_size) ||
            range.length > static_cast<std::uint64_t>(st.st_size) - range.offset)
            throw HttpError(HttpError::Kind::refused,
                            "the body file " + range.path.string() + " does not hold the bytes to send");
        fileBody.next = range.offset;
        fileBody.left = range.length;
        // An upload with a known length: PUT unless the request names another method.
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(range.length));
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, readFileBody);
        curl_easy_setopt(handle, CURLOPT_READDATA, &fileBody);
        curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        if (request.method != "PUT") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    const bool bodiless = request.method == "GET" || request.method == "HEAD";
    if (request.bodyFile) {
        // The method is set with the file body above.
    } else if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.bodyFile && (!bodiless || !request.body.empty())) {
        if (bodiless) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    // libcurl's own defaults are taken out: no "Expect: 100-continue" pause, and no form content
    // type on a POST that names none.
    std::vector<std::string> lines;
    for (const auto& header : request.headers)
        lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    if (!request.header("Expect")) lines.emplace_back("Expect:");
    if (!request.header("Content-Type")) lines.emplace_back("Content-Type:");
    if (!request.header("User-Agent") && !profile_.userAgent.empty()) lines.push_back("User-Agent: " + profile_.userAgent);
    for (const auto& line : lines) curl.headers = curl_slist_append(curl.headers, line.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, curl.headers);

    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        if (fileBody.shrank)
            throw HttpError(HttpError::Kind::other, "request to " + origin + " failed: the body file " +
                                                        request.bodyFile->path.string() + " changed while it was sent");
        if (collected.sinkFailure) std::rethrow_exception(collected.sinkFailure);
        if (code == CURLE_ABORTED_BY_CALLBACK && request.cancelled)
            throw HttpError(HttpError::Kind::cancelled, "request to " + origin + " cancelled");
        if (collected.overLimit)
            throw HttpError(HttpError::Kind::tooLarge, "the answer of " + origin + " is larger than " +
                                                           std::to_string(collected.limit) + " bytes");
        std::string detail = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
        throw HttpError(kindOf(code), "request to " + origin + " failed: " + detail);
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.url = request.url;
    return response;
}

}  // namespace platform
