// What the settings tests share: the engine as a test scripts it behind the account model's facade.
#pragma once

#include "app/menubar/OrvAccountModel.h"
#include "app/settings/OrvSettingsExecutors.h"

#include "Common/OrvUpload.h"
#include "Server/mounts/OrvPendingWrites.h"

#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"
#include "tests/app/menubar/TestMainThread.h"
#include "tests/support/TestFolder.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace settingstest {

using menubartest::TestMainThread;
using Space = OrvAuth::Space;

// Two queues the test runs by hand: the background executor and the main thread of a settings model.
struct SteppedExecutors {
    // Both only grow until the test drains them, so a test can look at a model between queueing
    // work and finishing it.
    std::deque<std::function<void()>> background, main;
    // The closures hold this object's address, so it must stay in place and outlive whatever model
    // is given them.
    OrvSettingsExecutors executors() {
        return {[this](std::function<void()> work) { background.push_back(std::move(work)); },
                [this](std::function<void()> work) { main.push_back(std::move(work)); }};
    }
    // Each task is moved out and popped before it runs, because it may push to the same queue. The
    // emptiness test is repeated after each one, so work added meanwhile runs in the same call.
    static void runAll(std::deque<std::function<void()>>& queue) {
        while (!queue.empty()) {
            auto work = std::move(queue.front());
            queue.pop_front();
            work();
        }
    }
    // Repeats both queues because each can refill the other: a background task posts its result to
    // main, and that may start another background task. Work that requeues itself without end
    // would keep this from returning.
    void settle() {
        while (!background.empty() || !main.empty()) {
            runAll(background);
            runAll(main);
        }
    }
};

// The tokens are built from the name before it is moved into userId; moving first would leave them
// without it. For "u-ada" the access token is "access-u-ada".
inline OrvAuth::Session sessionOf(std::string user, std::optional<std::string> email) {
    OrvAuth::Session session;
    session.accessToken = "access-" + user;
    session.refreshToken = "refresh-" + user;
    session.userId = std::move(user);
    session.email = std::move(email);
    return session;
}

// The defaults give a row that can be retried but not dismissed. Passing false for both gives one
// that offers neither.
inline OrvPendingWrite writeRow(std::string id, bool canRetry = true, bool canDismiss = false) {
    OrvPendingWrite row;
    row.id = std::move(id);
    row.spaceId = "s1";
    row.title = "Rename \"a.txt\"";
    row.canRetry = canRetry;
    row.canDismiss = canDismiss;
    return row;
}

inline OrvDocumentRecovery documentRow(std::string id) {
    OrvDocumentRecovery row;
    row.id = std::move(id);
    row.spaceId = "s1";
    row.title = "Plan";
    row.canRetry = true;
    row.canClear = true;
    return row;
}

// The engine as the test scripts it: who is signed in, what each read answers, and the calls made.
struct ScriptedFacade {
    // Read anew at each call of the facade, so a test changes the answer by assigning here, even
    // after the model is built.
    std::optional<OrvAuth::Session> session;
    // Used for the recovery account only while session is empty; a live session takes precedence.
    std::optional<std::string> storedAccount;
    std::function<std::vector<Space>()> listing = [] { return std::vector<Space>{}; };
    // A space without an entry answers nullopt, which differs from an entry holding an empty list.
    std::map<std::string, OrvAccountFacade::Pairs> projects;
    std::function<OrvPendingWritesReport()> report = [] { return OrvPendingWritesReport{}; };
    std::function<std::vector<OrvDocumentRecovery>()> documents = [] { return std::vector<OrvDocumentRecovery>{}; };
    std::function<std::string()> markdown = [] { return std::string("# Plan\n"); };
    std::function<std::optional<std::string>()> documentRetry = [] { return std::optional<std::string>{}; };

    // Completions of the repairs, answered when the test says.
    std::deque<std::function<void(const std::optional<OrvWriteError>&)>> retries;
    // Each entry is the callback of one dismissal, kept in the order of the calls. Until the test
    // calls it, the model has no answer to that repair.
    std::deque<std::function<void(const std::variant<bool, OrvWriteError>&)>> dismissals;
    std::deque<std::function<void(const std::optional<OrvMultipartError>&)>> discards;

    int posts = 0, refreshes = 0, signOuts = 0, reports = 0, listings = 0, resets = 0;
    std::vector<std::string> refreshed;
    // One map serves both the general switches and document editing, the latter under "edit." plus
    // the space id. An unset key reads as false, and reading it adds the entry.
    std::map<std::string, bool> switches;
    std::deque<std::function<void()>> background;

    // The closures capture this object by address, so it must not move or end while the facade can
    // still be called. Only the defaults are passed in and shared.
    std::shared_ptr<OrvAccountFacade> facade(std::shared_ptr<platform::SharedDefaults> defaults) {
        auto f = std::make_shared<OrvAccountFacade>();
        f->session = [this] { return session; };
        // The count goes up before the scripted listing runs, so a listing that throws is counted
        // too.
        f->listSpaces = [this] { return ++listings, listing(); };
        f->signOut = [this] {
            ++signOuts;
            session.reset();
        };
        f->defaults = std::move(defaults);
        f->postMountPreferencesDidChange = [this] { ++posts; };
        f->isOn = [this](std::string_view key) { return switches[std::string(key)]; };
        f->setOn = [this](std::string_view key, bool on) { switches[std::string(key)] = on; };
        f->projects = [this](const std::string& space) -> std::optional<OrvAccountFacade::Pairs> {
            auto it = projects.find(space);
            if (it == projects.end()) return std::nullopt;
            return it->second;
        };
        f->refreshSpace = [this](const std::string& space) { refreshed.push_back(space); };
        f->documentEditingEnabled = [this](const std::string& space) { return switches["edit." + space]; };
        f->setDocumentEditingEnabled = [this](bool on, const std::string& space) { switches["edit." + space] = on; };
        // The first call succeeds and each later one throws: resets is 1 after the first, and the
        // second raises it to 2, which is past the limit.
        f->resetDocumentEditing = [this](const std::string&, const std::string&) {
            if (++resets > 1) throw std::runtime_error("no live feed");
        };
        f->recoveryAccount = [this]() -> std::optional<std::string> {
            if (session) return session->userId;
            return storedAccount;
        };
        f->pendingWritesReport = [this] { return ++reports, report(); };
        f->documentRecovery = [this] { return documents(); };
        f->retryWrite = [this](const OrvPendingWrite&, auto done) { retries.push_back(done); };
        f->dismissWrite = [this](const OrvPendingWrite&, auto done) { dismissals.push_back(done); };
        f->discardUpload = [this](const OrvPendingWrite&, auto done) { discards.push_back(done); };
        f->retryDocumentSave = [this](const OrvDocumentRecovery&) { return documentRetry(); };
        f->clearDocumentSave = [](const OrvDocumentRecovery&) {};
        f->documentRecoveryMarkdown = [this](const OrvDocumentRecovery&) { return markdown(); };
        f->webDomain = "orvale.test";
        f->background = [this](std::function<void()> work) { background.push_back(std::move(work)); };
        return f;
    }
};

// The account model over a scripted engine, the test's main thread and a background queue the test
// runs by hand, with shared defaults in a temporary folder.
class SettingsWorld {
public:
    // The session is scripted before the model exists, so the model never sees a signed-out start.
    // The context borrows the workers, the notification center and the auth object, which are
    // members here and therefore outlive the model.
    SettingsWorld() {
        script.session = sessionOf("u-ada", "ada@example.com");
        OrvAccountModel::Context context;
        context.mainThread = main;
        context.workers = &workers;
        context.facade = script.facade(defaults);
        context.notificationCenter = &center;
        auth = std::make_unique<OrvAuth>(OrvAuth::Options{});
        context.auth = auth.get();
        model = std::make_unique<OrvAccountModel>(context);
    }

    // Runs the background work and what it hands back, until nothing is left.
    void settle() {
        // The main thread is drained before each background task and once more after the last, so
        // a result handed back is delivered before the next task starts. It returns only when the
        // background queue is empty right after such a drain.
        for (;;) {
            main->runPending();
            if (script.background.empty()) return;
            auto work = std::move(script.background.front());
            script.background.pop_front();
            work();
        }
    }
    // Runs the background work queued now, not what it queues in turn.
    void step() {
        // The batch is moved out first, so tasks queued while it runs land in the emptied queue
        // and wait for the next call. The clear is needed because a moved-from deque has no
        // guaranteed content.
        auto queued = std::move(script.background);
        script.background.clear();
        for (auto& work : queued) work();
        main->runPending();
    }
    // The session changes before the notification goes out, so an observer that reads it at once
    // gets the new one.
    void signInAs(std::optional<OrvAuth::Session> session) {
        script.session = std::move(session);
        center.post(std::string(OrvAuth::sessionDidChange));
    }
    // A missing key and a stored empty list both come back as an empty vector.
    std::vector<std::string> stored(const std::string& key) {
        return defaults->stringListValue(key).value_or(std::vector<std::string>{});
    }

    // Declared before defaults, whose initializer asks for its path; members are initialized in
    // the order of declaration.
    testsupport::TestFolder folder;
    std::shared_ptr<platform::SharedDefaults> defaults =
        std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(folder.path()));
    platform::NotificationCenter center{std::nullopt};
    ScriptedFacade script;
    std::shared_ptr<TestMainThread> main = std::make_shared<TestMainThread>();
    platform::WorkerPool workers{1};
    // Together with the model, declared after everything the model borrows. Destruction runs in
    // reverse, so the model goes first and then this.
    std::unique_ptr<OrvAuth> auth;
    std::unique_ptr<OrvAccountModel> model;
};

}  // namespace settingstest
