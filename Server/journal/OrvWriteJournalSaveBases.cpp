// File save bases and document-create identity bindings.
#include "Server/journal/OrvWriteJournal.h"

#include "Server/contract/OrvText.h"
#include "Server/journal/OrvJournalFile.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournalDetail.h"
#include "platform/AtomicFile.h"
#include "platform/Container.h"
#include "platform/FileLock.h"
#include "platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

using journal_detail::parseObject;
using journal_detail::stringMember;

namespace {

platform::Logger& logger() { return platform::Log::logger("write-journal"); }

// Brings an id to the one text form that fenceSaveBase returns; text that does not parse as a UUID
// gives an empty result.
std::optional<std::string> lowerUUID(std::string_view text) {
    const auto uuid = OrvUUID::parse(text);
    return uuid ? std::optional<std::string>(uuid->text()) : std::nullopt;
}

}  // namespace

// Gathers the version ids that the journal's own writes mention for one attachment, lowercased so
// that the same id in different case appears once. The ids are not checked here; fenceSaveBase
// filters out those that are not UUIDs.
std::set<std::string> journaledVersionIds(std::string_view attachmentId,
                                          const std::map<std::string, OrvWriteJournal::Record>& records) {
    const std::string attachment = asciiLowercased(attachmentId);
    std::set<std::string> ids;
    for (const auto& [requestId, record] : records) {
        const auto frame = parseObject(record.operation.message);
        // A record whose message cannot be read is passed over, so it does not hide the ids in the
        // others.
        if (!frame) continue;
        const auto op = frame->find("op");
        if (op == frame->end() || !op->is_object()) continue;
        const std::string* entity = stringMember(*op, "entityId");
        const std::string* type = stringMember(*op, "type");
        if (!entity || !type || asciiLowercased(*entity) != attachment) continue;
        if (*type == "attachment.newVersion") {
            // A new version contributes both the version it creates and the one it was based on,
            // since either may be the version that an opened file came from. A registration has a
            // single id, kept one level deeper under "data".
            for (const char* key : {"versionId", "baseVersionId"})
                if (const std::string* id = stringMember(*op, key)) ids.insert(asciiLowercased(*id));
        } else if (*type == "attachment.register") {
            const auto data = op->find("data");
            if (data != op->end())
                if (const std::string* id = stringMember(*data, "versionId")) ids.insert(asciiLowercased(*id));
        }
    }
    return ids;
}

// Chooses the content version that a save is based on and stores the choice under the request
// identity, so that a retry gets the same base even after the rows have moved on. An empty result
// is a valid answer, meaning that no base version is known; it is stored like any other.
std::optional<std::string> OrvWriteJournal::fenceSaveBase(
    const std::string& requestId, const std::string& attachmentId, std::int64_t revision, std::int64_t finderRevision,
    std::int64_t currentRevision, const std::optional<std::string>& currentVersionId,
    const std::vector<std::string>& formerVersionIds,
    const std::function<std::int64_t(const std::string&)>& revisionOf) const {
    return mutate([&](State& state) -> std::optional<std::string> {
        // 1. A base saved for this identity wins over whatever the rows say now.
        if (state.saveBases) {
            if (const auto saved = state.saveBases->find(requestId); saved != state.saveBases->end()) {
                const SaveBase& base = saved->second;
                // Either revision may match, and a missing finder revision stands for the plain
                // one. A base saved with revision 7 and finder revision 9 accepts a call with
                // revision 7 or with finder revision 9. The attachment id must match exactly.
                const bool sameFile = attachmentId == base.attachmentId &&
                                      (revision == base.revision || finderRevision == base.finderRevision.value_or(base.revision));
                if (!sameFile) throw OrvWriteError::notSent("A save identity was reused for a different file or revision");
                // The earlier answer was "no known base", and it is repeated here without
                // consulting the rows again.
                if (!base.versionId) return std::nullopt;
                auto version = lowerUUID(*base.versionId);
                if (!version) throw OrvWriteError::notSent("Unreadable saved base");
                return version;
            }
        }

        // 2. A new version already journaled under the identity keeps the base it was sent with.
        if (const auto record = state.records.find(requestId); record != state.records.end()) {
            // Unlike in journaledVersionIds, a message that does not parse is not skipped: the
            // exception leaves this call, and no base is chosen over the unreadable record.
            const json::Json frame = json::parse(record->second.operation.message);
            const auto op = frame.is_object() ? frame.find("op") : frame.end();
            if (op != frame.end() && op->is_object()) {
                const std::string* type = stringMember(*op, "type");
                const std::string* entity = stringMember(*op, "entityId");
                // A record of another type or for another attachment does not decide the base, and
                // the rows are used as if it were not there.
                if (type && *type == "attachment.newVersion" && entity && *entity == attachmentId) {
                    const std::string* base = stringMember(*op, "baseVersionId");
                    if (!base) return std::nullopt;
                    auto version = lowerUUID(*base);
                    if (!version) throw OrvWriteError::notSent("Unreadable saved base");
                    return version;
                }
            }
        }

        // 3. A new base from the rows.
        if (currentVersionId && !OrvContract::isUUID(*currentVersionId))
            throw OrvWriteError::notSent("Unreadable content version");
        std::optional<std::string> version;
        std::string resolution;
        // The row still has the revision being saved, so its own version is the base, even if it
        // has none.
        if (currentRevision == revision) {
            resolution = "current";
            version = currentVersionId;
        } else {
            const std::optional<std::string> current =
                currentVersionId ? std::optional<std::string>(asciiLowercased(*currentVersionId)) : std::nullopt;
            // The file changed after it was opened, so the old revision has to be traced to a
            // version id. Candidates from the journal and from the former versions share one set,
            // because an id listed in both would otherwise count as two matches.
            std::set<std::string> candidates = journaledVersionIds(attachmentId, state.records);
            for (const auto& id : formerVersionIds) candidates.insert(asciiLowercased(id));
            std::vector<std::string> matches;
            // The current version is left out because its revision is already known to differ.
            // `revisionOf` is asked only about well-formed ids.
            for (const auto& id : candidates)
                if (OrvContract::isUUID(id) && id != current && revisionOf(id) == revision) matches.push_back(id);
            // Only a single match is conclusive. For a save of revision 5, candidates at revisions
            // 5 and 6 map to the first. Two candidates at 5, or none, leave the version empty, and
            // the base is stored as "fenced".
            if (matches.size() == 1) {
                resolution = "mapped";
                version = matches.front();
            } else if (!currentVersionId) {
                throw OrvWriteError::notSent("This file changed online since you opened it");
            } else {
                resolution = "fenced";
            }
        }

        // 4. The limit. Bases whose save never got a record would otherwise fill it for good, so
        // those go first; a base with a record is never dropped here.
        const auto limit = static_cast<std::size_t>(capacity_ + settledRetention_ + pruneSlack);
        // A known identity has already returned in step 1, so storing the base below adds one
        // entry. Refusing at the limit therefore keeps that entry from taking the map past it.
        if (state.saveBases && state.saveBases->size() >= limit) {
            std::erase_if(*state.saveBases, [&](const auto& entry) { return !state.records.contains(entry.first); });
            if (state.saveBases->size() >= limit)
                throw OrvWriteError::deferred("Too many saves are still waiting to be confirmed");
        }

        // 5. Store it.
        if (!state.saveBases) state.saveBases.emplace();
        (*state.saveBases)[requestId] = SaveBase{attachmentId, revision, version, resolution,
                                                 finderRevision != revision ? std::optional(finderRevision) : std::nullopt};
        // The version is stored as it was found but returned in normal form. Step 1 applies the
        // same conversion, so the first call and a retry give the same text.
        return version ? lowerUUID(*version) : std::nullopt;
    });
}

// ---- document-create bindings --------------------------------------------------------------

namespace {

// Content of a binding file. It holds the whole request identity because the file name carries
// only a hash of it.
struct Binding {
    std::int64_t version = 1;
    std::string account;
    std::string space;
    std::string request;

    static Binding decode(const json::ObjectReader& in) {
        return {in.required<std::int64_t>("version"), in.required<std::string>("account"),
                in.required<std::string>("space"), in.required<std::string>("request")};
    }
    void encode(json::ObjectWriter& out) const {
        out.set("version", version);
        out.set("account", account);
        out.set("space", space);
        out.set("request", request);
    }
    friend bool operator==(const Binding&, const Binding&) = default;
};

constexpr std::size_t bindingSizeLimit = 8192;

orvjournalfile::Subject bindingSubject() { return {logger(), "document create binding"}; }

// The binding stored at `file`; none when it cannot be read (a link, a pipe or a folder among
// them), is larger than the limit, does not decode or is not version 1.
std::optional<Binding> readBinding(const std::filesystem::path& file) {
    std::optional<std::string> bytes;
    try {
        bytes = orvjournalfile::readNoFollow(file, "document create binding", bindingSizeLimit);
    } catch (const std::exception& e) {
        logger().error("❌ document create binding %{public}s unreadable: %{public}s", file.filename(), e.what());
        return std::nullopt;
    }
    // An empty result without an exception is not logged, but it counts as unreadable all the
    // same.
    if (!bytes) return std::nullopt;
    try {
        auto binding = json::decode<Binding>(*bytes);
        // Another version may give these members a different meaning, so it is not compared at
        // all.
        if (binding.version != 1) return std::nullopt;
        return binding;
    } catch (const json::DecodeError& e) {
        logger().error("❌ document create binding %{public}s does not decode: %{public}s", file.filename(), e.what());
        return std::nullopt;
    }
}

}  // namespace

// Ties a document-create identity to one account and space. The first call writes the file; a
// later one succeeds only if all three values match, so an identity cannot be used again to create
// a document in a second space.
void OrvWriteJournal::bindDocumentCreate(const std::string& requestId) const {
    const auto folder = url_.parent_path() / bindingsFolderName / accountId_;
    platform::Container::ensureFolder(folder);
    // The hash gives a fixed length of 64 hex digits, whatever characters or length the request
    // identity has.
    const auto file = folder / (OrvText::sha256Hex(requestId) + ".json");

    // The lock spans both the check and the write. Without it, two processes could each find no
    // binding and then write different spaces.
    const auto lock = orvjournalfile::lock(file, platform::FileLock::Mode::exclusive, bindingSubject(),
                                           {"Cannot lock document create identity", "Cannot lock document create identity"});

    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as an existing binding. It then
    // fails to read and is refused, not replaced.
    if (::lstat(file.c_str(), &st) == 0) {
        const auto binding = readBinding(file);
        // A binding that cannot be read is handled like a foreign one. Overwriting it could lose
        // the only note of where the document was first created.
        if (binding && binding->account == accountId_ && binding->space == spaceId_ && binding->request == requestId)
            return;
        throw OrvWriteError::notSent(
            "This document create belongs to another space or unreadable recovery history. Finish the original first "
            "and keep your local file.");
    }

    platform::AtomicFile::WriteOptions options;
    // A new id in each temporary name keeps a leftover from an interrupted write from clashing
    // with this one.
    options.temporaryName = ".binding-" + environment_.uuids->next().upperText();
    orvjournalfile::write(file, json::encode(Binding{1, accountId_, spaceId_, requestId}), options, bindingSubject(),
                          {.createTemporary = "Cannot preserve document create identity",
                           .rename = "Cannot preserve document create identity",
                           .openFolder = "Cannot sync document create identity",
                           .syncFolder = "Cannot sync document create identity"});
}
