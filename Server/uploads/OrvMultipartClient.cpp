/*
 * Turns each step of a multipart or single-request upload into one JSON request and reads the
 * answer into addresses, part lists or a yes or no. Each step checks its inputs, then goes through
 * send, which compares the account before and after the request, consults and feeds the rate gate,
 * and turns bad statuses into errors. A multipart upload starts with create, whose upload id the
 * later calls need, uses listParts and signParts as required, and ends with complete. A completion
 * left open is settled by recover, and abort gives the upload up.
 */
#include "Server/uploads/OrvMultipartClient.h"

#include "Server/contract/OrvContractUploads.h"
#include "Server/uploads/OrvRateGate.h"
#include "Server/uploads/OrvUploadsDetail.h"

#include "Common/Json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <set>

namespace {

constexpr const char* bucket = "attachments";

using orvuploads::logger;

// A parse error and valid JSON that is no object, such as [] or 5, both become none, so callers
// test one condition for every unusable body.
std::optional<json::Json> parsedObject(std::string_view body) {
    try {
        auto value = json::parse(body);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool hasCode(std::string_view body, std::string_view code) {
    auto object = parsedObject(body);
    if (!object) return false;
    auto member = object->find("code");
    // The type test must come before get, which throws for a number or null.
    return member != object->end() && member->is_string() && member->get<std::string>() == code;
}

// Works on its own copy, so a caller's const list keeps its order; equal part numbers stay in the
// order given.
std::vector<OrvMultipartPart> sortedParts(std::vector<OrvMultipartPart> parts) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const OrvMultipartPart& a, const OrvMultipartPart& b) { return a.partNumber < b.partNumber; });
    return parts;
}

// A complete or abort answer must be {"success": true}; anything else leaves the step open.
void requireSuccess(const std::string& body, std::string_view stage) {
    try {
        if (json::decode<OrvContract::MultipartSuccessResponse>(body).success) return;
    } catch (const json::DecodeError&) {
    }
    throw OrvMultipartError::unconfirmed(std::string(stage));
}

// Runs before a complete or recover request is sent, so a gap in the parts is a definite failure
// and not an open outcome.
void requireNoMissingParts(const OrvMultipartPlan& plan, const std::vector<OrvMultipartPart>& parts) {
    if (!plan.missingParts(parts).empty()) throw OrvMultipartError::failed("Upload is incomplete");
}

}  // namespace

// ---- refusal bodies --------------------------------------------------------------------------

bool OrvUploadRefusal::storageLimitCode(std::string_view body) { return hasCode(body, "STORAGE_LIMIT"); }
bool OrvUploadRefusal::fileTooLargeCode(std::string_view body) { return hasCode(body, "FILE_TOO_LARGE"); }
bool OrvUploadRefusal::singlePutTooLargeCode(std::string_view body) { return hasCode(body, "SINGLE_PUT_TOO_LARGE"); }

// Recognised by message and shape instead of a code: the text must match to the letter and both
// numbers must be present, though their values are not read.
bool OrvUploadRefusal::spaceFull(std::string_view body) {
    auto object = parsedObject(body);
    if (!object) return false;
    auto error = object->find("error");
    auto used = object->find("usedBytes");
    auto limit = object->find("limitBytes");
    return error != object->end() && error->is_string() && error->get<std::string>() == "Storage limit exceeded" &&
           used != object->end() && used->is_number() && limit != object->end() && limit->is_number();
}

// ---- the client ------------------------------------------------------------------------------

OrvMultipartClient::OrvMultipartClient(Request request, Account account, OrvRateGate* gate)
    : request_(std::move(request)), account_(std::move(account)), gate_(gate) {}

void OrvMultipartClient::checkUploadId(const std::string& uploadId) {
    if (uploadId.empty() || uploadId.size() > 1024) throw OrvMultipartError::failed("Invalid upload ID");
}

std::optional<std::int64_t> OrvMultipartClient::retryAfterSeconds(const std::optional<std::string>& header) {
    if (!header || header->empty()) return std::nullopt;
    // One optional sign, then digits only: "+7" and "-3" read, "+-3" and "-+3" do not.
    std::string_view text = *header;
    // from_chars reads a leading minus but no plus, so the plus is removed here and remembered, to
    // refuse a second sign behind it.
    const bool plus = text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || !(text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) return std::nullopt;
    if (text.front() == '-' && (plus || text.size() < 2 || text[1] < '0' || text[1] > '9')) return std::nullopt;
    std::int64_t value = 0;
    // The number must use up the whole text: "120" gives 120, "7 " stops at the space and gives
    // none, and a value beyond 64 bits reports an error and gives none. A negative value is
    // returned as it is.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<bool> OrvMultipartClient::recoverAnswer(std::string_view body) {
    auto object = parsedObject(body);
    // The member count is part of the test: {"completed": true} reads as true, but the same object
    // with one more member gives none, which recover treats as open.
    if (!object || object->size() != 1) return std::nullopt;
    auto completed = object->find("completed");
    if (completed == object->end() || !completed->is_boolean()) return std::nullopt;
    return completed->get<bool>();
}

std::string OrvMultipartClient::send(std::string_view route, std::string_view method, const OrvMultipartPlan& plan,
                                     std::string body, bool unconfirmedOnFailure) const {
    // An abort travels as DELETE on "complete", so the method decides the stage name; the route
    // alone would report an open abort as an open completion.
    const std::string stage = method == "DELETE" ? "abort" : std::string(route);
    plan.validate();
    // Failures before the request are definite even for steps that change something, because
    // nothing has been sent. They are thrown without looking at unconfirmedOnFailure.
    auto signedIn = account_();
    if (!signedIn || *signedIn != plan.ownerDomain) throw OrvMultipartError::accountChanged();
    if (gate_) {
        // A held route answers as if the service had said 429, with the time left as the wait, and
        // no request goes out.
        if (auto left = gate_->remaining(plan.ownerDomain, route)) throw OrvMultipartError::http(429, *left);
    }

    platform::HttpResponse answer;
    try {
        answer = request_(route, method, std::move(body), plan.ownerDomain);
    } catch (...) {
        // An exception does not show that the request never arrived, so a step that may have
        // changed something is reported as open. Other steps pass the original exception on.
        if (unconfirmedOnFailure) throw OrvMultipartError::unconfirmed(stage);
        throw;
    }
    // The account is read again because the user may have signed out or switched while the request
    // was out. Even a 2xx answer is then not used.
    signedIn = account_();
    if (!signedIn || *signedIn != plan.ownerDomain) {
        if (unconfirmedOnFailure) throw OrvMultipartError::unconfirmed(stage);
        throw OrvMultipartError::accountChanged();
    }

    const auto retryAfter = retryAfterSeconds(answer.header("Retry-After"));
    // The hold is set before the throws below, so it is recorded whichever error this call ends
    // in. A 429 holds even without a readable Retry-After, a 503 only with one. For example,
    // create answered by 503 and "30" passes 30 to the gate and then throws unconfirmed, while
    // listParts throws http with 503 and 30.
    if (answer.status == 429 || (answer.status == 503 && retryAfter)) {
        if (gate_) gate_->hold(plan.ownerDomain, route, retryAfter);
        logger().error("Orv rate-limited or unavailable multipart %{public}s (Retry-After %{public}s); holding that route",
                       route, retryAfter ? std::to_string(*retryAfter) : std::string("none"));
    }
    if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
    // A 4xx is left out because it counts as a definite refusal: a 429 on create ends as an http
    // error, not as an open outcome.
    if (unconfirmedOnFailure && answer.status >= 500) throw OrvMultipartError::unconfirmed(stage);

    const bool post = method == "POST";
    // The method test matters because an abort uses this route too, and its 403 must not be given
    // the completion's message.
    if (route == "complete" && post && answer.status == 403 && OrvUploadRefusal::storageLimitCode(answer.body))
        throw OrvMultipartError::failed(std::string(OrvMultipartError::storageLimitMessage));
    if (route == "create" && post && answer.status == 413 && OrvUploadRefusal::fileTooLargeCode(answer.body))
        throw OrvMultipartError::failed(std::string(OrvMultipartError::planFileTooLargeMessage));
    if (route == "create" && post && answer.status == 403 && OrvUploadRefusal::spaceFull(answer.body))
        throw OrvMultipartError::failed(std::string(OrvMultipartError::spaceFullMessage));
    // Two refusals share status 413 on this route, so the code in the body picks the message; a
    // 413 with neither code ends as the plain http error.
    if (route == "upload-url" && answer.status == 413 && OrvUploadRefusal::singlePutTooLargeCode(answer.body))
        throw OrvMultipartError::failed(std::string(OrvMultipartError::singlePutUnavailableMessage));
    if (route == "upload-url" && answer.status == 413 && OrvUploadRefusal::fileTooLargeCode(answer.body))
        throw OrvMultipartError::failed(std::string(OrvMultipartError::planFileTooLargeMessage));
    if (route == "upload-url" && answer.status == 403 && OrvUploadRefusal::spaceFull(answer.body))
        throw OrvMultipartError::failed(std::string(OrvMultipartError::spaceFullMessage));
    throw OrvMultipartError::http(answer.status, retryAfter);
}

std::pair<std::string, std::map<std::int64_t, std::string>> OrvMultipartClient::create(
    const OrvMultipartPlan& plan) const {
    // Validated here as well as in send, because the part count and the request are worked out
    // before send sees the plan.
    plan.validate();
    const std::int64_t count = plan.partCount();
    // The fields are filled by position, so their order must follow the contract's struct.
    OrvContract::MultipartCreateRequest request{bucket,   plan.path(),   plan.contentType, count,
                                                plan.spaceId, plan.size};
    const std::string body = send("create", "POST", plan, json::encode(request), true);
    // The service may have made the upload whatever this answer holds: an unreadable or
    // inconsistent one leaves the outcome open.
    try {
        auto answer = json::decode<OrvContract::MultipartCreateResponse>(body);
        checkUploadId(answer.uploadId);
        // The counts must agree before the loop indexes the list. With a count of 3, parts 1, 2
        // and 3 read entries 0, 1 and 2; a shorter list would be read past its end.
        if (static_cast<std::int64_t>(answer.partUrls.size()) != count) throw OrvMultipartError::unconfirmed("create");
        std::map<std::int64_t, std::string> urls;
        for (std::int64_t number = 1; number <= count; ++number)
            urls.emplace(number, OrvMultipartURL::validate(answer.partUrls[static_cast<std::size_t>(number - 1)],
                                                           number, answer.uploadId, plan.path()));
        return {answer.uploadId, std::move(urls)};
    } catch (const std::exception&) {
        throw OrvMultipartError::unconfirmed("create");
    }
}

std::vector<OrvMultipartPart> OrvMultipartClient::listParts(const OrvMultipartPlan& plan,
                                                            const std::string& uploadId) const {
    checkUploadId(uploadId);
    OrvContract::MultipartListPartsRequest request{bucket, plan.path(), uploadId, plan.spaceId};
    // The false means that a lost answer leaves no outcome to settle, so an exception from the
    // request comes out as it was thrown.
    const auto answer =
        json::decode<OrvContract::MultipartListPartsResponse>(send("list-parts", "POST", plan, json::encode(request), false));
    std::vector<OrvMultipartPart> parts;
    parts.reserve(answer.parts.size());
    for (const auto& part : answer.parts) parts.push_back({part.partNumber, part.etag, part.size});
    (void)plan.missingParts(parts);
    return sortedParts(std::move(parts));
}

std::map<std::int64_t, std::string> OrvMultipartClient::signParts(const OrvMultipartPlan& plan,
                                                                  const std::string& uploadId,
                                                                  const std::vector<std::int64_t>& partNumbers) const {
    plan.validate();
    checkUploadId(uploadId);
    const std::int64_t count = plan.partCount();
    // A set drops repeats and sorts, so its size exposes duplicates and its ends are the smallest
    // and largest number. With a count of 3, {3, 1} passes, {2, 2} fails on size 1 against 2, and
    // {0} or {4} fails on range. The empty test must come first, since an empty set has no ends to
    // read.
    const std::set<std::int64_t> wanted(partNumbers.begin(), partNumbers.end());
    if (partNumbers.empty() || wanted.size() != partNumbers.size() || *wanted.begin() < 1 || *wanted.rbegin() > count)
        throw OrvMultipartError::failed("Invalid requested parts");
    OrvContract::MultipartSignPartsRequest request{bucket, plan.path(), uploadId, partNumbers, plan.spaceId};
    const auto answer =
        json::decode<OrvContract::MultipartSignPartsResponse>(send("sign-parts", "POST", plan, json::encode(request), false));
    // Equal counts, together with the loop's refusal of foreign and repeated numbers, prove that
    // each requested part gets exactly one address, in whatever order the service lists them.
    if (answer.partUrls.size() != partNumbers.size()) throw OrvMultipartError::failed("Missing signed parts");
    std::map<std::int64_t, std::string> urls;
    for (const auto& signedPart : answer.partUrls) {
        if (!wanted.count(signedPart.partNumber) || urls.count(signedPart.partNumber))
            throw OrvMultipartError::failed("Unexpected signed part");
        urls.emplace(signedPart.partNumber,
                     OrvMultipartURL::validate(signedPart.url, signedPart.partNumber, uploadId, plan.path()));
    }
    return urls;
}

void OrvMultipartClient::complete(const OrvMultipartPlan& plan, const std::string& uploadId,
                                  const std::vector<OrvMultipartPart>& parts) const {
    checkUploadId(uploadId);
    requireNoMissingParts(plan, parts);
    OrvContract::MultipartCompleteRequest request;
    request.bucket = bucket;
    request.path = plan.path();
    request.uploadId = uploadId;
    // Parts go out by ascending number whatever order the caller held them in: 3, 1, 2 is sent as
    // 1, 2, 3.
    for (const auto& part : sortedParts(parts)) request.parts.push_back({part.etag, part.partNumber});
    request.spaceId = plan.spaceId;
    request.fileSize = plan.size;
    requireSuccess(send("complete", "POST", plan, json::encode(request), true), "complete");
}

bool OrvMultipartClient::recover(const OrvMultipartPlan& plan, const std::string& uploadId,
                                 const std::vector<OrvMultipartPart>& parts) const {
    checkUploadId(uploadId);
    requireNoMissingParts(plan, parts);
    OrvContract::MultipartRecoverRequest request;
    request.bucket = bucket;
    request.path = plan.path();
    request.uploadId = uploadId;
    request.spaceId = plan.spaceId;
    request.fileSize = plan.size;
    for (const auto& part : sortedParts(parts)) request.parts.push_back({part.partNumber, part.etag, part.size});
    std::string body;
    try {
        // Sent without the unconfirmed flag because the catch below replaces every error anyway, a
        // definite refusal or a held route included. The stage is "complete", as the question
        // still open is whether the completion took effect.
        body = send("recover", "POST", plan, json::encode(request), false);
    } catch (...) {
        // Whatever kept the answer away, the completion stays unconfirmed.
        throw OrvMultipartError::unconfirmed("complete");
    }
    // A false is a real answer, that the upload is not completed, and is returned; an answer in
    // another form throws.
    if (auto completed = recoverAnswer(body)) return *completed;
    throw OrvMultipartError::unconfirmed("complete");
}

void OrvMultipartClient::abort(const OrvMultipartPlan& plan, const std::string& uploadId) const {
    checkUploadId(uploadId);
    OrvContract::MultipartAbortRequest request{bucket, plan.path(), uploadId, plan.spaceId};
    // The gate is asked and fed under the route "complete", the same one a completion uses for
    // this account.
    requireSuccess(send("complete", "DELETE", plan, json::encode(request), true), "abort");
}

std::string OrvMultipartClient::uploadURL(const OrvMultipartPlan& plan) const {
    // Saves and sizes out of range fail before any request, with the same message as a service
    // that cannot offer a single put.
    if (plan.isSave() || plan.size < 1 || plan.size > OrvMultipartPlan::singlePutMaximumSize)
        throw OrvMultipartError::failed(std::string(OrvMultipartError::singlePutUnavailableMessage));
    OrvContract::StorageUploadURLRequest request{bucket, plan.path(), plan.contentType, plan.spaceId, plan.size};
    std::string body;
    try {
        body = send("upload-url", "POST", plan, json::encode(request), false);
    } catch (const OrvMultipartError& e) {
        // A 400 or 404 is reported as this way of uploading being unavailable. Other errors, among
        // them the refusals send has already given a message, are rethrown unchanged.
        if (e.kind() == OrvMultipartError::Kind::http && (e.status() == 400 || e.status() == 404))
            throw OrvMultipartError::failed(std::string(OrvMultipartError::singlePutUnavailableMessage));
        throw;
    }
    OrvContract::UploadUrlResponse answer;
    try {
        // An unreadable answer is a definite failure here, where create would leave the outcome
        // open; each matches the flag it passes to send.
        answer = json::decode<OrvContract::UploadUrlResponse>(body);
    } catch (const json::DecodeError&) {
        throw OrvMultipartError::failed("Invalid upload URL response");
    }
    return OrvSinglePutURL::validate(answer.uploadUrl, plan.path());
}
