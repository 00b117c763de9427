// The host's client of the service's upload routes. The extension sends the bytes straight to
// signed storage addresses; the host asks the service for those addresses and tells it when an
// upload starts, ends or is given up. Each step is one authenticated JSON request through
// `request`; every failure is an OrvMultipartError whose case tells the upload steps whether the
// service definitely refused (failed, http), whether the step's outcome is open (a wait naming the
// stage), or whether the signed-in account changed. The client never retries; a route the service
// rate-limited is held in the rate gate and answered locally while the hold lasts.
//
// The client has no mutable state and no lock: any number of threads may use it at once.
#pragma once

#include "Common/OrvUpload.h"

#include "platform/HttpClient.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class OrvRateGate;

// The tests of a refusal's answer body; a body that is not a JSON object, lacks the member or
// holds another type fails the test (never an error).
struct OrvUploadRefusal {
    static bool storageLimitCode(std::string_view body);     // "code": "STORAGE_LIMIT"
    static bool fileTooLargeCode(std::string_view body);     // "code": "FILE_TOO_LARGE"
    static bool singlePutTooLargeCode(std::string_view body);  // "code": "SINGLE_PUT_TOO_LARGE"
    // "error": "Storage limit exceeded" with "usedBytes" and "limitBytes" both JSON numbers.
    static bool spaceFull(std::string_view body);
};

class OrvMultipartClient {
public:
    // Sends one request of a route ("create", "list-parts", "sign-parts", "complete", "recover",
    // "upload-url") with a method ("POST", or "DELETE" on "complete" for an abort), the body and the
    // account it is sent for, and answers whatever status came; throws when no answer came.
    using Request = std::function<platform::HttpResponse(std::string_view route, std::string_view method,
                                                         std::string body, std::string_view account)>;
    // The signed-in user id, or none.
    using Account = std::function<std::optional<std::string>()>;

    OrvMultipartClient(Request request, Account account, OrvRateGate* gate);

    // The upload id and the address of each part (1...partCount).
    std::pair<std::string, std::map<std::int64_t, std::string>> create(const OrvMultipartPlan& plan) const;
    // The parts the service holds, sorted by part number.
    std::vector<OrvMultipartPart> listParts(const OrvMultipartPlan& plan, const std::string& uploadId) const;
    // The address of each requested part, exactly those.
    std::map<std::int64_t, std::string> signParts(const OrvMultipartPlan& plan, const std::string& uploadId,
                                                  const std::vector<std::int64_t>& partNumbers) const;
    void complete(const OrvMultipartPlan& plan, const std::string& uploadId,
                  const std::vector<OrvMultipartPart>& parts) const;
    // Whether the service reports the upload completed.
    bool recover(const OrvMultipartPlan& plan, const std::string& uploadId,
                 const std::vector<OrvMultipartPart>& parts) const;
    void abort(const OrvMultipartPlan& plan, const std::string& uploadId) const;
    // The single-request upload address (plans of 1 to 16 MiB that are not saves).
    std::string uploadURL(const OrvMultipartPlan& plan) const;

    // The one sender of every route. With `unconfirmedOnFailure` (create, complete, abort) a lost
    // answer, an account change while the request was out and a 5xx answer are a wait naming the
    // stage ("abort" for the DELETE, else the route), since the service may have acted.
    std::string send(std::string_view route, std::string_view method, const OrvMultipartPlan& plan,
                     std::string body, bool unconfirmedOnFailure) const;

    // A recover answer read strictly: an object with exactly one member, "completed", a boolean.
    static std::optional<bool> recoverAnswer(std::string_view body);
    // A Retry-After header read as whole seconds: an optionally signed decimal integer that fits
    // 64 bits and nothing else; none for an absent or empty header, a date or anything else.
    static std::optional<std::int64_t> retryAfterSeconds(const std::optional<std::string>& header);
    // failed("Invalid upload ID") unless the id holds 1 to 1024 UTF-8 bytes.
    static void checkUploadId(const std::string& uploadId);

private:
    Request request_;
    Account account_;
    OrvRateGate* gate_;
};
