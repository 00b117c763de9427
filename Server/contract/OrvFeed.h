// The interface through which the tree builder talks to the row feed of one space. Adopted by
// the sync feed and by the test-space feed. Failing operations throw OrvFeedError.
//
// An adopter that overrides only one `downloadURL` overload should say `using OrvFeed::downloadURL;`
// so the other stays visible through its own type.
#pragma once

#include "Common/ByteRange.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/contract/OrvRows.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class OrvFeed {
public:
    virtual ~OrvFeed() = default;

    // The space the feed serves.
    virtual std::string spaceId() const = 0;
    // Whether the feed brings changes made elsewhere by itself.
    virtual bool pushesChanges() const = 0;
    // Whether the feed stopped because the user is signed out.
    virtual bool isSignedOut() const = 0;
    // Called by the feed after its rows changed.
    virtual std::function<void()> onChange() const = 0;
    virtual void setOnChange(std::function<void()> callback) = 0;

    virtual void start() = 0;
    virtual void stop() = 0;

    // The current rows; versions stay empty unless asked for.
    virtual OrvSpaceRows rows(bool includeVersions) = 0;
    // Asks for a fresh whole state.
    virtual void requestSnapshot() = 0;
    // Asks to catch up from the last known position; by default, a fresh whole state.
    virtual void requestResume() { requestSnapshot(); }

    // A signed download address of a file's current content.
    virtual OrvSignedURL downloadURL(const std::string& fileId) = 0;
    // The same for the version the caller expects; by default the expectation is ignored.
    virtual OrvSignedURL downloadURL(const std::string& fileId, const std::optional<std::string>& expectedVersionId) {
        (void)expectedVersionId;
        return downloadURL(fileId);
    }
    // A signed address of a version's media, or none when the version has no media.
    virtual std::optional<OrvVersionMedia> versionMedia(const std::string& versionId) = 0;
    // The size in bytes of the resource behind a signed address, when it can be learnt.
    virtual std::optional<std::int64_t> probeSize(const std::string& url) = 0;
    // The resource's bytes; only the given range when one is passed.
    virtual std::string fetch(const std::string& url, const std::optional<DomainService::ByteRange>& range) = 0;
    // The same bytes handed to `sink` in pieces as they arrive, never held whole. A body longer
    // than `limit` bytes fails the fetch, and so does `cancelled` answering true while it runs
    // (asked as the bytes move and about once a second while they do not): both unavailable. An
    // exception of the sink ends the fetch too. By default the whole body of fetch() in one piece.
    virtual void fetchInto(const std::string& url, const std::optional<DomainService::ByteRange>& range,
                           std::uint64_t limit, const std::function<void(std::string_view)>& sink,
                           const std::function<bool()>& cancelled) {
        if (cancelled && cancelled()) throw OrvFeedError::unavailable("fetch cancelled");
        const std::string bytes = fetch(url, range);
        if (bytes.size() > limit)
            throw OrvFeedError::unavailable("fetch: the body is larger than " + std::to_string(limit) + " bytes");
        sink(bytes);
    }
    // The content hash the service recorded for file `fileId` while its current version is
    // `versionId` (none: a file without versions), when the feed's rows carry one; by default none.
    virtual std::optional<std::string> contentHash(const std::string& fileId,
                                                   const std::optional<std::string>& versionId) {
        (void)fileId;
        (void)versionId;
        return std::nullopt;
    }
};
