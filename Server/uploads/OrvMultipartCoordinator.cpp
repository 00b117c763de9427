// The record of one upload: its folder, its lock, the checked read and the atomic save.
#include "Server/uploads/OrvMultipartCoordinator.h"
#include "Server/uploads/OrvUploadsDetail.h"

#include "Server/contract/OrvText.h"
#include "Server/journal/OrvWriterVersion.h"

#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/FileLock.h"
#include "platform/Log.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace {

using Coordinator = OrvMultipartCoordinator;
using orvuploads::refuse;

// Makes `folder` and every missing folder above it, each new one 0700.
void makeFolders(const std::filesystem::path& folder) {
    struct stat st {};
    // stat follows links, so a link to a folder passes as the folder. This return also ends the
    // recursion, at the nearest ancestor that already exists.
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw std::filesystem::filesystem_error("not a folder", folder, std::make_error_code(std::errc::not_a_directory));
        return;
    }
    // mkdir makes a single level, so the parents come first. With only "/" present, "/a/b"
    // recurses to "/a", then to "/", and on the way back makes "/a" and "/a/b". The inequality
    // stops at the root, which is its own parent.
    if (folder.has_parent_path() && folder.parent_path() != folder) makeFolders(folder.parent_path());
    // EEXIST counts as success because another step of the same upload can make the folder between
    // the stat and this call: lockedRun gets here before it holds the lock.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::filesystem::filesystem_error("cannot make folder", folder, std::error_code(errno, std::generic_category()));
}

// False for an absent or empty id as well as for one longer than 1024 bytes.
bool within1024(const std::optional<std::string>& uploadId) {
    return uploadId && !uploadId->empty() && uploadId->size() <= 1024;
}

}  // namespace

// The comma expression validates the plan before it is moved into plan_. Members are initialised
// in declaration order and directory_ is declared before plan_, so the folder is worked out in the
// body, once plan_ is filled.
OrvMultipartCoordinator::OrvMultipartCoordinator(const std::filesystem::path& root, OrvMultipartPlan plan,
                                                 OrvMultipartClient client, Authorize authorize)
    : plan_((plan.validate(), std::move(plan))),
      client_(std::move(client)),
      authorize_(std::move(authorize)) {
    directory_ = directoryFor(root, plan_);
}

std::filesystem::path OrvMultipartCoordinator::directoryFor(const std::filesystem::path& root,
                                                            const OrvMultipartPlan& plan) {
    plan.validate();  // every id is a lower-case UUID: no path can be formed from anything else
    // "v1" is not a UUID, so the folder of a plan without a version cannot collide with that of a
    // version.
    return root / platform::asciiLowercased(plan.ownerDomain) / platform::asciiLowercased(plan.attachmentId) /
           (plan.versionId ? platform::asciiLowercased(*plan.versionId) : std::string("v1"));
}

bool OrvMultipartCoordinator::isDigest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void OrvMultipartCoordinator::checkDigest(const std::optional<std::string>& digest) {
    if (!digest || !isDigest(*digest)) refuse("Missing upload content identity");
}

void OrvMultipartCoordinator::logSkipped(std::string_view key, std::string_view reason) {
    orvuploads::logger().error("upload history %{public}s skipped: %{public}s", key, reason);
}

// Runs both before a record is written and after one is read under the lock, so a state that
// breaks a rule is neither stored nor handed to a step. The first broken rule decides the message.
void OrvMultipartCoordinator::validateRecord(const Record& record) const {
    if (record.version != 1) refuse("Host upload history identity mismatch");
    if (!record.plan.sameUpload(plan_)) {
        if (record.plan.differsOnlyInSaveOwner(plan_)) refuse(OrvMultipartError::saveOwnerMovedMessage);
        refuse("Host upload history identity mismatch");
    }
    switch (record.phase) {
        case Phase::prepared:
        case Phase::creating:
            if (record.uploadId || record.completion) refuse("Invalid host upload state");
            break;
        case Phase::uploading:
        case Phase::completing:
        case Phase::completed:
            if (!within1024(record.uploadId)) refuse("Missing host upload identity");
            break;
        case Phase::aborting:
            if (!within1024(record.uploadId) || record.completion) refuse("Invalid discarded upload state");
            break;
        // A discarded upload may have no id, but an id that is there must still be 1 to 1024 bytes
        // long.
        case Phase::aborted:
            if (record.completion || (record.uploadId && !within1024(record.uploadId)))
                refuse("Invalid discarded upload state");
            break;
    }
    if (record.digest && !isDigest(*record.digest)) refuse("Invalid saved upload content identity");
    // The marker id of a single PUT is accepted only in the two final phases, so a record never
    // shows such an upload as uploading, completing or aborting.
    if (record.uploadId && *record.uploadId == OrvMultipartPlan::singlePutUploadId && record.phase != Phase::completed &&
        record.phase != Phase::aborted)
        refuse("Invalid saved upload content identity");
    // The switch has already refused a completion in the other phases, so only uploading,
    // completing and completed bring one here. It must cover every part of the plan; uploading may
    // also go without one.
    if (record.completion) {
        if (!plan_.missingParts(*record.completion).empty()) refuse("Invalid saved completion");
    } else if (record.phase == Phase::completing || record.phase == Phase::completed) {
        refuse("Missing saved completion");
    }
}

void OrvMultipartCoordinator::save(const Record& record) const {
    validateRecord(record);
    // The stamp and the default minReader go into the file only; the caller's record stays as it
    // was. A minReader already set is kept.
    Record copy = record;
    copy.writer = writerVersionStamp();
    if (!copy.minReader) copy.minReader = 1;
    const std::string bytes = json::encode(copy);
    platform::AtomicFile::WriteOptions options;
    options.temporaryName = "control-" + platform::asciiUppercased(OrvText::randomUUID());
    try {
        platform::AtomicFile::write(directory_ / recordName, bytes, options);
    } catch (const platform::AtomicFile::Error& e) {
        switch (e.step()) {
            case platform::AtomicFile::Step::createTemporary: refuse("Cannot save host upload history");
            case platform::AtomicFile::Step::rename: refuse("Cannot replace host upload history");
            case platform::AtomicFile::Step::openFolder: refuse("Cannot sync host upload directory");
            case platform::AtomicFile::Step::syncFolder: refuse("Cannot sync host upload history");
            case platform::AtomicFile::Step::writeAndSync: throw;
        }
        throw;
    }
}

void OrvMultipartCoordinator::lockedRun(const std::function<void(Record&)>& body) {
    // The order matters: a refused caller leaves no folder behind, the lock file needs its folder,
    // and the record may be read only once the lock is held.
    authorize_(plan_);
    makeFolders(directory_);
    const auto recordFile = directory_ / recordName;
    // Declared outside the try so that the lock lives to the end of the function, through the body
    // and through anything it throws.
    std::optional<platform::FileLock> lock;
    try {
        lock = platform::FileLock::tryAcquire(recordFile, platform::FileLock::Mode::exclusive, std::string(lockName));
    } catch (const platform::FileLock::Error& e) {
        if (e.step() == platform::FileLock::Step::openLockFile) refuse("Cannot open host upload lock");
        throw;
    }
    if (!lock) throw OrvMultipartError::unconfirmed(std::string(OrvMultipartError::controlBusyStage));

    Record record;
    auto file = orvuploads::readRecordFile(recordFile);
    // Only a missing file leads to a fresh record. A link or an oversized file ends the step here,
    // so it is not overwritten by a new "prepared" record.
    if (file.status != orvuploads::RecordFile::Status::missing &&
        file.status != orvuploads::RecordFile::Status::read)
        refuse("Invalid host upload history");
    if (file.status == orvuploads::RecordFile::Status::read) {
        record = json::decode<Record>(file.bytes);
        validateRecord(record);
        if (record.minReader && *record.minReader >= 2)
            refuse("A newer version of Orvale saved this upload. Update Orvale to finish it.");
        // validateRecord has accepted the stored plan as the same upload, yet other fields may
        // differ. The plan of this request wins and is on disk before the body runs.
        if (!(record.plan == plan_)) {
            record.plan = plan_;
            save(record);
        }
    } else {
        record.version = 1;
        record.plan = plan_;
        record.phase = Phase::prepared;
        save(record);
    }
    // The record is a local of this function: what the body changes without calling save is gone
    // when it returns.
    body(record);
}
