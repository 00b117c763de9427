// Fuzz entry point for the contract: record decoders, the row timestamp parser, the document
// read and usage decoders, the op-body key sets, the path builders and the name functions.
// The first input byte picks the target; the rest is its input. Any broken invariant aborts.
#include "Server/contract/ContractJson.h"
#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvContractAnswers.h"
#include "Server/contract/OrvContractDocuments.h"
#include "Server/contract/OrvContractSyncRows.h"
#include "Server/contract/OrvContractUploads.h"
#include "Server/contract/OrvDocumentRead.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvRowDate.h"
#include "Server/contract/OrvUsageAnswer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
    // The precision argument must be an int and is capped at 400 bytes. Printing also stops at the
    // first zero byte, so the text shown can be shorter than the size printed before it.
    std::fprintf(stderr, "invariant broken: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
                 static_cast<int>(input.size() > 400 ? 400 : input.size()), input.data());
    std::abort();
}

// A record that decodes must write bytes that read back to an equal record and write the same
// bytes again.
template <class R>
void roundTrip(std::string_view text) {
    // Declared outside the try block so that it outlives it; R therefore has to be default
    // constructible.
    R record;
    try {
        record = OrvContract::decodeBody<R>(text);
    } catch (const json::DecodeError&) {
        // Refused input is a normal outcome, as the checks concern only records that decode.
        return;
    }
    const std::string written = json::encode(record);
    // No handler surrounds this decode: if a record cannot read its own output, the DecodeError
    // escapes and ends the run like a broken invariant.
    const R back = json::decode<R>(written);
    if (!(back == record)) broken("record does not read back what it writes", text);
    if (json::encode(back) != written) broken("record writes different bytes the second time", text);
}

// Hands the same text to each record type in turn, so one input can exercise several decoders. A
// new record type is fuzzed only once it has a line here.
void records(std::string_view text) {
    using namespace OrvContract;
    roundTrip<Sync::ItemRow>(text);
    roundTrip<Sync::AttachmentFolderRow>(text);
    roundTrip<Sync::AttachmentRow>(text);
    roundTrip<Sync::VersionRow>(text);
    roundTrip<Sync::DocRow>(text);
    roundTrip<Sync::DocFolderRow>(text);
    roundTrip<Sync::AttachmentVersionRow>(text);
    roundTrip<DocReadResponse>(text);
    roundTrip<DocEditBaseResponse>(text);
    roundTrip<DocExternalSaveRequest>(text);
    roundTrip<DocExternalSaveReceipt>(text);
    roundTrip<PresignResponse>(text);
    roundTrip<ThumbnailUrlResponse>(text);
    roundTrip<AttachmentUsageResponse>(text);
    roundTrip<FileActivityResponse>(text);
    roundTrip<ErrorResponse>(text);
    roundTrip<StorageUploadURLRequest>(text);
    roundTrip<UploadUrlResponse>(text);
    roundTrip<MultipartCreateRequest>(text);
    roundTrip<MultipartCreateResponse>(text);
    roundTrip<MultipartSignPartsRequest>(text);
    roundTrip<MultipartSignPartsResponse>(text);
    roundTrip<MultipartListPartsRequest>(text);
    roundTrip<MultipartListPartsResponse>(text);
    roundTrip<MultipartCompleteRequest>(text);
    roundTrip<MultipartAbortRequest>(text);
    roundTrip<MultipartSuccessResponse>(text);
    roundTrip<MultipartRecoverRequest>(text);
    roundTrip<MultipartRecoverResponse>(text);
    roundTrip<Role>(text);
    roundTrip<ProjectLevel>(text);
}

// Feeds the date parser twice: first with the raw text as a JSON string, which works for any
// bytes, then with the text parsed as JSON, which also brings in numbers, null, booleans, arrays
// and objects.
void dates(std::string_view text) {
    (void)parseRowDate(json::Json(std::string(text)));
    try {
        const auto value = OrvContract::parseBody(text);
        (void)parseRowDate(value);
        // The input true, for example, parses as a boolean and must give no date.
        if (value.is_boolean() && parseRowDate(value)) broken("a boolean gave a date", text);
    } catch (const json::DecodeError&) {
    }
}

void documentRead(std::string_view text) {
    try {
        const auto read = OrvDocumentRead::decode(text);
        if (!OrvContract::isUUID(read.id) || !OrvContract::isUUID(read.spaceId)) broken("read without UUIDs", text);
        for (char c : read.id + read.spaceId)
            if (c >= 'A' && c <= 'Z') broken("read identifier not lower case", text);
        // Revisions stay below 2^53, the range in which a double holds each integer exactly:
        // 9007199254740991 passes and 9007199254740992 must have been refused.
        if (read.contentRev < 0 || read.contentRev >= (std::int64_t{1} << 53)) broken("revision off range", text);
        // The parsed time and its original text come as a pair: both present or both absent.
        if (read.updatedAt.has_value() != read.updatedAtWire.has_value()) broken("timestamp and text disagree", text);
    } catch (const OrvFeedError& e) {
        // A feed error is an accepted refusal only if its kind is decode.
        if (e.kind() != OrvFeedError::Kind::decode) broken("read failed with another kind", text);
    } catch (const json::DecodeError&) {
    }
    // Runs even when the read above was refused, and outside the try block, so an exception from
    // the usage decoder ends the run. Its counts are checked only when the result holds Answered.
    const auto usage = OrvUsageAnswer::decode(text);
    if (const auto* a = std::get_if<OrvUsageAnswer::Answered>(&usage.value()))
        if (a->shareLinks < 0 || a->versions < 0) broken("negative usage accepted", text);
}

void opBodies(std::string_view text) {
    try {
        const auto value = OrvContract::parseBody(text);
        // The verdict is dropped, because either answer is valid for arbitrary JSON; what is
        // tested is that admits copes with any value.
        for (const auto& [op, body] : OrvContract::Sync::opBodies()) (void)body.admits(value);
    } catch (const json::DecodeError&) {
    }
}

void paths(std::string_view text) {
    const std::string path = OrvContract::Paths::attachmentUsage(text);
    // Cuts the encoded identifier out of the path by dropping 17 leading and 6 trailing bytes.
    // Both numbers depend on the fixed text around it and must change together with it.
    const std::string_view segment = std::string_view(path).substr(17, path.size() - 17 - 6);
    for (char c : segment) {
        // The dot is not in this set, so an input of two dots cannot pass through as a path step;
        // it has to be percent-encoded.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '~' || c == '%';
        if (!ok) broken("path segment carries a raw character", text);
    }
    // A UUID consists of hex digits and dashes, which need no escaping, so it must come through
    // unchanged.
    if (OrvContract::isUUID(text) && segment != text) broken("UUID changed by the path builder", text);
}

// Derives three arguments from one input. The bytes before the first zero byte are the base and
// those after it the suffix; without a zero byte the suffix is empty. For "a.txt", a zero byte and
// " 2", the last byte is 0x32, whose low bit is 0, so whole is false.
void names(std::string_view data) {
    const auto cut = data.find('\0');
    const std::string_view base = data.substr(0, cut);
    const std::string_view suffix = cut == std::string_view::npos ? std::string_view{} : data.substr(cut + 1);
    // The last byte doubles as the flag and still remains part of the base or suffix.
    const bool whole = !data.empty() && (static_cast<unsigned char>(data.back()) & 1);
    // The name functions are tested on valid UTF-8 only, so other input is skipped and not
    // reported.
    if (!json::isValidUtf8(base) || !json::isValidUtf8(suffix)) return;

    const auto split = splitNameExtension(base);
    // Stem and extension must join up to exactly the base, which means the dot has to be kept in
    // one of them.
    if (split.stem + split.extension != base) broken("split loses characters", data);
    if (split.extension.size() > 11) broken("extension too long", data);

    const std::string name = composeFinderName(base, suffix, whole);
    const std::string extension = whole ? std::string() : split.extension;
    // Signed arithmetic lets an overlong suffix make the budget negative instead of wrapping to a
    // huge value. With suffix " 2" and extension ".txt" it is 255 - 2 - 4 = 249.
    const auto budget = 255 - static_cast<std::int64_t>(utf16Length(suffix)) -
                        static_cast<std::int64_t>(utf16Length(extension));
    // The limit of 255 UTF-16 units is demanded only if at least 8 remain for the stem, since
    // suffix and extension must survive uncut either way.
    if (budget >= 8 && utf16Length(name) > 255) broken("composed name longer than 255 units", data);
    const std::string tail = std::string(suffix) + extension;
    // The size comparison comes first so that the subtraction after it cannot wrap below zero.
    if (name.size() < tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        broken("composed name lost its suffix or extension", data);
    if (!json::isValidUtf8(name)) broken("composed name is not UTF-8", data);

    (void)nameTrimSet.trimmed(base);
    (void)lowercasedForNameComparison(base);
}

}  // namespace

// Any first byte is usable because it is taken modulo 6: a file starting with a brace, 123, goes
// to opBodies without that brace. A seventh target needs a new modulus here and in both places
// where FuzzDriver.cpp uses 6.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
    case 0:
        records(input);
        break;
    case 1:
        dates(input);
        break;
    case 2:
        documentRead(input);
        break;
    case 3:
        opBodies(input);
        break;
    case 4:
        paths(input);
        break;
    case 5:
        names(input);
        break;
    }
    return 0;
}
