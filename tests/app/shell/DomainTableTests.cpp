// The domain table, its actions and the domain windows, against the real engine, offscreen.
#include "Common/DefaultsKeys.h"
#include "app/shell/DeveloperWindow.h"
#include "app/shell/DomainEntry.h"
#include "app/shell/DomainTableModel.h"
#include "app/shell/EditDomainWindow.h"
#include "app/shell/ItemListWindows.h"
#include "app/shell/Notifier.h"
#include "app/shell/RemoveDomainWindow.h"
#include "platform/AtomicFile.h"
#include "platform/FileManager.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"
#include "tests/app/shell/ShellFixture.h"
#include "tests/app/support/DesktopProbe.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>

#include <mutex>

namespace {

using apptest::control;
using apptest::waitFor;

// The signals the domain service got, as "<identifier>:<what>".
class SignalLog {
public:
    // Members are constructed in declaration order, so mutex_ and signals_ exist before token_
    // registers the callback that uses them. A notification without an object is logged as an
    // empty string.
    SignalLog()
        : token_(platform::NotificationCenter::shared().addObserver(
              platform::DomainManager::domainSignal, std::nullopt, [this](const platform::Notification& n) {
                  // Every rebuild of the table tells each domain the server answers again: not
                  // what these tests look at.
                  const auto object = n.object.value_or("");
                  // The match is on a part of the text, so "d1:errorResolved:-1004" is dropped for
                  // whichever domain it names, while codes such as -1000 and -1003 are kept.
                  if (object.find(":errorResolved:-1004") != std::string::npos) return;
                  std::lock_guard guard(mutex_);
                  signals_.push_back(object);
              })) {}
    // Hands over the log and leaves it empty in one step under the lock, so each check sees just
    // what arrived since the previous call. Tests also call it to discard the signals of their own
    // preparation.
    std::vector<std::string> taken() {
        std::lock_guard guard(mutex_);
        return std::exchange(signals_, {});
    }
    std::size_t count(const std::string& signal) {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(std::count(signals_.begin(), signals_.end(), signal));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> signals_;
    // Declared last on purpose of order: it is destroyed first, while the mutex and the list its
    // callback touches are still alive.
    platform::ObserverToken token_;
};

// Each test starts with a running engine whose first look is done. The signal log and the desktop
// probe are members, so they exist before SetUp starts the engine and can record from its first
// moment.
class DomainTableTest : public apptest::ShellTest {
protected:
    void SetUp() override {
        start();
        // A fatal failure here keeps the test body from running, so the tests may take a started
        // delegate for granted.
        ASSERT_TRUE(firstLookDone());
    }

    // An account and its domain, made by the engine.
    void createAccount(const std::string& identifier, const std::string& name) {
        bool done = false;
        delegate->accountConnection()->makeJSONCall(
            AccountService::CreateAccountParameter{name, identifier, std::nullopt, false}, true,
            [&](CallOutcome<AccountService::CreateAccountReturn> reply) {
                // A refused call still sets `done`; this line puts the engine's reason in the test
                // output before the wait for the row fails.
                EXPECT_TRUE(reply.ok()) << AccountConnection::describe(reply.error);
                done = true;
            });
        // Two separate events are awaited: the reply to the call, and the row, which reaches the
        // delegate by the engine's notifications and may come later than the reply.
        ASSERT_TRUE(waitFor([&] { return done && rowOf(identifier); }));
    }

    // Returns a copy of the row as it is at the call. After a change, call it again, inside
    // waitFor if the table has yet to be rebuilt; a kept copy does not follow.
    std::optional<DomainEntry> rowOf(const std::string& identifier) const {
        for (const auto& row : delegate->domainEntries())
            if (row.id() == identifier) return row;
        return std::nullopt;
    }

    std::string statusOf(const std::string& identifier) const {
        // The row must exist, since the optional is dereferenced unchecked. The defaults are read
        // at the call, so a changed default shows without waiting for a rebuild.
        return rowOf(identifier)->status(container(), delegate->defaults());
    }

    DeveloperWindow& window() {
        auto& w = delegate->developerWindow();
        w.show();
        return w;
    }

    // Takes the index in domainEntries() as the table's row number, so both must keep the same
    // order. An unknown identifier leaves the selection as it was.
    void select(const std::string& identifier) {
        auto& table = window().table();
        const auto& rows = delegate->domainEntries();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].id() == identifier) table.selectRow(static_cast<int>(i));
    }

    void click(QWidget* parent, const char* name) {
        // Looked up as QAbstractButton so that push buttons and radio buttons both work. The
        // assertion below ends this helper alone; the calling test goes on after a missing button.
        auto* button = control<QAbstractButton>(parent, name);
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Waits until the developer window's action `name` has ended.
    bool finished(QSignalSpy& spy, const char* name) {
        // Looks through all recorded calls, not just the latest, because another action may end in
        // between. An earlier call of the same name also counts, so clear the spy before repeating
        // an action.
        return waitFor([&] {
            for (const auto& call : spy)
                if (call.at(0).toString() == name) return true;
            return false;
        });
    }

    SignalLog signals;
    apptest::DesktopProbe desktop;
};

TEST(DomainNamesTest, TheSequenceAndItsSuffixes) {
    // The expected values fit a cycle of 21 names, picked by the index modulo 21, with (index - 1)
    // / 21 as the suffix when that is above zero. Index 21 gives 20 / 21 = 0, so no suffix; 22
    // gives 1, 42 still gives 1, and 43 gives 2.
    EXPECT_EQ(AppDelegate::domainName(0), "\U0001F951");
    EXPECT_EQ(AppDelegate::domainName(20), "\U0001F344");
    EXPECT_EQ(AppDelegate::domainName(21), "\U0001F951");
    EXPECT_EQ(AppDelegate::domainName(22), "\U0001F34E - 1");
    EXPECT_EQ(AppDelegate::domainName(42), "\U0001F951 - 1");
    EXPECT_EQ(AppDelegate::domainName(43), "\U0001F34E - 2");
    EXPECT_EQ(AppDelegate::domainName(64), "\U0001F34E - 3");

    // The port is the text after the last '@', in 1 to 65535 and digits only: "a@b@80" names 80.
    // The last case is refused although its digits would amount to 80.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> ports{
        {"a@28817", 28817}, {"a@1", 1}, {"a@65535", 65535}, {"a@b@80", 80}, {"a@0", std::nullopt},
        {"a@65536", std::nullopt}, {"a@", std::nullopt}, {"a@12x", std::nullopt}, {"a@+80", std::nullopt},
        {"plain", std::nullopt}, {"a@000080", std::nullopt}};
    for (const auto& [identifier, port] : ports) EXPECT_EQ(AppDelegate::portNamedBy(identifier), port) << identifier;
}

TEST_F(DomainTableTest, RowsFollowTheEngineAndOrphansAreRemovedKeepingEdits) {
    EXPECT_TRUE(delegate->domainEntries().empty());
    EXPECT_EQ(delegate->nextDomainName(), "\U0001F951");
    createAccount("plain-1", "\U0001F951");
    EXPECT_EQ(statusOf("plain-1"), "Enabled");
    // A root is written as '#' and a number. "#0" is what a row without an account here shows, as
    // "other@1" does below, so a real account must give something else.
    EXPECT_EQ(rowOf("plain-1")->backingRoot().front(), '#');
    EXPECT_NE(rowOf("plain-1")->backingRoot(), "#0");
    EXPECT_EQ(delegate->nextDomainName(), "\U0001F34E");

    // A domain of another process's port is listed and left alone; one without an account here
    // is removed, and what the user made in it is kept and offered.
    platform::Domain other{"other@1", "Other", true, {}};
    // The "@1" ending names port 1, which is what sets this domain apart from "orphan", whose
    // identifier names no port.
    delegate->domainManager().addAndWait(other);
    platform::Domain orphan{"orphan", "Orphan", true, {}};
    std::filesystem::create_directories(container() / "domains" / "orphan");
    // The draft has to be on disk before the change is posted below, since the look which that
    // starts removes the orphan and must find something to keep.
    platform::AtomicFile::write(container() / "domains" / "orphan" / "draft.txt", "mine");
    delegate->domainManager().addAndWait(orphan);
    delegate->notificationCenter().postDistributed(platform::DomainManager::didChange);

    QWidget* alert = nullptr;
    ASSERT_TRUE(waitFor([&] { return (alert = apptest::visibleWindow("alert")) != nullptr; }));
    EXPECT_EQ(qobject_cast<QMessageBox*>(alert)->text(), "Some changes hadn't synced yet");
    ASSERT_TRUE(rowOf("other@1"));
    EXPECT_EQ(statusOf("other@1"), "Belongs to other process");
    EXPECT_EQ(rowOf("other@1")->backingRoot(), "#0");
    EXPECT_FALSE(rowOf("orphan"));
    EXPECT_FALSE(delegate->domainManager().hasDomain("orphan"));
    click(alert, "alertButton0");
    ASSERT_TRUE(waitFor([&] { return !desktop.fileManagerCalls().empty(); }));
    const auto call = desktop.fileManagerCalls().front();
    // rfind with position 0 tests for a prefix: the call must point into the preserved folder,
    // while the name of the entry inside it is left open.
    EXPECT_EQ(call.rfind("ShowItems file://" + (container() / "preserved").string(), 0), 0u) << call;
}

TEST_F(DomainTableTest, StatusShowsEachStateAndIgnoringAuthenticationHidesIt) {
    createAccount("d1", "Work");
    auto& defaults = delegate->defaults();
    domaindefaults::setOffline(defaults, "d1", true);
    // This is a copy of the row's domain; nothing changes in the registry until addOrUpdate is
    // given it.
    auto domain = rowOf("d1")->domain;
    domain.enabled = false;
    domain.hidden = true;
    bool changed = false;
    delegate->domainManager().addOrUpdate(domain, [&](auto error) { changed = !error; });
    // Checked without a wait, so the test relies on addOrUpdate answering before it returns.
    ASSERT_TRUE(changed);
    delegate->domainManager().disconnect("d1", "test", [](auto) {});
    // Storing the account's own secret is what makes the row read as authenticated; the
    // authenticated button stores the same value.
    domaindefaults::setSecret(container(), "d1", rowOf("d1")->account->secret);
    delegate->notificationCenter().postDistributed(platform::DomainManager::didChange);
    // Enabled, connected and hidden come from the row, which changes when the table is rebuilt,
    // hence the wait. The offline state and the ignore setting come from the defaults and need
    // none.
    ASSERT_TRUE(waitFor([&] { return rowOf("d1")->hidden(); }));
    EXPECT_EQ(statusOf("d1"), "Disabled, Disconnected, Hidden, Authenticated, Offline");
    defaults.set(DefaultsKeys::ignoreAuthentication, true);
    EXPECT_EQ(statusOf("d1"), "Disabled, Disconnected, Hidden, Offline");
    // Wrong types in the defaults read as their defaults.
    defaults.set(std::string(DefaultsKeys::offlinePrefix) + "d1", "yes");
    defaults.set(std::string(DefaultsKeys::featureFlagsPrefix) + "d1", 7);
    // The "yes" replaced the true that setOffline stored above, so false here is the fallback and
    // not a leftover.
    EXPECT_FALSE(rowOf("d1")->offline(defaults));
    EXPECT_FALSE(rowOf("d1")->pinnedFeatureEnabled(defaults));
}

TEST_F(DomainTableTest, ItemChangesSignalEveryKnownDomainOnceAndEmptyPassesNone) {
    createAccount("d1", "One");
    createAccount("d2", "Two");
    // The engine's own item changes from making the accounts may be pending too: the one flush
    // takes them all, and signals each domain once.
    signals.taken();
    QSignalSpy flushed(delegate.get(), &AppDelegate::itemChangesFlushed);
    // "42" and "+42" parse to the same number and the pending items are a set, so these three
    // calls add two items.
    for (const char* item : {"42", "+42", "-7"}) delegate->itemsChanged(std::string(item));
    ASSERT_TRUE(waitFor([&] { return delegate->pendingItems().contains(42) && delegate->pendingItems().contains(-7); }));
    // One full throttle window. The items had to be pending before this, or they could miss the
    // flush that the test counts.
    throttle->advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(waitFor([&] { return flushed.count() == 1; }));
    EXPECT_GE(flushed.at(0).at(0).toInt(), 2);
    EXPECT_EQ(signals.taken(), (std::vector<std::string>{"d1:enumerator:workingSet", "d2:enumerator:workingSet"}));

    // A domain the service no longer knows is skipped; the pass goes on.
    delegate->domainManager().removeAndWait(rowOf("d1")->domain, platform::DomainRemovalMode::removeAll);
    // Targets are built by hand so that d1 is still in the list after its removal; the third field
    // says whether the domain is authenticated.
    Notifier::Target gone{"d1", "One (d1)", false};
    Notifier::Target known{"d2", "Two (d2)", false};
    bool done = false;
    // With no items nothing is signalled, but the completion still has to run, or a caller
    // chaining on it would wait for good.
    delegate->notifier().notifyChanges({}, {gone, known}, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(signals.taken().empty());
    done = false;
    delegate->notifier().notifyChanges({5}, {gone, known}, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(signals.taken(), std::vector<std::string>{"d2:enumerator:workingSet"});

    // Authentication: resolved when authenticated or ignored, the working set otherwise.
    for (bool ignored : {false, true}) {
        delegate->defaults().set(DefaultsKeys::ignoreAuthentication, ignored);
        done = false;
        // The same domain is passed twice with opposite flags, so one call shows both outcomes and
        // that they are signalled in the order of the targets.
        delegate->notifier().notifyAuthStatusChange({Notifier::Target{"d2", "Two", true}, Notifier::Target{"d2", "Two", false}},
                                                    [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(signals.taken(), ignored ? (std::vector<std::string>{"d2:errorResolved:-1000", "d2:errorResolved:-1000"})
                                           : (std::vector<std::string>{"d2:errorResolved:-1000", "d2:enumerator:workingSet"}));
    }
}

TEST_F(DomainTableTest, RowActionsChangeTheirStateAndSignal) {
    createAccount("d1", "One");
    createAccount("d2", "Two");
    auto& w = window();
    QSignalSpy finishedActions(&w, &DeveloperWindow::actionFinished);
    // Clears the spy first, because a toggle is run twice and finished() would accept the first
    // run's entry for the second. It selects d1 each time, so no step depends on the selection
    // outliving a rebuild.
    auto run = [&](const char* button, const char* action) {
        finishedActions.clear();
        select("d1");
        click(&w, button);
        return finished(finishedActions, action);
    };
    // Drops what making the two accounts signalled, as the checks below compare the whole log.
    signals.taken();

    // Authentication toggled twice from no secret: stored, then cleared; each toggle tells the
    // domain service.
    ASSERT_TRUE(run("authenticatedButton", "toggleDomainAuthenticated"));
    EXPECT_EQ(domaindefaults::secret(container(), "d1"), rowOf("d1")->account->secret);
    EXPECT_EQ(signals.taken(), std::vector<std::string>{"d1:errorResolved:-1000"});
    ASSERT_TRUE(run("authenticatedButton", "toggleDomainAuthenticated"));
    EXPECT_FALSE(domaindefaults::secret(container(), "d1"));
    EXPECT_EQ(signals.taken(), std::vector<std::string>{"d1:enumerator:workingSet"});

    ASSERT_TRUE(run("reimportButton", "reimportDomain"));
    EXPECT_EQ(signals.taken(), std::vector<std::string>{"d1:reimport:root"});

    ASSERT_TRUE(run("connectionButton", "toggleDomainConnection"));
    // The action's end does not mean that the row has changed. The second click waits until the
    // row shows the disconnection, so that it toggles back from there.
    ASSERT_TRUE(waitFor([&] { return rowOf("d1") && !rowOf("d1")->connected(); }));
    ASSERT_TRUE(run("connectionButton", "toggleDomainConnection"));
    ASSERT_TRUE(waitFor([&] { return rowOf("d1") && rowOf("d1")->connected(); }));
    ASSERT_TRUE(run("hiddenButton", "toggleDomainHidden"));
    ASSERT_TRUE(waitFor([&] { return rowOf("d1") && rowOf("d1")->hidden(); }));

    // A feature flag: stored at once, the working set told one second later.
    finishedActions.clear();
    select("d1");
    click(&w, "pinnedButton");
    EXPECT_TRUE(rowOf("d1")->pinnedFeatureEnabled(delegate->defaults()));
    // One millisecond short of the delay; processing events then gives an early signal the chance
    // to appear and fail the check.
    clock->advance(std::chrono::milliseconds(999));
    QCoreApplication::processEvents();
    EXPECT_TRUE(finishedActions.isEmpty());
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(finished(finishedActions, "signalWorkingSetSoon"));
    // Nothing was taken since the reimport, so this exact match also shows that the connection and
    // hidden toggles sent no signal the log keeps.
    EXPECT_EQ(signals.taken(), std::vector<std::string>{"d1:enumerator:workingSet"});

    ASSERT_TRUE(run("offlineButton", "toggleDomainOffline"));
    EXPECT_TRUE(domaindefaults::offline(delegate->defaults(), "d1"));

    // The quota: each row is told, up to the first the domain service does not know.
    w.changeAccountQuota();
    ASSERT_TRUE(finished(finishedActions, "changeAccountQuota"));
    // The match covers the offline toggle too, which therefore added no signal of its own.
    EXPECT_EQ(signals.taken(), (std::vector<std::string>{"d1:errorResolved:-1003", "d2:errorResolved:-1003"}));
    delegate->domainManager().removeAndWait(rowOf("d1")->domain, platform::DomainRemovalMode::removeAll);
    finishedActions.clear();
    w.changeAccountQuota();
    ASSERT_TRUE(finished(finishedActions, "changeAccountQuota"));
    // d1 is the first row, so the pass ends there and d2 is told nothing. notifyChanges differs:
    // it skips an unknown domain and goes on to the next.
    EXPECT_TRUE(signals.taken().empty());
}

TEST_F(DomainTableTest, EditSheetSavesInTheOrderItsCaseNeeds) {
    auto& w = window();
    // A new domain with no accounts: only "<New Root>", selected.
    w.addDomain();
    // The cast gives null both when no such window is visible and when it has another type, so one
    // assertion covers both.
    auto* sheet = qobject_cast<EditDomainWindow*>(apptest::visibleWindow("editDomainWindow"));
    ASSERT_NE(sheet, nullptr);
    auto* roots = control<QComboBox>(sheet, "backingItemPopUp");
    EXPECT_EQ(roots->count(), 1);
    EXPECT_EQ(roots->currentText(), "<New Root>");
    EXPECT_EQ(control<QLineEdit>(sheet, "displayNameField")->text().toStdString(), "\U0001F951");
    const auto identifier = control<QLineEdit>(sheet, "identifierField")->text().toStdString();
    EXPECT_EQ(identifier.size(), 36u);
    // An empty name saves nothing.
    control<QLineEdit>(sheet, "displayNameField")->clear();
    click(sheet, "saveButton");
    // A refused save leaves the sheet open with its identifier unchanged, which is why the
    // identifier read earlier still finds the row after the second try.
    EXPECT_TRUE(sheet->isVisible());
    QTest::keyClicks(control<QLineEdit>(sheet, "displayNameField"), "Mine");
    QSignalSpy saved(sheet, &EditDomainWindow::saveFinished);
    click(sheet, "saveButton");
    ASSERT_TRUE(waitFor([&] { return saved.count() == 1; }));
    EXPECT_TRUE(saved.at(0).at(0).toBool());
    // The row arrives separately from saveFinished, so the signal alone is not enough to read it.
    ASSERT_TRUE(waitFor([&] { return rowOf(identifier).has_value(); }));
    EXPECT_EQ(rowOf(identifier)->displayName, "Mine");
    const auto firstRoot = rowOf(identifier)->backingRoot();

    // A second new domain opens on the last listed root and shares it.
    w.addDomain();
    sheet = qobject_cast<EditDomainWindow*>(apptest::visibleWindow("editDomainWindow"));
    ASSERT_NE(sheet, nullptr);
    // The list shows a root without its '#' and with the name of the domain on it: a root of "#12"
    // would read "12 (Mine)".
    EXPECT_EQ(control<QComboBox>(sheet, "backingItemPopUp")->currentText().toStdString(),
              firstRoot.substr(1) + " (Mine)");
    const auto second = control<QLineEdit>(sheet, "identifierField")->text().toStdString();
    QSignalSpy savedSecond(sheet, &EditDomainWindow::saveFinished);
    click(sheet, "saveButton");
    ASSERT_TRUE(waitFor([&] { return savedSecond.count() == 1 && rowOf(second).has_value(); }));
    EXPECT_EQ(rowOf(second)->backingRoot(), firstRoot);

    // Editing it onto a new root: removed and added again on another root.
    select(second);
    w.editDomain();
    sheet = qobject_cast<EditDomainWindow*>(apptest::visibleWindow("editDomainWindow"));
    ASSERT_NE(sheet, nullptr);
    // Index 0 is the "<New Root>" entry, also when existing roots are listed after it.
    control<QComboBox>(sheet, "backingItemPopUp")->setCurrentIndex(0);
    QSignalSpy savedThird(sheet, &EditDomainWindow::saveFinished);
    click(sheet, "saveButton");
    ASSERT_TRUE(waitFor([&] { return savedThird.count() == 1; }));
    EXPECT_TRUE(savedThird.at(0).at(0).toBool());
    // The domain is removed and added again, so its row may be missing for a while; the check has
    // to allow for that before it compares roots.
    ASSERT_TRUE(waitFor([&] { return rowOf(second) && rowOf(second)->backingRoot() != firstRoot; }));
}

TEST_F(DomainTableTest, RemoveSheetKeepsWhatItsModeSays) {
    createAccount("d1", "One");
    // The file is written straight into the domain's folder, so the engine has not received it and
    // it counts as unsynced user data.
    platform::AtomicFile::write(container() / "domains" / "d1" / "draft.txt", "mine");
    auto& w = window();
    select("d1");
    w.removeDomain();
    auto* sheet = qobject_cast<RemoveDomainWindow*>(apptest::visibleWindow("removeDomainWindow"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(control<QRadioButton>(sheet, "removeAllRadioButton")->isChecked());
    click(sheet, "preserveDirtyRadioButton");
    EXPECT_EQ(sheet->removeMode(), platform::DomainRemovalMode::preserveDirtyUserData);
    QSignalSpy removed(sheet, &RemoveDomainWindow::removalFinished);
    click(sheet, "removeButton");
    // The sheet closes on the click itself; the removal goes on and reports through
    // removalFinished, whose second argument is the folder that holds what was kept.
    EXPECT_FALSE(sheet->isVisible());
    ASSERT_TRUE(waitFor([&] { return removed.count() == 1; }));
    EXPECT_TRUE(removed.at(0).at(0).toBool());
    const std::filesystem::path kept(removed.at(0).at(1).toString().toStdString());
    EXPECT_EQ(platform::AtomicFile::read(kept / "draft.txt").value_or(""), "mine");
    EXPECT_FALSE(w.spinner().isVisible());
    // Removing the domain takes its account out of the engine as well, so both lists must become
    // empty of it.
    ASSERT_TRUE(waitFor([&] { return !rowOf("d1") && delegate->knownAccounts().empty(); }));
    ASSERT_TRUE(waitFor([&] { return !desktop.fileManagerCalls().empty(); }));
    // The kept folder is opened without a question and as a folder, whereas the orphan's alert
    // above waits for a click and then asks for ShowItems.
    EXPECT_EQ(desktop.fileManagerCalls().front(), "ShowFolders " + platform::FileManager::fileURI(kept));
}

TEST_F(DomainTableTest, CreateAccountThatDoesNotAnswerIn3sFailsTheSave) {
    // Set after SetUp, so the first look is not slowed and the delay falls on the calls the save
    // makes.
    delegate->defaults().set(DefaultsKeys::responseDelay, 10);
    auto& w = window();
    w.addDomain();
    auto* sheet = qobject_cast<EditDomainWindow*>(apptest::visibleWindow("editDomainWindow"));
    ASSERT_NE(sheet, nullptr);
    QSignalSpy saved(sheet, &EditDomainWindow::saveFinished);
    click(sheet, "saveButton");
    ASSERT_TRUE(waitFor([&] { return saved.count() == 1; }));
    // saveFinished is emitted for a failure too, with false, so waiting for the signal alone does
    // not prove that anything was saved.
    EXPECT_FALSE(saved.at(0).at(0).toBool());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(waitFor([&] { return apptest::visibleWindow("alert") != nullptr; }));
}

TEST_F(DomainTableTest, EditorsKeepTheirListsInTheDefaults) {
    // This domain is not added to the domain service; the suppression editor works from the value
    // it is given.
    platform::Domain d{"d1", "One", true, {}};
    auto* processes = new BlockedProcessesEditor(*delegate);
    processes->addProcessName("");
    processes->addProcessName("finder");
    processes->addProcessName("mds");
    processes->editor().field().setText("finder");
    processes->addProcessName("finder");
    EXPECT_EQ(processes->editor().field().text(), "finder");  // a listed name stays typed
    // The newest name comes first: "finder" then "mds" shows as mds, finder. The empty name and
    // the repeated "finder" added nothing.
    EXPECT_EQ(processes->editor().shown(), (std::vector<std::string>{"mds", "finder"}));
    processes->removeProcessName("finder");
    EXPECT_EQ(*delegate->defaults().stringListValue(DefaultsKeys::blockedProcesses), std::vector<std::string>{"mds"});
    delete processes;

    auto* suppressions = new SuppressionWindow(*delegate, d);
    EXPECT_EQ(suppressions->windowTitle(), "UserInteraction Suppressions for One");
    EXPECT_GE(suppressions->minimumWidth(), 700);
    for (const char* s : {"a", "b", "a", ""}) suppressions->addSuppression(s);  // a missing list is made
    // Unlike the process names, suppressions keep duplicates and the empty text. Each goes to the
    // front, so adding a, b, a and "" reads back in reverse.
    EXPECT_EQ(suppressions->editor().shown(), (std::vector<std::string>{"", "a", "b", "a"}));
    suppressions->removeSuppression("a");  // every copy
    EXPECT_EQ(suppressions->editor().shown(), (std::vector<std::string>{"", "b"}));
    delete suppressions;
}

}  // namespace
