// Files going up to the signed-in account's spaces through orvctl: a small file in one request, a
// file larger than a part in two parts, an empty one, a save over a file; the bytes come back
// through the drive, storage never sees a credential, and the engine's records say every upload
// completed, also across a killed engine and a killed run.

#include "tests/e2e/AccountDrive.h"
#include "tests/support/Eventually.h"

#include "Common/OrvUpload.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvDriveConfig.h"
#include "platform/Keychain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t MiB = 1024 * 1024;

class UploadEndToEnd : public AccountDriveTest {
protected:
    void SetUp() override {
        AccountDriveTest::SetUp();
        if (HasFatalFailure()) return;
        mountWithChangesOn();
        if (HasFatalFailure()) return;
        // The engine reads the shared defaults afresh on every change; the account and its spaces
        // that account-drive wrote there stay.
        const auto defaults = container_ / "shared-defaults.json";
        json values = json::parse(readFile(defaults), nullptr, false);
        ASSERT_TRUE(values.is_object()) << readFile(defaults);
        values["orv.fileUploadsEnabled"] = true;
        values["orv.fileSavesEnabled"] = true;
        std::ofstream(defaults) << values;
    }

    testsupport::RunResult orvaleServer(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ORVALE_SERVER_BIN, "--container", container_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 60s);
    }

    // The emulator's answered requests, as its control API lists them.
    json requests() {
        auto listed = control("requests", nullptr, "GET");
        EXPECT_EQ(listed.status, 200) << listed.body;
        return json::parse(listed.body, nullptr, false);
    }
    // How many requests of `route` were answered `status`.
    std::size_t answered(const std::string& route, long status) {
        std::size_t n = 0;
        for (const auto& r : requests())
            if (r["route"] == route && r["status"] == status) ++n;
        return n;
    }

    // orvctl started in the background, for a test that acts while it runs.
    std::unique_ptr<testsupport::Process> orvctlProcess(std::vector<std::string> args) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", engine_.port(), "--container", container_.string(), "--domain", adaId};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<testsupport::Process>(argv);
    }

    // The lines of `orvale-server uploads` that start with `kind`.
    std::vector<std::string> uploadLines(const std::string& kind) {
        auto uploads = orvaleServer({"uploads"});
        EXPECT_EQ(uploads.exitCode, 0) << uploads.err;
        std::vector<std::string> out;
        std::istringstream lines(uploads.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(kind + " ", 0) == 0) out.push_back(line);
        return out;
    }

    // A file of `size` bytes whose content depends on `seed`.
    std::filesystem::path makeFile(const std::string& name, std::int64_t size, char seed) {
        const auto path = folder_.path() / name;
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, seed);
        for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(seed + i / 4096);
        for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size()))
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()))));
        return path;
    }

    // Kills the engine (SIGKILL) and starts a new one on the same port, where orvctl finds it.
    void restartEngineOnItsPort(const std::function<void()>& whileDown = nullptr) {
        const std::string port = engine_.port();
        ASSERT_TRUE(engine_.kill());
        if (whileDown) whileDown();
        ASSERT_TRUE(engine_.start(container_, port));
    }

    // orvctl ends on its own, successfully, having printed the uploaded file's line.
    void finishes(testsupport::Process& run, const std::string& name) {
        ASSERT_TRUE(run.waitForLine("  " + name, 240s)) << run.output() << uploadLog();
        EXPECT_EQ(run.stop(0, 60s), std::optional<int>(0)) << run.output();
    }

    // `folder` holds one file `name` of `size` bytes, and the engine's one record says completed.
    void expectOneCompletedUpload(const std::string& folder, const std::string& name, std::int64_t size) {
        const auto listing = orvctlUntil({"ls", folder}, [&](const std::string& out) { return countNamed(out, name) > 0; });
        EXPECT_EQ(countNamed(listing, name), 1u) << listing;
        EXPECT_EQ(json::parse(orvctl({"stat", idOf(listing, name)}).out, nullptr, false)["size"], size);
        const auto histories = uploadLines("history");
        ASSERT_EQ(histories.size(), 1u);
        EXPECT_THAT(histories[0], HasSubstr(" completed "));
    }

    // The engine's log lines about uploads, for a failure message.
    std::string uploadLog() {
        std::istringstream log(readFile(container_ / "orvale-drive.log"));
        std::string lines;
        for (std::string line; std::getline(log, line);)
            if (line.find("upload") != std::string::npos || line.find("❌") != std::string::npos) lines += line + "\n";
        return lines;
    }

    // The emulator's requests of `route` in the order they were answered, with their statuses.
    std::vector<std::pair<std::string, long>> routesInOrder() {
        std::vector<std::pair<std::string, long>> out;
        for (const auto& r : requests()) out.emplace_back(r["route"].get<std::string>(), r["status"].get<long>());
        return out;
    }

    // orvctl put of a new file `name` of 64 MiB + 1 into the Spring Album, started while the
    // service holds the next request of `route`; returns once that request waits there (none,
    // with a test failure, when it never came).
    std::unique_ptr<testsupport::Process> putWhileTheServiceHolds(const std::string& route, const std::string& name) {
        const auto folder = album();
        EXPECT_EQ(control("faults", {{"route", route}, {"hold", true}, {"times", 1}}).status, 200);
        const auto local = makeFile(name, 64 * MiB + 1, name[0]);
        auto put = orvctlProcess({"put", folder, local.string(), "--wait", "240"});
        if (testsupport::eventually([&] { return heldAtTheService() == 1; }, 240s)) return put;
        ADD_FAILURE() << "the service got no " << route << "\n" << put->output() << engine_.output();
        return nullptr;
    }
    // A multipart upload of `name` whose run was killed with a part unsent: nothing resumes it, a
    // discard ends it. The id of its line in the facade's list of unconfirmed changes; empty, with
    // a test failure, when it is not listed as one to discard.
    std::string abandonedUpload(const std::string& name) {
        auto put = putWhileTheServiceHolds("storage.put", name);
        if (!put) return "";
        put->stop(SIGKILL, 30s);
        EXPECT_EQ(control("release", json::object()).status, 200);
        const auto lines = pendingLines();
        if (lines.size() == 1 && lines[0]["can_discard"] == true) return lines[0].value("id", "");
        ADD_FAILURE() << "not listed as an upload to discard: " << lines.dump();
        return "";
    }
    // How many requests of `route` the emulator answered, whatever their status.
    std::size_t requestsOf(const std::string& route) {
        std::size_t n = 0;
        for (const auto& r : requests())
            if (r["route"] == route) ++n;
        return n;
    }

    // How many lines of `listing` name `name`.
    static std::size_t countNamed(const std::string& listing, const std::string& name) {
        std::size_t n = 0;
        for (auto at = listing.find("  " + name + "\n"); at != std::string::npos; at = listing.find("  " + name + "\n", at + 1)) ++n;
        return n;
    }
};

TEST_F(UploadEndToEnd, NewFilesAndASaveGoUpAndComeBackWithoutACredentialSentToStorage) {
    const auto folder = album();
    struct Case {
        const char* name;
        std::int64_t size;
        std::size_t parts;  // PUTs to storage
        bool single;        // one request, no multipart upload
    } cases[] = {
        {"small.bin", 5 * MiB, 1, true},
        {"large.bin", 64 * MiB + 1, 2, false},
        {"empty.bin", 0, 1, false},
    };
    std::map<std::string, std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = requests().size();
        const auto local = makeFile(c.name, c.size, c.name[0]);
        auto put = orvctl({"put", folder, local.string()});
        ASSERT_EQ(put.exitCode, 0) << put.out << put.err << engine_.output();
        EXPECT_THAT(put.out, HasSubstr("upload identity "));
        if (!c.single) {
            EXPECT_THAT(put.out, HasSubstr("part " + std::to_string(c.parts) + "/" + std::to_string(c.parts) + " sent"));
        }

        ids[c.name] = itemNamed(folder, c.name);
        // The engine's downloads stop at 64 MiB: the larger file is checked by its size.
        if (c.size <= 64 * MiB) {
            const auto copy = folder_.path() / (std::string("copy-") + c.name);
            auto got = orvctl({"get", ids[c.name], copy.string()});
            ASSERT_EQ(got.exitCode, 0) << got.err << engine_.output();
            EXPECT_TRUE(readFile(copy) == readFile(local));
        }
        const auto stat = json::parse(orvctl({"stat", ids[c.name]}).out, nullptr, false);
        EXPECT_EQ(stat["size"], c.size) << stat.dump();
        // The date the drive shows is the local file's, as this machine saved it.
        struct ::stat local_ {};
        ASSERT_EQ(::stat(local.c_str(), &local_), 0);
        const double mtime = static_cast<double>(local_.st_mtim.tv_sec - 978307200) +
                             static_cast<double>(local_.st_mtim.tv_nsec) / 1e9;
        ASSERT_TRUE(stat["metadata"].contains("content_modification_date")) << stat.dump();
        EXPECT_NEAR(stat["metadata"]["content_modification_date"].get<double>(), mtime, 1e-6);

        std::size_t puts = 0, singles = 0;
        const auto log = requests();
        for (std::size_t i = before; i < log.size(); ++i) {
            const auto& r = log[i];
            if (r["route"] == "storage.put") {
                ++puts;
                EXPECT_FALSE(r["credentials"].get<bool>()) << r.dump();
                EXPECT_EQ(r["status"], 200) << r.dump();
            }
            if (r["route"] == "api.upload-url") ++singles;
        }
        EXPECT_EQ(puts, c.parts);
        EXPECT_EQ(singles, c.single ? 1u : 0u);
    }

    // A save over the small file makes a new version with the new bytes, under the same item.
    const auto newer = makeFile("newer.bin", 3 * MiB + 7, 'n');
    auto saved = orvctl({"overwrite", ids["small.bin"], newer.string()});
    ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err << engine_.output();
    const auto copy = folder_.path() / "copy-saved.bin";
    auto got = orvctl({"get", ids["small.bin"], copy.string()});
    ASSERT_EQ(got.exitCode, 0) << got.err;
    EXPECT_TRUE(readFile(copy) == readFile(newer));

    // The engine's records: every upload completed, none parked or unreadable.
    const auto histories = uploadLines("history");
    EXPECT_EQ(histories.size(), 4u);
    for (const auto& line : histories) EXPECT_THAT(line, HasSubstr(" completed ")) << line;
    EXPECT_TRUE(uploadLines("parked").empty());
    EXPECT_TRUE(uploadLines("unreadable").empty());

    // The save made no second file: the drive still holds one small.bin.
    EXPECT_EQ(countNamed(orvctl({"ls", folder}).out, "small.bin"), 1u);
}

TEST_F(UploadEndToEnd, ARefusedNameEndsTheUploadBeforeAnyByteGoesOut) {
    const auto folder = album();
    const auto local = makeFile("ok.bin", 10, 'x');
    auto refused = orvctl({"put", folder, local.string(), "--name", "bad\x01name"});
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("upload failed"));
    for (const auto& r : requests()) EXPECT_NE(r["route"], "storage.put") << r.dump();
}

// The host checks an upload's destination again after each call to the service within a step,
// as it stands then: a teammate's change made while the service holds that call ends the upload
// there, with the refusal of what changed, before any byte goes to storage.
class UploadRecheck : public UploadEndToEnd {
protected:
    // orvctl `args`, run while the service holds its next call of `route`; once the call waits
    // there, a teammate makes `change`, and when the drive `shows` it the call is answered. orvctl
    // ends with `refusal`, given after that call and before any byte went to storage.
    void refusedAfterTeammateChanges(const std::string& route, const std::vector<std::string>& args,
                                     const std::function<void()>& change, const std::function<bool()>& shows,
                                     std::string_view refusal) {
        const auto putsBefore = requestsOf("storage.put");
        ASSERT_EQ(control("faults", {{"route", route}, {"hold", true}, {"times", 1}}).status, 200);
        auto run = std::async(std::launch::async, [this, args] { return orvctl(args); });
        EXPECT_TRUE(testsupport::eventually([&] { return heldAtTheService() == 1; }, 120s))
            << "the service got no " << route << "\n" << engine_.output();
        change();
        EXPECT_TRUE(testsupport::eventually(shows, 60s)) << "the drive never showed the teammate's change";
        EXPECT_EQ(control("release", json::object()).status, 200);
        const auto result = run.get();
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err << engine_.output();
        EXPECT_THAT(result.err, HasSubstr(std::string(refusal)));
        EXPECT_EQ(answered(route, 200), 1u);
        EXPECT_EQ(requestsOf("storage.put"), putsBefore);
    }
};

// A teammate's file takes the name of a new file while its upload address is being signed: the
// name is checked again after the signing, and the upload is refused as a taken name.
TEST_F(UploadRecheck, ANameTakenWhileTheAddressIsSignedEndsTheUpload) {
    const auto folder = album();
    const auto local = makeFile("taken.bin", 3 * MiB, 't');
    refusedAfterTeammateChanges(
        "api.upload-url", {"put", folder, local.string()}, [&] { teammateFile("taken.bin"); },
        [&] { return countNamed(orvctl({"ls", folder}).out, "taken.bin") == 1; }, OrvMultipartError::fileNameTakenMessage);
    EXPECT_EQ(answered("api.multipart.create", 200), 0u);
    // The teammate's file is the only one of that name.
    EXPECT_EQ(countNamed(orvctl({"ls", folder}).out, "taken.bin"), 1u);
    // Nothing was started online: nothing is left for the user to settle.
    EXPECT_TRUE(pendingLines().empty()) << pendingLines().dump();
}

// A teammate moves a file to another project while its save's multipart upload is being started:
// the save's owner is checked again once the service has started it, and the save is refused as
// a file moved online while it was being saved; no part is sent and no version is made.
TEST_F(UploadRecheck, AFileMovedToAnotherProjectWhileItsSaveStartsEndsTheSave) {
    const auto folder = album();
    const auto podcast = itemNamed(itemNamed("root", "Demo Studio"), "Podcast");
    const std::string attachment = teammateFile("moving.bin");
    const auto item = itemNamed(folder, "moving.bin");
    const auto local = makeFile("moving-newer.bin", 2 * MiB, 'm');
    refusedAfterTeammateChanges(
        "api.multipart.create", {"overwrite", item, local.string()},
        [&] {
            auto moved = control("teammate-op", {{"spaceId", demoSpace},
                                                 {"actorId", benId},
                                                 {"op",
                                                  {{"type", "attachment.move"},
                                                   {"entityId", attachment},
                                                   {"itemId", "17e00000-0000-4000-8000-000000000002"},
                                                   {"folderId", nullptr}}}});
            EXPECT_EQ(moved.status, 200) << moved.body;
        },
        [&] { return countNamed(orvctl({"ls", podcast}).out, "moving.bin") == 1; },
        OrvMultipartError::saveOwnerMovedMessage);
    EXPECT_EQ(answered("api.multipart.complete", 200), 0u);
    EXPECT_TRUE(opsOf("attachment.newVersion", attachment).empty());
    // The save the service started stays listed, once, as an unfinished upload of that file.
    const auto lines = pendingLines();
    ASSERT_EQ(lines.size(), 1u) << lines.dump();
    EXPECT_EQ(lines[0].value("kind", ""), "upload");
    EXPECT_EQ(lines[0].value("entity_id", ""), attachment);
}

// The engine ends while the service holds the answer of the completion: killed, or stopped with
// SIGTERM, which cancels the waiting route call instead of waiting out its answer. A new engine on
// the same port takes the upload up again from its record: orvctl finishes, each part went to
// storage once, one file is registered and the record says completed.
struct EngineEnd {
    const char* name;
    bool kill;  // SIGKILL; else SIGTERM
};

class UploadEngineEnd : public UploadEndToEnd, public ::testing::WithParamInterface<EngineEnd> {};

TEST_P(UploadEngineEnd, WithTheCompletionHeldTheUploadFinishesOnceAfterARestart) {
    const auto folder = album();
    ASSERT_EQ(control("faults", {{"route", "api.multipart.complete"}, {"hold", true}, {"times", 1}}).status, 200);
    const auto local = makeFile("crash.bin", 64 * MiB + 1, 'c');
    auto put = orvctlProcess({"put", folder, local.string(), "--wait", "240"});
    ASSERT_TRUE(testsupport::eventually([&] { return answered("storage.put", 200) == 2; }, 240s))
        << put->output() << engine_.output();

    const std::string port = engine_.port();
    if (GetParam().kill) {
        ASSERT_TRUE(engine_.kill());
    } else {
        // The completion reached the service and waits there: the stop does not wait for it.
        ASSERT_TRUE(testsupport::eventually([&] {
            auto held = control("faults", nullptr, "GET");
            return held.status == 200 && json::parse(held.body, nullptr, false).value("held", 0) > 0;
        }, 240s)) << engine_.output();
        ASSERT_TRUE(engine_.stop(5s)) << engine_.stacks();
        const auto histories = uploadLines("history");
        ASSERT_EQ(histories.size(), 1u);
        EXPECT_THAT(histories[0], HasSubstr(" completing ")) << "its outcome is open";
    }
    ASSERT_TRUE(engine_.start(container_, port));
    // The held completion is answered now, to nobody (or, when the engine died before sending
    // it, the restarted engine's completion is): orvctl finishes through the new engine.
    std::optional<std::string> done;
    ASSERT_TRUE(testsupport::eventually([&] {
        control("release", json::object());
        done = put->waitForLine("crash.bin", 1s);
        return done.has_value();
    }, 240s)) << put->output() << engine_.output();
    EXPECT_EQ(put->stop(0, 30s), std::optional<int>(0)) << put->output();  // its own exit

    EXPECT_EQ(answered("storage.put", 200), 2u);
    const auto listing = orvctlUntil({"ls", folder}, [](const std::string& out) { return out.find("crash.bin") != std::string::npos; });
    EXPECT_EQ(countNamed(listing, "crash.bin"), 1u) << listing;
    // (The emulator registers a file only when the stored bytes have the SHA-256 orvctl read from
    // the local file.)
    EXPECT_EQ(json::parse(orvctl({"stat", idOf(listing, "crash.bin")}).out, nullptr, false)["size"], 64 * MiB + 1);
    const auto histories = uploadLines("history");
    ASSERT_EQ(histories.size(), 1u);
    EXPECT_THAT(histories[0], HasSubstr(" completed "));
}

INSTANTIATE_TEST_SUITE_P(Ends, UploadEngineEnd,
                         ::testing::Values(EngineEnd{"kill -9", true}, EngineEnd{"SIGTERM", false}));

// orvctl killed between its parts and run again with the identity it printed sends only the part
// storage lacks.
TEST_F(UploadEndToEnd, ARunKilledMidUploadResumesWithItsIdentityAndSendsOnlyTheMissingPart) {
    const auto folder = album();
    ASSERT_EQ(control("faults", {{"route", "storage.put"}, {"hold", true}, {"times", 1}}).status, 200);
    const auto local = makeFile("resume.bin", 64 * MiB + 1, 'r');
    auto first = orvctlProcess({"put", folder, local.string(), "--wait", "240"});
    auto identityLine = first->waitForLine("upload identity ", 60s);
    ASSERT_TRUE(identityLine) << first->output();
    const std::string identity = identityLine->substr(identityLine->find("upload identity ") + 16, 36);
    // One part is through and the other held by storage: the run dies there.
    ASSERT_TRUE(first->waitForLine(" sent (", 240s)) << first->output();
    first->stop(SIGKILL, 30s);
    EXPECT_EQ(answered("storage.put", 200), 1u);

    // The service holds the signing of the missing part for 2 s: nothing goes to storage meanwhile.
    ASSERT_EQ(control("faults", {{"route", "api.multipart.sign-parts"},
                                 {"status", 429},
                                 {"headers", {{"Retry-After", "2"}}},
                                 {"body", R"({"error":"rate_limited"})"},
                                 {"times", 1}})
                  .status,
              200);
    auto again = orvctl({"put", folder, local.string(), "--identity", identity});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err << engine_.output();
    EXPECT_THAT(again.out, HasSubstr("resuming: storage holds 1 of 2 parts"));
    EXPECT_THAT(again.out, HasSubstr("the service holds the sign step"));
    EXPECT_EQ(answered("storage.put", 200), 2u);  // the held one never reached storage
    const auto order = routesInOrder();
    const auto held = std::find(order.begin(), order.end(), std::pair<std::string, long>{"api.multipart.sign-parts", 429});
    ASSERT_NE(held, order.end());
    const auto signedAgain = std::find(held, order.end(), std::pair<std::string, long>{"api.multipart.sign-parts", 200});
    ASSERT_NE(signedAgain, order.end());
    EXPECT_EQ(std::count_if(held, signedAgain, [](const auto& r) { return r.first == "storage.put"; }), 0);
    EXPECT_THAT(again.out, HasSubstr("resume.bin"));
    const auto id = itemNamed(folder, "resume.bin");
    EXPECT_EQ(json::parse(orvctl({"stat", id}).out, nullptr, false)["size"], 64 * MiB + 1);
}

// The engine is killed while a part is on its way to storage (storage holds it): the part still
// lands, and the engine restarted on the same port completes and registers the upload once.
TEST_F(UploadEndToEnd, AnEngineKilledWithAPartInFlightFinishesTheUploadOnce) {
    const auto folder = album();
    ASSERT_EQ(control("faults", {{"route", "storage.put"}, {"hold", true}, {"times", 1}}).status, 200);
    const auto local = makeFile("inflight.bin", 64 * MiB + 1, 'i');
    auto put = orvctlProcess({"put", folder, local.string(), "--wait", "240"});
    ASSERT_TRUE(put->waitForLine(" sent (", 240s)) << put->output();  // one part through, the other held
    restartEngineOnItsPort();
    ASSERT_EQ(control("release", json::object()).status, 200);
    finishes(*put, "inflight.bin");
    EXPECT_EQ(answered("storage.put", 200), 2u);
    expectOneCompletedUpload(folder, "inflight.bin", 64 * MiB + 1);
}

// The engine is killed after the service applied the registration and before its "ack" came
// (released to the dead socket): the restarted engine finds the registration and answers it; the
// file is registered once.
TEST_F(UploadEndToEnd, AnEngineKilledWithTheRegistrationsAckHeldRegistersTheFileOnce) {
    const auto folder = album();
    ASSERT_EQ(control("faults", {{"frame", "ack"}, {"spaceId", demoSpace}, {"hold", true}, {"times", 1}}).status, 200);
    const auto local = makeFile("acked.bin", MiB, 'k');
    auto put = orvctlProcess({"put", folder, local.string(), "--wait", "240"});
    ASSERT_TRUE(testsupport::eventually([&] { return !opsOf("attachment.register", "acked.bin").empty(); }, 240s))
        << put->output() << engine_.output();
    restartEngineOnItsPort([&] { ASSERT_EQ(control("release", json::object()).status, 200); });
    finishes(*put, "acked.bin");
    EXPECT_EQ(opsOf("attachment.register", "acked.bin").size(), 1u);
    expectOneCompletedUpload(folder, "acked.bin", MiB);
}

// The service completes the upload but its answer is cut short: the engine cannot tell, orvctl
// asks where the upload stands and registers it, without sending a part again.
TEST_F(UploadEndToEnd, ALostCompletionAnswerIsSettledThroughRecover) {
    const auto folder = album();
    ASSERT_EQ(control("faults", {{"route", "api.multipart.complete"}, {"cutBody", 1}, {"times", 1}}).status, 200);
    const auto local = makeFile("cut.bin", 64 * MiB + 1, 'u');
    auto put = orvctl({"put", folder, local.string(), "--wait", "240"});
    ASSERT_EQ(put.exitCode, 0) << put.out << put.err << engine_.output();
    EXPECT_THAT(put.out, HasSubstr("the completion was not confirmed; asking where the upload stands"));
    EXPECT_GE(answered("api.multipart.recover", 200), 1u);
    EXPECT_EQ(answered("storage.put", 200), 2u);
    expectOneCompletedUpload(folder, "cut.bin", 64 * MiB + 1);
}

// Signing out in another process while a part is on its way: `orvale-server sign-out` (the
// service ends the session too) or the keyring's item removed (the service still takes the
// token). The engine reads the keychain at its next route call: orvctl ends with the one line of
// not being signed in, nothing is registered, and the record stays open for parts. Signed in
// again, the engine shows it and the same identity finishes it without sending a part again.
struct SignOutWay {
    const char* name;
    bool atTheService;  // orvale-server sign-out; else only the keyring's item goes
};

class UploadSignOut : public UploadEndToEnd, public ::testing::WithParamInterface<SignOutWay> {};

TEST_P(UploadSignOut, MidUploadEndsTheRunAsNotSignedInAndTheSameIdentityFinishesItLater) {
    const auto folder = album();
    ASSERT_EQ(control("faults", {{"route", "storage.put"}, {"hold", true}, {"times", 1}}).status, 200);
    const auto local = makeFile("signout.bin", 64 * MiB + 1, 's');
    // Its error line too, which goes to standard error.
    auto put = std::make_unique<testsupport::Process>(std::vector<std::string>{
        "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", ORVCTL_BIN, "--port", engine_.port(), "--container",
        container_.string(), "--domain", adaId, "put", folder, local.string(), "--wait", "60"});
    auto identityLine = put->waitForLine("upload identity ", 60s);
    ASSERT_TRUE(identityLine) << put->output();
    const std::string identity = identityLine->substr(identityLine->find("upload identity ") + 16, 36);
    ASSERT_TRUE(put->waitForLine(" sent (", 240s)) << put->output();
    if (GetParam().atTheService) {
        auto signOut = orvaleServer({"sign-out"});
        ASSERT_EQ(signOut.exitCode, 0) << signOut.out << signOut.err;
    } else {
        platform::SecretServiceKeychain keychain;
        ASSERT_EQ(keychain.remove({std::string(OrvAuth::keychainService), std::string(OrvAuth::keychainAccount),
                                   std::string(OrvDriveConfig::groupContainer)}),
                  platform::Keychain::success);
    }
    ASSERT_EQ(control("release", json::object()).status, 200);

    EXPECT_EQ(put->stop(0, 240s), std::optional<int>(1)) << put->output();
    const auto failed = put->waitForLine("upload failed", 10s);  // what it wrote before it ended
    ASSERT_TRUE(failed) << put->output();
    EXPECT_THAT(*failed, HasSubstr(OrvMultipartError::accountChanged().what()));
    EXPECT_THAT(put->output(), Not(HasSubstr("HTTP 401")));
    EXPECT_THAT(put->output(), Not(HasSubstr("  signout.bin")));
    EXPECT_TRUE(opsOf("attachment.register", "signout.bin").empty());
    EXPECT_EQ(answered("api.multipart.complete", 401), 0u);  // refused by the engine, not sent

    auto signIn = testsupport::run({"/bin/sh", "-c", "printf %s demo-password | '" + std::string(ORVALE_SERVER_BIN) +
                                                         "' --container '" + container_.string() + "' sign-in ada@orvale.test"},
                                   60s);
    ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
    const auto histories = uploadLines("history");
    ASSERT_EQ(histories.size(), 1u);
    EXPECT_THAT(histories[0], HasSubstr(" uploading ")) << histories[0];

    // The engine reads the keychain when it starts.
    ASSERT_TRUE(engine_.stop());
    startEngine();
    auto again = orvctl({"put", folder, local.string(), "--identity", identity});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err << engine_.output();
    EXPECT_EQ(answered("storage.put", 200), 2u);
    expectOneCompletedUpload(folder, "signout.bin", 64 * MiB + 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, UploadSignOut,
                         ::testing::Values(SignOutWay{"sign-out", true}, SignOutWay{"keyring item removed", false}));

// A part's address expires while storage holds the part: storage refuses it, orvctl has that one
// part signed again and sends it once more.
class UploadOnAManualClock : public UploadEndToEnd {
protected:
    UploadOnAManualClock() { emulatorArgs_ = {"--manual-clock"}; }
};

TEST_F(UploadOnAManualClock, AnAddressThatExpiredIsSignedAgainOnce) {
    const auto folder = album();
    ASSERT_EQ(control("faults", {{"route", "storage.put"}, {"hold", true}, {"times", 1}}).status, 200);
    const auto local = makeFile("expired.bin", 64 * MiB + 1, 'e');
    auto put = orvctlProcess({"put", folder, local.string(), "--wait", "240"});
    ASSERT_TRUE(put->waitForLine(" sent (", 240s)) << put->output();
    ASSERT_EQ(control("clock", {{"advanceSeconds", 600}}).status, 200);
    ASSERT_EQ(control("release", json::object()).status, 200);
    finishes(*put, "expired.bin");
    EXPECT_EQ(answered("storage.put", 403), 1u);
    EXPECT_EQ(answered("storage.put", 200), 2u);
    EXPECT_EQ(answered("api.multipart.sign-parts", 200), 1u);
    expectOneCompletedUpload(folder, "expired.bin", 64 * MiB + 1);
}


// The engine killed while the service holds the start of a multipart upload leaves the upload
// "creating": it cannot tell whether the service started it, and never starts it twice. The
// facade lists it as an unconfirmed change that only a discard settles; `pending discard` ends it
// on this machine with nothing sent (no abort, no start, nothing registered online).
TEST_F(UploadEndToEnd, AnUploadLeftCreatingByAKilledEngineIsDiscardedWithNothingSent) {
    auto put = putWhileTheServiceHolds("api.multipart.create", "creating.bin");
    ASSERT_TRUE(put);
    ASSERT_THAT(uploadLines("parked"), ::testing::ElementsAre(HasSubstr(" creating \"creating.bin\"")));
    put->stop(SIGKILL, 30s);
    restartEngineOnItsPort();

    auto lines = pendingLines();
    ASSERT_EQ(lines.size(), 1u) << lines.dump();
    const std::string id = lines[0].value("id", "");
    EXPECT_EQ(id.rfind("upload:", 0), 0u) << id;
    EXPECT_EQ(lines[0]["kind"], "upload");
    EXPECT_EQ(lines[0]["title"], "creating.bin");
    EXPECT_EQ(lines[0]["can_discard"], true);
    EXPECT_THAT(lines[0].value("detail", ""),
                ::testing::StartsWith("This upload could not be confirmed as started, and Orvale will not start it twice."));
    auto retried = facade({"pending", "retry", id});
    EXPECT_EQ(retried.exitCode, 1);
    EXPECT_THAT(retried.err, HasSubstr("Repeat the same orvctl put to finish an upload (it resumes from the parts already stored), or discard it"));

    auto discarded = facade({"pending", "discard", id});
    ASSERT_EQ(discarded.exitCode, 0) << discarded.err << engine_.output();
    EXPECT_EQ(discarded.out, "discarded\n");
    EXPECT_TRUE(pendingLines().empty());
    EXPECT_TRUE(uploadLines("parked").empty());
    EXPECT_THAT(uploadLines("history"), ::testing::ElementsAre(HasSubstr(" aborted \"creating.bin\"")));
    EXPECT_THAT(engineLog(), HasSubstr("its start was never confirmed, and nothing was sent"));
    auto again = facade({"pending", "discard", id});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_THAT(again.err, HasSubstr("no such row"));

    // Nothing reached the service: no session started or aborted, nothing registered.
    EXPECT_EQ(requestsOf("api.multipart.create"), 0u);
    EXPECT_EQ(requestsOf("api.multipart.abort"), 0u);
    EXPECT_EQ(requestsOf("storage.put"), 0u);
    EXPECT_TRUE(opsOf("attachment.register", "creating.bin").empty());
    EXPECT_EQ(state()["uploads"], json::array());
}

// A discard whose abort the service holds when the engine is asked to stop: the stop ends the
// abort at once instead of waiting out its time-out, the command ends with one line, and the
// upload stays listed once, "aborting", its discard not confirmed. After a restart the discard
// goes again and the session ends aborted online.
TEST_F(UploadEndToEnd, ADiscardWaitingForItsAbortEndsWithTheEnginesStopAndIsDoneAgainAfterARestart) {
    const std::string id = abandonedUpload("dropped.bin");
    ASSERT_FALSE(id.empty());

    ASSERT_EQ(control("faults", {{"route", "api.multipart.abort"}, {"hold", true}, {"times", 1}}).status, 200);
    testsupport::RunResult discard;
    std::thread running([&] { discard = facade({"pending", "discard", id}); });
    const bool waiting = testsupport::eventually([&] { return heldAtTheService() == 1; }, 60s);
    const bool stopped = waiting && engine_.stop(5s);
    running.join();
    ASSERT_TRUE(waiting) << engine_.output();
    ASSERT_TRUE(stopped) << "the stop waited for the abort";
    EXPECT_NE(discard.exitCode, 0) << discard.out;
    EXPECT_NE(discard.exitCode, -1) << "the command ended with the engine";
    EXPECT_EQ(std::count(discard.err.begin(), discard.err.end(), '\n'), 1) << discard.err;
    EXPECT_THAT(uploadLines("parked"), ::testing::ElementsAre(HasSubstr(" aborting \"dropped.bin\", can be discarded")));
    EXPECT_THAT(uploadLines("history"), ::testing::ElementsAre(HasSubstr("it was not confirmed online")));
    // The service took the first abort; it answers now, to nobody.
    ASSERT_EQ(control("release", json::object()).status, 200);

    startEngine();
    auto lines = pendingLines();
    ASSERT_EQ(lines.size(), 1u) << lines.dump();
    EXPECT_EQ(lines[0].value("id", ""), id);
    EXPECT_THAT(lines[0].value("detail", ""), ::testing::StartsWith("Discarding this upload was not confirmed"));
    auto again = facade({"pending", "discard", id});
    ASSERT_EQ(again.exitCode, 0) << again.err << engine_.output();
    EXPECT_EQ(again.out, "discarded\n");
    EXPECT_TRUE(pendingLines().empty());
    EXPECT_TRUE(uploadLines("parked").empty());
    EXPECT_THAT(uploadLines("history"), ::testing::ElementsAre(HasSubstr(" aborted \"dropped.bin\"")));
    EXPECT_EQ(answered("api.multipart.abort", 200), 2u);
    const auto uploads = state()["uploads"];
    ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
    EXPECT_EQ(uploads[0]["state"], "aborted");
    EXPECT_TRUE(opsOf("attachment.register", "dropped.bin").empty());
}

// The service stopped taking the session's token (it expired it early): a discard's abort
// answered 401 goes once more after one renewal of the session, and the upload is discarded.
TEST_F(UploadEndToEnd, AnAbortAnsweredUnauthorizedGoesOnceMoreAfterTheSessionsRenewal) {
    const std::string id = abandonedUpload("renewed.bin");
    ASSERT_FALSE(id.empty());
    const int renewals = AccountDriveTest::answered("auth.token", 200);
    ASSERT_EQ(control("expire-tokens", {{"userId", adaId}}).status, 200);

    auto discarded = facade({"pending", "discard", id});
    ASSERT_EQ(discarded.exitCode, 0) << discarded.err << engine_.output();
    EXPECT_EQ(discarded.out, "discarded\n");
    EXPECT_EQ(answered("api.multipart.abort", 401), 1u);
    EXPECT_EQ(answered("api.multipart.abort", 200), 1u);
    EXPECT_EQ(AccountDriveTest::answered("auth.token", 200), renewals + 1);
    EXPECT_TRUE(pendingLines().empty());
    EXPECT_THAT(uploadLines("history"), ::testing::ElementsAre(HasSubstr(" aborted \"renewed.bin\"")));
    EXPECT_EQ(state()["uploads"][0]["state"], "aborted");
    EXPECT_THAT(orvaleServer({"session"}).out, HasSubstr("ada@orvale.test")) << "still signed in";
}

// Another process signs Ada out, then Ben in, then Ada in again, while the engine runs: each
// command of the facade reads who is signed in as the keychain holds it then. Signed out, the
// drive's account's lines stay listed for recovery and no repair acts on them; Ben sees none of
// Ada's lines in pending, transfers or uploads and cannot name them; Ada signed in again finds
// every line as it was, and her rename goes once. `settings` shows the user signed in then and
// that user's document editing: none and off while signed out, where switching it writes nothing.
TEST_F(UploadEndToEnd, ReportsFollowASignOutAndAnotherSignInMadeByAnotherProcessWithoutARestart) {
    const std::string uploadId = abandonedUpload("kept.bin");
    ASSERT_FALSE(uploadId.empty());
    // Who `settings` shows signed in (null for nobody), and whether it shows editing on in the space.
    auto settingsShown = [&] {
        const auto shown = facade({"settings", "--json"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        const auto settings = json::parse(shown.out, nullptr, false);
        bool editing = false;
        for (const auto& space : settings.value("spaces", json::array()))
            if (space.value("id", "") == demoSpace) editing = space.value("document_editing", false);
        return std::pair{settings.value("signed_in_user", json()), editing};
    };
    const auto switched = facade({"settings", "document-editing", demoSpace, "on"});
    ASSERT_EQ(switched.exitCode, 0) << switched.err;
    EXPECT_EQ(settingsShown(), std::pair(json(adaId), true));
    const auto drumsItem = itemNamed(itemNamed(album(), "Stems"), "drums.txt");
    ASSERT_EQ(control("faults", {{"frame", "dispatch"}, {"drop", true}, {"times", 1}}).status, 200);
    EXPECT_NE(orvctl({"rename", drumsItem, "drums-kept.txt"}).exitCode, 0);
    auto idsOf = [](const json& lines) {
        std::set<std::string> ids;
        for (const auto& line : lines) ids.insert(line.value("id", ""));
        return ids;
    };
    const auto adasLines = idsOf(pendingLines());
    ASSERT_EQ(adasLines.size(), 2u);
    const std::string renameId = *adasLines.begin() == uploadId ? *adasLines.rbegin() : *adasLines.begin();
    const auto adasParked = uploadLines("parked");
    ASSERT_EQ(adasParked.size(), 1u);
    const auto adasTransfers = facade({"transfers", "--json"});
    ASSERT_EQ(adasTransfers.exitCode, 0) << adasTransfers.err;
    // The summary without its wording of the time passed.
    auto summaryOf = [](const std::string& out) {
        auto summary = json::parse(out, nullptr, false)["summary"];
        summary.erase("progress_detail");
        return summary;
    };
    const auto adasSummary = summaryOf(adasTransfers.out);
    EXPECT_EQ(adasSummary.value("current_file", ""), "kept.bin") << adasTransfers.out;

    ASSERT_EQ(orvaleServer({"sign-out"}).exitCode, 0);
    EXPECT_EQ(settingsShown(), std::pair(json(), false));
    const auto defaults = readFile(container_ / "shared-defaults.json");
    const auto unswitched = facade({"settings", "document-editing", demoSpace, "off"});
    EXPECT_EQ(unswitched.exitCode, 1);
    EXPECT_THAT(unswitched.err, HasSubstr("sign in first"));
    EXPECT_EQ(readFile(container_ / "shared-defaults.json"), defaults) << "nothing written";
    EXPECT_EQ(idsOf(pendingLines()), adasLines) << "kept for recovery";
    for (const auto& [action, id] : {std::pair{"retry", renameId}, std::pair{"discard", uploadId}}) {
        auto refused = facade({"pending", action, id});
        EXPECT_EQ(refused.exitCode, 1) << action;
        EXPECT_THAT(refused.err, HasSubstr("Sign in to retry or discard these changes")) << action;
    }
    auto signedOut = orvaleServer({"uploads"});
    EXPECT_EQ(signedOut.exitCode, 1);
    EXPECT_THAT(signedOut.err, HasSubstr("not signed in"));

    auto ben = AccountDriveTest::orvaleServer("sign-in ben@orvale.test", "demo-password");
    ASSERT_EQ(ben.exitCode, 0) << ben.out << ben.err;
    EXPECT_EQ(settingsShown(), std::pair(json(benId), false)) << "Ada's switch is hers";
    EXPECT_TRUE(pendingLines().empty());
    for (const auto& [action, id] : {std::pair{"retry", renameId}, std::pair{"discard", uploadId}}) {
        auto named = facade({"pending", action, id});
        EXPECT_EQ(named.exitCode, 1) << action;
        EXPECT_THAT(named.err, HasSubstr("no such row")) << action;
    }
    auto noSummary = facade({"transfers"});  // Ben has no drive running here
    EXPECT_EQ(noSummary.exitCode, 1);
    EXPECT_THAT(noSummary.err, HasSubstr("no summary"));
    EXPECT_TRUE(uploadLines("parked").empty());
    EXPECT_TRUE(uploadLines("history").empty());

    auto ada = AccountDriveTest::orvaleServer("sign-in ada@orvale.test", "demo-password");
    ASSERT_EQ(ada.exitCode, 0) << ada.out << ada.err;
    EXPECT_EQ(settingsShown(), std::pair(json(adaId), true));
    EXPECT_EQ(idsOf(pendingLines()), adasLines) << "nothing lost";
    EXPECT_EQ(uploadLines("parked"), adasParked);
    const auto transfers = facade({"transfers", "--json"});
    ASSERT_EQ(transfers.exitCode, 0) << transfers.err;
    EXPECT_EQ(summaryOf(transfers.out), adasSummary);
    EXPECT_TRUE(opsOf("attachment.rename", "drums-kept.txt").empty()) << "nothing sent meanwhile";
    EXPECT_EQ(requestsOf("api.multipart.abort"), 0u);

    const auto retried = untilAccepted([&] { return facade({"pending", "retry", renameId}); },
                                       [](const std::string& out) { return out.find("sent") != std::string::npos; }, 60s);
    EXPECT_THAT(retried, HasSubstr("sent; confirmed at sync id"));
    EXPECT_EQ(opsOf("attachment.rename", "drums-kept.txt").size(), 1u);
    EXPECT_EQ(idsOf(pendingLines()), std::set<std::string>{uploadId});
}

// `transfers` while a part waits at storage shows the upload sending with its file's name; once
// it finished, nothing is in progress and the file is listed as confirmed online.
TEST_F(UploadEndToEnd, TransfersShowAnUploadInProgressAndThenConfirmed) {
    auto put = putWhileTheServiceHolds("storage.put", "progress.bin");
    ASSERT_TRUE(put);

    auto during = facade({"transfers", "--json"});
    ASSERT_EQ(during.exitCode, 0) << during.err;
    const auto summary = json::parse(during.out, nullptr, false)["summary"];
    EXPECT_EQ(summary["sending"], 1) << during.out;
    EXPECT_EQ(summary["waiting"], 0);
    EXPECT_EQ(summary["awaiting_confirmation"], 0);
    EXPECT_EQ(summary["current_file"], "progress.bin");
    auto text = facade({"transfers"});
    EXPECT_THAT(text.out, HasSubstr("0 confirmed online so far · 1 uploading"));
    EXPECT_THAT(text.out, HasSubstr("Sending “progress.bin”"));

    ASSERT_EQ(control("release", json::object()).status, 200);
    finishes(*put, "progress.bin");
    const auto after = untilAccepted([&] { return facade({"transfers"}); },
                                     [](const std::string& out) { return out.find("  progress.bin") != std::string::npos; },
                                     60s);
    EXPECT_THAT(after, HasSubstr("no uploads in progress"));
    EXPECT_THAT(after, HasSubstr("waiting 0, sending 0, awaiting confirmation 0"));
    EXPECT_THAT(after, ::testing::ContainsRegex("confirmed [0-9T:Z-]+  progress.bin"));
}


// Upload records are files in the container that anything may have written: `orvale-server
// uploads` shows their names, keys, abort errors and the reasons it could not read one with every
// control character, C1 control and byte that is no UTF-8 replaced, each on its one line.
TEST_F(UploadEndToEnd, UploadsShowsWhatRecordsHoldWithoutControlCharacters) {
    const auto account = container_ / "upload-control" / adaId;
    auto place = [&](const std::string& object, const std::string& bytes) {
        std::filesystem::create_directories(account / object / "v1");
        std::ofstream(account / object / "v1" / "control.json", std::ios::binary) << bytes;
    };
    const std::string hostile = "a1000000-0000-4000-8000-0000000000e1", badPhase = "a1000000-0000-4000-8000-0000000000e2",
                      badBytes = "a1000000-0000-4000-8000-0000000000e3";
    json record = {{"version", 1},
                   {"phase", "aborting"},
                   {"uploadId", "up-1"},
                   {"abortError", "refused\xc2\x9b" "2J\r\nforged line"},
                   {"plan",
                    {{"ownerDomain", adaId},
                     {"spaceId", demoSpace},
                     {"itemId", springAlbum},
                     {"subtask", false},
                     {"attachmentId", hostile},
                     {"size", 10},
                     {"contentType", "application/pdf"},
                     {"fileName", "\x1b]0;owned\x07red\x1b[31m.pdf"},
                     {"partSize", 67108864}}}};
    place(hostile, record.dump());
    record["plan"]["attachmentId"] = badPhase;
    record["phase"] = "\x1b[2J\x1b[Hpaused";  // a phase the record cannot have: its reason quotes it
    place(badPhase, record.dump());
    place(badBytes, "{\"version\":1,\"plan\":{\"fileName\":\"\xff\x9b\x1b[5m\"}}");

    auto uploads = orvaleServer({"uploads"});
    ASSERT_EQ(uploads.exitCode, 0) << uploads.err;
    // Every character is a line break, printable ASCII, or a well-formed UTF-8 sequence past the C1 controls.
    const auto& out = uploads.out;
    for (std::size_t i = 0; i < out.size();) {
        const auto lead = static_cast<unsigned char>(out[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                                                                 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        ASSERT_TRUE(length > 0 && i + length <= out.size()) << "byte " << int(lead) << " at " << i;
        char32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t n = 1; n < length; ++n) {
            const auto next = static_cast<unsigned char>(out[i + n]);
            ASSERT_EQ(next & 0xC0, 0x80) << "byte " << int(next) << " at " << i + n;
            point = (point << 6) | (next & 0x3F);
        }
        EXPECT_TRUE(point == '\n' || (point >= 0x20 && point != 0x7F && (point < 0x80 || point > 0x9F)))
            << "character " << static_cast<std::uint32_t>(point) << " at " << i;
        i += length;
    }
    EXPECT_THAT(uploads.out, HasSubstr("history " + hostile + "/v1 aborting \"?]0;owned?red?[31m.pdf\" 10 bytes"));
    EXPECT_THAT(uploads.out, HasSubstr(", refused?2J??forged line\n"));
    EXPECT_THAT(uploads.out, HasSubstr("parked " + hostile + "/v1 aborting \"?]0;owned?red?[31m.pdf\""));
    EXPECT_THAT(uploads.out, HasSubstr("unreadable " + badPhase + "/v1 newer: phase: unknown value\n"));
    EXPECT_THAT(uploads.out, HasSubstr("unreadable " + badBytes + "/v1 damaged: not valid JSON"));
    EXPECT_THAT(uploads.out, Not(HasSubstr("\nforged line")));
}

}  // namespace
}  // namespace e2e
