// A live tree builder whose one space is served by a scripted writing feed and a small model of
// the service: every write the source dispatches is applied to the model's rows (renames, moves,
// creates, deletions and restores of files and folders), which the feed then answers, as the
// service and the feed's confirmation wait would. Tests change the model to play teammates and
// refusals, and hold or fail dispatches to play lost answers.
#pragma once

#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvWriteError.h"
#include "tests/support/FakeWritingFeed.h"
#include "tests/tree/LiveTestSupport.h"

#include "platform/Log.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace writetest {

using namespace livetest;

// The service's rows of one space and what a durable op does to them (the ops of folders, files
// and documents).
struct ServiceModel {
    OrvSpaceRows rows;
    OrvTrashRows trash;
    std::map<std::string, OrvFile> removedFiles;  // deleted rows, as they come back
    std::int64_t syncId = 10;
    std::string deletedAt = "2026-01-01T10:00:00.000000Z";

    // Applies an op body; false when the op does not apply (the row is missing).
    bool apply(const json::Json& body) {
        const std::string type = body.at("type").get<std::string>();
        if (type == "doc.duplicate") return duplicateDocument(body);
        const std::string id = body.at("entityId").get<std::string>();
        auto textOrNone = [](const json::Json& object, const char* key) -> std::optional<std::string> {
            auto found = object.find(key);
            if (found == object.end() || found->is_null()) return std::nullopt;
            return found->get<std::string>();
        };
        auto fileRow = [&]() { return std::find_if(rows.files.begin(), rows.files.end(), [&](auto& f) { return f.id == id; }); };
        auto folderRow = [&]() {
            return std::find_if(rows.folders.begin(), rows.folders.end(), [&](auto& f) { return f.id == id; });
        };
        if (type == "folder.create") {
            if (folderRow() != rows.folders.end()) return true;  // created before
            const auto& data = body.at("data");
            rows.folders.push_back(folder(id, data.at("itemId").get<std::string>(), data.at("name").get<std::string>(),
                                          textOrNone(data, "parentFolderId")));
        } else if (type == "folder.rename") {
            auto row = folderRow();
            if (row == rows.folders.end()) return false;
            row->name = body.at("name").get<std::string>();
        } else if (type == "folder.move") {
            auto row = folderRow();
            if (row == rows.folders.end()) return false;
            row->parentFolderId = textOrNone(body, "parentFolderId");
        } else if (type == "folder.delete") {
            auto row = folderRow();
            if (row == rows.folders.end()) return false;
            const auto subtree = OrvSource::folderSubtree(id, row->itemId, rows);
            for (const auto& f : rows.folders)
                if (subtree.contains(f.id) && f.itemId == row->itemId)
                    trash.folders.push_back({f.id, f.itemId, f.parentFolderId, f.name, deletedAt});
            std::erase_if(rows.folders, [&](const OrvFolder& f) { return subtree.contains(f.id); });
            for (const auto& f : rows.files)
                if (f.folderId && subtree.contains(*f.folderId)) {
                    trash.files.push_back({f.id, f.itemId, f.folderId, f.name, f.size, f.source, deletedAt});
                    removedFiles.insert_or_assign(f.id, f);
                }
            std::erase_if(rows.files, [&](const OrvFile& f) { return f.folderId && subtree.contains(*f.folderId); });
        } else if (type == "attachment.rename") {
            auto row = fileRow();
            if (row == rows.files.end()) return false;
            row->name = body.at("fileName").get<std::string>();
        } else if (type == "attachment.move") {
            auto row = fileRow();
            if (row == rows.files.end()) return false;
            row->folderId = textOrNone(body, "folderId");
            if (auto item = textOrNone(body, "itemId")) row->itemId = *item;
        } else if (type == "attachment.delete") {
            auto row = fileRow();
            if (row == rows.files.end()) return false;
            trash.files.push_back({row->id, row->itemId, row->folderId, row->name, row->size, row->source, deletedAt});
            removedFiles.insert_or_assign(row->id, *row);
            rows.files.erase(row);
        } else if (type == "attachment.restore" || type == "folder.restore") {
            const bool isFolder = type == "folder.restore";
            if (isFolder) {
                auto row = std::find_if(trash.folders.begin(), trash.folders.end(), [&](auto& f) { return f.id == id; });
                if (row == trash.folders.end()) return false;
                rows.folders.push_back(folder(row->id, row->itemId, row->name, row->parentFolderId));
                trash.folders.erase(row);
            } else {
                auto row = std::find_if(trash.files.begin(), trash.files.end(), [&](auto& f) { return f.id == id; });
                if (row == trash.files.end()) return false;
                rows.files.push_back(removedFiles.at(row->id));
                trash.files.erase(row);
            }
        } else if (type == "doc.update" || type == "doc.moveScope") {
            auto row = docRow(id);
            if (row == rows.docs.end()) return false;
            if (type == "doc.update") {
                row->title = body.at("title").get<std::string>();
            } else {
                row->scopeType = body.at("scopeType").get<std::string>();
                row->scopeId = textOrNone(body, "scopeId");
                row->folderId = textOrNone(body, "folderId");
            }
            touch(*row);
        } else if (type == "doc.create") {
            if (docRow(id) != rows.docs.end()) return true;  // created before
            const auto& data = body.at("data");
            OrvDoc created = document(id, data.at("title").get<std::string>(), data.at("scopeType").get<std::string>(),
                                      textOrNone(data, "scopeId"));
            created.folderId = textOrNone(data, "folderId");
            touch(created);
            rows.docs.push_back(created);
        } else {
            return false;
        }
        rows.syncId = ++syncId;
        return true;
    }

    bool duplicateDocument(const json::Json& body) {
        auto original = docRow(body.at("sourceId").get<std::string>());
        if (original == rows.docs.end()) return false;
        if (docRow(body.at("newId").get<std::string>()) == rows.docs.end()) {
            OrvDoc copy = *original;
            copy.id = body.at("newId").get<std::string>();
            copy.title = body.at("title").get<std::string>();
            touch(copy);
            rows.docs.push_back(copy);
        }
        rows.syncId = ++syncId;
        return true;
    }
    // A document row by its exact id.
    std::vector<OrvDoc>::iterator docRow(const std::string& id) {
        return std::find_if(rows.docs.begin(), rows.docs.end(), [&](const OrvDoc& d) { return d.id == id; });
    }
    // Every change the service makes to a document moves its time on.
    void touch(OrvDoc& changed) {
        changed.updatedAtWire = "2026-01-01T10:" + std::to_string(10 + ++docChanges % 50) + ":00.000000Z";
    }
    int docChanges = 0;
};

// The builder's neighbours answered by the builder itself, as its own live ones are, with every
// refresh reason recorded and the refreshes of chosen reasons left out (a step refresh that
// does not get through).
class ObservedServices final : public OrvSourceServices {
public:
    std::weak_ptr<OrvSource> source;

    void skip(const std::string& reason) {
        std::lock_guard guard(mutex_);
        skipped_.insert(reason);
    }
    void unskip(const std::string& reason) {
        std::lock_guard guard(mutex_);
        skipped_.erase(reason);
    }
    std::vector<std::string> reasons() const {
        std::lock_guard guard(mutex_);
        return reasons_;
    }
    std::vector<std::pair<std::string, bool>> trashReads() const {
        std::lock_guard guard(mutex_);
        return trashReads_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        reasons_.clear();
        trashReads_.clear();
    }

    std::set<std::string> writableProjects(OrvFeed& feed, const std::vector<std::string>& projectIds) override {
        auto live = source.lock();
        if (!live) return {};
        std::shared_ptr<OrvFeed> writer;
        {
            std::lock_guard guard(live->lock);
            for (const auto& [key, candidate] : live->feeds)
                if (candidate.get() == &feed) writer = candidate;
        }
        return writer ? live->writableProjects(projectIds, writer, false, 0) : std::set<std::string>{};
    }
    bool readTrash(const std::string& spaceKey, std::int64_t signature, bool keepSignature) override {
        {
            std::lock_guard guard(mutex_);
            trashReads_.emplace_back(spaceKey, keepSignature);
        }
        auto live = source.lock();
        return live && live->readTrash(spaceKey, signature, keepSignature);
    }
    void refresh(const RefreshRequest& request) override {
        {
            std::lock_guard guard(mutex_);
            reasons_.push_back(request.reason);
            if (skipped_.contains(request.reason)) return;
        }
        if (auto live = source.lock()) live->refresh(request.reason, request.includeVersions, request.keepVersionEntries);
    }

private:
    mutable std::mutex mutex_;  // guards the members below
    std::set<std::string> skipped_;
    std::vector<std::string> reasons_;
    std::vector<std::pair<std::string, bool>> trashReads_;
};

class WriteSideTest : public LiveSourceTest {
protected:
    // Project Alpha (item uuid(2)) holds folder Specs (uuid(3)) with subfolder Drafts (uuid(5)),
    // and file a.txt (uuid(4)) at its top.
    static inline const std::string projectId = uuid(2);
    static inline const std::string specsId = uuid(3);
    static inline const std::string fileId = uuid(4);
    static inline const std::string draftsId = uuid(5);

    WriteSideTest() {
        source->stop();
        source = make(false, services);
        services->source = source;
        model.rows = teamRows();
        model.rows.folders.push_back(folder(draftsId, projectId, "Drafts", specsId));
        model.rows.syncId = model.syncId;
        feed = show<FakeWritingFeed>(space, "Team", model.rows);
        writable_ = {projectId};
        auto on = [] { return true; };
        source->folderChangesEnabled = on;
        source->fileOrganizationEnabled = on;
        source->fileDeletionEnabled = on;
        source->schedulesTrashReads = false;
        feed->setTrash(model.trash);
        feed->onDispatch([this](const FakeWritingFeed::Write& write) { return serve(write); });
        applySpaces();
    }

    // What the service does with a dispatched write: the scripted answer when one is set,
    // else the op applied to the model (an op that does not apply is refused as invalid).
    FakeWritingFeed::DispatchAnswer serve(const FakeWritingFeed::Write& write) {
        std::function<std::optional<FakeWritingFeed::DispatchAnswer>(const FakeWritingFeed::Write&)> script;
        {
            std::lock_guard guard(modelMutex);
            script = verdict;
        }
        served += 1;
        if (script)
            if (auto answer = script(write)) return *answer;
        std::lock_guard guard(modelMutex);
        if (!model.apply(write.body)) return OrvWriteError::rejected("invalid_op");
        feed->setRows(model.rows);
        feed->setTrash(model.trash);
        return model.syncId;
    }

    // Applies an op to the service's rows as a teammate would (without the feed hearing of it).
    void serviceApplies(const json::Json& body) {
        std::lock_guard guard(modelMutex);
        ASSERT_TRUE(model.apply(body));
    }
    // The feed catches up with the service's rows and trash.
    void feedCatchesUp() {
        std::lock_guard guard(modelMutex);
        feed->setRows(model.rows);
        feed->setTrash(model.trash);
    }

    // Changes the service's rows as a teammate would, and refreshes.
    void teammate(const std::function<void(OrvSpaceRows&)>& change) {
        {
            std::lock_guard guard(modelMutex);
            change(model.rows);
            model.rows.syncId = ++model.syncId;
            feed->setRows(model.rows);
        }
        refresh("teammate", false, true);
    }

    Entry entry(const std::string& rowId) {
        std::lock_guard guard(source->lock);
        return source->entries.at(idOf(rowId));
    }
    std::optional<Entry> maybeEntry(ItemIdentifier identifier) {
        std::lock_guard guard(source->lock);
        auto found = source->entries.find(identifier);
        if (found == source->entries.end()) return std::nullopt;
        return found->second;
    }

    // A copy of the file's entry as a version of it (a file of a "Versions" folder) would be.
    Entry addVersionEntry(ItemIdentifier identifier) {
        std::lock_guard guard(source->lock);
        Entry copy = source->entries.at(idOf(fileId));
        copy.identifier = identifier;
        source->entries[identifier] = copy;
        source->refs[identifier] = OrvSource::OrvRef::version(space, uuid(40));
        source->entrySpace[identifier] = space;
        return copy;
    }

    DomainService::ModifyMetadataParameter modify(const Entry& current, std::optional<std::string> name,
                                                  std::optional<ItemIdentifier> parent) {
        DomainService::ModifyMetadataParameter request;
        request.identifier = current.identifier;
        request.baseVersion = current.version;
        request.newName = std::move(name);
        request.newParent = parent;
        return request;
    }

    // The writes journaled so far, by request identity, in prepare order.
    std::vector<std::string> journaled() {
        std::vector<std::string> ids;
        for (const auto& write : feed->writes()) ids.push_back(write.requestIdentifier);
        return ids;
    }

    // Notices posted on the source's center while the test runs.
    struct Notices {
        std::vector<OrvRefusal> refusals;
        std::vector<OrvUncheckedDeletes> unchecked;
    };
    Notices observed() {
        std::lock_guard guard(noticeMutex);
        return notices;
    }

    std::shared_ptr<ObservedServices> services = std::make_shared<ObservedServices>();
    std::mutex modelMutex;  // guards model and verdict
    ServiceModel model;
    std::function<std::optional<FakeWritingFeed::DispatchAnswer>(const FakeWritingFeed::Write&)> verdict;
    std::atomic<int> served{0};  // dispatches that reached the service (not answered from the journal)
    std::shared_ptr<FakeWritingFeed> feed;

    std::mutex noticeMutex;
    Notices notices;
    platform::ObserverToken refusalObserver = center.addObserver(OrvRefusal::posted, std::nullopt, [this](const auto& n) {
        std::lock_guard guard(noticeMutex);
        notices.refusals.push_back(std::any_cast<OrvRefusal>(n.payload));
    });
    platform::ObserverToken uncheckedObserver =
        center.addObserver(OrvUncheckedDeletes::posted, std::nullopt, [this](const auto& n) {
            std::lock_guard guard(noticeMutex);
            notices.unchecked.push_back(std::any_cast<OrvUncheckedDeletes>(n.payload));
        });
};

inline DomainService::CreateParameter createRequest(std::string identifier, ItemIdentifier parent, std::string name) {
    DomainService::CreateParameter request;
    request.identifier = std::move(identifier);
    request.parent = parent;
    request.name = std::move(name);
    request.type = EntryType::folder;
    return request;
}

// "ok", or the local API's status and reason of the error the call threw.
inline std::string answerOf(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const CommonError& error) {
        return std::to_string(error.httpStatus()) + " " + error.reasonPhrase();
    }
}

}  // namespace writetest
