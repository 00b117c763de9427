// The row feed of the test space: answers the tree builder from the MCP tools, listing the whole
// space afresh whenever rows are asked for. It never pushes; asking for fresh data only asks the
// owner to read again.
#pragma once

#include "Server/contract/OrvFeed.h"

#include <functional>
#include <memory>
#include <string>

class OrvClient;

class OrvMCPFeed final : public OrvFeed {
public:
    explicit OrvMCPFeed(std::shared_ptr<OrvClient> client);

    std::string spaceId() const override { return spaceId_; }
    bool pushesChanges() const override { return false; }
    bool isSignedOut() const override { return false; }
    std::function<void()> onChange() const override { return onChange_; }
    void setOnChange(std::function<void()> callback) override { onChange_ = std::move(callback); }

    void start() override {}
    void stop() override {}

    OrvSpaceRows rows(bool includeVersions) override;
    void requestSnapshot() override;
    void requestResume() override { requestSnapshot(); }

    using OrvFeed::downloadURL;
    OrvSignedURL downloadURL(const std::string& fileId) override;
    std::optional<OrvVersionMedia> versionMedia(const std::string& versionId) override;
    std::optional<std::int64_t> probeSize(const std::string& url) override;
    std::string fetch(const std::string& url, const std::optional<DomainService::ByteRange>& range) override;

private:
    std::string spaceId_;
    std::function<void()> onChange_;  // set by the owner; read and written without a lock
    std::shared_ptr<OrvClient> client_;
};
