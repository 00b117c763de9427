// The journal file: its layout, the open that validates it whole, and the locked, verified, durable
// write. The operations that change it are in OrvDocumentEditJournalOperations.cpp.

#include "Server/documents/OrvDocumentEditJournal.h"

#include "Common/Json.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvRowDate.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentJson.h"
#include "Server/journal/OrvJournalFile.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteError.h"
#include "platform/AsciiText.h"
#include "platform/Base64.h"
#include "platform/FileLock.h"
#include "Server/documents/OrvDocumentEditLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

namespace {

using json::Json;
using Journal = OrvDocumentEditJournal;

constexpr const char* invalidFile = "Invalid document recovery file";
constexpr const char* storageFull = "Document recovery storage is full";

// Takes the error code from errno as it stands, so errno must still hold the failed call's value
// on entry.
[[noreturn]] void systemFailure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

orvjournalfile::Subject journalSubject() { return {documentEditLog(), "document recovery"}; }

// The journal file's bytes (see orvjournalfile::readNoFollow); a link, a folder, a pipe or a file
// over the limit is an invalid journal.
std::optional<std::string> readJournalFile(const std::filesystem::path& url,
                                           const std::function<void(int, const std::string&)>& whileOpen = nullptr) {
    try {
        return orvjournalfile::readNoFollow(url, "document recovery file", Journal::maxFileBytes, whileOpen);
    } catch (const orvjournalfile::Refused&) {
        throw OrvWriteError::notSent(invalidFile);
    }
}

// Creates the folder and any missing parent with mode 0700.
void makeFolders(const std::filesystem::path& folder) {
    // Gathers the missing folders from the inside out and creates them in reverse: with only /a
    // present, /a/b/c gives c, b and is made as b, then c. A link counts as present even when its
    // target is missing, since the status is that of the link itself.
    std::vector<std::filesystem::path> missing;
    for (auto p = folder; !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p)); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent; without this stop the walk would not end.
        if (p == p.parent_path()) break;
    }
    // EEXIST is accepted because another process may create the same folder between the look and
    // this call.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) systemFailure("cannot create " + it->string());
}

// ---- encoding ---------------------------------------------------------------------------------

std::string_view stateText(Journal::State state) {
    switch (state) {
    case Journal::State::prepared: return "prepared";
    case Journal::State::uncertain: return "uncertain";
    case Journal::State::completed: return "completed";
    }
    return "prepared";
}

// The file's text, written straight from the records: every object's members in sorted key order.
void appendBase(std::string& out, const OrvDocumentEditBase& base) {
    // Members are written in the order of these calls, so a new field goes in at its sorted place,
    // and into decodeBase as well.
    orvdocjson::ObjectText object(out);
    object.text("accountId", base.accountId);
    object.integer("baseContentRev", base.baseContentRev);
    object.text("baseToken", base.baseToken);
    object.text("docId", base.docId);
    if (base.finderContentRevision) object.integer("finderContentRevision", *base.finderContentRevision);
    object.text("markdown", base.markdown);
    object.text("spaceId", base.spaceId);
    object.text("title", base.title);
    object.text("updatedAt", base.updatedAt);
    object.close();
}

void appendRecord(std::string& out, const Journal::Record& record) {
    orvdocjson::ObjectText object(out);
    if (record.receipt) orvdocjson::appendReceipt(object.member("receipt"), *record.receipt);
    {
        const OrvDocumentSaveRequest& request = record.request;
        orvdocjson::ObjectText fields(object.member("request"));
        fields.text("accountId", request.accountId);
        // Base64 carries the body through the file byte for byte, which bodyDigest and a resend
        // depend on.
        fields.text("body", platform::base64Encoded(request.body));
        fields.text("bodyDigest", request.bodyDigest);
        fields.text("contentVersion", request.contentVersion);
        fields.text("docId", request.docId);
        fields.text("requestIdentifier", request.requestIdentifier);
        fields.text("saveId", request.saveId);
        fields.text("spaceId", request.spaceId);
        fields.close();
    }
    object.text("state", stateText(record.state));
    object.close();
}

void appendRetired(std::string& out, const Journal::Retired& entry) {
    orvdocjson::ObjectText object(out);
    object.text("docId", entry.docId);
    if (entry.receipt) orvdocjson::appendReceipt(object.member("receipt"), *entry.receipt);
    object.text("requestDigest", entry.requestDigest);
    object.close();
}

// What the last write wrote, for the next one to copy the text of each entry that stayed the same:
// an entry equal to the one `disk` held under its key, or, without `disk`, any entry but the one
// `changed` names (the state written was changed in that entry only).
struct LastWrite {
    const std::string* bytes = nullptr;  // none: every entry is encoded
    // Offsets into `bytes`, so the two must come from the same write.
    const Journal::EntryTexts* texts = nullptr;
    const Journal::Disk* disk = nullptr;
    const Journal::ChangedEntry* changed = nullptr;
};

// Decides for one of the three maps whether an entry's earlier text can be used instead of
// encoding it again. `spans` says where that text lies; `values`, when the last state is known,
// says what it held.
template <class Value>
struct Reuse {
    const LastWrite& last;
    Journal::Map map;
    const std::map<std::string, Journal::Span>* spans;
    const std::map<std::string, Value>* values;  // of last.disk

    bool copy(const std::string& key, const Value& value, std::string& out) const {
        if (!last.bytes) return false;
        const auto span = spans->find(key);
        // A new entry has no earlier text; nor has any entry on the first write after opening,
        // because the constructor keeps the bytes read but no spans.
        if (span == spans->end()) return false;
        if (last.disk) {
            // The earlier state had no such map at all, as when the retired one is written for the
            // first time.
            if (!values) return false;
            const auto was = values->find(key);
            if (was == values->end() || !(was->second == value)) return false;
        } else if (last.changed && last.changed->map == map && last.changed->key == key) {
            // The one entry named as changed is encoded afresh; the others are copied without a
            // comparison.
            return false;
        }
        out.append(*last.bytes, span->second.offset, span->second.length);
        return true;
    }
};

template <class Value>
void appendMap(std::string& out, const std::map<std::string, Value>& map,
               void (*append)(std::string&, const Value&), const Reuse<Value>& reuse,
               std::map<std::string, Journal::Span>& spans) {
    orvdocjson::ObjectText object(out);
    for (const auto& [key, value] : map) {
        std::string& text = object.member(key);
        // Taken after the key is written, so the span covers the value alone, and measured from
        // the start of the whole file text.
        const std::size_t start = text.size();
        if (!reuse.copy(key, value, text)) append(text, value);
        // The span is the new position even for copied text: an entry read from offset 1000 lands
        // at 1300 when one before it grew by 300 bytes. Map order is ascending, so the end is the
        // right hint.
        spans.emplace_hint(spans.end(), key, Journal::Span{start, text.size() - start});
    }
    object.close();
}

struct Encoded {
    std::string bytes;
    Journal::EntryTexts texts;
};

// The file's text of `disk`, copying what it can from the last write's.
Encoded encodeDisk(const Journal::Disk& disk, const LastWrite& last) {
    static const Journal::EntryTexts none;
    const Journal::EntryTexts& texts = last.texts ? *last.texts : none;
    const Journal::Disk* was = last.disk;
    Encoded encoded;
    std::string& out = encoded.bytes;
    // An eighth above the last size plus 4096 bytes leaves room for growth without moving the
    // text: 800000 bytes reserve 904096, and a first write reserves 4096.
    const std::size_t sizeHint = last.bytes ? last.bytes->size() : 0;
    out.reserve(sizeHint + sizeHint / 8 + 4096);
    orvdocjson::ObjectText object(out);
    object.text("accountId", disk.accountId);
    appendMap(object.member("bases"), disk.bases, &appendBase,
              Reuse<OrvDocumentEditBase>{last, Journal::Map::bases, &texts.bases, was ? &was->bases : nullptr},
              encoded.texts.bases);
    object.integer("format", disk.format);
    // An absent map stays out of the file; an empty one is written as an empty object, which
    // decodeDisk reads back as present.
    if (disk.retired)
        appendMap(object.member("retired"), *disk.retired, &appendRetired,
                  Reuse<Journal::Retired>{last, Journal::Map::retired, &texts.retired,
                                          was && was->retired ? &*was->retired : nullptr},
                  encoded.texts.retired);
    appendMap(object.member("saves"), disk.saves, &appendRecord,
              Reuse<Journal::Record>{last, Journal::Map::saves, &texts.saves, was ? &was->saves : nullptr},
              encoded.texts.saves);
    object.text("spaceId", disk.spaceId);
    object.close();
    return encoded;
}

// ---- decoding: strict types, unknown members ignored ----------------------------------------

using S = std::string;

OrvDocumentSaveReceipt decodeReceipt(const json::ObjectReader& in) {
    OrvDocumentSaveReceipt receipt;
    const auto outcome = json::enumFromWire<OrvContract::Documents::SaveOutcome>(in.required<S>("outcome"));
    if (!outcome) throw json::DecodeError(json::childPath(in.path(), "outcome"), "not a save outcome");
    receipt.outcome = *outcome;
    receipt.docId = in.required<S>("docId");
    receipt.seq = in.optional<std::int64_t>("seq");
    receipt.conflictCopyUrl = in.optional<S>("conflictCopyUrl");
    receipt.originalDocUrl = in.optional<S>("originalDocUrl");
    return receipt;
}

std::optional<OrvDocumentSaveReceipt> optionalReceipt(const json::ObjectReader& in) {
    if (!in.hasValue("receipt")) return std::nullopt;
    const Json& value = in.raw().at("receipt");
    const std::string path = json::childPath(in.path(), "receipt");
    if (!value.is_object()) throw json::DecodeError(path, "not an object");
    return decodeReceipt(json::ObjectReader(value, path));
}

OrvDocumentEditBase decodeBase(const json::ObjectReader& in) {
    OrvDocumentEditBase base;
    base.accountId = in.required<S>("accountId");
    base.docId = in.required<S>("docId");
    base.spaceId = in.required<S>("spaceId");
    base.title = in.required<S>("title");
    base.updatedAt = in.required<S>("updatedAt");
    base.baseContentRev = in.required<std::int64_t>("baseContentRev");
    base.baseToken = in.required<S>("baseToken");
    base.markdown = in.required<S>("markdown");
    base.finderContentRevision = in.optional<std::int64_t>("finderContentRevision");
    return base;
}

OrvDocumentSaveRequest decodeRequest(const json::ObjectReader& in) {
    OrvDocumentSaveRequest request;
    request.requestIdentifier = in.required<S>("requestIdentifier");
    request.accountId = in.required<S>("accountId");
    request.spaceId = in.required<S>("spaceId");
    request.docId = in.required<S>("docId");
    request.contentVersion = in.required<S>("contentVersion");
    request.saveId = in.required<S>("saveId");
    auto body = platform::base64Decoded(in.required<S>("body"), platform::Base64Rules{});
    if (!body) throw json::DecodeError(json::childPath(in.path(), "body"), "not Base64");
    request.body = std::move(*body);
    request.bodyDigest = in.required<S>("bodyDigest");
    return request;
}

Journal::Record decodeRecord(const json::ObjectReader& in) {
    Journal::Record record;
    const Json* request = in.hasValue("request") ? &in.raw().at("request") : nullptr;
    const std::string requestPath = json::childPath(in.path(), "request");
    if (!request) throw json::DecodeError(requestPath, "missing required key");
    if (!request->is_object()) throw json::DecodeError(requestPath, "not an object");
    record.request = decodeRequest(json::ObjectReader(*request, requestPath));
    const S state = in.required<S>("state");
    if (state == "prepared") record.state = Journal::State::prepared;
    else if (state == "uncertain") record.state = Journal::State::uncertain;
    else if (state == "completed") record.state = Journal::State::completed;
    else throw json::DecodeError(json::childPath(in.path(), "state"), "not a save state");
    record.receipt = optionalReceipt(in);
    return record;
}

// Turns an object of objects into a map with one decoder for its values. Each value is read under
// its own path, so an error names the entry it came from; the first bad entry fails the whole map.
template <class Value>
std::map<std::string, Value> decodeMap(const json::ObjectReader& in, std::string_view key,
                                       Value (*decode)(const json::ObjectReader&)) {
    const std::string path = json::childPath(in.path(), key);
    if (!in.hasValue(key)) throw json::DecodeError(path, "missing required key");
    const Json& object = in.raw().at(std::string(key));
    if (!object.is_object()) throw json::DecodeError(path, "not an object");
    std::map<std::string, Value> out;
    for (const auto& [name, value] : object.items()) {
        const std::string memberPath = json::childPath(path, name);
        if (!value.is_object()) throw json::DecodeError(memberPath, "not an object");
        out.emplace(name, decode(json::ObjectReader(value, memberPath)));
    }
    return out;
}

Journal::Retired decodeRetired(const json::ObjectReader& in) {
    return Journal::Retired{in.required<S>("requestDigest"), in.required<S>("docId"), optionalReceipt(in)};
}

// Reads the form alone: the accepted formats, limits and identities are left to validate, which
// must run before the result is used.
Journal::Disk decodeDisk(std::string_view bytes) {
    const Json object = json::parse(bytes);
    if (!object.is_object()) throw json::DecodeError("", "the document recovery file is not an object");
    const json::ObjectReader in(object, "");
    Journal::Disk disk;
    disk.format = in.required<std::int64_t>("format");
    disk.accountId = in.required<S>("accountId");
    disk.spaceId = in.required<S>("spaceId");
    disk.bases = decodeMap(in, "bases", &decodeBase);
    disk.saves = decodeMap(in, "saves", &decodeRecord);
    if (in.hasValue("retired")) disk.retired = decodeMap(in, "retired", &decodeRetired);
    return disk;
}

// ---- validation on open ------------------------------------------------------------------------

bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The receipt encoded and read back against `request` must be the receipt itself.
bool receiptReadsBack(const OrvDocumentSaveReceipt& receipt, const OrvDocumentSaveRequest& request) {
    // Running the receipt through the reader of save answers applies the same rules on open as on
    // arrival. An applied receipt that carries a link comes back without it, so it is unequal and
    // refused; a broken rule such as a wrong document surfaces as the reader's error instead of
    // false.
    std::string encoded;
    orvdocjson::appendReceipt(encoded, receipt);
    return OrvDocumentSaveReceipt::decode(encoded, request) == receipt;
}

// A revision equal to revisionLimit is already out of range, and updatedAt must parse as a date
// though it is kept as text.
bool baseIsWellFormed(const OrvDocumentEditBase& base, const std::string& account, const std::string& space) {
    return base.accountId == account && base.spaceId == space && OrvContract::isUUID(base.docId) &&
           !base.baseToken.empty() && base.baseContentRev >= 0 && base.baseContentRev < Journal::revisionLimit &&
           utf16Length(base.markdown) <= OrvDocumentEditBase::maxMarkdownUTF16 &&
           base.baseToken.size() <= OrvDocumentEditBase::maxBaseTokenBytes && parseRowDate(Json(base.updatedAt));
}

// Checks the file as a whole first, then each retired save, base and live save; the first failure
// throws and the journal does not open.
void validate(const Journal::Disk& disk, const std::string& account, const std::string& space) {
    // Format 1 knows no retired map, so its presence calls for format 2; format 2 without one is
    // accepted.
    if ((disk.format != 1 && disk.format != 2) || disk.accountId != account || disk.spaceId != space ||
        disk.bases.size() > Journal::maxBases || disk.saves.size() > Journal::maxSaves ||
        (disk.retired && (disk.retired->size() > Journal::maxRetired || disk.format != 2)))
        throw OrvWriteError::notSent("Document recovery identity mismatch");

    if (disk.retired) {
        for (const auto& [key, entry] : *disk.retired) {
            // A key may stand for a live save or a retired one, not for both.
            if (!isLowerHexDigest(key) || !isLowerHexDigest(entry.requestDigest) || !OrvContract::isUUID(entry.docId) ||
                disk.saves.contains(key))
                throw OrvWriteError::notSent("Invalid retired document save");
            if (entry.receipt) {
                // The retired request is gone apart from its digest, so one is built with the
                // values the receipt reader uses, space and document; the blank fields are not
                // looked at there.
                OrvDocumentSaveRequest synthetic{"retired", account, space, entry.docId, "", "", "", ""};
                if (!receiptReadsBack(*entry.receipt, synthetic))
                    throw OrvWriteError::notSent("Invalid retired document receipt");
            }
        }
    }
    // The key is computed again from the content, so a base whose date, revision or markdown
    // changed in the file no longer fits its key.
    for (const auto& [key, base] : disk.bases)
        if (key != base.journalKey() || !baseIsWellFormed(base, account, space))
            throw OrvWriteError::notSent("Invalid recovered edit base");
    // A save whose edit base is no longer kept still opens: its body holds all a resend needs, and
    // its recovery row is titled without the base.
    for (const auto& [key, record] : disk.saves) {
        const auto base = disk.bases.find(record.request.contentVersion);
        const bool consistent = base == disk.bases.end() ? record.request.matchesWithoutBase(account, space)
                                                         : record.request.matches(base->second);
        // A receipt is there exactly when the save is completed: a prepared or uncertain save with
        // one is refused, and so is a completed save without.
        if (key != Journal::requestKey(record.request.requestIdentifier) || !consistent ||
            record.receipt.has_value() != (record.state == Journal::State::completed))
            throw OrvWriteError::notSent("Invalid recovered save");
        if (record.receipt && !receiptReadsBack(*record.receipt, record.request))
            throw OrvWriteError::notSent("Invalid recovered receipt");
    }
}

}  // namespace

// ---- the journal -------------------------------------------------------------------------------

std::filesystem::path OrvDocumentEditJournal::fileURL(const std::filesystem::path& container, std::string_view account,
                                                      std::string_view space) {
    // Lower case on both parts gives one account and space the same file however their letters
    // were written.
    return container / folderName /
           (platform::asciiLowercased(account) + "-" + platform::asciiLowercased(space) + ".json");
}

std::string OrvDocumentEditJournal::requestKey(std::string_view requestIdentifier) {
    return OrvText::sha256Hex(requestIdentifier);
}

// One key for each save, in the order of the saves: two saves over one base yield its key twice,
// and a key may name a base no longer kept.
std::vector<std::string> OrvDocumentEditJournal::baseKeysInUse(const std::map<std::string, Record>& saves) {
    std::vector<std::string> keys;
    keys.reserve(saves.size());
    for (const auto& [_, record] : saves) keys.push_back(record.request.contentVersion);
    return keys;
}

// Goes from the identities to the folder to the file, and each step must hold before the next:
// nothing on disk is touched for a malformed account or space, and the file is not read until its
// folder has been opened as a real folder and set to mode 0700.
OrvDocumentEditJournal::OrvDocumentEditJournal(std::filesystem::path url, std::string_view account,
                                               std::string_view space, std::shared_ptr<OrvUUIDSource> uuids)
    : url_(std::move(url)), uuids_(uuids ? std::move(uuids) : OrvUUIDSource::system()) {
    if (!OrvContract::isUUID(account) || !OrvContract::isUUID(space))
        throw OrvWriteError::notSent("Invalid document recovery identity");

    auto folder = url_.parent_path();
    if (folder.empty()) folder = ".";
    makeFolders(folder);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw OrvWriteError::notSent("Unsafe document recovery directory");
    {
        int fd;
        do {
            // Refuses a link that took the folder's place after the check above, and the mode is
            // then set on the opened folder, not on whatever the path names by then.
            fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) throw OrvWriteError::notSent("Unsafe document recovery directory");
            systemFailure("cannot open the document recovery folder");
        }
        const bool tightened = ::fchmod(fd, 0700) == 0;
        // close may overwrite errno, and systemFailure reads it.
        const int error = errno;
        ::close(fd);
        errno = error;
        if (!tightened) systemFailure("cannot set the mode of the document recovery folder");
    }

    // Set before the read because validate compares the file's identities with these exact
    // lower-case texts.
    disk_.accountId = platform::asciiLowercased(account);
    disk_.spaceId = platform::asciiLowercased(space);
    Disk read;
    // Read, checked and given its mode through one descriptor, so a file swapped in meanwhile is
    // never the one changed.
    auto bytes = readJournalFile(url_, [&](int fd, const std::string& content) {
        // Decoding and validation come before the mode change, so a file that fails either keeps
        // the mode it had.
        read = decodeDisk(content);
        validate(read, disk_.accountId, disk_.spaceId);
        if (::fchmod(fd, 0600) != 0) systemFailure("cannot set the mode of the document recovery file");
    });
    if (!bytes) return;  // no file: an empty format-1 journal, written on its first change
    disk_ = std::move(read);
    lastBytes_ = std::move(bytes);
}

std::optional<std::string> OrvDocumentEditJournal::lastDiskDigest() const {
    // Speaks of the bytes this object last read or wrote, not of what the file holds now; none as
    // long as there was no file and no write.
    if (!lastBytes_) return std::nullopt;
    return OrvText::sha256Hex(*lastBytes_);
}

// Takes a complete new state while disk_ still holds the old one: entries equal in both can be
// copied, the rest are encoded. If a limit, the lock, the comparison or the write throws, disk_,
// the bytes and the spans stay as they were.
void OrvDocumentEditJournal::persist(Disk next) {
    checkLimits(next);
    Encoded encoded = encodeDisk(next, LastWrite{lastBytes_ ? &*lastBytes_ : nullptr, &texts_, &disk_, nullptr});
    replaceFile(encoded.bytes);
    disk_ = std::move(next);
    lastBytes_ = std::move(encoded.bytes);
    texts_ = std::move(encoded.texts);
}

// For a change already made inside disk_, which spares comparing the whole state entry by entry.
// No entry but the named one may differ from the last write; another altered entry would be
// written with its old text. On a throw the change is still in disk_, and undoing it is left to
// the caller.
void OrvDocumentEditJournal::persistChanged(const ChangedEntry& changed) {
    checkLimits(disk_);
    Encoded encoded = encodeDisk(disk_, LastWrite{lastBytes_ ? &*lastBytes_ : nullptr, &texts_, nullptr, &changed});
    replaceFile(encoded.bytes);
    lastBytes_ = std::move(encoded.bytes);
    texts_ = std::move(encoded.texts);
}

void OrvDocumentEditJournal::checkLimits(const Disk& next) {
    if (next.bases.size() > maxBases || next.saves.size() > maxSaves ||
        (next.retired && next.retired->size() > maxRetired))
        throw OrvWriteError::notSent(storageFull);
}

void OrvDocumentEditJournal::replaceFile(const std::string& bytes) {
    // The same limit applies to reading, so a file written here is not refused for its size when
    // opened again.
    if (bytes.size() > maxFileBytes) throw OrvWriteError::notSent(storageFull);

    // Held until the function returns: without it another process could write between the
    // comparison and the replacement, and its change would be lost.
    const auto fileLock = orvjournalfile::lock(url_, platform::FileLock::Mode::exclusive, journalSubject(),
                                               {"Document recovery lock unavailable", "Document recovery lock unavailable"});

    // Changed, appeared or gone since this object last read or wrote it: the file's bytes are
    // compared whole with those (equal bytes, equal digests).
    bool unchanged = false;
    try {
        unchanged = orvjournalfile::holdsBytes(
            url_, "document recovery file", maxFileBytes,
            lastBytes_ ? std::optional<std::string_view>(*lastBytes_) : std::nullopt);
    } catch (const orvjournalfile::Refused&) {
        throw OrvWriteError::notSent(invalidFile);
    }
    // Deferred rather than not sent: the state in memory no longer matches the file, and writing
    // it would drop what another writer stored.
    if (!unchanged) throw OrvWriteError::deferred("Document recovery changed; reload before retrying");

    orvjournalfile::write(url_, bytes, {}, journalSubject(),
                          {.writeAndSync = "Document recovery could not be synchronized",
                           .openFolder = "Document recovery directory unavailable",
                           .syncFolder = "Document recovery directory could not be synchronized"});
}
