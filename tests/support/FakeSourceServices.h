// Test doubles of what the tree builder asks of its neighbours: the writable projects, the
// Recently Deleted read and the refresh (FakeSourceServices) and the local save times
// (FakeSaveTimes). Answers are scripted up front; every call is recorded. Thread-safe.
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

class FakeSaveTimes : public OrvLocalSaveTimes {
public:
    struct Prune {
        std::string space;
        std::set<std::string> keeping;
        platform::WallTime now;
    };

    // The date of the save that created `versionId` (lower-case key).
    void setSavedDate(const std::string& versionId, double secondsSince1970);
    std::vector<Prune> prunes() const;

    std::optional<double> savedDate(const std::optional<std::string>& versionId) override;
    void prune(const std::string& space, const std::set<std::string>& keeping, platform::WallTime now) override;

private:
    mutable std::mutex mutex_;  // guards every member below
    std::map<std::string, double> dates_;
    std::vector<Prune> prunes_;
};
