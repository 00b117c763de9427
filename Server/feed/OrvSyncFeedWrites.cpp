// The feed's side of durable writes. The feed tracks no writes of its own yet: write replies find
// nothing to settle and teardowns nothing to release.
#include "Server/feed/OrvSyncFeed.h"

bool OrvSyncFeed::applyWriteReply(const json::Json&) { return false; }

void OrvSyncFeed::failInFlight() {}

std::int64_t OrvSyncFeed::inFlightWrites() const { return 0; }

void OrvSyncFeed::notifyProgress() {
    { std::lock_guard lock(mutex_); }
    progress_.notify_all();
}

OrvDocumentRead OrvSyncFeed::readDocument(const std::string& documentId) {
    auto account = queue_.sync([this] { return accountUserId_; });
    {
        std::lock_guard lock(mutex_);
        if (!account || signedOut_ || revokedFlag_) throw OrvFeedError::notReady();
    }
    return env_.auth->readDocument(documentId, *account);
}
