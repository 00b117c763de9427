// What the upload tests share: plans of fixed ids, and a scripted service behind the multipart
// client that records every request and answers from a queue.
#pragma once

#include "Common/Json.h"
#include "Common/OrvUpload.h"
#include "tests/uploads/UploadPlans.h"
#include "Server/uploads/OrvMultipartClient.h"
#include "Server/uploads/OrvRateGate.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Failures read as their kind, text, status and Retry-After in test output.
inline void PrintTo(const OrvMultipartError& e, std::ostream* out) {
    *out << json::encode(OrvUploadResponse::failureAnswer(e));
}

namespace uploadtest {

// The upload failure `call` throws; a test failure when it throws none.
template <class F>
OrvMultipartError failure(F&& call) {
    try {
        call();
    } catch (const OrvMultipartError& e) {
        return e;
    }
    ADD_FAILURE() << "no upload failure";
    return OrvMultipartError::failed("none");
}

// The parts a plan needs, each with the ETag "e<number>".
inline std::vector<OrvMultipartPart> allParts(const OrvMultipartPlan& plan) {
    std::vector<OrvMultipartPart> parts;
    for (std::int64_t n = 1; n <= plan.partCount(); ++n) parts.push_back({n, "\"e" + std::to_string(n) + "\"", plan.partBytes(n)});
    return parts;
}

inline platform::HttpResponse answer(long status, std::string body = "{}",
                                     std::optional<std::string> retryAfter = std::nullopt) {
    platform::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    if (retryAfter) response.headers.push_back({"Retry-After", *retryAfter});
    return response;
}

inline std::string partURL(const OrvMultipartPlan& plan, std::int64_t number, const std::string& uploadId) {
    return "https://storage.test/storage/attachments/" + plan.path() + "?partNumber=" + std::to_string(number) +
           "&uploadId=" + uploadId + "&sig=x";
}

// The create answer of `uploadId` with an address for each part.
inline platform::HttpResponse created(const OrvMultipartPlan& plan, const std::string& uploadId = "up-1") {
    json::Json urls = json::Json::array();
    for (std::int64_t n = 1; n <= plan.partCount(); ++n) urls.push_back(partURL(plan, n, uploadId));
    return answer(200, json::dump(json::Json{{"uploadId", uploadId}, {"partUrls", urls}}));
}

inline platform::HttpResponse listed(const std::vector<OrvMultipartPart>& parts) {
    json::Json list = json::Json::array();
    for (const auto& p : parts) list.push_back({{"partNumber", p.partNumber}, {"etag", p.etag}, {"size", p.size}});
    return answer(200, json::dump(json::Json{{"parts", list}}));
}

inline platform::HttpResponse success(bool ok = true) { return answer(200, ok ? R"({"success":true})" : R"({"success":false})"); }

// The service as a script: each request is recorded and answered by the next scripted answer
// (a call past the script fails the test and answers 500).
struct ScriptedService {
    struct Call {
        std::string route;
        std::string method;
        std::string body;
        std::string account;
    };
    std::vector<Call> calls;
    std::deque<std::function<platform::HttpResponse(const Call&)>> answers;
    std::optional<std::string> signedIn = kAccount;
    // Who is signed in once a request was sent (a sign-out or switch while it was out).
    std::optional<std::optional<std::string>> signedInAfter;
    OrvRateGate* gate = nullptr;

    void then(platform::HttpResponse response) {
        answers.push_back([response](const Call&) { return response; });
    }
    void then(std::function<platform::HttpResponse(const Call&)> respond) { answers.push_back(std::move(respond)); }
    // A request that got no answer.
    void thenLost() {
        answers.push_back([](const Call&) -> platform::HttpResponse { throw platform::HttpError(platform::HttpError::Kind::timeout, "lost"); });
    }

    OrvMultipartClient client() {
        return OrvMultipartClient(
            [this](std::string_view route, std::string_view method, std::string body, std::string_view account) {
                calls.push_back({std::string(route), std::string(method), std::move(body), std::string(account)});
                if (signedInAfter) signedIn = *signedInAfter;
                if (answers.empty()) {
                    ADD_FAILURE() << "unscripted request " << route;
                    return answer(500);
                }
                auto respond = std::move(answers.front());
                answers.pop_front();
                return respond(calls.back());
            },
            [this] { return signedIn; }, gate);
    }
};

}  // namespace uploadtest
