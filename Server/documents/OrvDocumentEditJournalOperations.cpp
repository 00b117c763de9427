// The operations of the document edit journal: each works on a copy of the state and hands it to
// persist(), or changes one save in place and puts it back when its write fails, so a refusal or a
// failed write leaves the state and the file as they were.

#include "Server/documents/OrvDocumentEditJournal.h"

#include "Common/Json.h"
#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvRowDate.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentJson.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteError.h"
#include "platform/AsciiText.h"

#include <algorithm>
#include <utility>

namespace {

using Journal = OrvDocumentEditJournal;

constexpr const char* baseChanged = "The exported document base changed";
constexpr const char* savedChanged = "This document save changed; refresh before continuing";

// Revisions run from 0 to 2^53 - 1: 9007199254740991 passes, 9007199254740992 does not. The token
// is limited in bytes and must not be empty; the Markdown is limited in UTF-16 units and may be
// empty.
bool isWellFormedExport(const OrvDocumentEditBase& base) {
    return OrvContract::isUUID(base.docId) && parseRowDate(json::Json(base.updatedAt)) && base.baseContentRev >= 0 &&
           base.baseContentRev < Journal::revisionLimit && !base.baseToken.empty() &&
           base.baseToken.size() <= OrvDocumentEditBase::maxBaseTokenBytes &&
           utf16Length(base.markdown) <= OrvDocumentEditBase::maxMarkdownUTF16;
}

// Keeps only the bases a kept save names; true when one was dropped.
bool dropUnused(Journal::Disk& disk) {
    const auto inUse = Journal::baseKeysInUse(disk.saves);
    const auto before = disk.bases.size();
    std::erase_if(disk.bases, [&](const auto& entry) {
        return std::find(inUse.begin(), inUse.end(), entry.first) == inUse.end();
    });
    return disk.bases.size() != before;
}

}  // namespace

void OrvDocumentEditJournal::recordBase(const OrvDocumentEditBase& base) {
    // Ids are compared as they stand. The journal holds them in lower case, so a base carrying the
    // same id in upper case is refused as foreign.
    if (base.accountId != disk_.accountId || base.spaceId != disk_.spaceId || !isWellFormedExport(base))
        throw OrvWriteError::notSent("Foreign edit base");
    const std::string key = base.journalKey();
    // Overwriting the kept copy could lose the Finder revision attachFinderRevision tied to it,
    // and baseForSave would no longer find it.
    if (disk_.bases.contains(key)) return;
    Disk next = disk_;
    // Every read of an editable document keeps its base: at the limit, the bases no save needs
    // make room (a file opened on one of them is refused on save and keeps its edits).
    if (next.bases.size() >= maxBases) dropUnused(next);
    // When saves name all 64 bases nothing was dropped, so this makes 65 and the count check in
    // persist refuses the copy; the state still holds 64.
    next.bases.emplace(key, base);
    persist(std::move(next));
}

void OrvDocumentEditJournal::attachFinderRevision(const OrvDocumentEditBase& base, std::int64_t finderContentRevision) {
    const std::string key = base.journalKey();
    const auto found = disk_.bases.find(key);
    if (found == disk_.bases.end()) throw OrvWriteError::notSent(baseChanged);
    const OrvDocumentEditBase& kept = found->second;
    if (kept.accountId != base.accountId || kept.docId != base.docId || kept.spaceId != base.spaceId ||
        kept.markdown != base.markdown)
        throw OrvWriteError::notSent(baseChanged);
    // The repeat is tested first: with 7 kept, 7 again returns without a write, and 8 goes on to
    // the refusal below.
    if (kept.finderContentRevision == finderContentRevision) return;
    if (kept.finderContentRevision) throw OrvWriteError::notSent(baseChanged);
    Disk next = disk_;
    next.bases.at(key).finderContentRevision = finderContentRevision;
    persist(std::move(next));
}

OrvDocumentEditBase OrvDocumentEditJournal::baseForSave(std::string_view documentId,
                                                        std::int64_t finderContentRevision) const {
    const std::string document = platform::asciiLowercased(documentId);
    // The scan runs to the end instead of stopping at the first hit, because attachFinderRevision
    // does not check whether another base of the document already has the revision. With two
    // matches nothing tells which text was edited.
    const OrvDocumentEditBase* match = nullptr;
    std::size_t matches = 0;
    for (const auto& [_, base] : disk_.bases)
        if (base.docId == document && base.finderContentRevision == finderContentRevision) {
            match = &base;
            ++matches;
        }
    if (matches != 1) match = nullptr;  // none, or ambiguous
    if (!match)
        throw OrvWriteError::notSent(
            "Reopen this document with editing enabled before saving; its original base is unavailable");
    return *match;
}

OrvDocumentSaveRequest OrvDocumentEditJournal::prepareSave(std::string_view requestIdentifier,
                                                           std::string_view documentId, std::string_view baseKey,
                                                           std::string_view markdown) {
    std::lock_guard guard(lock);
    const std::string document = platform::asciiLowercased(documentId);
    const auto base = disk_.bases.find(std::string(baseKey));
    // Order matters here: UTF-8 validity is settled before the UTF-16 length is counted, and the
    // end() test comes before base->second is read. The size test covers the bare Markdown; the
    // finished body is measured again below.
    if (requestIdentifier.empty() || requestIdentifier.size() > OrvDocumentSaveRequest::maxRequestIdentifierBytes ||
        markdown.size() > OrvDocumentSaveRequest::maxBodyBytes || !json::isValidUtf8(markdown) ||
        utf16Length(markdown) > OrvDocumentEditBase::maxMarkdownUTF16 || base == disk_.bases.end() ||
        base->second.docId != document)
        throw OrvWriteError::notSent("This edit has no authenticated exported base");

    const std::string key = requestKey(requestIdentifier);
    // A cleared identifier has left `saves`, so without this test it would be journaled as a new
    // save with a new saveId and could be sent again.
    if (disk_.retired && disk_.retired->contains(key))
        throw OrvWriteError::notSent("This document request was already cleared; make a new edit");
    if (const auto kept = disk_.saves.find(key); kept != disk_.saves.end()) {
        // Texts are compared in NFC: an é written as one code point equals e plus a combining
        // accent, and the caller gets the earlier request with its own bytes and saveId.
        const OrvDocumentSaveRequest& earlier = kept->second.request;
        const auto body = earlier.decodedBody();
        if (earlier.docId == base->second.docId && earlier.contentVersion == baseKey &&
            OrvText::nfc(body.markdown) == OrvText::nfc(markdown))
            return earlier;
        throw OrvWriteError::notSent("Document request identity was reused with different bytes or base");
    }

    OrvDocumentSaveRequest request;
    request.requestIdentifier = std::string(requestIdentifier);
    request.accountId = disk_.accountId;
    request.spaceId = disk_.spaceId;
    request.docId = base->second.docId;
    request.contentVersion = std::string(baseKey);
    // The saveId goes into the body and the digest covers the finished body, so the three are set
    // in this order. A repeated request returns above and keeps its first saveId.
    request.saveId = uuids_->next().text();
    request.body = OrvDocumentSaveRequest::saveBody(base->second, markdown, request.saveId);
    if (request.body.size() > OrvDocumentSaveRequest::maxBodyBytes)
        throw OrvWriteError::notSent("Document save request is too large");
    request.bodyDigest = OrvText::sha256Hex(request.body);
    // Kept in place, and taken out again when the write fails.
    const auto kept = disk_.saves.emplace(key, Record{request, State::prepared, std::nullopt}).first;
    try {
        persistChanged({Map::saves, key});
    } catch (...) {
        // The key was found absent under this same lock, so the entry taken out is the one just
        // added, not an older save.
        disk_.saves.erase(kept);
        throw;
    }
    return request;
}

std::optional<OrvDocumentSaveReceipt> OrvDocumentEditJournal::beginSend(const OrvDocumentSaveRequest& request) {
    std::lock_guard guard(lock);
    const std::string key = requestKey(request.requestIdentifier);
    if (disk_.retired) {
        if (const auto retired = disk_.retired->find(key); retired != disk_.retired->end()) {
            // A save cleared while still prepared has no receipt to answer with, so it is refused.
            if (retired->second.requestDigest != request.requestDigest() || !retired->second.receipt)
                throw OrvWriteError::notSent("This document request was already cleared");
            return retired->second.receipt;
        }
    }
    const auto kept = disk_.saves.find(key);
    if (kept == disk_.saves.end() || kept->second.request != request)
        throw OrvWriteError::notSent("Unjournaled document save");
    // Answered before the state is touched: moving a completed save back to uncertain would leave
    // a receipt on a record that is not completed.
    if (kept->second.receipt) return kept->second.receipt;
    // Written even when it already was uncertain: this send is the one on record now.
    const State was = std::exchange(kept->second.state, State::uncertain);
    try {
        persistChanged({Map::saves, key});
    } catch (...) {
        kept->second.state = was;
        throw;
    }
    return std::nullopt;
}

void OrvDocumentEditJournal::completeSave(const OrvDocumentSaveRequest& request, const OrvDocumentSaveReceipt& receipt) {
    std::lock_guard guard(lock);
    const std::string key = requestKey(request.requestIdentifier);
    const auto kept = disk_.saves.find(key);
    if (kept == disk_.saves.end() || kept->second.request != request || kept->second.state != State::uncertain)
        throw OrvWriteError::notSent("Unknown document save");
    std::string encoded;
    orvdocjson::appendReceipt(encoded, receipt);
    // The receipt goes through its own encoding and back, read against the request, so one that
    // would not come back equal is refused before the record changes.
    if (OrvDocumentSaveReceipt::decode(encoded, request) != receipt)
        throw OrvWriteError::notSent("Save receipt identity mismatch");
    Record& record = kept->second;
    // State and receipt change together, so the whole record is kept for the way back; restoring
    // only one would break the rule that a receipt exists exactly when completed.
    const Record was = record;
    record.state = State::completed;
    record.receipt = receipt;
    try {
        persistChanged({Map::saves, key});
    } catch (...) {
        record = was;
        throw;
    }
}

std::string OrvDocumentEditJournal::savedMarkdown(const Record& record) {
    std::lock_guard guard(lock);
    const auto kept = disk_.saves.find(requestKey(record.request.requestIdentifier));
    // The whole record is compared, state and receipt included: a row that still shows "prepared"
    // is turned away once beginSend has made the save "uncertain".
    if (kept == disk_.saves.end() || kept->second != record) throw OrvWriteError::deferred(savedChanged);
    return record.request.decodedBody().markdown;
}

void OrvDocumentEditJournal::clearSave(const Record& record) {
    std::lock_guard guard(lock);
    const std::string key = requestKey(record.request.requestIdentifier);
    const auto kept = disk_.saves.find(key);
    if (kept == disk_.saves.end() || kept->second != record) throw OrvWriteError::deferred(savedChanged);
    if (kept->second.state == State::uncertain)
        throw OrvWriteError::notSent("An unconfirmed document save must be kept until Orv confirms its result");
    // Saves, retired entries and possibly bases change together, which persistChanged cannot
    // write, so this works on a copy and replaces the state in one step.
    Disk next = disk_;
    next.format = 2;
    if (!next.retired) next.retired.emplace();
    next.retired->insert_or_assign(key, Retired{record.request.requestDigest(), record.request.docId, record.receipt});
    const std::string baseKey = record.request.contentVersion;
    next.saves.erase(key);
    // Counted after the erase, or the cleared save would keep its own base in use. With two saves
    // over one base, the first clear leaves the base and the second drops it.
    const auto inUse = baseKeysInUse(next.saves);
    if (std::find(inUse.begin(), inUse.end(), baseKey) == inUse.end()) next.bases.erase(baseKey);
    persist(std::move(next));
}

void OrvDocumentEditJournal::dropUnusedBases() {
    Disk next = disk_;
    if (dropUnused(next)) persist(std::move(next));
}
