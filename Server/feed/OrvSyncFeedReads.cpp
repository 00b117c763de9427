// The feed's REST reads: signed download and media addresses and thumbnail addresses from the
// service's app API (with the user's bearer token), attachment usage, and size probes and fetches
// of signed storage addresses (without any credential). All block the calling thread.
// GCC 12 reports the variant inside OrvUsageAnswer as maybe uninitialised once its factories are
// inlined here (a known false positive of -Wmaybe-uninitialized).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvContractAnswers.h"
#include "Server/contract/OrvRowDate.h"
#include "Server/contract/OrvText.h"
#include "Server/feed/OrvFeedJson.h"
#include "Server/feed/OrvSyncFeed.h"
#include "platform/Log.h"

#include <charconv>
#include <limits>


namespace {

using Error = OrvFeedAuth::Error;

platform::Logger& feedLog() {
    // The reference is bound on the first call; C++ runs that initialisation once even when
    // several calling threads arrive together.
    static platform::Logger& logger = platform::Log::logger("sync-feed");
    return logger;
}

// The authority ("host[:port]") of a URL with the given scheme, or none.
std::optional<std::string> authorityOf(std::string_view url, std::string_view scheme) {
    const std::string prefix = std::string(scheme) + "://";
    if (url.size() <= prefix.size() || orvfeed::asciiLowercased(url.substr(0, prefix.size())) != prefix) return std::nullopt;
    std::string_view rest = url.substr(prefix.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    // A backslash is refused because some URL parsers read it as '/', and would then see another
    // host than the one found here. The cast matters where char is signed: bytes from 0x80 up
    // would otherwise be negative and count as blanks.
    for (char c : authority)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return std::nullopt;
    return std::string(authority);
}

std::string hostOf(std::string_view authority) {
    // An IPv6 literal has colons of its own, so it is cut at the bracket instead: "[::1]:8080"
    // gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the result is empty, which
    // matches no host name.
    if (authority.starts_with('[')) return orvfeed::asciiLowercased(authority.substr(0, authority.find(']') + 1));
    return orvfeed::asciiLowercased(authority.substr(0, authority.find(':')));
}

// https anywhere, http only to this machine.
bool isPermittedURL(std::string_view url) {
    // This covers the path and query too; authorityOf() looks for blanks and control characters in
    // the authority alone.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20) return false;
    if (authorityOf(url, "https")) return true;
    auto plain = authorityOf(url, "http");
    if (!plain) return false;
    const std::string host = hostOf(*plain);
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// "https://host[:port]" of a usable app origin (https, nothing after the authority but "/").
std::optional<std::string> usableOrigin(std::string_view origin) {
    auto authority = authorityOf(origin, "https");
    if (!authority) return std::nullopt;
    std::string_view rest = origin.substr(8 + authority->size());
    if (!rest.empty() && rest != "/") return std::nullopt;
    return "https://" + *authority;
}

std::string leading(std::string_view text, std::size_t characters) { return OrvText::graphemePrefix(text, characters); }

// `text` with the query of every address in it left out ("?…" in its place, up to the next quote
// or blank): a signed address's query carries its signature, which no error text or log line may.
std::string withoutQueries(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] != '?') continue;
        out += "\u2026";
        while (i + 1 < text.size() && text[i + 1] != '"' && text[i + 1] != '\'' &&
               static_cast<unsigned char>(text[i + 1]) > 0x20)
            ++i;
    }
    return out;
}

bool isVersionedUUID(std::string_view text) {
    // The length is tested before the fixed positions below are indexed. In the 8-4-4-4-12 layout,
    // index 14 holds the version digit and index 19 the variant digit, which is 8, 9, a or b for
    // standard UUIDs.
    if (text.size() != 36 || !OrvContract::isUUID(text)) return false;
    const std::string lower = orvfeed::asciiLowercased(text);
    return lower[14] >= '1' && lower[14] <= '8' && (lower[19] == '8' || lower[19] == '9' || lower[19] == 'a' ||
                                                    lower[19] == 'b');
}

std::optional<std::int64_t> decimal(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::int64_t value = 0;
    // The whole trimmed text must be one number that fits: "52417" is read, while "*", "12x", an
    // empty text and a value beyond 64 bits all give none.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Callable from the reading threads, since it touches only a field guarded by `mutex_`. The inner
// block releases the lock before notifyProgress(), and the flag is already set when the waiting
// threads wake.
void OrvSyncFeed::markSignedOut() {
    {
        std::lock_guard lock(mutex_);
        signedOut_ = true;
    }
    notifyProgress();
}

OrvSyncFeed::Presign OrvSyncFeed::parsePresignAnswer(const std::string& body) {
    // The excerpt for error texts is cut by bytes, which may split a multi-byte character. Such an
    // excerpt is no longer valid UTF-8 and is left out altogether instead of being put in a
    // message.
    const std::string head = body.substr(0, 120);
    const std::string shown = json::isValidUtf8(head) ? withoutQueries(head) : std::string();
    OrvContract::PresignResponse answer;
    try {
        answer = json::decode<OrvContract::PresignResponse>(body);
    } catch (const std::exception&) {
        throw OrvFeedError::decode("presign response off contract: " + shown);
    }
    // A signed address is fetched without credentials but still only over https (or from this
    // machine): anything else reads as no address.
    if (!isPermittedURL(answer.url)) throw OrvFeedError::decode("presign response without url: " + shown);
    Presign out{answer.url, std::nullopt, answer.fileName, std::nullopt};
    // A missing expiry is accepted here and left to the callers: downloadURL() refuses it,
    // versionMedia() fills in a default. One that is present but unreadable is an error, so it
    // can't pass for a missing one.
    if (answer.expiresAt) {
        out.expiresAt = parseRowDate(json::Json(*answer.expiresAt));
        if (!out.expiresAt)
            throw OrvFeedError::decode("presign expiresAt unparsable: " + withoutQueries(OrvFrameLog::quote(*answer.expiresAt)));
    }
    if (answer.attachmentVersionId) {
        if (!OrvContract::isUUID(*answer.attachmentVersionId))
            throw OrvFeedError::decode("invalid attachment version in presign response");
        // Lowercased so that the id has one spelling whatever case the service used.
        out.versionId = orvfeed::asciiLowercased(*answer.attachmentVersionId);
    }
    return out;
}

// Shared by the download and media addresses. Every failure leaves as an OrvFeedError, and each
// branch of the handler throws, so the parsing at the end is reached only with an answer in hand.
OrvSyncFeed::Presign OrvSyncFeed::presignGET(const std::string& path) {
    auto origin = usableOrigin(env_.appOrigin);
    if (!origin) throw OrvFeedError::decode("bad presign URL");
    OrvFeedAuth::Response response;
    try {
        response = env_.auth->bearerGET(*origin + path, std::nullopt, nullptr, stopTest());
    } catch (const Error& error) {
        // Only a failed sign-in or a 401 marks the whole feed signed out. A 403 concerns this one
        // item and falls through to the status handling.
        if (error.isSignedOut() || (error.kind == Error::Kind::http && error.status == 401)) {
            markSignedOut();
            throw OrvFeedError::notAuthenticated();
        }
        switch (error.kind) {
            case Error::Kind::http: {
                const std::string status = std::to_string(error.status);
                // A conflict asks for a new snapshot, but this call still fails; the caller has to
                // ask again itself.
                if (error.status == 409) requestSnapshot();
                if (error.status == 429) throw OrvFeedError::rateLimited("429 from " + path + ": " + leading(error.body, 80));
                // The text must begin with the status code: versionMedia() recognises a refusal by
                // the leading "403".
                throw OrvFeedError::unavailable(status + " from " + path + ": " + leading(error.body, 120));
            }
            case Error::Kind::transport: throw OrvFeedError::unavailable("transport: " + error.description);
            default: throw OrvFeedError::unavailable(error.description);
        }
    }
    return parsePresignAnswer(response.body);
}

OrvSignedURL OrvSyncFeed::downloadURL(const std::string& fileId) { return downloadURL(fileId, std::nullopt); }

OrvSignedURL OrvSyncFeed::downloadURL(const std::string& fileId, const std::optional<std::string>& expectedVersionId) {
    if (expectedVersionId && !OrvContract::isUUID(*expectedVersionId))
        throw OrvFeedError::decode("invalid expected attachment version");
    // The id becomes part of the request path, so anything but a UUID is refused before a path is
    // built.
    if (!OrvContract::isUUID(fileId)) throw OrvFeedError::decode("bad presign URL");
    std::string path = OrvContract::Paths::attachmentDownloadURL(fileId);
    // A UUID that fails the version and variant test is not sent, and the request then goes out
    // without the expectation. The version id in the result, when the service gave one, tells
    // which version the address belongs to.
    if (expectedVersionId && isVersionedUUID(*expectedVersionId)) path += "?expectedVersionId=" + *expectedVersionId;
    Presign answer = presignGET(path);
    // An address without an expiry is taken for an external link, not stored content, so it is not
    // handed out for download.
    if (!answer.expiresAt) throw OrvFeedError::unavailable("external link — no bytes to serve");
    return OrvSignedURL{answer.url, *answer.expiresAt, answer.versionId};
}

std::optional<OrvVersionMedia> OrvSyncFeed::versionMedia(const std::string& versionId) {
    std::optional<OrvVersion::Media> rowMedia;
    {
        // The media details are copied out under the lock, which is released before the request
        // below: `mutex_` must not be held while calling out of the feed. A version without a row
        // is still asked for, just without those details.
        std::lock_guard lock(mutex_);
        if (auto found = resume_.rows.versions.find(versionId); found != resume_.rows.versions.end())
            rowMedia = found->second.media;
    }
    if (!OrvContract::isUUID(versionId)) throw OrvFeedError::decode("bad presign URL");
    Presign answer;
    try {
        answer = presignGET(OrvContract::Paths::versionMediaURL(versionId));
    } catch (const OrvFeedError& error) {
        // Depends on presignGET() putting the status first in its text. A 403 means "no media" to
        // the caller; every other failure is passed on unchanged.
        if (error.kind() == OrvFeedError::Kind::unavailable && error.text().starts_with("403")) {
            feedLog().info("media-url for version %{public}s refused (403) — treated as no media", versionId);
            return std::nullopt;
        }
        throw;
    }
    const double now = std::chrono::duration<double>(env_.wallClock->now().time_since_epoch()).count();
    OrvVersionMedia media;
    media.url = answer.url;
    // Without an expiry from the service, the standard lifetime is counted from the present
    // wall-clock time, in seconds since the clock's epoch.
    media.expiresAt = answer.expiresAt.value_or(now + OrvContract::presignTTLSeconds);
    // The row's own file name wins; the service's name is used when the row is absent or has none.
    // The media type comes from the row alone.
    media.fileName = rowMedia && rowMedia->fileName ? rowMedia->fileName : std::optional(answer.fileName);
    if (rowMedia) media.mediaType = rowMedia->mediaType;
    return media;
}

// Reports failures as values rather than exceptions, and does not mark the feed signed out, unlike
// presignGET(). An empty optional means that `send` refused the request, as distinct from a
// request that failed.
std::optional<OrvThumbnailAnswer> OrvSyncFeed::fetchThumbnailAnswer(const std::string& id, bool isVersion,
                                                                    const std::function<bool()>& send) {
    auto origin = usableOrigin(env_.appOrigin);
    if (!origin || !OrvContract::isUUID(id))
        return OrvThumbnailAnswer{OrvThumbnailAnswer::Transport{"bad thumbnail-url URL"}};
    const std::string path = isVersion ? OrvContract::Paths::versionThumbnailURL(id)
                                       : OrvContract::Paths::attachmentThumbnailURL(id);
    try {
        auto response = env_.auth->bearerGET(*origin + path, std::nullopt, send, stopTest());
        return OrvThumbnailAnswer{OrvThumbnailAnswer::Http{response.status, std::move(response.body)}};
    } catch (const OrvFeedAuth::SendRefused&) {
        return std::nullopt;
    } catch (const Error& error) {
        // Tested before the sign-in check, so an HTTP failure keeps its status, a 401 included.
        // The error's body is not passed on.
        if (error.kind == Error::Kind::http) return OrvThumbnailAnswer{OrvThumbnailAnswer::Http{error.status, {}}};
        if (error.isSignedOut()) return OrvThumbnailAnswer{OrvThumbnailAnswer::NotAuthenticated{}};
        return OrvThumbnailAnswer{OrvThumbnailAnswer::Transport{error.description}};
    } catch (const std::exception& error) {
        return OrvThumbnailAnswer{OrvThumbnailAnswer::Transport{error.what()}};
    }
}

OrvUsageAnswer OrvSyncFeed::attachmentUsage(const std::string& attachmentId, const std::function<bool()>& send) {
    // Both fields belong to the queue, so they are copied there in one step and form a consistent
    // pair. The rest runs on the caller's thread.
    auto [stopped, account] = queue_.sync([this] { return std::pair(stopped_, accountUserId_); });
    auto origin = usableOrigin(env_.appOrigin);
    if (!origin || !OrvContract::isUUID(attachmentId)) return OrvUsageAnswer::unknown("bad usage URL");
    const std::string url = *origin + OrvContract::Paths::attachmentUsage(orvfeed::asciiLowercased(attachmentId));
    if (stopped || !account) return OrvUsageAnswer::unknown("account changed");
    try {
        // The account is compared three times: with the stored session, with the session whose
        // token is sent, and with the stored session after the answer. The sign-in can change
        // between any two of these steps, and usage read for one user must not be shown to
        // another.
        auto stored = env_.auth->session();
        if (!stored || stored->userId != *account) return OrvUsageAnswer::unknown("account changed");
        auto valid = env_.auth->validSession();
        if (valid.userId != *account) return OrvUsageAnswer::unknown("account changed");
        // The token just checked is passed explicitly, which ties the request to the session that
        // was compared with the account.
        auto response = env_.auth->bearerGET(url, valid.accessToken, send, stopTest());
        auto after = env_.auth->session();
        if (!after || after->userId != *account) return OrvUsageAnswer::unknown("account changed");
        return OrvUsageAnswer::decode(response.body);
    } catch (const OrvFeedAuth::SendRefused&) {
        return OrvUsageAnswer::unknown("usage budget spent");
    } catch (const Error& error) {
        // HTTP failures are sorted out first, so a 401 here is reported by its status; the
        // signed-out branch below serves the other kinds of failure.
        if (error.kind == Error::Kind::http)
            return error.status == 429 ? OrvUsageAnswer::rateLimited()
                                       : OrvUsageAnswer::unknown("usage answered " + std::to_string(error.status));
        if (error.isSignedOut()) {
            markSignedOut();
            return OrvUsageAnswer::unknown("signed out");
        }
        return OrvUsageAnswer::unknown(error.description);
    } catch (const std::exception& error) {
        return OrvUsageAnswer::unknown(error.what());
    }
}

// An HTTP error status comes back as an ordinary response for the caller to judge. Only exceptions
// are converted, so callers meet a single error type.
OrvSyncFeed::SignedResponse OrvSyncFeed::performRequest(const SignedRequest& request) {
    try {
        return env_.signedGET(request);
    } catch (const std::exception& error) {
        throw OrvFeedError::unavailable(std::string("transport: ") + error.what());
    }
}

std::optional<std::int64_t> OrvSyncFeed::probeSize(const std::string& url) {
    if (!isPermittedURL(url)) throw OrvFeedError::decode("bad signed URL");
    // One byte is requested because the answer to a range names the full size: "bytes 0-0/52417"
    // gives 52417.
    SignedRequest request{url, {{"Range", "bytes=0-0"}, {"User-Agent", userAgent}}, 60};
    request.cancelled = stopTest();
    auto response = performRequest(request);
    if (response.status == 206) {
        const auto& range = response.headers["content-range"];
        if (auto slash = range.rfind('/'); slash != std::string::npos)
            if (auto total = decimal(std::string_view(range).substr(slash + 1))) return total;
    } else if (response.status == 200) {
        // A 200 means the server ignored the range and sent everything, so the size is the
        // declared length or, failing that, the number of bytes received.
        if (auto length = decimal(response.headers["content-length"])) return length;
        return static_cast<std::int64_t>(response.body.size());
    }
    throw OrvFeedError::unavailable("probe: HTTP " + std::to_string(response.status));
}

namespace {

OrvSyncFeed::SignedRequest fetchRequest(const std::string& url, const std::optional<DomainService::ByteRange>& range) {
    if (!isPermittedURL(url)) throw OrvFeedError::decode("bad signed URL");
    OrvSyncFeed::SignedRequest request{url, {{"User-Agent", OrvSyncFeed::userAgent}}, 60};
    // Without a range, or with a length below 1, no Range header is added and the request is for
    // the whole object.
    if (range && range->length >= 1) {
        // The last byte, offset + length - 1, must fit in 64 bits. The test subtracts because the
        // sum itself could overflow: with an offset 9 below the maximum, length 10 passes (9 > 9
        // is false) and length 11 is refused. The negative offset is ruled out first, as
        // subtracting it would overflow as well.
        if (range->offset < 0 || range->length - 1 > std::numeric_limits<std::int64_t>::max() - range->offset)
            throw OrvFeedError::decode("bad byte range");
        request.headers.emplace_back("Range", DomainService::httpRangeValue(*range));
    }
    return request;
}

void requireSuccess(const OrvSyncFeed::SignedResponse& response) {
    if (response.status >= 200 && response.status < 300) return;
    // A refusal here concerns the signed address, not the user's sign-in, as no credentials were
    // sent. The feed is therefore not marked signed out.
    if (response.status == 401 || response.status == 403)
        throw OrvFeedError::unavailable(std::to_string(response.status) + " on the signed URL");
    throw OrvFeedError::unavailable("fetch: HTTP " + std::to_string(response.status));
}

}  // namespace

std::string OrvSyncFeed::fetch(const std::string& url, const std::optional<DomainService::ByteRange>& range) {
    SignedRequest request = fetchRequest(url, range);
    request.cancelled = stopTest();
    auto response = performRequest(request);
    requireSuccess(response);
    // The explicit move is needed because returning a member of a local object would otherwise
    // copy the whole body.
    return std::move(response.body);
}

void OrvSyncFeed::fetchInto(const std::string& url, const std::optional<DomainService::ByteRange>& range,
                            std::uint64_t limit, const std::function<void(std::string_view)>& sink,
                            const std::function<bool()>& cancelled) {
    SignedRequest request = fetchRequest(url, range);
    request.sink = sink;
    // Bounds what the sink can receive. Pieces already delivered are not taken back when the
    // transfer fails later, so after an exception the caller must treat its output as incomplete.
    request.maxBodyBytes = limit;
    // Holding `this` and a reference to `cancelled` relies on the request finishing before this
    // method returns; the test must not be kept beyond the call. An empty `cancelled` is allowed
    // and skipped.
    request.cancelled = [this, stopping = stopTest(), &cancelled] {
        return stopping() || isSignedOut() || (cancelled && cancelled());
    };
    // The sink takes the body of a 2xx answer only, so an error page never mixes with the content;
    // its status is turned into an exception here.
    requireSuccess(performRequest(request));
}

std::optional<std::string> OrvSyncFeed::contentHash(const std::string& fileId,
                                                    const std::optional<std::string>& versionId) {
    // Answers from the rows in memory without a request, holding the lock for the whole lookup
    // because the row is read in place.
    std::lock_guard lock(mutex_);
    auto found = resume_.rows.files.find(fileId);
    if (found == resume_.rows.files.end()) return std::nullopt;
    const auto& current = found->second.currentVersionId;
    // The hash describes the row's current version, so it is given only when the caller means that
    // same version. Two missing ids match, one missing id does not, and the has_value() comparison
    // comes first so that `*versionId` is read only when present. Letter case is ignored.
    if (current.has_value() != versionId.has_value() ||
        (current && orvfeed::asciiLowercased(*current) != orvfeed::asciiLowercased(*versionId)))
        return std::nullopt;
    return found->second.contentHash;
}
