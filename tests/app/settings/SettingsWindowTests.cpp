// The settings window as a user meets it, offscreen: the sidebar keeps one tab, the pages keep
// their state, the repair lists cut at 20 rows and ask before a repair, the ignore list refuses
// and signals as it should, the upload limit and the texts of the service are shown as they are.
// A screenshot of each tab is saved and checked.
#include "app/menubar/OrvSignInForm.h"
#include "app/settings/OrvLocalStorageModel.h"
#include "app/settings/OrvSettingsPages.h"
#include "app/settings/OrvSettingsTexts.h"
#include "app/settings/OrvSettingsWindow.h"
#include "app/settings/OrvSettingsWindowController.h"

#include "Extension/SharedUploadSettings.h"
#include "tests/app/settings/SettingsTesting.h"
#include "tests/app/support/AppTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <clocale>

namespace {

using namespace settingstest;
namespace fs = std::filesystem;

// The one id the storage scan accepts as an account domain; a domain added under another id would
// not count as the account's.
const std::string account = "0b3c8a34-5d55-4e3b-9a0b-8f1e2d3c4b5a";

// SettingsWorld is a base, so its model, script and defaults exist before this constructor runs
// and outlast the members declared here.
class SettingsWindow : public ::testing::Test, public SettingsWorld {
protected:
    SettingsWindow() {
        fs::create_directories(folder.path() / "registry");
        domains = std::make_shared<platform::DomainManager>(folder.path() / "registry");
        OrvStorageScan::Drive drive;
        drive.domains = domains;
        // Decides by exact id alone, so the storage tests choose what belongs to the account by
        // the id they register.
        drive.isAccountDomain = [](const std::string& id) { return id == account; };
        drive.mountedSpaces = [] { return std::vector<std::pair<std::string, std::string>>{}; };
        storage = std::make_unique<OrvLocalStorageModel>(drive, steps.executors(), std::set<std::string>{});
        environment.account = model.get();
        environment.storage = storage.get();
        environment.loginItem = loginItem;
        // Built over the same shared defaults as the model and the ignore list, so a test can
        // write a value on one side and read it on the other.
        environment.uploadSettings = std::make_shared<OrvUploadSettings>(sharedUploadSettings(defaults));
        environment.ignoreList = sharedIgnoreList(defaults);
        environment.signalExcludedFromSyncResolved = [this] { ++signals; };
        environment.keptDownloadedSpaces = [] { return std::set<std::string>{}; };
        environment.setKeepsDownloaded = [](bool, const std::string&) {};
        environment.isConfigured = [] { return true; };
        environment.signInForm = [this](QWidget* page) -> QWidget* {
            return new OrvSignInForm(*model, orvAnchorOfWindowOf(page));
        };
        environment.notConfiguredView = [] { return new OrvNotConfiguredView("https://orvale.test/help"); };
        environment.website = "https://orvale.test";
        environment.versionLine = "Version 1.4 (212)";
        // Every notice kind is on except kind 1, which gives the notifications page both states to
        // draw.
        environment.notices.isOn = [](int kind) { return kind != 1; };
        environment.notices.permission = [] { return OrvSettingsEnvironment::Notices::Permission::notDetermined; };
        // Two spaces, of which s2 has its third field set and so counts as archived: its checkbox
        // is disabled and the summary leaves it out. The markup in the name of s1 is deliberate
        // test data for the plain text check.
        script.listing = [] {
            return std::vector<Space>{{"s1", "<b>x</b>", {}, {}}, {"s2", "Archive", 1.0, {}}};
        };
        // Started and settled before the environment is handed over, so the first page drawn
        // already finds the listing loaded.
        model->start();
        settle();
        OrvSettingsWindowController::setEnvironment(environment);
    }
    // The environment holds raw pointers to the model and the storage model. This body runs before
    // the members are destroyed, so the window is let go while both still exist.
    ~SettingsWindow() override { OrvSettingsWindowController::reset(); }

    // Lets the pages redraw, with the models' work done.
    void redraw() {
        // Several rounds, because handling an event can queue new model work and that work can ask
        // for another redraw. The account model and the storage model have separate queues, hence
        // two settle calls. Deferred deletes are sent by hand, since processEvents outside a
        // running event loop leaves them waiting; without that, replaced widgets would still be
        // found by name.
        for (int i = 0; i < 3; ++i) {
            settle();
            steps.settle();
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    template <class T = QWidget>
    T* find(QWidget* in, const QString& name) {
        // Searches all descendants and gives null when nothing matches. A pointer obtained before
        // a redraw may belong to a widget that has since been replaced, so tests look it up again.
        return in->findChild<T*>(name);
    }
    // The visible labels' texts under `in`, joined by new lines.
    static std::string texts(QWidget* in) {
        // Visibility is judged relative to the given widget, so labels on a page that is not the
        // current one can still be read, while those hidden within it are left out.
        std::string out;
        for (auto* label : in->findChildren<QLabel*>())
            if (label->isVisibleTo(in)) out += label->text().toStdString() + "\n";
        return out;
    }
    // The confirmation of that name, once it is up.
    static QMessageBox* dialog(const QString& name) {
        QMessageBox* box = nullptr;
        apptest::waitFor([&] {
            for (auto* top : QApplication::topLevelWidgets()) {
                // A confirmation may be a top-level widget itself or a child of one, so both are
                // tried for each window.
                box = top->objectName() == name ? qobject_cast<QMessageBox*>(top) : top->findChild<QMessageBox*>(name);
                if (box && box->isVisible()) return true;
            }
            return false;
        });
        // The search can end with a box that was found but is not showing; that counts as no
        // confirmation and gives null.
        return box && box->isVisible() ? box : nullptr;
    }

    std::shared_ptr<platform::DomainManager> domains;
    // Declared before storage, whose executors point into it, so that storage is destroyed first.
    SteppedExecutors steps;
    std::unique_ptr<OrvLocalStorageModel> storage;
    std::shared_ptr<platform::FakeLoginItem> loginItem = std::make_shared<platform::FakeLoginItem>();
    OrvSettingsEnvironment environment;
    int signals = 0;
};

// Walks the sidebar row by row, then checks that neither a cleared selection nor closing the
// window loses the tab.
TEST_F(SettingsWindow, OneTabIsAlwaysSelectedAndEachIsSaved) {
    OrvSettingsWindowController::show();
    auto* window = OrvSettingsWindowController::window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->size(), QSize(720, 540));
    EXPECT_EQ(window->tab(), OrvSettingsTab::general);
    // Falls back to the working directory when the build directory is not set in the environment.
    const auto screenshots = fs::path(std::getenv("ORVALE_BUILD_DIR") ? std::getenv("ORVALE_BUILD_DIR") : ".") /
                             "screenshots" / "settings";
    fs::create_directories(screenshots);
    for (int index = 0; index < 5; ++index) {
        // Relies on the enum values, the sidebar rows and the page stack sharing one order; a tab
        // inserted in only one of them fails the checks below.
        const auto tab = static_cast<OrvSettingsTab>(index);
        window->sidebar()->setCurrentRow(index);
        redraw();
        EXPECT_EQ(window->tab(), tab);
        EXPECT_EQ(window->pages()->currentIndex(), index);
        const auto file = screenshots / (std::string("settings-") + OrvSettingsWindow::title(tab) + ".png");
        ASSERT_TRUE(window->grab().save(QString::fromStdString(file.string())));
        // Read back from disk, so the check covers the written file and not just the widget. A
        // grab is measured in device pixels, so the size matches only at a scale factor of 1.
        const QImage image(QString::fromStdString(file.string()));
        EXPECT_EQ(image.size(), QSize(720, 540)) << file;
        EXPECT_NE(texts(window->page(tab)).find(OrvSettingsWindow::title(tab)), std::string::npos);
    }
    // Clearing the selection leaves the tab as it was.
    window->sidebar()->clearSelection();
    // The loop ended on index 4, so that last tab is the one that has to survive.
    EXPECT_EQ(window->tab(), OrvSettingsTab::notifications);
    EXPECT_EQ(window->sidebar()->selectedItems().size(), 1);

    // Spaces picked, the window closed: shown again without a tab, Spaces again; with a tab, that
    // tab, and the repair lists read again.
    window->setTab(OrvSettingsTab::spaces);
    window->close();
    OrvSettingsWindowController::show();
    EXPECT_EQ(window->tab(), OrvSettingsTab::spaces);
    // Finishes the reads started by the earlier show before the count is taken, so the difference
    // below belongs to the next show alone.
    settle();
    const auto reports = script.reports;
    OrvSettingsWindowController::show(OrvSettingsTab::finderChanges);
    settle();
    EXPECT_EQ(window->tab(), OrvSettingsTab::finderChanges);
    // Exactly one more: showing the window on this tab reads the lists again, but not twice.
    EXPECT_EQ(script.reports, reports + 1);
}

// What the service names is shown as it is, never read as markup; the summary counts active
// spaces only.
TEST_F(SettingsWindow, AServiceNameIsPlainText) {
    OrvSettingsWindowController::show(OrvSettingsTab::spaces);
    auto* window = OrvSettingsWindowController::window();
    redraw();
    auto* summary = find<orvsettings::RowLabel>(window, QStringLiteral("spacesSummary"));
    ASSERT_TRUE(summary);
    // The listing holds two spaces, yet the archived one is missing from both numbers: 1 shown of
    // 1 active, not 1 of 2.
    EXPECT_EQ(summary->detail()->text(), QStringLiteral("1 of 1 space shows in the file manager."));
    QTest::mouseClick(find<QPushButton>(window, QStringLiteral("choose")), Qt::LeftButton);
    QApplication::processEvents();
    auto* picker = window->spaces()->picker();
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->isModal());
    auto* space = find<QCheckBox>(picker, QStringLiteral("space:s1"));
    ASSERT_TRUE(space);
    EXPECT_EQ(space->text(), QStringLiteral("<b>x</b>"));
    EXPECT_TRUE(space->isChecked());
    auto* archived = find<QCheckBox>(picker, QStringLiteral("space:s2"));
    ASSERT_TRUE(archived);
    EXPECT_FALSE(archived->isEnabled());
    EXPECT_FALSE(archived->isChecked());
    // Unticking stores the space among the disabled ones. The setting lists what is hidden, so it
    // goes from empty to s1, and the change is posted once.
    space->click();
    EXPECT_EQ(stored("orv.disabledSpaces"), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(script.posts, 1);
    redraw();
    EXPECT_NE(texts(picker).find("Hidden in the file manager."), std::string::npos);
    QTest::mouseClick(find<QPushButton>(picker, QStringLiteral("done")), Qt::LeftButton);
}

// The repair lists: 20 rows and a note of the rest in the locale's grouping, the footer by the
// rows' rights, and a repair only after its confirmation.
TEST_F(SettingsWindow, RepairListsCutAtTwentyAndAskFirst) {
    // The note groups its number by the default locale, so it is fixed here: 1021 rows less the 20
    // shown give "1,001".
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        std::size_t rows;
        bool dismissable;
        std::string note;
        std::string footer;
    } cases[] = {
        {20, false, "", "The connection dropped while these were being sent. Check them on orvale.test before you retry."},
        {21, true, "1 more not shown. They appear as the ones above clear.",
         "Orv can't say whether these were saved, even after a retry. Check them on orvale.test, then dismiss them."},
        {1021, false, "1,001 more not shown. They appear as the ones above clear.",
         "The connection dropped while these were being sent. Check them on orvale.test before you retry."},
    };
    OrvSettingsWindowController::show(OrvSettingsTab::finderChanges);
    auto* window = OrvSettingsWindowController::window();
    auto* page = window->finderChanges();
    for (const auto& c : cases) {
        // Takes the case by copy, because the closure stays in the script after the local array is
        // gone.
        script.report = [c] {
            OrvPendingWritesReport report;
            for (std::size_t i = 0; i < c.rows; ++i) report.writes.push_back(writeRow("w" + std::to_string(i)));
            // With 21 rows the dismissable one is w20, just past the cut. The footer still
            // changes, which shows that it is chosen from all rows and not from the visible ones.
            report.writes.back().canDismiss = c.dismissable;  // the last, not shown when cut
            return report;
        };
        model->reloadRepairLists();
        redraw();
        // Looked up in each round, since the redraw may have rebuilt the section.
        auto* section = find<orvsettings::Section>(page, QStringLiteral("changesNeedAttention"));
        ASSERT_TRUE(section);
        EXPECT_EQ(section->findChildren<QPushButton*>(QStringLiteral("retrySafely")).size(), 20);
        auto* note = find<orvsettings::RowLabel>(section, QStringLiteral("cutNote"));
        // A list of exactly 20 has no note at all, which is compared here as an empty string.
        EXPECT_EQ(note ? note->title()->text().toStdString() : "", c.note);
        EXPECT_EQ(section->footer()->text().toStdString(), c.footer);
    }
    // With neither right on any row, the footer promises no action, only that nothing was sent.
    EXPECT_EQ(orvsettings::changesFooter({writeRow("a", false, false)}, "orvale.test"),
              "These were kept as they are. Nothing was sent or changed.");

    // Cancelled: nothing sent; confirmed: the retry goes.
    auto* retry = find<QPushButton>(page, QStringLiteral("retrySafely"));
    // The click has to return before the box is looked for, so the page must open its confirmation
    // without blocking; a nested modal loop would hang the test here.
    QTest::mouseClick(retry, Qt::LeftButton);
    auto* box = dialog(QStringLiteral("retryConfirmation"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Retry this saved change?"));
    QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("cancel")), Qt::LeftButton);
    // Only the model's work runs here, without a redraw, so the same button pointer can be clicked
    // a second time below.
    settle();
    EXPECT_TRUE(script.retries.empty());
    QTest::mouseClick(retry, Qt::LeftButton);
    box = dialog(QStringLiteral("retryConfirmation"));
    ASSERT_TRUE(box);
    QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("confirm")), Qt::LeftButton);
    settle();
    // The call has reached the facade, but its completion is still held in the script. The repair
    // therefore stays in progress, which is why the buttons checked next are all disabled.
    EXPECT_EQ(script.retries.size(), 1u);
    redraw();
    for (auto* button : page->findChildren<QPushButton*>(QStringLiteral("retrySafely")))
        EXPECT_FALSE(button->isEnabled());  // one repair at a time

    // Saving off changes the switches' footer at once.
    model->setFileSaves(false);
    redraw();
    auto* switches = find<orvsettings::Section>(page, QStringLiteral("switches"));
    ASSERT_TRUE(switches);
    EXPECT_NE(switches->footer()->text().indexOf(QStringLiteral("With saving off")), -1);
}

// Runs the list through damaged storage, refused and accepted names, a removal and a restore,
// counting the signals on the way.
TEST_F(SettingsWindow, TheIgnoreListRefusesAndSignalsAsItShould) {
    defaults->set("orv.ignoredNamePatterns", nlohmann::json(42));  // a damaged value: the defaults
    OrvSettingsWindowController::show(OrvSettingsTab::finderChanges);
    auto* section = OrvSettingsWindowController::window()->finderChanges()->ignoreList();
    section->reload();
    EXPECT_EQ(section->patterns(), OrvIgnoreList::defaults());
    auto* restore = find<QPushButton>(section, QStringLiteral("restoreDefaults"));
    // While the list equals the defaults there is nothing to restore, so the button is off; adding
    // a name turns it on.
    EXPECT_FALSE(restore->isEnabled());
    auto* add = find<QPushButton>(section, QStringLiteral("addPattern"));
    auto* refusal = find<QLabel>(section, QStringLiteral("ignoreRefusal"));

    // The first name is on the list only in another letter case, so duplicates are matched without
    // regard to case. An empty refusal means the wording is not compared; for "a/b" the test still
    // wants a refusal to be visible.
    struct Case {
        QString typed;
        std::string refusal;
        bool added;
    } cases[] = {
        {QStringLiteral("*.TMP"), "That name is already on the list.", false},
        {QStringLiteral("a/b"), "", false},  // refused by the list's own rules
        {QStringLiteral("*.bak"), "", true},
    };
    for (const auto& c : cases) {
        section->field()->setText(c.typed);
        QTest::mouseClick(add, Qt::LeftButton);
        // Compares exact spelling, so "*.TMP" counts as not listed although its other spelling is.
        const bool listed = std::find(section->patterns().begin(), section->patterns().end(), c.typed.toStdString()) !=
                            section->patterns().end();
        EXPECT_EQ(listed, c.added) << c.typed.toStdString();
        if (!c.refusal.empty()) {
            EXPECT_EQ(refusal->text().toStdString(), c.refusal);
        }
        if (!c.added) {
            EXPECT_TRUE(refusal->isVisibleTo(section)) << c.typed.toStdString();
        }
        // An accepted name empties the field, while a refused one stays there to be corrected.
        EXPECT_EQ(section->field()->text().isEmpty(), c.added);
    }
    EXPECT_EQ(signals, 0);  // adding does not signal
    EXPECT_TRUE(restore->isEnabled());
    // Spaces alone count as no name, so the button is off before any rule of the list is asked.
    section->field()->setText(QStringLiteral("   "));
    EXPECT_FALSE(add->isEnabled());
    QTest::mouseClick(find<QWidget>(section, QStringLiteral("remove:0")), Qt::LeftButton);
    EXPECT_EQ(signals, 1);
    EXPECT_FALSE(refusal->isVisibleTo(section));
    // One name was added and one removed, so the size is back to that of the defaults, though the
    // content differs: "*.bak" is in and the former first entry is out.
    EXPECT_EQ(defaults->stringListValue("orv.ignoredNamePatterns")->size(), OrvIgnoreList::defaults().size());
    QTest::mouseClick(restore, Qt::LeftButton);
    EXPECT_EQ(signals, 2);
    EXPECT_EQ(section->patterns(), OrvIgnoreList::defaults());
}

TEST_F(SettingsWindow, TheUploadLimitAndItsTexts) {
    // Zero and any negative value tried here both read as no limit. A megabyte is a million bytes,
    // and whole values carry no decimals: 2'000'000 gives "2 MB/s", not "2.0 MB/s".
    EXPECT_EQ(orvsettings::uploadSpeedText(0), "Don't limit");
    EXPECT_EQ(orvsettings::uploadSpeedText(-5), "Don't limit");
    EXPECT_EQ(orvsettings::uploadSpeedText(2'000'000), "2 MB/s");
    EXPECT_EQ(orvsettings::uploadSpeedText(500'000), "0.5 MB/s");
    // A comma locale still writes the point.
    const auto before = std::string(std::setlocale(LC_NUMERIC, nullptr));
    // Gives null where that locale is not installed; the check of the C locale is then skipped and
    // the test goes on.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        EXPECT_EQ(orvsettings::uploadSpeedText(1'200'000), "1.2 MB/s");
    }
    // Qt keeps its own default locale apart from the C library's, so a comma could come in from
    // either side and each is tried.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(orvsettings::uploadSpeedText(1'200'000), "1.2 MB/s");
    // Both settings are process-wide, and a German one left behind would change the number texts
    // other tests expect.
    std::setlocale(LC_NUMERIC, before.c_str());
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // Stored before the page is shown, so the picker has to offer a value outside its fixed
    // choices, placed by size between 1 and 2 MB/s.
    environment.uploadSettings->setUploadLimit(1'200'000);
    OrvSettingsWindowController::show(OrvSettingsTab::general);
    auto* picker = OrvSettingsWindowController::window()->findChild<QComboBox*>(QStringLiteral("uploadLimit"));
    ASSERT_TRUE(picker);
    std::vector<std::string> items;
    for (int i = 0; i < picker->count(); ++i) items.push_back(picker->itemText(i).toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"Don't limit", "0.5 MB/s", "1 MB/s", "1.2 MB/s", "2 MB/s", "5 MB/s",
                                               "10 MB/s"}));
    EXPECT_EQ(picker->currentText(), QStringLiteral("1.2 MB/s"));
    // Index 4 is "2 MB/s" only while the extra entry is present. Setting the index from code does
    // not emit activated, which Qt keeps for the user's choice, so the signal is sent by hand.
    picker->setCurrentIndex(4);
    Q_EMIT picker->activated(4);
    EXPECT_EQ(environment.uploadSettings->uploadLimitBytesPerSecond(), 2'000'000);
    EXPECT_EQ(picker->count(), 6);  // 1.2 MB/s is no longer stored, so no longer offered

    // The login item: a refusal shows red and the switch shows what is in force.
    loginItem->registerFailure = EACCES;
    auto* login = OrvSettingsWindowController::window()->findChild<orvsettings::SwitchRow*>(QStringLiteral("loginRow"));
    ASSERT_TRUE(login);
    login->toggle()->click();
    redraw();
    // Fetched again after each redraw, because the page may have replaced the row.
    login = OrvSettingsWindowController::window()->findChild<orvsettings::SwitchRow*>(QStringLiteral("loginRow"));
    EXPECT_FALSE(login->toggle()->isChecked());
    EXPECT_EQ(login->label()->detail()->text(), QStringLiteral("Permission denied"));
    loginItem->registerFailure.reset();
    login->toggle()->click();
    redraw();
    login = OrvSettingsWindowController::window()->findChild<orvsettings::SwitchRow*>(QStringLiteral("loginRow"));
    EXPECT_TRUE(login->toggle()->isChecked());
    // The refused attempt counts as well as the one that went through.
    EXPECT_EQ(loginItem->registers, 2);
}

// The storage section: nothing to free before a measurement; the confirmation names the website.
TEST_F(SettingsWindow, MakeEverythingOnlineOnlyWaitsForAMeasurement) {
    // Registered before the window is shown, so the storage section has an account domain to
    // measure.
    domains->addAndWait(platform::Domain{account, "Orvale", true, {}});
    OrvSettingsWindowController::show(OrvSettingsTab::spaces);
    auto* window = OrvSettingsWindowController::window();
    // Handles events only. The scan still waits in the stepped queue, so the button is seen as it
    // is before a measurement.
    QApplication::processEvents();
    auto* free = find<QPushButton>(window, QStringLiteral("makeOnlineOnly"));
    ASSERT_TRUE(free);
    EXPECT_FALSE(free->isEnabled());
    redraw();
    free = find<QPushButton>(window, QStringLiteral("makeOnlineOnly"));
    auto* detail = find<orvsettings::RowLabel>(window, QStringLiteral("downloadedFiles"));
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->detail()->text(), QStringLiteral("No Orvale files are downloaded on this computer."));
    // The finished measurement enables the button, even though it found nothing downloaded.
    EXPECT_TRUE(free->isEnabled());
    QTest::mouseClick(free, Qt::LeftButton);
    auto* box = dialog(QStringLiteral("makeOnlineOnlyConfirmation"));
    ASSERT_TRUE(box);
    EXPECT_NE(box->informativeText().indexOf(QStringLiteral("stay on orvale.test")), -1);
    // Follows from the environment, where the set of spaces kept downloaded is empty.
    EXPECT_NE(box->informativeText().indexOf(QStringLiteral("(none are kept right now)")), -1);
    QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("confirm")), Qt::LeftButton);
    // Runs the confirmed removal through the stepped queues; until then there is no result to
    // show.
    redraw();
    auto* result = find<QLabel>(window, QStringLiteral("storageResult"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text(), QStringLiteral("Nothing to remove: no Orvale files are downloaded."));
}

// The Account page: the application's one sign-in form while nobody is signed in, the same form
// through the model's changes (what is typed stays), the account and Sign Out once signed in,
// busy until the logout returns; without configuration only the not-configured view.
TEST_F(SettingsWindow, TheAccountPageSignsInWithTheApplicationsForm) {
    // The fixture starts signed in, so the session is taken away before the window is first shown.
    signInAs(std::nullopt);
    settle();
    OrvSettingsWindowController::show(OrvSettingsTab::account);
    auto* window = OrvSettingsWindowController::window();
    auto* page = window->page(OrvSettingsTab::account);
    redraw();
    const auto forms = page->findChildren<OrvSignInForm*>();
    ASSERT_EQ(forms.size(), 1);
    auto* form = forms.front();
    EXPECT_TRUE(form->isVisibleTo(page));
    EXPECT_NE(texts(page).find("Sign in to Orvale\nYour Orvale spaces, right in the file manager."), std::string::npos);
    auto* email = find<QLineEdit>(form, QStringLiteral("emailField"));
    ASSERT_TRUE(email);
    QTest::keyClicks(email, QStringLiteral("ada@example.com"));
    redraw();
    EXPECT_EQ(model->email(), "ada@example.com");
    // The same widget, not an equal one: a rebuilt form would lose the typed text and the focus.
    EXPECT_EQ(page->findChild<OrvSignInForm*>(), form);
    EXPECT_EQ(email->text(), QStringLiteral("ada@example.com"));
    // Only the email was typed, so the form refuses on its own and the model never becomes busy.
    QTest::mouseClick(find<QPushButton>(form, QStringLiteral("signInButton")), Qt::LeftButton);
    redraw();
    EXPECT_EQ(find<QLabel>(form, QStringLiteral("statusText"))->text(),
              QStringLiteral("Enter your email and password."));
    EXPECT_FALSE(model->busy());

    // Signs in through the session and its notification rather than the form, which covers a
    // sign-in that happened elsewhere.
    signInAs(sessionOf("u-ada", "ada@example.com"));
    redraw();
    // Hidden but not deleted; the same pointer is used again after signing out.
    EXPECT_FALSE(form->isVisibleTo(page));
    auto* signOut = find<QPushButton>(page, QStringLiteral("signOut"));
    ASSERT_TRUE(signOut);
    EXPECT_NE(texts(page).find("ada@example.com\nSigning out keeps"), std::string::npos);
    QTest::mouseClick(signOut, Qt::LeftButton);
    // Events are handled without settling, so the model's queued background work does not run yet
    // and the page is caught while busy. A redraw here would finish the logout and miss that
    // state.
    QApplication::processEvents();
    QApplication::processEvents();
    signOut = find<QPushButton>(page, QStringLiteral("signOut"));
    ASSERT_TRUE(signOut);
    EXPECT_FALSE(signOut->isEnabled());
    EXPECT_TRUE(find(page, QStringLiteral("signOutProgress")));
    redraw();
    EXPECT_EQ(script.signOuts, 1);
    EXPECT_FALSE(model->busy());
    // The scripted signOut clears the session but posts nothing, so the notification that brings
    // the form back has to come from here.
    signInAs(std::nullopt);  // the session store tells of the ended session
    redraw();
    EXPECT_TRUE(form->isVisibleTo(page));
    EXPECT_FALSE(find(page, QStringLiteral("signOut")));

    // The controller is reset before it gets the changed environment, and the page is then fetched
    // from the new window rather than reused.
    OrvSettingsWindowController::reset();
    environment.isConfigured = [] { return false; };
    OrvSettingsWindowController::setEnvironment(environment);
    OrvSettingsWindowController::show(OrvSettingsTab::account);
    page = OrvSettingsWindowController::window()->page(OrvSettingsTab::account);
    redraw();
    EXPECT_TRUE(find(page, QStringLiteral("notConfiguredView")));
    // The form is still created without configuration, so it can be found and dereferenced here,
    // but it must stay hidden.
    EXPECT_FALSE(page->findChild<OrvSignInForm*>()->isVisibleTo(page));
}

}  // namespace
