// The read-only views of an account's upload records: every history, the unfinished (parked)
// uploads, the ones that cannot be used and why, and two quick reads of one upload's record. No
// lock is taken: a record is only ever replaced whole, so a read sees an old or a new one.
#include "Server/uploads/OrvMultipartCoordinator.h"
#include "Server/uploads/OrvUploadsDetail.h"

#include "Common/Json.h"
#include "platform/AsciiText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace {

using Coordinator = OrvMultipartCoordinator;
using Phase = OrvMultipartCoordinator::Phase;

const auto isLowerUUID = &OrvMultipartPlan::isLowerCaseUUID;

platform::WallTime wallTime(const struct timespec& t) {
    return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// The birth time of `name` in the folder open at `folder`, when the file system keeps one.
std::optional<platform::WallTime> birthTime(int folder, const char* name) {
    struct statx st {};
    // A successful statx does not mean that a birth time came back; the mask tells whether the
    // field was filled. A link is looked at itself, not its target.
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME))
        return std::nullopt;
    return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
        std::chrono::seconds(st.stx_btime.tv_sec) + std::chrono::nanoseconds(st.stx_btime.tv_nsec)));
}

// A descriptor closed when it goes.
struct Descriptor {
    // May be negative when the open failed; the destructor then does nothing.
    int fd;
    explicit Descriptor(int open) : fd(open) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // since. Returning one from openFolder still works, because the temporary is built directly in
    // the caller's variable.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// The folder `name` in the folder open at `parent`, opened to be listed and looked into; a
// symbolic link to a folder is followed, as a listing of its path would.
Descriptor openFolder(int parent, const char* name) {
    int fd;
    do {
        // O_DIRECTORY makes a plain file under a UUID name fail with ENOTDIR instead of being
        // opened. An absolute `name` ignores `parent`, which is how scan opens the account folder.
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

// Calls `each` with the name of every entry of the folder open at `folder` but "." and "..", in
// listing order. Throws std::system_error when the folder cannot be read.
template <class Each>
void forEachName(int folder, Each&& each) {
    // The entries are read in place, so the buffer needs the alignment of dirent64.
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        // Each call fills the buffer with as many whole entries as fit and moves the descriptor's
        // position on; zero means the end. A second walk over the same descriptor would therefore
        // start where this one stopped.
        const ssize_t size = ::getdents64(folder, buffer, sizeof buffer);
        if (size < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (size == 0) return;
        for (ssize_t at = 0; at < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            // Entries differ in length, so the step comes from the entry itself and not from
            // sizeof.
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            // The view points into the buffer, which the next getdents64 overwrites: `each` must
            // copy a name it wants to keep, as the callers in scan do with emplace_back.
            if (name != "." && name != "..") each(name);
        }
    }
}

// The bytes of a record, or the scan's reason not to use it.
std::string recordBytes(const std::filesystem::path& file) {
    // The kind of exception matters to a caller that tells a damaged record from a passing
    // failure: SkipReason is for a file of the wrong size or kind, system_error for one that is
    // not there.
    auto read = orvuploads::readRecordFile(file);
    switch (read.status) {
        case orvuploads::RecordFile::Status::read: return std::move(read.bytes);
        case orvuploads::RecordFile::Status::tooLarge: throw Coordinator::SkipReason("larger than 4 MiB");
        case orvuploads::RecordFile::Status::missing:
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
        default: throw Coordinator::SkipReason("not a regular file");
    }
}

struct Scan {
    std::vector<Coordinator::History> histories;
    std::vector<Coordinator::Unreadable> unreadable;
};

// Walks account, object and version folders. Only a failure to open or list the account folder is
// thrown; a failure further down becomes an entry in `unreadable` and the walk goes on. `logSkips`
// decides whether each such entry is logged as well.
Scan scan(const std::filesystem::path& root, std::string_view accountId, bool logSkips) {
    Scan out;
    const std::string account = platform::asciiLowercased(accountId);
    if (!isLowerUUID(account)) return out;  // nothing can be stored under any other name
    const auto accountFolder = root / account;
    std::error_code error;
    // The form with an error code returns false when the look itself fails, so that case gives an
    // empty result too and does not throw.
    if (!std::filesystem::exists(accountFolder, error)) return out;
    const Descriptor accountFolderFd = openFolder(AT_FDCWD, accountFolder.c_str());
    if (accountFolderFd.fd < 0)
        throw std::filesystem::filesystem_error("cannot list upload histories", accountFolder,
                                                std::error_code(errno, std::generic_category()));
    std::vector<std::string> objectNames;
    try {
        forEachName(accountFolderFd.fd, [&](std::string_view name) {
            if (isLowerUUID(name)) objectNames.emplace_back(name);
        });
    } catch (const std::system_error& e) {
        throw std::filesystem::filesystem_error("cannot list upload histories", accountFolder, e.code());
    }
    // Object names are UUIDs of one length, so going through them and each one's version names in
    // order lists the histories in the order of their keys.
    std::sort(objectNames.begin(), objectNames.end());
    out.histories.reserve(objectNames.size());

    auto unreadable = [&](std::string key, std::string objectId, const std::optional<std::filesystem::path>& file,
                          Coordinator::Unreadable::Cause cause, std::string reason) {
        // Must stay ahead of the moves below, which empty `key` and `reason`.
        if (logSkips) Coordinator::logSkipped(key, reason);
        Coordinator::Unreadable entry;
        entry.key = std::move(key);
        entry.objectId = std::move(objectId);
        entry.cause = cause;
        entry.reason = std::move(reason);
        if (file) {
            // Reads the file a second time, loosely, to find a name to show. It can also overrule
            // the cause: a record with "version" 2 arrives here as damaged ("unknown version 2")
            // and leaves as newer.
            const auto peek = Coordinator::peekUnreadable(*file);
            entry.fileName = peek.fileName;
            entry.spaceId = peek.spaceId;
            if (peek.newer) entry.cause = Coordinator::Unreadable::Cause::newer;
        }
        out.unreadable.push_back(std::move(entry));
    };

    // Each folder is opened once and what lies in it is reached from there, so that a record
    // costs the listing of its object folder, one open and read of its file and one look at its
    // version folder.
    for (const auto& objectName : objectNames) {
        std::error_code listError;
        const Descriptor objectFolder = openFolder(accountFolderFd.fd, objectName.c_str());
        std::vector<std::string> versionNames;
        if (objectFolder.fd < 0) {
            // errno is taken at once, before another call can change it.
            listError = std::error_code(errno, std::generic_category());
        } else {
            try {
                forEachName(objectFolder.fd, [&](std::string_view name) {
                    if (name == "v1" || isLowerUUID(name)) versionNames.emplace_back(name);
                });
            } catch (const std::system_error& e) {
                listError = e.code();
            }
        }
        if (listError) {
            // No version folder is known at this point, so the object name alone serves as the key
            // and there is no file to peek into. Names listed before the failure are dropped.
            unreadable(objectName, objectName, std::nullopt, Coordinator::Unreadable::Cause::transient,
                       "its directory could not be read: " + listError.message());
            continue;
        }
        // "v1" comes after the UUID names, since "v" sorts behind the digits and "a" to "f".
        std::sort(versionNames.begin(), versionNames.end());
        for (const auto& versionName : versionNames) {
            const std::string key = objectName + "/" + versionName;
            const std::string inFolder = versionName + "/" + std::string(Coordinator::recordName);
            const auto file = [&] { return accountFolder / objectName / inFolder; };
            struct stat st {};
            orvuploads::RecordFile read;
            try {
                read = orvuploads::readRecordFile(objectFolder.fd, inFolder.c_str(), file(), st);
            } catch (const std::system_error& e) {
                // Not there, or looked at as the path would be: a file that cannot be opened is
                // a transient failure, and so is a path that cannot be looked at.
                struct stat at {};
                if (::fstatat(objectFolder.fd, inFolder.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
                    // A version folder without a record is no fault: lockedRun makes the folder
                    // before it saves the first record, and a scan takes no lock, so it can look
                    // in between. ENOTDIR covers a plain file where the version folder would be.
                    if (errno == ENOENT || errno == ENOTDIR) continue;
                    unreadable(key, objectName, file(), Coordinator::Unreadable::Cause::transient,
                               std::error_code(errno, std::generic_category()).message());
                    continue;
                }
                unreadable(key, objectName, file(), Coordinator::Unreadable::Cause::transient, std::string(e.what()));
                continue;
            }
            if (read.status == orvuploads::RecordFile::Status::missing) continue;
            Coordinator::History history;
            history.key = key;
            // For a link no times are taken from `st`, and both stay at their default.
            if (read.status != orvuploads::RecordFile::Status::link) {
                history.modified = wallTime(st.st_mtim);
                history.started = history.modified;
                // Every save renames a new file into place, so the modification time tells of the
                // last save, while the folder's birth stays put. A folder born at 10:00 with a
                // record saved at 10:05 gives started 10:00 and modified 10:05. Without a birth
                // time both are 10:05.
                if (auto born = birthTime(objectFolder.fd, versionName.c_str()); born && *born < history.started)
                    history.started = *born;
            }
            // The handlers below sort failures by type: SkipReason and DecodeError mean damaged,
            // the rest transient. The specific ones must stand first, because the handler for
            // std::exception would take a SkipReason too.
            try {
                switch (read.status) {
                    case orvuploads::RecordFile::Status::read: break;
                    case orvuploads::RecordFile::Status::tooLarge: throw Coordinator::SkipReason("larger than 4 MiB");
                    default: throw Coordinator::SkipReason("not a regular file");
                }
                auto record = json::decode<Coordinator::Record>(read.bytes);
                if (record.version != 1) throw Coordinator::SkipReason("unknown version " + std::to_string(record.version));
                // An absent minReader or 1 passes; 2 is refused, the same limit that lockedRun
                // applies.
                if (record.minReader && *record.minReader >= 2)
                    throw Coordinator::SkipReason("saved for format " + std::to_string(*record.minReader) + " and newer");
                const auto& plan = record.plan;
                // A record copied into another folder must not count as that folder's upload.
                // Account, attachment and version all have to agree with the path, and a plan
                // without a version belongs in "v1" only.
                const bool versionMatches = plan.versionId ? platform::equalsIgnoringAsciiCase(*plan.versionId, versionName)
                                                           : versionName == "v1";
                if (!platform::equalsIgnoringAsciiCase(plan.ownerDomain, account) ||
                    !platform::equalsIgnoringAsciiCase(plan.attachmentId, objectName) || !versionMatches)
                    throw Coordinator::SkipReason("its plan does not match where it is stored");
                // `plan` above is a reference to record.plan, so it must not be used for checks
                // after this move.
                history.plan = std::move(record.plan);
                history.phase = record.phase;
                history.hasCompletion = record.completion.has_value();
                history.abortError = std::move(record.abortError);
                history.hasDigest = record.digest.has_value();
                out.histories.push_back(std::move(history));
            } catch (const Coordinator::SkipReason& e) {
                unreadable(key, objectName, file(), Coordinator::Unreadable::Cause::damaged, e.description());
            } catch (const json::DecodeError& e) {
                unreadable(key, objectName, file(), Coordinator::Unreadable::Cause::damaged, std::string(e.what()));
            } catch (const std::exception& e) {
                unreadable(key, objectName, file(), Coordinator::Unreadable::Cause::transient, std::string(e.what()));
            }
        }
    }
    std::stable_sort(out.unreadable.begin(), out.unreadable.end(),
                     [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
}

}  // namespace

OrvMultipartCoordinator::Histories OrvMultipartCoordinator::histories(const std::filesystem::path& root,
                                                                      std::string_view account) {
    auto result = scan(root, account, false);
    return {std::move(result.histories), std::move(result.unreadable)};
}

OrvMultipartCoordinator::ParkedUploads OrvMultipartCoordinator::parkedUploads(const std::filesystem::path& root,
                                                                             std::string_view account) {
    auto result = scan(root, account, true);
    ParkedUploads out;
    for (auto& history : result.histories) {
        // Prepared and aborted uploads are left out, and so is a completed one that has a digest.
        // A completed one without a digest still counts as unfinished.
        const bool unfinished = history.phase == Phase::creating || history.phase == Phase::uploading ||
                                history.phase == Phase::completing || history.phase == Phase::aborting ||
                                (history.phase == Phase::completed && !history.hasDigest);
        if (!unfinished) continue;
        // The values are matched to the fields of Parked by position, so a change of order there
        // must be repeated here; swapping the two bools would still compile.
        out.parked.push_back(Parked{std::move(history.key), std::move(history.plan), history.phase,
                                    history.hasCompletion, std::move(history.abortError), history.hasDigest});
    }
    out.unreadable = std::move(result.unreadable);
    return out;
}

OrvMultipartCoordinator::Peek OrvMultipartCoordinator::peekUnreadable(const std::filesystem::path& file) {
    Peek peek;
    try {
        // Parsed as plain JSON and not as a Record, so a file that the strict decoding rejects can
        // still give up its file name and space.
        const auto value = json::parse(recordBytes(file));
        if (!value.is_object()) return peek;
        auto integerAbove1 = [&](const char* key) {
            auto member = value.find(key);
            // Only a JSON integer counts: 2 is above 1, while the string "2" or the number 2.0 is
            // ignored.
            return member != value.end() && member->is_number_integer() && member->get<std::int64_t>() > 1;
        };
        if (integerAbove1("version") || integerAbove1("minReader")) peek.newer = true;
        // A phase name that is not in this program's table, say "paused", is taken as the mark of
        // a newer writer. A phase that is not a string proves nothing and is passed over.
        if (auto phase = value.find("phase"); phase != value.end() && phase->is_string() &&
                                              !json::enumFromWire<Phase>(phase->get<std::string>()))
            peek.newer = true;
        if (auto plan = value.find("plan"); plan != value.end() && plan->is_object()) {
            if (auto name = plan->find("fileName"); name != plan->end() && name->is_string())
                peek.fileName = name->get<std::string>();
            if (auto space = plan->find("spaceId"); space != plan->end() && space->is_string())
                peek.spaceId = space->get<std::string>();
        }
    } catch (const std::exception&) {
        // A new, empty Peek, so that nothing gathered before the failure gets out.
        return Peek{};
    }
    return peek;
}

std::optional<OrvMultipartCoordinator::Record> OrvMultipartCoordinator::savedRecord(const OrvMultipartPlan& plan,
                                                                                    const std::filesystem::path& root) {
    try {
        const auto file = directoryFor(root, plan) / recordName;  // validates the plan first
        // Decoded but not put through validateRecord: neither the phase rules nor minReader are
        // checked here, which is why the two callers below test the id and the completion
        // themselves.
        return json::decode<Record>(recordBytes(file));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<OrvMultipartPlan> OrvMultipartCoordinator::completedPlan(const OrvMultipartPlan& plan,
                                                                       const std::filesystem::path& root) {
    auto record = savedRecord(plan, root);
    // Completing is accepted along with completed, so a plan returned here does not prove that the
    // service has finished.
    if (!record || (record->phase != Phase::completing && record->phase != Phase::completed) || !record->uploadId ||
        record->uploadId->empty())
        return std::nullopt;
    // This is the stored plan, not the argument. The two share the ids that form the path, but
    // other fields may differ.
    return std::move(record->plan);
}

std::optional<OrvMultipartPlan> OrvMultipartCoordinator::unstartedPlan(const OrvMultipartPlan& plan,
                                                                       const std::filesystem::path& root) {
    auto record = savedRecord(plan, root);
    // The phase alone is not enough because the record was not validated: a "prepared" one
    // carrying an id or a completion is turned away as well. So is "creating", where the service
    // may already have been asked.
    if (!record || record->phase != Phase::prepared || record->uploadId || record->completion) return std::nullopt;
    return std::move(record->plan);
}
