// Content delivery: how a file's bytes are stored (documents inline, files behind a signed
// address of the service's storage), downloads through the space's feed, the signed-address
// cache, and the fetches the extension reports having made itself. Every delivery is a line of
// the download ledger.
#include "Server/tree/OrvSource.h"

#include "Server/api/CallerPresence.h"
#include "Server/contract/OrvRowDate.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentEdit.h"
#include "Server/feed/OrvFeedAuth.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvUUID.h"
#include "Server/session/OrvAuth.h"

#include "platform/Log.h"
#include "platform/SpoolFile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>

using DomainService::Entry;
using DomainService::EntryType;

namespace {

constexpr std::string_view recentlyDeletedRefusal = "This item is in Recently Deleted. Put it back to open it.";

// The text form of a range for log lines and ledger lines. A request without a range passes true
// as the last argument, with offset and length unused at 0.
std::string rangeOf(const std::optional<DomainService::ByteRange>& range) {
    return range ? OrvSource::rangeText(range->offset, range->length, false) : OrvSource::rangeText(0, 0, true);
}

}  // namespace

// ---- ranges --------------------------------------------------------------------------------

OrvSource::Bytes OrvSource::bytesInRange(Bytes bytes, const std::optional<DomainService::ByteRange>& range) {
    // A missing range and a length below 1 both mean the whole content. feedRange,
    // expectedDownloadBytes and downloadMismatch follow the same rule, and they have to agree or a
    // good download would be refused for its length.
    if (!range || range->length < 1) return bytes;
    const auto size = static_cast<std::int64_t>(bytes.size());
    const std::int64_t start = std::clamp<std::int64_t>(range->offset, 0, size);
    // The length is compared with what is left after the start, so start + length is only added up
    // when it cannot overflow. With 10 bytes, offset 4 and length 100, 6 are left and the end
    // becomes 10. An offset of 12 is clamped to 10 and gives an empty result.
    const std::int64_t end = range->length > size - start ? size : start + range->length;
    return bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// The range as asked of the storage, where the size is not at hand to clamp against. A negative
// offset starts at 0 with the length unchanged, as in bytesInRange. The length is cut so that
// start + length stays within INT64_MAX: an offset of INT64_MAX - 5 with length 100 asks for 5
// bytes.
std::optional<DomainService::ByteRange> OrvSource::feedRange(const std::optional<DomainService::ByteRange>& range) {
    if (!range || range->length < 1) return std::nullopt;
    const std::int64_t start = std::max<std::int64_t>(range->offset, 0);
    return DomainService::ByteRange{start, std::min(range->length, INT64_MAX - start)};
}

// ---- targets -------------------------------------------------------------------------------

OrvSource::ContentTarget OrvSource::contentTarget(ItemIdentifier identifier,
                                                  std::optional<std::int64_t> requestedVersion) {
    // Reads the installed tree, so the caller holds the lock. The target carries its own entry,
    // ref and body, which lets the caller release the lock and go on working while a commit
    // replaces the maps.
    auto entry = entries.find(identifier);
    // Asked before the ref is looked up, so a trashed file answers with the advice to put it back,
    // whether or not it has a ref, and not as a missing item.
    if (entry != entries.end() && entry->second.userInfo->inRecentlyDeleted == true)
        throw CommonError::refused(std::string(recentlyDeletedRefusal));
    auto ref = refs.find(identifier);
    if (entry == entries.end() || entry->second.type != EntryType::file || ref == refs.end())
        throw missingItemError(identifier);
    // Only the content half of the version counts here; a change that leaves it alone, such as one
    // to the metadata, does not refuse the request. The error carries the current entry. Without a
    // requested version, whatever is current is delivered.
    if (requestedVersion && *requestedVersion != entry->second.version.content)
        throw CommonError::wrongRevision(entry->second);
    // Stays empty for an item whose body is not cached. Callers must tell that apart from a cached
    // body of zero bytes.
    std::optional<Bytes> body;
    if (auto cached = docBodies.find(identifier); cached != docBodies.end()) body = cached->second;
    return {entry->second, ref->second, std::move(body)};
}

// Signing runs without the lock, so a commit may have replaced the tree since contentTarget
// looked. The caller holds the lock again for this check. An item that left the tree is missing,
// one with other content is a wrong revision, and a mere rename passes.
void OrvSource::signedEntryStillCurrent(ItemIdentifier identifier, const Entry& entry) {
    auto current = entries.find(identifier);
    if (current == entries.end()) throw missingItemError(identifier);
    if (current->second.version.content != entry.version.content) throw CommonError::wrongRevision(current->second);
}

// The same check for a document read, but stricter, and again under the caller's lock. The feed is
// compared by pointer, so a new feed object for the same space counts as a change, and the whole
// ref must be equal. Each difference is reported as notReady, which feedFailure turns into a
// retryable refusal. The current entry is returned and not the one passed in, so metadata changed
// during the read is up to date in the answer.
Entry OrvSource::documentStillCurrent(const OrvRef& ref, const std::shared_ptr<OrvFeed>& feed, const Entry& entry) {
    auto spaceFeed = feeds.find(asciiLowercased(ref.space));
    auto currentRef = refs.find(entry.identifier);
    auto current = entries.find(entry.identifier);
    if (spaceFeed == feeds.end() || spaceFeed->second != feed || currentRef == refs.end() || currentRef->second != ref ||
        current == entries.end() || current->second.version.content != entry.version.content || feed->isSignedOut())
        throw OrvFeedError::notReady();
    return current->second;
}

CommonError OrvSource::feedFailure(const OrvFeedError& error) {
    switch (error.kind()) {
        case OrvFeedError::Kind::rateLimited: return retryableRefusal("feed: rate limited");
        case OrvFeedError::Kind::decode: return retryableRefusal("feed: undecodable response");
        case OrvFeedError::Kind::unavailable: return retryableRefusal("feed: unavailable");
        case OrvFeedError::Kind::notReady: return retryableRefusal("feed: no snapshot yet");
        case OrvFeedError::Kind::notAuthenticated: return CommonError::authenticationRequired();
    }
    // Reached only by a kind outside the listed ones. The switch has no default case, which lets
    // the compiler warn when a new kind is not handled.
    return CommonError::timedOut();
}

// ---- signed addresses ----------------------------------------------------------------------

std::optional<OrvSignedURL> OrvSource::cachedSignedURL(const OrvFeed& feed, const std::string& key) {
    // Sign-out empties the whole cache and not just this key, because every address in it was
    // obtained for the user who has left.
    if (feed.isSignedOut()) {
        {
            std::lock_guard guard(lock);
            signedURLs.clear();
        }
        throw CommonError::authenticationRequired();
    }
    // The wall clock is needed here, since expiresAt counts seconds since 1970 and cannot be
    // compared with the monotonic clock.
    const double now = std::chrono::duration<double>(wallClock_->now().time_since_epoch()).count();
    std::lock_guard guard(lock);
    auto cached = signedURLs.find(key);
    // An address with signedURLMinimumLife or less to go counts as absent, so a caller does not
    // get one that runs out before it is used. The old entry stays in the map until signedURL
    // overwrites it or something else removes it.
    if (cached == signedURLs.end() || cached->second.expiresAt - now <= signedURLMinimumLife) return std::nullopt;
    return cached->second;
}

// Called without the lock: it takes the lock itself for the cache and leaves it free while the
// feed is asked. Two callers may therefore sign the same key at once; both get a usable address
// and the later one stays in the cache.
OrvSignedURL OrvSource::signedURL(const OrvRef& ref) {
    checkReadAccess();
    const std::string key = ref.cacheKey();
    std::shared_ptr<OrvFeed> spaceFeed = feed(asciiLowercased(ref.space));
    if (!spaceFeed) throw CommonError::timedOut();
    if (auto cached = cachedSignedURL(*spaceFeed, key)) return *cached;

    try {
        OrvSignedURL signedAddress;
        switch (ref.kind) {
            case OrvRef::Kind::attachment: {
                std::optional<std::string> expected;
                // The prefix is 8 characters long, so "version:ab12" expects "ab12". An identity
                // in another form, or none, leaves expected empty and the address is taken without
                // a version check.
                if (ref.contentIdentity && ref.contentIdentity->starts_with("version:"))
                    expected = ref.contentIdentity->substr(8);
                signedAddress = spaceFeed->downloadURL(ref.id, expected);
                // The signer may already point at a newer upload than the tree knows. Its bytes
                // would then be delivered under the old version, so the address is refused, also
                // when the signer names no version at all. The snapshot request lets the tree
                // catch up, and the error thrown here is caught below and becomes a retryable
                // refusal.
                if (expected && (!signedAddress.attachmentVersionId ||
                                 !platform::equalsIgnoringAsciiCase(*signedAddress.attachmentVersionId, *expected))) {
                    spaceFeed->requestSnapshot();
                    throw OrvFeedError::unavailable("attachment version changed or signer lacks version identity");
                }
                break;
            }
            case OrvRef::Kind::version: {
                auto media = spaceFeed->versionMedia(ref.id);
                if (!media) throw OrvFeedError::unavailable("version " + ref.id + " has no media");
                signedAddress = OrvSignedURL{media->url, media->expiresAt, std::nullopt};
                break;
            }
            case OrvRef::Kind::doc:
                throw OrvFeedError::unavailable("docs are served inline, never signed");
        }
        // Signing takes time, so access is checked a second time. The sign-out test then runs
        // under the same lock as the insert, which keeps an address signed for a departed user
        // from entering a cache that was just cleared.
        checkReadAccess();
        std::lock_guard guard(lock);
        if (spaceFeed->isSignedOut()) {
            signedURLs.clear();
            throw CommonError::authenticationRequired();
        }
        signedURLs.insert_or_assign(key, signedAddress);
        return signedAddress;
    } catch (const OrvFeedError& error) {
        // Only feed errors are translated here. The refusals thrown as CommonError above, such as
        // the one for a signed-out user, reach the caller unchanged.
        logger.error("sign failed for %{public}s: %{public}s", key, error.description());
        if (error.kind() == OrvFeedError::Kind::rateLimited) thumbnails.noteFileOpenRateLimited();
        throw feedFailure(error);
    }
}

// ---- content storage type ------------------------------------------------------------------

DomainService::ContentStorageType OrvSource::contentStorageType(
    const DomainService::FetchItemContentStorageTypeParameter& request) {
    waitUntilReady();
    ContentTarget target;
    {
        std::lock_guard guard(lock);
        target = contentTarget(request.identifier, request.version.content);
    }
    const std::string range = rangeOf(request.range);
    // Documents must be answered before signedURL is called, since it throws for them.
    if (target.ref.kind == OrvRef::Kind::doc) {
        logger.info("📝 %{public}s: inline for %{public}s", target.entry.name, range);
        return DomainService::ContentStorageType::inline_();
    }

    const OrvSignedURL address = signedURL(target.ref);
    {
        // A second look at the tree after signing; without it, an address could be issued for
        // content that a commit has replaced in the meantime.
        std::lock_guard guard(lock);
        signedEntryStillCurrent(request.identifier, target.entry);
    }
    const double now = std::chrono::duration<double>(wallClock_->now().time_since_epoch()).count();
    // Rounded towards zero, so 299.7 seconds are logged as 299. A cached address shows what is
    // left of its life, not the life it was signed with.
    const auto seconds = static_cast<long>(std::trunc(address.expiresAt - now));
    logger.info("🔗 %{public}s: url issued for %{public}s, valid %ld s", target.entry.name, range, seconds);
    appendDownloadLedger({target.entry.name, "url-issued", range, "ttl=" + std::to_string(seconds) + "s"});
    return DomainService::ContentStorageType::remoteURL(
        {address.url, DomainService::Date::fromSecondsSince1970(address.expiresAt), target.entry.size});
}

// ---- downloads -----------------------------------------------------------------------------

std::pair<DomainService::DownloadItemReturn, api::ReplyData> OrvSource::downloadContents(
    const DomainService::DownloadItemParameter& request) {
    waitUntilReady();
    ContentTarget target;
    {
        std::lock_guard guard(lock);
        target = contentTarget(request.identifier,
                               request.version ? std::optional<std::int64_t>(request.version->content) : std::nullopt);
    }
    // Answered with no bytes, but only after contentTarget has run, so a missing, trashed or
    // outdated item still fails as it would for its main content.
    if (request.resourceFork) return {{target.entry}, Bytes()};
    const std::string range = rangeOf(request.range);

    if (target.ref.kind == OrvRef::Kind::doc) {
        // In this mode the body comes only from the bodies installed with the tree, and the feed
        // is not asked. The bytes are moved out of the target's own copy, so the cached body
        // remains for the next request. The ledger gets a duration of 0 because nothing is
        // fetched.
        if (flat) {
            if (!target.body) {
                logger.error("doc body missing for %{public}s — answering server unreachable", target.entry.name);
                throw CommonError::timedOut();
            }
            Bytes bytes = bytesInRange(std::move(*target.body), request.range);
            appendDownloadLedger({target.entry.name, range, std::to_string(bytes.size()), "0", "inline"});
            return {{target.entry}, std::move(bytes)};
        }
        auto spaceFeed = feed(asciiLowercased(target.ref.space));
        if (!spaceFeed || !dynamic_cast<OrvDocumentReading*>(spaceFeed.get())) throw CommonError::timedOut();
        // The returned entry may differ from the target's: its size is that of the body just read,
        // so this entry is answered and not target.entry.
        auto [entry, bytes] = documentContents(target.entry, request.range, target.ref, spaceFeed);
        return {{std::move(entry)}, std::move(bytes)};
    }

    const OrvSignedURL address = signedURL(target.ref);
    auto spaceFeed = feed(asciiLowercased(target.ref.space));
    if (!spaceFeed) throw CommonError::timedOut();
    // The bytes go to a spool file as they arrive, so a file of any size passes with bounded
    // memory; it is answered only once it is whole and matches its row.
    std::shared_ptr<platform::SpoolFile> file;
    // The spool file is created before anything is fetched, so a full or unwritable folder fails
    // at once and no bytes are transferred for nothing.
    try {
        file = platform::SpoolFile::create(downloadFolder_);
    } catch (const std::exception& error) {
        logger.error("download failed for %{public}s: %{public}s", target.entry.name, std::string(error.what()));
        throw CommonError::timedOut();
    }
    // An attachment's row says how many bytes come; the first byte past them ends the fetch.
    const auto expected = expectedDownloadBytes(target, request.range);
    // Nobody waits for the bytes once the caller has gone: the read of the storage ends then.
    const auto callerGone = api::CallerPresence::current();
    // With no presence to ask, callerGone is empty and the download simply counts as wanted.
    auto abandoned = [&callerGone] { return callerGone && callerGone(); };
    // Declared before the filler, whose callback refers to it. Locals are destroyed in reverse
    // order, so on an exception the filler goes first and the digest is still there for it.
    // Without an expected length nothing is compared later, so no digest is computed.
    OrvText::Sha256 digest;
    // The socket's thread only copies the bytes on; the spool's writes and the digest run on the
    // filler's thread meanwhile.
    platform::SpoolFiller filler(file, expected ? std::function<void(std::string_view)>(
                                                      [&digest](std::string_view block) { digest.update(block); })
                                                : nullptr);
    std::int64_t received = 0;
    bool overran = false;
    const auto started = monotonicClock_->now();
    try {
        // Stopping at the overrun means throwing out of fetchInto, and this inner try swallows
        // just that exception. The flag decides and not the exception's type, so it does not
        // matter in what form fetchInto passes the throw on. The download then goes on to
        // downloadMismatch, which refuses it by its length.
        try {
            spaceFeed->fetchInto(
                address.url, feedRange(request.range), downloadCeilingBytes_,
                [&](std::string_view piece) {
                    // Counted before the test, so a refused piece is included while its bytes are
                    // not stored. If the row says 1000 and pieces of 600 arrive, the second makes
                    // 1200, the fetch ends, and 1200 is the number reported.
                    received += static_cast<std::int64_t>(piece.size());
                    if (expected && received > *expected) {
                        overran = true;
                        throw std::length_error("more bytes than the row says");
                    }
                    filler.append(piece);
                },
                [this, &abandoned] { return isStopped() || abandoned(); });
        } catch (...) {
            if (!overran) throw;
        }
        // Must come before the check below: the digest is fed on the filler's thread, and its
        // final value is only meaningful once every block has gone through.
        filler.finish();
        if (auto mismatch =
                downloadMismatch(target, request.range, received, [&] { return digest.finalHex(); }, *spaceFeed)) {
            // Served as the file, these bytes would be a corrupt copy of it. Nothing of this
            // download is kept, not even the address it came from; the extension asks again.
            logger.error("download refused for %{public}s: %{public}s", target.entry.name, *mismatch);
            {
                // With the address gone from the cache, the next attempt has to sign a new one and
                // cannot fetch the same wrong bytes from the same place.
                std::lock_guard guard(lock);
                signedURLs.erase(target.ref.cacheKey());
            }
            throw retryableRefusal("download does not match its row");
        }
        // Measured on the monotonic clock, so setting the system time during a download does not
        // distort the duration.
        const auto milliseconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(monotonicClock_->now() - started).count());
        logger.info("⬇️ %{public}s: %ld bytes (%{public}s) in %ld ms", target.entry.name, static_cast<long>(received),
                    range, milliseconds);
        appendDownloadLedger({target.entry.name, range, std::to_string(received), std::to_string(milliseconds)});
        // The reply reads the file as it goes out, and stops serving it once the source stops or
        // the feed's user is signed out (another account's sign-in included).
        std::weak_ptr<OrvSource> source = weak_from_this();
        // Weak references, so that a slow reply keeps neither the source nor the feed alive. One
        // that no longer exists counts as stopped. The callback returns true when the reply must
        // end.
        std::weak_ptr<OrvFeed> weakFeed = spaceFeed;
        return {{target.entry}, api::ReplyData::fromFile(std::move(file), [source, weakFeed] {
                    auto held = source.lock();
                    auto heldFeed = weakFeed.lock();
                    return !held || held->isStopped() || !heldFeed || heldFeed->isSignedOut();
                })};
    } catch (const OrvFeedError& error) {
        // Asked first, because ending the fetch for a departed caller also surfaces as a feed
        // error and would otherwise be logged as a failed download.
        if (abandoned()) {
            logger.info("download of %{public}s ended: its caller gave up", target.entry.name);
            throw CommonError::timedOut();
        }
        logger.error("download failed for %{public}s: %{public}s", target.entry.name, error.description());
        // A sign-out during the fetch can surface as some other kind of feed error. Asking the
        // feed itself gives the caller the request to sign in where feedFailure might only say to
        // try again.
        if (spaceFeed->isSignedOut()) throw CommonError::authenticationRequired();
        throw feedFailure(error);
    }
}

// How many bytes a correct download has. No value means the length is unknown, which switches off
// the overrun stop, the digest and downloadMismatch together.
std::optional<std::int64_t> OrvSource::expectedDownloadBytes(const ContentTarget& target,
                                                              const std::optional<DomainService::ByteRange>& range) {
    if (target.ref.kind != OrvRef::Kind::attachment) return std::nullopt;  // versions' sizes are probed, not rows'
    const std::int64_t size = std::max<std::int64_t>(target.entry.size, 0);
    if (!range || range->length < 1) return size;
    const std::int64_t start = std::clamp<std::int64_t>(range->offset, 0, size);
    // For a row of 1000 bytes, offset 900 with length 500 expects 100. An offset of 1500 is
    // clamped to 1000 and expects none.
    return std::min(range->length, size - start);
}

// Gives the reason to refuse a download, or nothing if it may be delivered. The cheap length check
// comes first; the digest is passed as a function so that it is only finished when there is a hash
// to compare it with.
std::optional<std::string> OrvSource::downloadMismatch(const ContentTarget& target,
                                                       const std::optional<DomainService::ByteRange>& range,
                                                       std::int64_t received, const std::function<std::string()>& sha256,
                                                       OrvFeed& feed) {
    const auto expected = expectedDownloadBytes(target, range);
    if (!expected) return std::nullopt;
    if (received != *expected)
        return std::to_string(received) + " bytes where its row says " + std::to_string(*expected);
    const std::int64_t size = std::max<std::int64_t>(target.entry.size, 0);
    const std::int64_t start = range && range->length >= 1 ? std::clamp<std::int64_t>(range->offset, 0, size) : 0;
    // The row's hash covers the whole file, so a part can only be checked by its length. A range
    // that happens to cover everything still counts as whole: for 1000 bytes, offset 0 with length
    // 4096 expects 1000 and goes on to the hash.
    if (start != 0 || *expected != size) return std::nullopt;
    auto hash = feed.contentHash(target.ref.id, versionId(target.ref.contentIdentity));
    // A SHA-256 in hex is 64 digits. A hash of another form, or none, is not comparable with the
    // digest, and then the matching length is enough.
    const bool isSha256 = hash && hash->size() == 64 &&
                          std::all_of(hash->begin(), hash->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (isSha256 && !platform::equalsIgnoringAsciiCase(sha256(), *hash))
        return std::string("its SHA-256 differs from its row's");
    return std::nullopt;
}

std::pair<Entry, OrvSource::Bytes> OrvSource::documentContents(const Entry& entry,
                                                               const std::optional<DomainService::ByteRange>& range,
                                                               const OrvRef& ref,
                                                               const std::shared_ptr<OrvFeed>& spaceFeed) {
    // Turns whatever the read throws into a CommonError. The order of the handlers matters: a
    // CommonError is already in its final form and passes first, and std::exception comes last as
    // the catch-all for the remaining standard errors.
    try {
        auto [answered, bytes] = readDocumentBody(entry, ref, spaceFeed);
        // The range is cut from the full body, while the answered entry keeps the size of the
        // whole document.
        return {std::move(answered), bytesInRange(std::move(bytes), range)};
    } catch (const CommonError&) {
        throw;
    } catch (const OrvFeedError& error) {
        logger.error("document read failed for %{public}s: %{public}s", entry.name, error.description());
        throw feedFailure(error);
    } catch (const OrvAuth::AuthError& error) {
        logger.error("document read failed for %{public}s: %{public}s", entry.name, std::string(error.what()));
        using Kind = OrvAuth::AuthError::Kind;
        // Only these cases ask the user to sign in: a 401, no sign-in, or a revoked session.
        // Another status, 500 for instance, is answered as a timeout. The feed's own
        // authentication errors below are sorted the same way.
        const bool signedOut = (error.kind() == Kind::http && error.status() == 401) ||
                               error.kind() == Kind::notSignedIn || error.kind() == Kind::sessionRevoked;
        throw signedOut ? CommonError::authenticationRequired() : CommonError::timedOut();
    } catch (const OrvFeedAuth::Error& error) {
        logger.error("document read failed for %{public}s: %{public}s", entry.name, error.description);
        using Kind = OrvFeedAuth::Error::Kind;
        const bool signedOut = (error.kind == Kind::http && error.status == 401) || error.kind == Kind::notSignedIn ||
                               error.kind == Kind::sessionRevoked;
        throw signedOut ? CommonError::authenticationRequired() : CommonError::timedOut();
    } catch (const std::exception& error) {
        logger.error("document read failed for %{public}s: %{public}s", entry.name, std::string(error.what()));
        throw CommonError::timedOut();
    }
}

std::pair<Entry, OrvSource::Bytes> OrvSource::readDocumentBody(const Entry& entry, const OrvRef& ref,
                                                               const std::shared_ptr<OrvFeed>& spaceFeed) {
    checkReadAccess();
    const std::string space = asciiLowercased(ref.space);
    const OrvSpaceRows rows = spaceFeed->rows(true);
    const OrvDoc* doc = nullptr;
    // Rows that are not complete are not searched, since a document absent from them may still
    // exist. That case and a document not found both end in notReady, so the caller tries again
    // and is not told that the item is missing.
    if (rows.complete)
        for (const auto& row : rows.docs)
            if (platform::equalsIgnoringAsciiCase(row.id, ref.id)) doc = &row;
    if (!doc) throw OrvFeedError::notReady();

    auto* editing = dynamic_cast<OrvDocumentEditing*>(spaceFeed.get());
    auto* membership = dynamic_cast<OrvDocumentMembership*>(spaceFeed.get());
    const bool editingOn = isOn(documentEditingEnabled, space);
    const std::int64_t revision = documentRevision(*doc, editingOn && editing);
    if (revision != entry.version.content) throw OrvFeedError::notReady();  // the tree is older than the rows

    OrvDocumentRead read;
    // A member with editing on reads through the edit base, others through the plain reader. Both
    // fill the same record, so the comparison with the row below holds for either way.
    if (editingOn && editing && membership && membership->memberRole()) {
        // The export must describe the very row found above: same space, document, title and
        // update time as sent. A row without its update time as sent fails as well, since nothing
        // could be compared. A mismatch asks for a snapshot so that rows and export can meet
        // again.
        const OrvDocumentEditBase base = editing->exportEditBase(ref.id);
        if (!platform::equalsIgnoringAsciiCase(base.spaceId, space) || !platform::equalsIgnoringAsciiCase(base.docId, ref.id) || base.title != doc->title ||
            !doc->updatedAtWire || base.updatedAt != *doc->updatedAtWire) {
            spaceFeed->requestSnapshot();
            throw OrvFeedError::notReady();
        }
        checkReadAccess();
        // The settings or the feed may have changed during the export, so they are asked again
        // before its text is used. A replaced feed is detected by pointer.
        if (!isOn(documentEditingEnabled, space) || !isOn(showsDocuments) || feed(space) != spaceFeed)
            throw OrvFeedError::notReady();
        editing->verifyEditBase(base, revision);
        read.id = asciiLowercased(ref.id);
        read.spaceId = space;
        read.title = base.title;
        read.updatedAt = parseRowDate(json::Json(base.updatedAt));
        read.contentRev = base.baseContentRev;
        read.bytes = base.markdown;
        read.updatedAtWire = base.updatedAt;
    } else {
        auto* reading = dynamic_cast<OrvDocumentReading*>(spaceFeed.get());
        if (!reading) throw OrvFeedError::notReady();
        read = reading->readDocument(ref.id);
    }
    if (!read.matches(*doc, space)) {
        logger.info("document %{public}s read at another revision than the rows; asking for a snapshot", entry.name);
        spaceFeed->requestSnapshot();
        throw OrvFeedError::notReady();
    }

    checkReadAccess();
    // Held until the return, so the tree cannot change between the check that the document is
    // still current and the caching of its body.
    std::lock_guard guard(lock);
    Entry answered = documentStillCurrent(ref, spaceFeed, entry);
    // The real byte count of the text read replaces the size in the tree. This and the reset below
    // change only the answered copy, not the installed entry.
    answered.size = static_cast<std::int64_t>(read.bytes.size());
    if (answered.userInfo->documentReadable) answered.userInfo.edit().documentReadable.reset();
    auto current = entries.find(answered.identifier);
    auto currentRef = refs.find(answered.identifier);
    // The full body is cached, not the requested range, and contentTarget hands it to later
    // requests. It is copied here because the return below moves the bytes away.
    if (current != entries.end() && current->second.version == answered.version && currentRef != refs.end() &&
        currentRef->second == ref)
        docBodies.insert_or_assign(answered.identifier, read.bytes);
    return {std::move(answered), std::move(read.bytes)};
}

// ---- fetches the extension made itself ------------------------------------------------------

void OrvSource::reportRemoteFetch(const DomainService::ReportRemoteFetchParameter& report) noexcept {
    // The method is noexcept, so an exception leaving it would end the process. A report that
    // cannot be recorded is logged and dropped.
    try {
        std::string label;
        std::optional<OrvRef> ref;
        {
            std::lock_guard guard(lock);
            auto entry = entries.find(report.identifier);
            // The item may have left the tree since the extension fetched it; the line is then
            // written under its identifier.
            label = entry != entries.end() ? entry->second.name : "item " + report.identifier.description();
            if (auto found = refs.find(report.identifier); found != refs.end()) ref = found->second;
        }
        const std::string range = rangeOf(report.range);
        std::vector<std::string> fields{label, range, std::to_string(report.bytes), std::to_string(report.milliseconds)};
        // Builds one ledger line from the common fields: first the report's detail, if wanted and
        // present, then the given words. A hit with a detail thus ends in the detail followed by
        // "readahead-hit".
        auto withFields = [&fields, &report](std::initializer_list<std::string> more, bool detail) {
            auto line = fields;
            if (detail && report.detail) line.push_back(*report.detail);
            line.insert(line.end(), more);
            return line;
        };
        if (report.outcome == "hit") {
            logger.info("⬇️ %{public}s: %lld bytes (%{public}s) from read-ahead after %ld ms", label,
                        static_cast<long long>(report.bytes), range, static_cast<long>(report.milliseconds));
            appendDownloadLedger(withFields({"readahead-hit"}, true));
        } else if (report.outcome == "ok") {
            logger.info("⬇️ %{public}s: %lld bytes (%{public}s) in %ld ms, fetched by the extension", label,
                        static_cast<long long>(report.bytes), range, static_cast<long>(report.milliseconds));
            appendDownloadLedger(withFields({"remote"}, true));
        } else {
            logger.error("remote fetch failed for %{public}s (%{public}s): %{public}s", label, range, report.outcome);
            appendDownloadLedger(withFields({"remote-failed", report.outcome}, false));
            // These outcomes mean that the storage no longer accepts the address, so it leaves the
            // cache and the next request signs a new one. After other failures, such as "http
            // 500", the address may still be good and stays. The prefix test also accepts a status
            // followed by more text.
            if (ref && (report.outcome == "expired" || report.outcome.starts_with("http 401") ||
                        report.outcome.starts_with("http 403"))) {
                std::lock_guard guard(lock);
                signedURLs.erase(ref->cacheKey());
            }
        }
    } catch (const std::exception& error) {
        logger.error("remote fetch report not recorded: %{public}s", std::string(error.what()));
    }
}
