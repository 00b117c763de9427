/*
 * Scripting calls fill a queue of row answers and maps keyed by file, version or address, and the
 * feed calls look their answer up there, returning the value or throwing the error. One mutex
 * guards the scripts, the counters and the call lists, so a test can change answers while another
 * thread reads them. Requests that keep a call list are entered in it before the lookup, so those
 * that end in a throw are listed too. Answers are copied out under the lock and unpacked after it
 * is released, and the change callback runs unlocked as well.
 */
#include "tests/support/FakeOrvFeed.h"

#include <algorithm>

namespace {

// T is deduced from the variant, so for an answer holding an optional, a scripted nullopt is an
// ordinary value and is returned as one.
template <class T>
T take(const std::variant<T, OrvFeedError>& answer) {
    // Throws a copy of the error, so the same scripted failure can be thrown again by a later
    // call.
    if (const auto* error = std::get_if<OrvFeedError>(&answer)) throw *error;
    return std::get<T>(answer);
}

}  // namespace

FakeOrvFeed::FakeOrvFeed(std::string spaceId, bool pushesChanges)
    : spaceId_(std::move(spaceId)), pushesChanges_(pushesChanges) {}

// Clearing first drops answers still queued from earlier scripting. The single entry left is then
// served by every rows() call until the script changes, because rows() doesn't pop its last
// answer.
void FakeOrvFeed::setRows(OrvSpaceRows rows) {
    std::lock_guard lock(mutex_);
    rowsScript_.clear();
    rowsScript_.emplace_back(std::move(rows));
}

void FakeOrvFeed::failRows(OrvFeedError error) {
    std::lock_guard lock(mutex_);
    rowsScript_.clear();
    rowsScript_.emplace_back(std::move(error));
}

// Keeps what is already scripted: after setRows(A) and queueRows(B), the first rows() call answers
// A and the following ones answer B.
void FakeOrvFeed::queueRows(Answer<OrvSpaceRows> answer) {
    std::lock_guard lock(mutex_);
    rowsScript_.push_back(std::move(answer));
}

void FakeOrvFeed::setDownloadURL(const std::string& fileId, Answer<OrvSignedURL> answer) {
    std::lock_guard lock(mutex_);
    downloads_.insert_or_assign(fileId, std::move(answer));
}

// Stored apart from the file's own answer, under the exact pair of file and version, so scripting
// one leaves the other unchanged.
void FakeOrvFeed::setDownloadURL(const std::string& fileId, const std::string& expectedVersionId,
                                 Answer<OrvSignedURL> answer) {
    std::lock_guard lock(mutex_);
    expectedDownloads_.insert_or_assign({fileId, expectedVersionId}, std::move(answer));
}

void FakeOrvFeed::setVersionMedia(const std::string& versionId, Answer<std::optional<OrvVersionMedia>> answer) {
    std::lock_guard lock(mutex_);
    media_.insert_or_assign(versionId, std::move(answer));
}

void FakeOrvFeed::setProbeSize(const std::string& url, Answer<std::optional<std::int64_t>> answer) {
    std::lock_guard lock(mutex_);
    sizes_.insert_or_assign(url, std::move(answer));
}

void FakeOrvFeed::setFetch(const std::string& url, Answer<std::string> answer) {
    std::lock_guard lock(mutex_);
    bytes_.insert_or_assign(url, std::move(answer));
}

void FakeOrvFeed::setSignedOut(bool signedOut) {
    std::lock_guard lock(mutex_);
    signedOut_ = signedOut;
}

void FakeOrvFeed::emitChange() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it can run without the lock. A callback that calls back into the feed,
        // for example to read rows(), would otherwise block on the mutex this thread already
        // holds.
        callback = onChange_;
    }
    if (callback) callback();
}

int FakeOrvFeed::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}
int FakeOrvFeed::stopCount() const {
    std::lock_guard lock(mutex_);
    return stops_;
}
int FakeOrvFeed::snapshotRequests() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
}
int FakeOrvFeed::resumeRequests() const {
    std::lock_guard lock(mutex_);
    return resumes_;
}
std::vector<bool> FakeOrvFeed::rowsRequests() const {
    std::lock_guard lock(mutex_);
    return rowsCalls_;
}
std::vector<FakeOrvFeed::DownloadRequest> FakeOrvFeed::downloadRequests() const {
    std::lock_guard lock(mutex_);
    return downloadCalls_;
}
std::vector<std::string> FakeOrvFeed::versionMediaRequests() const {
    std::lock_guard lock(mutex_);
    return mediaCalls_;
}
std::vector<std::string> FakeOrvFeed::probeRequests() const {
    std::lock_guard lock(mutex_);
    return probeCalls_;
}
std::vector<FakeOrvFeed::FetchRequest> FakeOrvFeed::fetchRequests() const {
    std::lock_guard lock(mutex_);
    return fetchCalls_;
}

// This and pushesChanges() need no lock, as both members are const and fixed by the constructor.
std::string FakeOrvFeed::spaceId() const { return spaceId_; }
bool FakeOrvFeed::pushesChanges() const { return pushesChanges_; }
bool FakeOrvFeed::isSignedOut() const {
    std::lock_guard lock(mutex_);
    return signedOut_;
}
std::function<void()> FakeOrvFeed::onChange() const {
    std::lock_guard lock(mutex_);
    return onChange_;
}
void FakeOrvFeed::setOnChange(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(callback);
}
void FakeOrvFeed::start() {
    std::lock_guard lock(mutex_);
    ++starts_;
}
void FakeOrvFeed::stop() {
    std::lock_guard lock(mutex_);
    ++stops_;
}

OrvSpaceRows FakeOrvFeed::rows(bool includeVersions) {
    std::unique_lock lock(mutex_);
    rowsCalls_.push_back(includeVersions);
    // An empty script means that no rows were ever set, which the caller sees as a feed that isn't
    // ready rather than as an empty space.
    if (rowsScript_.empty()) throw OrvFeedError::notReady();
    Answer<OrvSpaceRows> answer = rowsScript_.front();
    // Pops only while another answer waits behind this one, so once the script is non-empty it
    // stays so.
    if (rowsScript_.size() > 1) rowsScript_.pop_front();
    lock.unlock();
    OrvSpaceRows rows = take(answer);
    // Strips the versions from this call's copy only; the scripted entry keeps them for a later
    // call that asks for them.
    if (!includeVersions) rows.versions.clear();
    return rows;
}

void FakeOrvFeed::requestSnapshot() {
    std::lock_guard lock(mutex_);
    ++snapshots_;
}
void FakeOrvFeed::requestResume() {
    std::lock_guard lock(mutex_);
    ++resumes_;
}

// Consults only the file's own answer, even when answers for expected versions are scripted. The
// request is recorded with no version, so it compares equal to a two-argument call that passed
// nullopt.
OrvSignedURL FakeOrvFeed::downloadURL(const std::string& fileId) {
    std::unique_lock lock(mutex_);
    downloadCalls_.push_back({fileId, std::nullopt});
    auto it = downloads_.find(fileId);
    if (it == downloads_.end()) throw OrvFeedError::unavailable("no scripted address for " + fileId);
    auto answer = it->second;
    lock.unlock();
    return take(answer);
}

OrvSignedURL FakeOrvFeed::downloadURL(const std::string& fileId, const std::optional<std::string>& expectedVersionId) {
    std::unique_lock lock(mutex_);
    downloadCalls_.push_back({fileId, expectedVersionId});
    // An answer scripted for the expected version wins; otherwise the file's own answer, as the
    // interface's default does.
    const Answer<OrvSignedURL>* found = nullptr;
    if (expectedVersionId) {
        // The pair must match exactly; a version without an answer of its own leaves found null
        // and falls through to the lookup by file.
        auto it = expectedDownloads_.find({fileId, *expectedVersionId});
        if (it != expectedDownloads_.end()) found = &it->second;
    }
    if (!found) {
        auto it = downloads_.find(fileId);
        if (it != downloads_.end()) found = &it->second;
    }
    if (!found) throw OrvFeedError::unavailable("no scripted address for " + fileId);
    // found points into one of the maps, where a setter may overwrite the answer once the lock is
    // gone, so the copy has to come before the unlock.
    auto answer = *found;
    lock.unlock();
    return take(answer);
}

std::optional<OrvVersionMedia> FakeOrvFeed::versionMedia(const std::string& versionId) {
    std::unique_lock lock(mutex_);
    mediaCalls_.push_back(versionId);
    auto it = media_.find(versionId);
    // An unscripted version yields nullopt instead of an error, so a test scripts only the
    // versions that have media or must fail.
    if (it == media_.end()) return std::nullopt;
    auto answer = it->second;
    lock.unlock();
    return take(answer);
}

std::optional<std::int64_t> FakeOrvFeed::probeSize(const std::string& url) {
    std::unique_lock lock(mutex_);
    probeCalls_.push_back(url);
    auto it = sizes_.find(url);
    // As with media, an address without a scripted size reports an unknown size and doesn't throw.
    if (it == sizes_.end()) return std::nullopt;
    auto answer = it->second;
    lock.unlock();
    return take(answer);
}

std::string FakeOrvFeed::fetch(const std::string& url, const std::optional<DomainService::ByteRange>& range) {
    std::unique_lock lock(mutex_);
    fetchCalls_.push_back({url, range});
    auto it = bytes_.find(url);
    if (it == bytes_.end()) throw OrvFeedError::unavailable("no scripted bytes for " + url);
    auto answer = it->second;
    lock.unlock();
    std::string bytes = take(answer);
    if (!range) return bytes;
    // An offset equal to the size is accepted and gives an empty string: with 10 scripted bytes,
    // offset 10 returns nothing and offset 11 throws. A negative length has to be refused here,
    // since the cast below would turn it into a huge count and return the whole rest.
    if (range->offset < 0 || range->length < 0 || static_cast<std::uint64_t>(range->offset) > bytes.size())
        throw OrvFeedError::unavailable("range outside the scripted bytes of " + url);
    // substr cuts the length off at the end of the data, so offset 8 and length 5 of 10 bytes
    // return the last 2.
    return bytes.substr(static_cast<std::size_t>(range->offset), static_cast<std::size_t>(range->length));
}

// A missing version is a key of its own, and setting the same pair again replaces its hash.
void FakeOrvFeed::setContentHash(const std::string& fileId, std::optional<std::string> versionId, std::string hash) {
    std::lock_guard lock(mutex_);
    hashes_[{fileId, std::move(versionId)}] = std::move(hash);
}

// Matches file and version together with no fallback: a version that has no hash of its own gives
// nullopt even if the file has one without a version. These lookups are not recorded.
std::optional<std::string> FakeOrvFeed::contentHash(const std::string& fileId,
                                                    const std::optional<std::string>& versionId) {
    std::lock_guard lock(mutex_);
    auto found = hashes_.find({fileId, versionId});
    if (found == hashes_.end()) return std::nullopt;
    return found->second;
}
