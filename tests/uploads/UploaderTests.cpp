// The extension's uploader driven against a scripted engine and a storage double: which steps it
// asks for, which bytes go where, what it does with waits, holds, expired addresses and answers
// that would send the user's bytes elsewhere.
#include "Extension/OrvUploader.h"

#include "Common/CommonError.h"
#include "Extension/DomainConnection.h"
#include "Extension/SharedUploadSettings.h"
#include "platform/AsciiText.h"
#include "platform/SharedDefaults.h"
#include "platform/HttpClient.h"
#include "platform/Sleeper.h"
#include "tests/platform/TestFolder.h"
#include "tests/uploads/UploadTesting.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace {

using Step = OrvUploadRequest::Command::Step;

using uploadtest::MiB;

// Signed storage: keeps the bytes each PUT carried (read from the request's file range), answers
// an ETag per part, and refuses addresses the test marks expired.
class FakeStorage final : public platform::HttpClient {
public:
    struct Put {
        std::string url;
        std::string bytes;
        bool credential = false;
        bool followRedirects = false;
    };

    platform::HttpResponse send(const platform::HttpRequest& request) const override {
        std::lock_guard guard(mutex);
        Put put{request.url, {}, false, request.followRedirects};
        for (const auto& header : request.headers)
            if (header.name == "Authorization" || header.name == "Cookie" || header.name == "apikey") put.credential = true;
        if (request.bodyFile) {
            std::ifstream in(request.bodyFile->path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(request.bodyFile->offset));
            put.bytes.resize(request.bodyFile->length);
            in.read(put.bytes.data(), static_cast<std::streamsize>(put.bytes.size()));
        } else {
            put.bytes = request.body;
        }
        puts.push_back(put);
        platform::HttpResponse response;
        if (expired.count(request.url)) {
            response.status = 403;
            return response;
        }
        held[request.url.substr(0, request.url.find("&sig="))] = put.bytes;
        response.status = 200;
        response.headers.push_back({"ETag", "\"e" + std::to_string(puts.size()) + "\""});
        return response;
    }

    mutable std::mutex mutex;
    mutable std::vector<Put> puts;
    mutable std::map<std::string, std::string> held;  // address without its signature -> bytes
    std::set<std::string> expired;
};

// The engine as a script: a small host that answers each step from its own state, with hooks a
// test uses to answer a step otherwise.
struct FakeEngine {
    OrvMultipartPlan plan = uploadtest::newFile();
    bool singlePutOffered = true;
    std::string uploadId;  // empty until created
    bool completed = false;
    std::vector<OrvMultipartPart> storageParts;  // what "list" answers
    std::vector<OrvMultipartPart> completedParts;
    std::optional<std::string> recordedDigest;
    int signature = 0;  // each signing gives new addresses
    std::vector<OrvUploadRequest> requests;
    // Answers a step before the host does, when it returns an answer.
    std::function<std::optional<OrvUploadResponse>(const OrvUploadRequest&)> intercept;

    FakeEngine() { plan.partSize = 4; }

    std::string address(std::int64_t number) {
        return "https://storage.test/storage/" + plan.path() + "?partNumber=" + std::to_string(number) +
               "&uploadId=" + uploadId + "&sig=" + std::to_string(++signature);
    }

    std::vector<Step> steps() const {
        std::vector<Step> out;
        for (const auto& r : requests) out.push_back(r.command.step);
        return out;
    }

    OrvUploadResponse operator()(const OrvUploadRequest& request) {
        requests.push_back(request);
        if (intercept)
            if (auto answer = intercept(request)) return *answer;
        const auto& c = request.command;
        switch (c.step) {
            case Step::prepare:
                plan.size = request.size;
                plan.fileName = request.name;
                return OrvUploadResponse::planAnswer(plan);
            case Step::presign:
                if (!singlePutOffered)
                    return OrvUploadResponse::failureAnswer(
                        OrvMultipartError::failed(std::string(OrvMultipartError::singlePutUnavailableMessage)));
                return OrvUploadResponse::signedAddressesAnswer(
                    {{1, "https://storage.test/storage/" + plan.path() + "?sig=" + std::to_string(++signature)}});
            case Step::recover: {
                OrvMultipartRecovery r;
                r.uploadId = uploadId;
                r.verdict = completed         ? OrvMultipartRecovery::Verdict::completed
                            : uploadId.empty() ? OrvMultipartRecovery::Verdict::notStarted
                                               : OrvMultipartRecovery::Verdict::openForParts;
                r.digest = recordedDigest;
                return OrvUploadResponse::recoveryAnswer(r);
            }
            case Step::create: {
                uploadId = "up-1";
                recordedDigest = c.digest;
                std::map<std::int64_t, std::string> urls;
                for (std::int64_t n = 1; n <= plan.partCount(); ++n) urls[n] = address(n);
                return OrvUploadResponse::createdAnswer(uploadId, urls);
            }
            case Step::list: return OrvUploadResponse::partsAnswer(storageParts);
            case Step::sign: {
                std::map<std::int64_t, std::string> urls;
                for (auto n : *c.partNumbers) urls[n] = address(n);
                return OrvUploadResponse::signedAddressesAnswer(urls);
            }
            case Step::complete:
                completed = true;
                completedParts = *c.parts;
                recordedDigest = c.digest;
                return OrvUploadResponse::completedAnswer();
            case Step::registerUpload: {
                DomainService::Entry entry;
                entry.name = plan.fileName.value_or("saved");
                entry.size = plan.size;
                return OrvUploadResponse::itemAnswer(entry);
            }
        }
        return OrvUploadResponse::failureAnswer(OrvMultipartError::failed("unknown step"));
    }
};

class Uploader : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& bytes) {
        auto path = folder / ("f" + std::to_string(++files));
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    OrvUploader::Result run(const std::filesystem::path& path, std::optional<std::string> identity = std::nullopt) {
        OrvUploader uploader([this](const OrvUploadRequest& r) { return engine(r); }, storage, sleeper, clock);
        OrvUploader::Options options;
        options.uploadLimit = limit;
        options.file = path;
        options.parent = DomainService::ItemIdentifier(7);
        options.name = "a.bin";
        options.identity = std::move(identity);
        options.wait = std::chrono::seconds(60);
        options.pausedUntil = pausedUntil;
        return uploader.upload(options, [this](std::string_view line) { lines.emplace_back(line); });
    }

    // The failure line of a run that must fail.
    std::string failure(const std::filesystem::path& path) {
        try {
            run(path);
        } catch (const OrvUploader::Failure& e) {
            return e.what();
        }
        ADD_FAILURE() << "the upload did not fail";
        return {};
    }

    // The bytes storage holds for each part, joined in part order.
    std::string storedParts() {
        std::string out;
        for (std::int64_t n = 1; n <= engine.plan.partCount(); ++n) {
            bool found = false;
            for (const auto& [url, bytes] : storage->held)
                if (url.find("?partNumber=" + std::to_string(n) + "&") != std::string::npos) {
                    out += bytes;
                    found = true;
                }
            EXPECT_TRUE(found) << "part " << n;
        }
        return out;
    }

    platform::testing::TestFolder folder;
    int files = 0;
    FakeEngine engine;
    std::function<std::int64_t()> limit;  // the speed limit, unset: none
    std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::RecordingSleeper> sleeper = std::make_shared<platform::RecordingSleeper>(clock);
    std::vector<std::string> lines;
    std::function<std::optional<platform::WallTime>()> pausedUntil;
};

TEST_F(Uploader, SmallNewFileGoesUpInOneRequestWithoutCredentials) {
    const std::string bytes = "hello, storage";
    auto result = run(file(bytes));
    EXPECT_EQ(engine.steps(), (std::vector<Step>{Step::prepare, Step::presign, Step::complete, Step::registerUpload}));
    ASSERT_EQ(storage->puts.size(), 1u);
    EXPECT_EQ(storage->puts[0].bytes, bytes);
    EXPECT_FALSE(storage->puts[0].credential);
    EXPECT_FALSE(storage->puts[0].followRedirects);
    EXPECT_EQ(engine.completedParts.size(), 1u);
    EXPECT_EQ(*engine.requests.back().command.uploadId, OrvMultipartPlan::singlePutUploadId);
    // The digest is the SHA-256 of the bytes, and every step carries the plan of prepare.
    EXPECT_EQ(*engine.recordedDigest, OrvUploader::sha256OfFile(folder / "f1"));
    for (std::size_t i = 1; i < engine.requests.size(); ++i) EXPECT_EQ(engine.requests[i].command.plan, engine.plan);
    EXPECT_EQ(result.entry.name, "a.bin");
    EXPECT_TRUE(OrvMultipartPlan::isLowerCaseUUID(result.identity));
    EXPECT_EQ(lines.front(), "upload identity " + result.identity);
}

// The file's digest is read ahead in blocks of 1 MiB: sizes around and across those blocks give
// the SHA-256 of the whole file, and a file that cannot be read is named.
TEST_F(Uploader, TheDigestCoversEveryByteWhateverTheSize) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                                   (std::size_t{3} << 20) + 5}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
        EXPECT_EQ(OrvUploader::sha256OfFile(file(bytes)), platform::hexEncoded(digest, length)) << size << " bytes";
    }
    try {
        OrvUploader::sha256OfFile(folder / "missing");
        ADD_FAILURE() << "a missing file has no digest";
    } catch (const OrvUploader::Failure& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read"), std::string::npos) << e.what();
    }
}

// A speed limit holds each request until the limit has paid for its bytes: the waits add up to the
// file's bytes over the limit, the parts sent at once sharing one budget; no limit, no wait.
TEST_F(Uploader, ASpeedLimitPacesTheBytesAndNoLimitSendsAtOnce) {
    using namespace std::chrono;
    auto waited = [this] {
        duration<double> total{};
        for (const auto& wait : sleeper->sleeps()) total += wait;
        return total.count();
    };
    const std::string fiveMiB(5 * MiB, 'x');
    engine.plan.partSize = 64 * MiB;
    int asked = 0;
    limit = [&] { return ++asked, std::int64_t{500'000}; };
    run(file(fiveMiB));
    ASSERT_EQ(storage->puts.size(), 1u);
    EXPECT_GE(waited(), 10.0);
    EXPECT_NEAR(waited(), 5.0 * 1024 * 1024 / 500'000, 0.01);
    EXPECT_EQ(asked, 1);

    for (const std::int64_t none : {0, -1}) {
        sleeper = std::make_shared<platform::RecordingSleeper>(clock);
        limit = [none] { return none; };
        run(file(fiveMiB));
        EXPECT_TRUE(sleeper->sleeps().empty()) << none;
    }
    // Six parts, four at a time, at 4 bytes a second: 21 bytes take 5.25 s of one budget, and each
    // part is asked for the limit afresh.
    engine = FakeEngine();
    engine.singlePutOffered = false;
    sleeper = std::make_shared<platform::RecordingSleeper>();  // the clock stands still: no part is paid by time
    asked = 0;
    limit = [&] { return ++asked, std::int64_t{4}; };
    run(file("0123456789abcdefghij-"));
    EXPECT_EQ(asked, 6);
    double longest = 0;
    for (const auto& wait : sleeper->sleeps()) longest = std::max(longest, duration<double>(wait).count());
    EXPECT_NEAR(longest, 21.0 / 4, 0.01);
}

TEST_F(Uploader, LargerFileGoesUpInPartsReadFromTheFile) {
    engine.singlePutOffered = false;
    const std::string bytes = "0123456789abcdefghij-";  // 6 parts of 4 bytes, the last of 1
    run(file(bytes));
    EXPECT_EQ(engine.steps(), (std::vector<Step>{Step::prepare, Step::presign, Step::recover, Step::create,
                                                 Step::complete, Step::registerUpload}));
    EXPECT_EQ(storage->puts.size(), 6u);
    EXPECT_EQ(storedParts(), bytes);
    ASSERT_EQ(engine.completedParts.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(engine.completedParts[i].partNumber, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(engine.completedParts[i].size, i < 5 ? 4 : 1);
    }
    for (const auto& put : storage->puts) EXPECT_FALSE(put.credential);
}

TEST_F(Uploader, SizesAroundTheSingleRequestLimit) {
    // Empty files and files over 16 MiB go up as a multipart upload; the engine is not asked to
    // presign them. (The file is sparse: its size is what counts here.)
    struct Case {
        std::int64_t size;
        bool presigned;
    } cases[] = {{0, false}, {1, true}, {16 * MiB, true}, {16 * MiB + 1, false}};
    for (const auto& c : cases) {
        FakeEngine fresh;
        fresh.plan.partSize = 64 * MiB;
        engine = fresh;
        storage->puts.clear();
        auto path = folder / ("sparse" + std::to_string(c.size));
        { std::ofstream(path, std::ios::binary); }
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(c.size));
        run(path);
        const auto steps = engine.steps();
        EXPECT_EQ(std::count(steps.begin(), steps.end(), Step::presign), c.presigned ? 1 : 0) << c.size;
        EXPECT_EQ(std::count(steps.begin(), steps.end(), Step::create), c.presigned ? 0 : 1) << c.size;
        ASSERT_EQ(storage->puts.size(), 1u) << c.size;
        EXPECT_EQ(static_cast<std::int64_t>(storage->puts[0].bytes.size()), c.size);
    }
}

TEST_F(Uploader, ResumeSendsOnlyThePartsStorageLacks) {
    engine.singlePutOffered = false;
    const std::string bytes = "aaaabbbbccccdddd";
    auto path = file(bytes);
    engine.plan.size = 16;
    engine.uploadId = "up-1";
    engine.recordedDigest = OrvUploader::sha256OfFile(path);
    engine.storageParts = {{1, "\"x1\"", 4}, {3, "\"x3\"", 4}};
    run(path, "4d4b7b43-2f5e-4d59-9b8c-3a57c4a1f001");
    EXPECT_EQ(engine.requests[0].identity, "4d4b7b43-2f5e-4d59-9b8c-3a57c4a1f001");
    ASSERT_EQ(storage->puts.size(), 2u);
    std::set<std::string> sent{storage->puts[0].bytes, storage->puts[1].bytes};
    EXPECT_EQ(sent, (std::set<std::string>{"bbbb", "dddd"}));
    ASSERT_EQ(engine.completedParts.size(), 4u);
    EXPECT_EQ(engine.completedParts[0].etag, "\"x1\"");
    EXPECT_EQ(engine.completedParts[2].etag, "\"x3\"");

    // An identity whose record holds other bytes is refused before anything is sent.
    FakeEngine other = engine;
    other.requests.clear();
    other.completed = false;
    other.recordedDigest = std::string(64, 'f');
    engine = other;
    storage->puts.clear();
    EXPECT_NE(failure(path).find("other content"), std::string::npos);
    EXPECT_TRUE(storage->puts.empty());
}

TEST_F(Uploader, AnExpiredAddressIsSignedAgainOnce) {
    engine.singlePutOffered = false;
    int signs = 0;
    engine.intercept = [&](const OrvUploadRequest& r) -> std::optional<OrvUploadResponse> {
        if (r.command.step == Step::create) {
            engine.uploadId = "up-1";
            std::map<std::int64_t, std::string> urls;
            for (std::int64_t n = 1; n <= engine.plan.partCount(); ++n) urls[n] = engine.address(n);
            storage->expired.insert(urls[2]);
            return OrvUploadResponse::createdAnswer("up-1", urls);
        }
        if (r.command.step == Step::sign) ++signs;
        return std::nullopt;
    };
    run(file("aaaabbbbcccc"));
    EXPECT_EQ(signs, 1);
    EXPECT_EQ(storage->puts.size(), 4u);  // part 2 twice: refused, then at its new address
    EXPECT_EQ(storedParts(), "aaaabbbbcccc");
}

TEST_F(Uploader, WaitsHoldsAndAnUnreachableEngineAreTriedAgain) {
    // Each case fails the sign step's first ask; the upload goes on after the pause and nothing is
    // sent to storage while the step is held.
    struct Case {
        const char* name;
        std::function<OrvUploadResponse()> first;
        std::chrono::seconds pause;
    };
    const Case cases[] = {
        {"429 with Retry-After", [] { return OrvUploadResponse::failureAnswer(OrvMultipartError::http(429, 7)); },
         std::chrono::seconds(7)},
        {"429 without Retry-After", [] { return OrvUploadResponse::failureAnswer(OrvMultipartError::http(429)); },
         std::chrono::seconds(1)},
        {"a wait", [] { return OrvUploadResponse::failureAnswer(OrvMultipartError::wait("host upload control")); },
         std::chrono::seconds(1)},
        {"unconfirmed step", [] { return OrvUploadResponse::failureAnswer(OrvMultipartError::unconfirmed("sign")); },
         std::chrono::seconds(1)},
        {"a busy engine", []() -> OrvUploadResponse { throw CommonError::timedOut(); }, std::chrono::seconds(1)},
        {"a restarted engine before its domains are back",
         []() -> OrvUploadResponse { throw CommonError::unknownDomain(); }, std::chrono::seconds(1)},
        {"an engine that cannot be reached",
         []() -> OrvUploadResponse { throw DomainConnection::Error(0, "connection refused"); }, std::chrono::seconds(1)},
    };
    for (const auto& c : cases) {
        FakeEngine fresh;
        fresh.singlePutOffered = false;
        engine = fresh;
        storage->puts.clear();
        sleeper = std::make_shared<platform::RecordingSleeper>(clock);
        bool held = true;
        std::size_t putsDuringHold = 0;
        engine.intercept = [&](const OrvUploadRequest& r) -> std::optional<OrvUploadResponse> {
            if (r.command.step == Step::create) {
                engine.uploadId = "up-1";
                return OrvUploadResponse::createdAnswer("up-1", {});  // no addresses: list, then sign
            }
            if (r.command.step == Step::sign && std::exchange(held, false)) {
                putsDuringHold = storage->puts.size();
                return c.first();
            }
            return std::nullopt;
        };
        run(file("aaaabbbb"));
        EXPECT_EQ(putsDuringHold, 0u) << c.name;
        ASSERT_EQ(sleeper->sleeps().size(), 1u) << c.name;
        EXPECT_EQ(sleeper->sleeps()[0], c.pause) << c.name;
        EXPECT_EQ(storedParts(), "aaaabbbb") << c.name;
    }
}

TEST_F(Uploader, WaitingEndsAtTheBudgetWithOneLine) {
    engine.intercept = [](const OrvUploadRequest& r) -> std::optional<OrvUploadResponse> {
        if (r.command.step == Step::registerUpload)
            return OrvUploadResponse::failureAnswer(OrvMultipartError::wait("Upload completion has not been confirmed"));
        return std::nullopt;
    };
    const auto line = failure(file("abc"));
    EXPECT_NE(line.find("gave up after waiting 60 s"), std::string::npos) << line;
    EXPECT_NE(line.find("Upload completion has not been confirmed"), std::string::npos) << line;
    platform::Duration slept{};
    for (auto s : sleeper->sleeps()) slept += s;
    EXPECT_EQ(slept, std::chrono::seconds(60));
}

TEST_F(Uploader, AnUnconfirmedCompletionIsSettledThroughRecover) {
    engine.singlePutOffered = false;
    bool dropped = false;
    engine.intercept = [&](const OrvUploadRequest& r) -> std::optional<OrvUploadResponse> {
        if (r.command.step == Step::complete && !std::exchange(dropped, true)) {
            engine.completed = true;  // it went through; the answer was lost
            engine.recordedDigest = r.command.digest;
            return OrvUploadResponse::failureAnswer(OrvMultipartError::unconfirmed("complete"));
        }
        return std::nullopt;
    };
    run(file("aaaabbbb"));
    const auto steps = engine.steps();
    EXPECT_EQ(std::vector<Step>(steps.end() - 3, steps.end()),
              (std::vector<Step>{Step::complete, Step::recover, Step::registerUpload}));
    EXPECT_EQ(storage->puts.size(), 2u);
}

TEST_F(Uploader, RefusalsEndTheUploadWithTheirText) {
    engine.intercept = [](const OrvUploadRequest& r) -> std::optional<OrvUploadResponse> {
        if (r.command.step == Step::prepare)
            return OrvUploadResponse::failureAnswer(
                OrvMultipartError::failed(std::string(OrvMultipartError::storageLimitMessage)));
        return std::nullopt;
    };
    EXPECT_EQ(failure(file("abc")), OrvMultipartError::storageLimitMessage);
    EXPECT_TRUE(storage->puts.empty());
    EXPECT_TRUE(sleeper->sleeps().empty());
}

TEST_F(Uploader, AnswersThatWouldSendTheBytesElsewhereAreRefused) {
    // The engine's answers are checked before a byte goes out: addresses of another path, scheme,
    // upload or part, with user information, and a plan that is not valid or not this file's.
    struct Case {
        const char* name;
        bool single;
        std::function<void(OrvUploadRequest::Command::Step, OrvUploadResponse&)> spoil;
    };
    auto spoilAddress = [](std::string from, std::string to) {
        return [from, to](Step step, OrvUploadResponse& answer) {
            if ((step == Step::presign || step == Step::create) && answer.addresses)
                for (auto& [n, url] : *answer.addresses) {
                    auto at = url.find(from);
                    if (at != std::string::npos) url.replace(at, from.size(), to);
                }
        };
    };
    const Case cases[] = {
        {"plain http to another host", true, spoilAddress("https://storage.test", "http://storage.test")},
        {"user information", true, spoilAddress("https://", "https://me:pw@")},
        {"another attachment's path", true, spoilAddress(uploadtest::kAttachment, uploadtest::kItem)},
        {"a dot segment", true, spoilAddress("/storage/", "/storage/x/../")},
        {"a part address for the single request", true, spoilAddress("?sig", "?partNumber=1&uploadId=up-1&sig")},
        {"another upload's part", false, spoilAddress("uploadId=up-1", "uploadId=up-2")},
        {"another part's address", false, spoilAddress("partNumber=2", "partNumber=1")},
        {"a plan with an upper-case id", true,
         [](Step step, OrvUploadResponse& answer) {
             if (step == Step::prepare) answer.plan->itemId = "0B7C2F1E-3333-4A4A-8B8B-000000000003";
         }},
        {"a plan of another size", true,
         [](Step step, OrvUploadResponse& answer) {
             if (step == Step::prepare) answer.plan->size += 1;
         }},
    };
    for (const auto& c : cases) {
        FakeEngine fresh;
        fresh.singlePutOffered = c.single;
        engine = fresh;
        storage->puts.clear();
        FakeEngine* host = &engine;
        OrvUploader uploader(
            [&, host](const OrvUploadRequest& r) {
                auto answer = (*host)(r);
                c.spoil(r.command.step, answer);
                return answer;
            },
            storage, sleeper, clock);
        OrvUploader::Options options;
        options.file = file("aaaabbbb");
        options.parent = DomainService::ItemIdentifier(7);
        options.name = "a.bin";
        EXPECT_THROW(uploader.upload(options), OrvUploader::Failure) << c.name;
        EXPECT_TRUE(storage->puts.empty()) << c.name;
    }
}

TEST_F(Uploader, AFileThatIsNotARegularFileOrChangesIsRefused) {
    EXPECT_NE(failure(folder.path()).find("not a regular file"), std::string::npos);
    EXPECT_NE(failure(folder / "missing").find("not a regular file"), std::string::npos);
    EXPECT_TRUE(engine.requests.empty());

    // The file shrinks after its plan was made: the storage request fails, nothing short goes out.
    engine.singlePutOffered = false;
    auto path = file("aaaabbbbcccc");
    engine.intercept = [&](const OrvUploadRequest& r) -> std::optional<OrvUploadResponse> {
        if (r.command.step == Step::create) std::filesystem::resize_file(path, 2);
        return std::nullopt;
    };
    auto real = std::make_shared<platform::HttpClient>();
    OrvUploader uploader([this](const OrvUploadRequest& r) { return engine(r); }, real, sleeper, clock);
    OrvUploader::Options options;
    options.file = path;
    options.parent = DomainService::ItemIdentifier(7);
    options.name = "a.bin";
    options.wait = std::chrono::seconds(0);
    EXPECT_THROW(uploader.upload(options), OrvUploader::Failure);
    const auto steps = engine.steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), Step::complete), 0);
}

TEST_F(Uploader, ADomainWithoutUploadControlIsToldBeforeAnythingIsSentOrPrinted) {
    engine.intercept = [](const OrvUploadRequest&) -> std::optional<OrvUploadResponse> {
        throw CommonError::notImplemented();
    };
    try {
        run(file("abc"));
        ADD_FAILURE() << "the upload went on";
    } catch (const CommonError& e) {
        EXPECT_EQ(e.errorCase(), CommonError::Case::notImplemented);
    }
    EXPECT_EQ(engine.steps(), std::vector<Step>{Step::prepare});
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(storage->puts.empty());
}

// While uploads are paused no part starts: the upload asks again every poll interval and sends once
// the pause is over, telling the wait once. The pause spends none of the wait budget: a hold of the
// service after a pause longer than the budget is still waited out.
TEST_F(Uploader, APauseHoldsEveryPartUntilItEnds) {
    engine.singlePutOffered = false;
    std::atomic<int> asked = 0;
    std::optional<std::size_t> sentWhilePaused;
    const auto end = platform::WallTime(std::chrono::seconds(1'700'000'000));
    pausedUntil = [&]() -> std::optional<platform::WallTime> {
        const int look = ++asked;
        if (look <= 40) return end;  // 40 looks, 80 s of the manual clock: past the 60 s budget
        if (look == 41) {
            std::lock_guard guard(storage->mutex);
            sentWhilePaused = storage->puts.size();
        }
        return std::nullopt;
    };
    bool held = false;
    engine.intercept = [&](const OrvUploadRequest& r) -> std::optional<OrvUploadResponse> {
        if (r.command.step != Step::complete || held) return std::nullopt;
        held = true;
        return OrvUploadResponse::failureAnswer(OrvMultipartError::http(429, 5));
    };
    run(file("aaaabbbbcccc"));
    EXPECT_EQ(sentWhilePaused, 0u);
    EXPECT_EQ(storedParts(), "aaaabbbbcccc");
    EXPECT_TRUE(held);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "uploads are paused; waiting until they resume"), 1);
    const auto sleeps = sleeper->sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), platform::Duration(OrvUploader::pausePollInterval)), 40);

    // A single-request upload is held the same way.
    FakeEngine fresh;
    engine = fresh;
    storage->puts.clear();
    asked = 0;
    run(file("small"));
    EXPECT_EQ(asked, 41);
    EXPECT_EQ(storage->puts.size(), 1u);
}

// The pause as the container's shared defaults hold it: a number of seconds since 1970. A value of
// another type, written by someone else, reads as not paused and is left as it is.
TEST(SharedUploadSettings, ThePauseIsANumberAndAnythingElseIsNoPause) {
    platform::testing::TestFolder container;
    auto defaults = std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(container.path()));
    auto settings = sharedUploadSettings(defaults);
    const auto now = std::chrono::system_clock::now();
    const auto end = OrvUploadSettings::until(OrvUploadSettings::PauseLength::oneHour, now);
    settings.pause(end);
    EXPECT_TRUE(defaults->jsonValue("orv.uploadsPausedUntil")->is_number());
    EXPECT_EQ(sharedUploadSettings(container.path()).pausedUntil(now), std::chrono::round<std::chrono::milliseconds>(end));
    for (const auto& other : {nlohmann::json("tomorrow"), nlohmann::json(true), nlohmann::json::array({1}),
                              nlohmann::json(nullptr)}) {
        defaults->set("orv.uploadsPausedUntil", other);
        EXPECT_FALSE(settings.pausedUntil(now)) << other.dump();
        EXPECT_EQ(*defaults->jsonValue("orv.uploadsPausedUntil"), other);
    }
    settings.resume();
    EXPECT_FALSE(defaults->contains("orv.uploadsPausedUntil"));
}

}  // namespace
