// Test double of what the tree builder asks of its neighbours: the writable projects, the
// Recently Deleted read and the refresh (FakeSourceServices). Answers are scripted up front; every
// call is recorded. Thread-safe.
#pragma once

#include "Server/tree/OrvSourceServices.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class FakeSourceServices : public OrvSourceServices {
public:
    struct TrashRead {
        std::string spaceKey;
        std::int64_t signature = 0;
        bool keepSignature = false;
    };

    // Projects the user may write; with `failWritable` the question throws.
    void setWritable(std::set<std::string> projects);
    void failWritable(bool fail);
    // What readTrash answers (whether the rows changed); it also runs `onTrashRead` first.
    void setTrashChanged(bool changed);
    void setOnTrashRead(std::function<void(const std::string& spaceKey)> action);

    std::vector<std::vector<std::string>> writableQuestions() const;
    std::vector<TrashRead> trashReads() const;
    std::vector<RefreshRequest> refreshes() const;

    std::set<std::string> writableProjects(OrvFeed& feed, const std::vector<std::string>& projectIds) override;
    bool readTrash(const std::string& spaceKey, std::int64_t signature, bool keepSignature) override;
    void refresh(const RefreshRequest& request) override;

private:
    mutable std::mutex mutex_;  // guards every member below
    std::set<std::string> writable_;
    bool failWritable_ = false;
    bool trashChanged_ = false;
    std::function<void(const std::string&)> onTrashRead_;
    std::vector<std::vector<std::string>> writableQuestions_;
    std::vector<TrashRead> trashReads_;
    std::vector<RefreshRequest> refreshes_;
};

