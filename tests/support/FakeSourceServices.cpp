/*
 * Setters store the answers, and the overrides record their arguments before answering from them,
 * all under one mutex. The trash action is the exception to the locking: it runs between two
 * locked sections of readTrash, so it can script the fake again.
 */
#include "tests/support/FakeSourceServices.h"

#include <stdexcept>

void FakeSourceServices::setWritable(std::set<std::string> projects) {
    std::lock_guard guard(mutex_);
    writable_ = std::move(projects);
}

void FakeSourceServices::failWritable(bool fail) {
    std::lock_guard guard(mutex_);
    failWritable_ = fail;
}

void FakeSourceServices::setTrashChanged(bool changed) {
    std::lock_guard guard(mutex_);
    trashChanged_ = changed;
}

void FakeSourceServices::setOnTrashRead(std::function<void(const std::string&)> action) {
    std::lock_guard guard(mutex_);
    onTrashRead_ = std::move(action);
}

std::vector<std::vector<std::string>> FakeSourceServices::writableQuestions() const {
    std::lock_guard guard(mutex_);
    return writableQuestions_;
}

std::vector<FakeSourceServices::TrashRead> FakeSourceServices::trashReads() const {
    std::lock_guard guard(mutex_);
    return trashReads_;
}

std::vector<OrvSourceServices::RefreshRequest> FakeSourceServices::refreshes() const {
    std::lock_guard guard(mutex_);
    return refreshes_;
}

std::set<std::string> FakeSourceServices::writableProjects(OrvFeed&, const std::vector<std::string>& projectIds) {
    std::lock_guard guard(mutex_);
    // Recorded before the failure check, so a question that throws still shows up in
    // writableQuestions().
    writableQuestions_.push_back(projectIds);
    if (failWritable_) throw std::runtime_error("project levels unavailable");
    std::set<std::string> out;
    // The answer is the part of the question that is writable: with a and b writable, asking for b
    // and c returns only b.
    for (const auto& id : projectIds)
        if (writable_.contains(id)) out.insert(id);
    return out;
}

bool FakeSourceServices::readTrash(const std::string& spaceKey, std::int64_t signature, bool keepSignature) {
    std::function<void(const std::string&)> action;
    {
        std::lock_guard guard(mutex_);
        trashReads_.push_back({spaceKey, signature, keepSignature});
        action = onTrashRead_;
    }
    // Runs unlocked and before the answer is read, so the action may call setTrashChanged and
    // decide the result of this very read.
    if (action) action(spaceKey);
    std::lock_guard guard(mutex_);
    return trashChanged_;
}

void FakeSourceServices::refresh(const RefreshRequest& request) {
    std::lock_guard guard(mutex_);
    refreshes_.push_back(request);
}


