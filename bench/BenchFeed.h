// A space's feed that answers from rows held in memory: the builder asks the service nothing.
#pragma once

#include "Server/contract/OrvFeed.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/contract/OrvRows.h"

#include <string>
#include <utility>

// The rows are fixed at construction, so repeated reads give the same content and a benchmark
// measures the builder alone. Starting, stopping and asking for a snapshot do nothing.
class BenchFeed : public OrvFeed {
public:
    BenchFeed(std::string spaceId, OrvSpaceRows rows) : spaceId_(std::move(spaceId)), rows_(std::move(rows)) {}
    std::string spaceId() const override { return spaceId_; }
    bool pushesChanges() const override { return true; }
    bool isSignedOut() const override { return false; }
    std::function<void()> onChange() const override { return {}; }
    // The handler is dropped, so this feed does not announce a change, although pushesChanges()
    // says true. onChange() accordingly returns an empty function, to be tested before it is
    // called.
    void setOnChange(std::function<void()>) override {}
    void start() override {}
    void stop() override {}
    // Returns a copy, whatever the flag says.
    OrvSpaceRows rows(bool) override { return rows_; }
    void requestSnapshot() override {}
    // There is no content to point to, so a request for a link fails as a feed that is not ready.
    OrvSignedURL downloadURL(const std::string&) override { throw OrvFeedError::notReady(); }
    std::optional<OrvVersionMedia> versionMedia(const std::string&) override { return std::nullopt; }
    std::optional<std::int64_t> probeSize(const std::string&) override { return std::nullopt; }
    std::string fetch(const std::string&, const std::optional<DomainService::ByteRange>&) override { return {}; }

private:
    std::string spaceId_;
    OrvSpaceRows rows_;
};
