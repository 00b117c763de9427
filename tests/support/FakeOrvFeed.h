// A scripted OrvFeed for tests: rows, signed addresses, media, sizes and bytes are set up front,
// each answer or failure per key, and every call is recorded. Thread-safe: the tree builder may
// call it from its own queue while the test scripts it.
#pragma once

#include "Server/contract/OrvFeed.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class FakeOrvFeed : public virtual OrvFeed {
public:
    // A scripted answer: a value or the error to throw.
    template <class T>
    using Answer = std::variant<T, OrvFeedError>;

    // One recorded download address request.
    struct DownloadRequest {
        std::string fileId;
        std::optional<std::string> expectedVersionId;
        friend bool operator==(const DownloadRequest&, const DownloadRequest&) = default;
    };
    // One recorded fetch.
    struct FetchRequest {
        std::string url;
        std::optional<DomainService::ByteRange> range;
        friend bool operator==(const FetchRequest&, const FetchRequest&) = default;
    };

    explicit FakeOrvFeed(std::string spaceId, bool pushesChanges = true);

    // ---- scripting ----
    // Answers of rows(): each call takes the front answer; the last one stays for later calls.
    void setRows(OrvSpaceRows rows);                 // replaces the script with one answer
    void failRows(OrvFeedError error);               // replaces the script with one failure
    void queueRows(Answer<OrvSpaceRows> answer);     // appends to the script
    void setDownloadURL(const std::string& fileId, Answer<OrvSignedURL> answer);
    // An answer for one expected version; without one, the default of OrvFeed applies.
    void setDownloadURL(const std::string& fileId, const std::string& expectedVersionId, Answer<OrvSignedURL> answer);
    void setVersionMedia(const std::string& versionId, Answer<std::optional<OrvVersionMedia>> answer);
    void setProbeSize(const std::string& url, Answer<std::optional<std::int64_t>> answer);
    void setFetch(const std::string& url, Answer<std::string> answer);
    // The content hash answered for a file at a version (none: a file without versions).
    void setContentHash(const std::string& fileId, std::optional<std::string> versionId, std::string hash);
    void setSignedOut(bool signedOut);
    // Calls the onChange callback as the feed would after its rows changed.
    void emitChange();

    // ---- what was called ----
    int startCount() const;
    int stopCount() const;
    int snapshotRequests() const;
    int resumeRequests() const;
    std::vector<bool> rowsRequests() const;  // the includeVersions flag of every rows() call
    std::vector<DownloadRequest> downloadRequests() const;
    std::vector<std::string> versionMediaRequests() const;
    std::vector<std::string> probeRequests() const;
    std::vector<FetchRequest> fetchRequests() const;

    // ---- OrvFeed ----
    std::string spaceId() const override;
    bool pushesChanges() const override;
    bool isSignedOut() const override;
    std::function<void()> onChange() const override;
    void setOnChange(std::function<void()> callback) override;
    void start() override;
    void stop() override;
    OrvSpaceRows rows(bool includeVersions) override;
    void requestSnapshot() override;
    void requestResume() override;
    OrvSignedURL downloadURL(const std::string& fileId) override;
    OrvSignedURL downloadURL(const std::string& fileId, const std::optional<std::string>& expectedVersionId) override;
    std::optional<OrvVersionMedia> versionMedia(const std::string& versionId) override;
    std::optional<std::int64_t> probeSize(const std::string& url) override;
    std::string fetch(const std::string& url, const std::optional<DomainService::ByteRange>& range) override;
    std::optional<std::string> contentHash(const std::string& fileId, const std::optional<std::string>& versionId) override;

private:
    const std::string spaceId_;
    const bool pushesChanges_;

    mutable std::mutex mutex_;  // guards every member below
    bool signedOut_ = false;
    std::function<void()> onChange_;
    std::deque<Answer<OrvSpaceRows>> rowsScript_;
    std::map<std::string, Answer<OrvSignedURL>> downloads_;
    std::map<std::pair<std::string, std::string>, Answer<OrvSignedURL>> expectedDownloads_;
    std::map<std::string, Answer<std::optional<OrvVersionMedia>>> media_;
    std::map<std::string, Answer<std::optional<std::int64_t>>> sizes_;
    std::map<std::string, Answer<std::string>> bytes_;
    std::map<std::pair<std::string, std::optional<std::string>>, std::string> hashes_;
    int starts_ = 0;
    int stops_ = 0;
    int snapshots_ = 0;
    int resumes_ = 0;
    std::vector<bool> rowsCalls_;
    std::vector<DownloadRequest> downloadCalls_;
    std::vector<std::string> mediaCalls_;
    std::vector<std::string> probeCalls_;
    std::vector<FetchRequest> fetchCalls_;
};
