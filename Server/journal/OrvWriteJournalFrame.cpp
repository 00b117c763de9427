// The frame through which every operation reaches the journal file (the file lock, the state read
// from the file, the step, and for a change the new state written in place of the file), and the
// decoded state each journal object keeps from one frame to the next.
#include "Server/journal/OrvWriteJournal.h"

#include "Server/journal/OrvJournalFile.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournalDetail.h"
#include "Server/journal/OrvWriterVersion.h"
#include "platform/AtomicFile.h"
#include "platform/Container.h"
#include "platform/FileLock.h"
#include "platform/HolderMark.h"
#include "platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

using State = OrvWriteJournal::State;
using Records = std::map<std::string, OrvWriteJournal::Record>;

platform::Logger& frameLogger() { return platform::Log::logger("write-journal"); }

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

platform::FileLock lockJournal(const std::filesystem::path& url, platform::FileLock::Mode mode) {
    return orvjournalfile::lock(url, mode, {frameLogger(), "write recovery history"},
                                {"Cannot open write recovery lock", "Cannot lock write recovery history"});
}

// ---- what a change did, and the text of the records it leaves --------------------------------

// The request identities of the records that `after` adds, changes or removes against `before`,
// in order.
std::vector<std::string> changedRecords(const Records& after, const Records& before) {
    std::vector<std::string> changed;
    auto old = before.begin();
    for (const auto& [key, record] : after) {
        for (; old != before.end() && old->first < key; ++old) changed.push_back(old->first);
        if (old != before.end() && old->first == key) {
            if (!(old->second == record)) changed.push_back(key);
            ++old;
        } else {
            changed.push_back(key);
        }
    }
    for (; old != before.end(); ++old) changed.push_back(old->first);
    return changed;
}

// Whether two states are equal apart from their records, which are swapped out for the comparison
// and back.
bool equalApartFromRecords(State& a, State& b) {
    Records aRecords, bRecords;
    std::swap(a.records, aRecords);
    std::swap(b.records, bRecords);
    const bool equal = a == b;
    std::swap(a.records, aRecords);
    std::swap(b.records, bRecords);
    return equal;
}

// The state's members apart from its records copied from `source` to `target`.
void assignApartFromRecords(State& target, State& source) {
    Records targetRecords, sourceRecords;
    std::swap(target.records, targetRecords);
    std::swap(source.records, sourceRecords);
    try {
        target = source;
    } catch (...) {
        std::swap(target.records, targetRecords);
        std::swap(source.records, sourceRecords);
        throw;
    }
    std::swap(target.records, targetRecords);
    std::swap(source.records, sourceRecords);
}

bool holdsSubmitted(const State& state) {
    return std::any_of(state.records.begin(), state.records.end(),
                       [](const auto& entry) { return entry.second.state == OrvWriteJournal::submitted; });
}

// Makes the "submitted" records of `state` "uncertain": their sender is gone. Logged when `url` is
// given (a change that writes it so).
void orphansUncertain(State& state, const std::filesystem::path* url) {
    std::size_t count = 0;
    for (auto& [_, record] : state.records)
        if (record.state == OrvWriteJournal::submitted) {
            record.state = std::string(OrvWriteJournal::uncertain);
            ++count;
        }
    if (count > 0 && url)
        frameLogger().info("%ld write(s) of %{public}s sent by a process that is gone are uncertain now",
                           static_cast<long>(count), url->filename().string());
}

}  // namespace

namespace journal_detail {

// What tells one version of the journal file from another. Every writer replaces the file by a
// rename, so a change brings another inode and a new change time, which no one can set back.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        const auto same = [](const timespec& x, const timespec& y) {
            return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
        };
        return a.device == b.device && a.inode == b.inode && a.size == b.size && same(a.modified, b.modified) &&
               same(a.changed, b.changed);
    }
};

// The identity of the file at `path`; none when there is no file. Throws std::system_error when
// it cannot be looked at.
std::optional<FileIdentity> identityOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot look at " + path.string());
    }
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Whether the file at `path` holds exactly `bytes`, read piece by piece against them; false when
// it cannot be read.
bool fileHolds(const std::filesystem::path& path, std::string_view bytes) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    char buffer[64 * 1024];
    std::size_t offset = 0;
    bool same = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            same = false;
            break;
        }
        if (n == 0) break;
        const auto size = static_cast<std::size_t>(n);
        if (size > bytes.size() - offset || std::memcmp(buffer, bytes.data() + offset, size) != 0) {
            same = false;
            break;
        }
        offset += size;
    }
    ::close(fd);
    return same && offset == bytes.size();
}

// The file system's clock, which stamps the files' times (not the journal's own clock, which
// tests set).
std::chrono::nanoseconds fileClockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::chrono::nanoseconds sinceEpoch(const timespec& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// File times are stamped from a clock that moves in steps (a scheduler tick on most file systems,
// whole seconds on some), so a file written over in place twice within one step keeps its times;
// and a writer that ignores the lock could do that, keeping the size too. Once the file has been
// seen unchanged longer than this after its last change, any later change stamps a later change
// time. Until then, a frame that finds the same identity compares the file's bytes with the kept
// ones before trusting the kept state.
constexpr std::chrono::nanoseconds timestampStep = std::chrono::seconds(2);

// The text of a state's records as the map's codec writes it, and where each record's text lies
// in it, in the records' order.
struct WrittenRecords {
    struct Span {
        std::size_t start = 0;
        std::size_t size = 0;
    };
    std::string text;
    std::vector<Span> spans;
};

// The text of `after`'s records. A record that `changed` does not name is the same as under its
// key in `before`; when `beforeText` holds the text of `before`'s records, it takes its text from
// there instead of being encoded again: a change usually touches one record of many.
// `written` may come with room from earlier texts, which it keeps.
void writeRecordsText(const Records& after, const Records& before, const WrittenRecords* beforeText,
                      const std::vector<std::string>& changed, WrittenRecords& written) {
    std::string& text = written.text;
    text.clear();
    written.spans.clear();
    if (beforeText) text.reserve(beforeText->text.size() + beforeText->text.size() / 8);
    written.spans.reserve(after.size());
    text += '{';
    auto old = before.begin();
    std::size_t oldIndex = 0;
    auto nextChanged = changed.begin();
    for (const auto& [key, record] : after) {
        // The same checks and bytes as the map's codec.
        if (!json::isValidUtf8(key)) throw json::EncodeError("key with invalid UTF-8");
        if (text.size() > 1) text += ',';
        json::text::string(text, key);
        text += ':';
        const std::size_t start = text.size();
        while (nextChanged != changed.end() && *nextChanged < key) ++nextChanged;
        const bool isChanged = nextChanged != changed.end() && *nextChanged == key;
        bool reused = false;
        if (!isChanged && beforeText) {
            for (; old != before.end() && old->first < key; ++old) ++oldIndex;
            if (old != before.end() && old->first == key) {
                const WrittenRecords::Span span = beforeText->spans[oldIndex];
                text.append(beforeText->text, span.start, span.size);
                reused = true;
            }
        }
        if (!reused) json::writeValue(record, text);
        written.spans.push_back({start, text.size() - start});
    }
    text += '}';
}

// ---- the decoded state kept between frames --------------------------------------------------

// The state of the journal file as this object last read or wrote it, with that file's identity
// and bytes. Frames of one object may run on several threads at once (reads beside reads), so the
// kept version is looked up and replaced under a mutex, and the state is handed out shared.
//
// A change works on a second copy of the state, `working`, so that the kept state stays as it was
// to compare with and for a step that fails; after a successful write the two swap places and the
// copy catches up on the records the change touched. With the text of the kept state's records,
// written by this object, a change encodes only the records it touched; and it writes its texts
// into buffers kept from earlier changes, which have the room for them already: a journal's text
// runs to hundreds of kilobytes, and fresh memory for it each time costs more than the copying.
//
// `working`, `records` and the spare buffers are used only by changes: a change holds the
// exclusive file lock, so no other frame of this object runs meanwhile, and nothing else holds the
// kept state while a change swaps it in place.
struct DecodedCache {
    std::mutex mutex;
    std::optional<FileIdentity> identity;
    std::string bytes;                       // the file's bytes
    std::chrono::nanoseconds seenAt{};       // on the file clock, when the file last showed them
    std::shared_ptr<State> state;            // decoded from `bytes`
    std::optional<State> working;            // equal to *state, when present
    std::optional<WrittenRecords> records;   // the text of *state's records, when present
    WrittenRecords spareRecords;
    std::string spareBytes;

    // The kept state, when the file with identity `file` is the one it was read from or written
    // to: the same identity, seen unchanged for longer than a step of the file clock.
    std::shared_ptr<State> settledStateOf(const FileIdentity& file) {
        std::lock_guard guard(mutex);
        if (!state || identity != file || seenAt - sinceEpoch(file.changed) <= timestampStep) return nullptr;
        return state;
    }
    // The kept state, when the file with identity `file` holds the bytes it was read from or
    // written as, which `holds` compares with the file; `seen` (on the file clock, before `file`
    // was taken) then counts as a moment the file showed them.
    template <class Holds>
    std::shared_ptr<State> stateIfFileHolds(const FileIdentity& file, std::chrono::nanoseconds seen, Holds&& holds) {
        std::lock_guard guard(mutex);
        if (!state || identity != file || !holds(bytes)) return nullptr;
        seenAt = std::max(seenAt, seen);
        return state;
    }

    void keep(std::optional<FileIdentity> file, std::string fileBytes, std::chrono::nanoseconds seen,
              std::shared_ptr<State> decoded) {
        std::lock_guard guard(mutex);
        identity = file;
        state = file ? std::move(decoded) : nullptr;
        bytes = file ? std::move(fileBytes) : std::string();
        seenAt = seen;
        working.reset();
        records.reset();
    }
    void forget() { keep(std::nullopt, {}, {}, nullptr); }
};

}  // namespace journal_detail

using journal_detail::DecodedCache;
using journal_detail::FileIdentity;
using journal_detail::WrittenRecords;
using journal_detail::fileClockNow;
using journal_detail::fileHolds;
using journal_detail::identityOf;

OrvWriteJournal::OrvWriteJournal(std::filesystem::path url, std::string_view accountId, std::string_view spaceId,
                                 std::int64_t capacity, std::int64_t settledRetention, Environment environment)
    : url_(std::move(url)), capacity_(capacity), settledRetention_(settledRetention),
      environment_(std::move(environment)), cache_(std::make_unique<DecodedCache>()) {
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

OrvWriteJournal::~OrvWriteJournal() = default;

void OrvWriteJournal::markSending() const {
    if (sending_) return;
    std::lock_guard guard(markMutex_);
    if (sendingMark_) return;
    platform::Container::ensureFolder(url_.parent_path());
    auto mark = std::make_unique<platform::HolderMark>(url_);
    const bool alone = !mark->othersHeld();
    sendingMark_ = std::move(mark);
    sending_ = true;
    // Nothing has been sent through this object yet: with no other sender, whatever is
    // "submitted" was sent by a process that is gone.
    if (alone) mutateFrame([&](State& state) { orphansUncertain(state, &url_); });
}

// Whether the "submitted" records of `state` have lost their sender: there are some, this object
// sends none of them, and no sender's mark is on the journal.
static bool sendersGone(const State& state, const std::filesystem::path& url, bool sending) {
    return !sending && holdsSubmitted(state) && !platform::HolderMark::anyHeld(url);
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

std::shared_ptr<OrvWriteJournal::State> OrvWriteJournal::currentState() const {
    const auto seen = fileClockNow();  // before the file is looked at, so never later than that
    const auto identity = identityOf(url_);
    if (!identity) {
        cache_->forget();
        return nullptr;
    }
    if (auto kept = cache_->settledStateOf(*identity)) return kept;
    if (auto kept = cache_->stateIfFileHolds(*identity, seen, [&](const std::string& bytes) {
            return fileHolds(url_, bytes);
        }))
        return kept;
    // Looked at before it is read: should the file change in between (only a writer that ignores
    // the lock could), the identity kept is the older one and the next frame reads the file again.
    auto bytes = platform::AtomicFile::read(url_);
    if (!bytes) {
        cache_->forget();
        return nullptr;
    }
    auto state = std::make_shared<State>(json::decode<State>(*bytes));
    cache_->keep(identity, std::move(*bytes), seen, state);
    return state;
}

void OrvWriteJournal::readFrame(const std::function<void(const State&)>& step) const {
    FrameGuard guard(url_.string());
    if (!fileExists(url_)) {
        step(emptyState());
        return;
    }
    const auto lock = lockJournal(url_, platform::FileLock::Mode::shared);
    const std::shared_ptr<const State> state = currentState();
    if (!state) {
        // Removed by someone else after the test above: the journal reads as empty.
        step(emptyState());
        return;
    }
    checkOwner(*state);
    if (sendersGone(*state, url_, sending_)) {
        State view = *state;
        orphansUncertain(view, nullptr);
        step(view);
        return;
    }
    step(*state);
}

void OrvWriteJournal::mutateFrame(const std::function<void(State&)>& step) const {
    FrameGuard guard(url_.string());
    platform::Container::ensureFolder(url_.parent_path());
    const auto lock = lockJournal(url_, platform::FileLock::Mode::exclusive);

    DecodedCache& cache = *cache_;
    const std::shared_ptr<State> before = currentState();
    State fresh;
    if (before) {
        checkOwner(*before);
        if (before->minReader && *before->minReader >= 3)
            throw OrvWriteError::notSent(std::string(journal_detail::newerVersionText));
        if (!cache.working) cache.working = *before;
    } else {
        fresh = emptyState();
        fresh.clientId = environment_.uuids->next().text();
    }
    State& state = before ? *cache.working : fresh;
    static const Records noRecords;

    try {
        if (sendersGone(state, url_, sending_)) orphansUncertain(state, &url_);
        step(state);
        const auto changed = changedRecords(state.records, before ? before->records : noRecords);
        if (before && changed.empty() && equalApartFromRecords(*before, state)) return;

        state.writer = writerVersionStamp();
        if (!state.minReader) state.minReader = 1;
        const WrittenRecords* beforeText = before && cache.records ? &*cache.records : nullptr;
        WrittenRecords records = std::exchange(cache.spareRecords, {});
        journal_detail::writeRecordsText(state.records, before ? before->records : noRecords, beforeText, changed,
                                         records);
        std::string encoded = std::exchange(cache.spareBytes, {});
        encoded.clear();
        encoded.reserve(records.text.size() + 4096);
        {
            json::ObjectWriter out(encoded);
            journal_detail::encodeState(state, out, &records.text);
            out.finish();
        }
        writeFile(encoded);

        // The file holds `state` now: it becomes the kept state, and the working copy catches up.
        // Kept only when it decodes back to itself (a state whose record keys differ from their
        // request identities does not: the next read of the file refuses it) and the file can be
        // looked at; otherwise the next frame reads the file.
        const bool decodesBack = std::all_of(state.records.begin(), state.records.end(),
                                             [](const auto& entry) { return entry.first == entry.second.requestId; });
        const auto seen = fileClockNow();
        std::optional<FileIdentity> identity;
        try {
            if (decodesBack) identity = identityOf(url_);
        } catch (const std::system_error&) {
        }
        if (!identity) {
            cache.forget();
            return;
        }
        if (!before) {
            cache.keep(identity, std::move(encoded), seen, std::make_shared<State>(std::move(state)));
        } else {
            std::swap(*before, *cache.working);
            for (const auto& key : changed) {
                const auto now = before->records.find(key);
                if (now == before->records.end())
                    cache.working->records.erase(key);
                else
                    cache.working->records.insert_or_assign(key, now->second);
            }
            assignApartFromRecords(*cache.working, *before);
            std::lock_guard hold(cache.mutex);
            cache.identity = identity;
            cache.spareBytes = std::exchange(cache.bytes, std::move(encoded));
            cache.seenAt = seen;
        }
        std::lock_guard hold(cache.mutex);
        if (cache.records) cache.spareRecords = std::move(*cache.records);
        cache.records = std::move(records);
    } catch (...) {
        // The working copy may hold part of a change that was not written (or was, and is then
        // read again by the next frame, as the file's identity changed).
        std::lock_guard hold(cache.mutex);
        cache.working.reset();
        throw;
    }
}

void OrvWriteJournal::writeFile(const std::string& encoded) const {
    platform::AtomicFile::WriteOptions options;
    options.temporaryName = ".write-" + environment_.uuids->next().upperText() + ".tmp";
    orvjournalfile::write(url_, encoded, options, {frameLogger(), "write recovery history"},
                          {.createTemporary = "Cannot save write recovery history",
                           .rename = "Cannot replace write recovery history",
                           .openFolder = "Cannot sync write recovery directory",
                           .syncFolder = "Cannot sync write recovery history"});
}
