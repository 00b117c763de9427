// The journal file's format and the frame through which every operation reaches it.
#include "Server/journal/OrvWriteJournal.h"

#include "Common/Entry.h"
#include "Server/contract/OrvContract.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournalDetail.h"
#include "Server/journal/OrvWriterVersion.h"
#include "platform/AtomicFile.h"
#include "platform/Base64.h"
#include "platform/Container.h"
#include "platform/FileLock.h"
#include "platform/Log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

platform::Logger& logger() { return platform::Log::logger("write-journal"); }

// The lock files this thread holds through a journal frame. A step that calls into the journal it
// runs in would open a second descriptor and wait for ever on its own lock; it is refused instead.
thread_local std::vector<std::string> framesOnThisThread;

class FrameGuard {
public:
    explicit FrameGuard(std::string key) : key_(std::move(key)) {
        if (std::find(framesOnThisThread.begin(), framesOnThisThread.end(), key_) != framesOnThisThread.end())
            throw std::logic_error("a write journal step called another operation of its own journal");
        framesOnThisThread.push_back(key_);
    }
    ~FrameGuard() { std::erase(framesOnThisThread, key_); }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

private:
    std::string key_;
};

bool fileExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string encodeBytes(std::string_view bytes) {
    return platform::base64Encoded(bytes);
}

std::string decodeBytes(const std::string& text, const std::string& path) {
    auto bytes = platform::base64Decoded(text, platform::Base64Rules{});
    if (!bytes) throw json::DecodeError(path, "not valid base64");
    return std::move(*bytes);
}

}  // namespace

// ---- format --------------------------------------------------------------------------------

double OrvWriteReconciliation::referenceSeconds(platform::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceOffset;
}

OrvWriteReconciliation OrvWriteReconciliation::decode(const json::ObjectReader& in) {
    return {in.required<double>("checkedAt"), in.optional<std::int64_t>("snapshotSyncId"),
            in.required<std::string>("evidence")};
}

void OrvWriteReconciliation::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.set("checkedAt", checkedAt);
    out.set("evidence", evidence);
    out.setOptional("snapshotSyncId", snapshotSyncId);
}

OrvWriteJournal::SaveBase OrvWriteJournal::SaveBase::decode(const json::ObjectReader& in) {
    return {in.required<std::string>("attachmentId"), in.required<std::int64_t>("revision"),
            in.optional<std::string>("versionId"), in.optional<std::string>("resolution"),
            in.optional<std::int64_t>("finderRevision")};
}

void OrvWriteJournal::SaveBase::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.set("attachmentId", attachmentId);
    out.setOptional("finderRevision", finderRevision);
    out.setOptional("resolution", resolution);
    out.set("revision", revision);
    out.setOptional("versionId", versionId);
}

OrvWriteJournal::Record OrvWriteJournal::Record::decode(const json::ObjectReader& in) {
    Record record;
    record.requestId = in.required<std::string>("requestId");
    record.mutation = decodeBytes(in.required<std::string>("mutation"), json::childPath(in.path(), "mutation"));
    record.operation = in.required<OrvWriteOperation>("operation");
    record.receipt = in.optional<OrvWriteReceipt>("receipt");
    record.state = in.required<std::string>("state");
    record.rejection = in.optional<std::string>("rejection");
    record.attempts = in.optional<std::int64_t>("attempts");
    record.reconciliation = in.optional<OrvWriteReconciliation>("reconciliation");
    record.conflictedCopyId = in.optional<std::string>("conflictedCopyId");
    record.serverVerdict = in.optional<bool>("serverVerdict");
    record.createdItem = in.optional<std::int64_t>("createdItem");
    record.createdContent = in.optional<std::int64_t>("createdContent");
    record.createdMetadata = in.optional<std::int64_t>("createdMetadata");
    record.restoreSuperseded = in.optional<bool>("restoreSuperseded");
    return record;
}

void OrvWriteJournal::Record::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.setOptional("attempts", attempts);
    out.setOptional("conflictedCopyId", conflictedCopyId);
    out.setOptional("createdContent", createdContent);
    out.setOptional("createdItem", createdItem);
    out.setOptional("createdMetadata", createdMetadata);
    out.set("mutation", encodeBytes(mutation));
    out.set("operation", operation);
    out.setOptional("receipt", receipt);
    out.setOptional("reconciliation", reconciliation);
    out.setOptional("rejection", rejection);
    out.set("requestId", requestId);
    out.setOptional("restoreSuperseded", restoreSuperseded);
    out.setOptional("serverVerdict", serverVerdict);
    out.set("state", state);
}

OrvWriteJournal::State OrvWriteJournal::State::decode(const json::ObjectReader& in) {
    State state;
    state.version = in.required<std::int64_t>("version");
    state.accountId = in.required<std::string>("accountId");
    state.spaceId = in.required<std::string>("spaceId");
    state.clientId = in.required<std::string>("clientId");
    state.sequence = in.required<std::int64_t>("sequence");
    state.records = in.required<std::map<std::string, Record>>("records");
    for (const auto& [key, record] : state.records)
        if (record.requestId != key)
            throw json::DecodeError(json::childPath(json::childPath(in.path(), "records"), key),
                                    "requestId differs from the record's key");
    state.saveBases = in.optional<std::map<std::string, SaveBase>>("saveBases");
    state.writer = in.optional<std::string>("writer");
    state.minReader = in.optional<std::int64_t>("minReader");
    return state;
}

void OrvWriteJournal::State::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.set("accountId", accountId);
    out.set("clientId", clientId);
    out.setOptional("minReader", minReader);
    out.set("records", records);
    out.setOptional("saveBases", saveBases);
    out.set("sequence", sequence);
    out.set("spaceId", spaceId);
    out.set("version", version);
    out.setOptional("writer", writer);
}

bool OrvWriteJournal::isSettledState(std::string_view state) {
    return state == acknowledged || state == rejected || state == notApplied || state == conflictedCopy;
}

bool OrvWriteJournal::isKnownState(std::string_view state) {
    return state == prepared || state == submitted || state == uncertain || isSettledState(state);
}

// ---- names ---------------------------------------------------------------------------------

std::filesystem::path OrvWriteJournal::fileURL(const std::filesystem::path& folder, std::string_view accountId,
                                               std::string_view spaceId) {
    const auto account = OrvUUID::parse(accountId);
    const auto space = OrvUUID::parse(spaceId);
    if (!account || !space) throw OrvWriteError::notSent("Invalid journal account or space");
    return folder / (account->text() + "-" + space->text() + ".json");
}

std::vector<OrvWriteJournal::JournalFile> OrvWriteJournal::journalFiles(const std::filesystem::path& folder,
                                                                        std::string_view accountId) {
    std::vector<JournalFile> files;
    const auto account = OrvUUID::parse(accountId);
    if (!account) return files;
    std::error_code missing;
    std::filesystem::directory_iterator it(folder, missing);
    if (missing == std::errc::no_such_file_or_directory) return files;
    if (missing) throw std::filesystem::filesystem_error("cannot list the write recovery folder", folder, missing);
    const std::string prefix = account->text() + "-";
    constexpr std::string_view extension = ".json";
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 36 + extension.size() || !name.starts_with(prefix) ||
            !name.ends_with(extension))
            continue;
        const auto space = OrvUUID::parse(std::string_view(name).substr(prefix.size(), 36));
        if (!space || !entry.is_regular_file()) continue;
        files.push_back({space->text(), entry.path()});
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.spaceId < b.spaceId; });
    return files;
}

// ---- the object and its frame --------------------------------------------------------------

OrvWriteJournal::OrvWriteJournal(std::filesystem::path url, std::string_view accountId, std::string_view spaceId,
                                 std::int64_t capacity, std::int64_t settledRetention, Environment environment)
    : url_(std::move(url)), capacity_(capacity), settledRetention_(settledRetention),
      environment_(std::move(environment)) {
    const auto account = OrvUUID::parse(accountId);
    const auto space = OrvUUID::parse(spaceId);
    if (!account || !space) throw OrvWriteError::notSent("Invalid journal account or space");
    accountId_ = account->text();
    spaceId_ = space->text();
    if (!environment_.clock) environment_.clock = platform::systemWallClock();
    if (!environment_.uuids) environment_.uuids = OrvUUIDSource::system();
    if (fileExists(url_))
        readFrame([](const State&) {});
    else
        mutateFrame([](State&) {});
}

OrvWriteJournal::State OrvWriteJournal::emptyState() const {
    State state;
    state.accountId = accountId_;
    state.spaceId = spaceId_;
    return state;
}

void OrvWriteJournal::checkOwner(const State& state) const {
    if ((state.version != 1 && state.version != 2) || state.accountId != accountId_ || state.spaceId != spaceId_)
        throw OrvWriteError::notSent("Write recovery history belongs to a different account or version");
}

namespace {

platform::FileLock lockJournal(const std::filesystem::path& url, platform::FileLock::Mode mode) {
    try {
        return platform::FileLock::acquire(url, mode);
    } catch (const platform::FileLock::Error& e) {
        logger().error("❌ write recovery lock of %{public}s: %{public}s", url.filename(), e.what());
        if (e.step() == platform::FileLock::Step::openLockFile)
            throw OrvWriteError::notSent("Cannot open write recovery lock");
        throw OrvWriteError::notSent("Cannot lock write recovery history");
    }
}

}  // namespace

void OrvWriteJournal::readFrame(const std::function<void(const State&)>& step) const {
    FrameGuard guard(url_.string());
    if (!fileExists(url_)) {
        step(emptyState());
        return;
    }
    const auto lock = lockJournal(url_, platform::FileLock::Mode::shared);
    const auto bytes = platform::AtomicFile::read(url_);
    if (!bytes) {
        // Removed by someone else after the test above: the journal reads as empty.
        step(emptyState());
        return;
    }
    const State state = json::decode<State>(*bytes);
    checkOwner(state);
    step(state);
}

void OrvWriteJournal::mutateFrame(const std::function<void(State&)>& step) const {
    FrameGuard guard(url_.string());
    const auto folder = url_.parent_path();
    platform::Container::ensureFolder(folder);
    const auto lock = lockJournal(url_, platform::FileLock::Mode::exclusive);

    const auto bytes = platform::AtomicFile::read(url_);
    std::optional<State> before;
    State state;
    if (bytes) {
        state = json::decode<State>(*bytes);
        checkOwner(state);
        if (state.minReader && *state.minReader >= 3) throw OrvWriteError::notSent(std::string(journal_detail::newerVersionText));
        before = state;
    } else {
        state = emptyState();
        state.clientId = environment_.uuids->next().text();
    }

    step(state);
    if (before && *before == state) return;

    state.writer = writerVersionStamp();
    if (!state.minReader) state.minReader = 1;
    const std::string encoded = json::encode(state);

    platform::AtomicFile::WriteOptions options;
    options.temporaryName = ".write-" + environment_.uuids->next().upperText() + ".tmp";
    try {
        platform::AtomicFile::write(url_, encoded, options);
    } catch (const platform::AtomicFile::Error& e) {
        using Step = platform::AtomicFile::Step;
        logger().error("❌ write recovery history %{public}s: %{public}s", url_.filename(), e.what());
        switch (e.step()) {
        case Step::createTemporary:
            throw OrvWriteError::notSent("Cannot save write recovery history");
        case Step::writeAndSync:
            throw;
        case Step::rename:
            throw OrvWriteError::notSent("Cannot replace write recovery history");
        case Step::openFolder:
            throw OrvWriteError::notSent("Cannot sync write recovery directory");
        case Step::syncFolder:
            throw OrvWriteError::notSent("Cannot sync write recovery history");
        }
        throw;
    }
}
