// The storage model on a real domain registry with placed files, its background and main thread
// stepped by hand: which result lands, and what a change of account or a quit does to a freeing.

#include "app/settings/OrvLocalStorageModel.h"

#include "platform/AtomicFile.h"
#include "tests/app/settings/SettingsTesting.h"
#include "tests/support/TestFolder.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

const std::string account = "0B3C8A34-5D55-4E3B-9A0B-8F1E2D3C4B5A";

using settingstest::SteppedExecutors;

class LocalStorageModel : public ::testing::Test {
protected:
    void SetUp() override {
        domains_ = std::make_shared<platform::DomainManager>(folder_.path());
        domains_->addAndWait(platform::Domain{account, "Orvale", true, {}});
        root_ = folder_.path() / "domains" / account;
    }

    OrvStorageScan::Drive drive() {
        OrvStorageScan::Drive d;
        d.domains = domains_;
        d.isAccountDomain = [](const std::string& id) { return id == account; };
        d.mountedSpaces = [] { return std::vector<std::pair<std::string, std::string>>{}; };
        return d;
    }

    std::int64_t place(const std::string& item, const std::string& relative) {
        fs::create_directories((root_ / relative).parent_path());
        platform::AtomicFile::write(root_ / relative, std::string(8192, 'x'));
        struct stat st {};
        EXPECT_EQ(::stat((root_ / relative).c_str(), &st), 0);
        domains_->recordPlaced(account, platform::MaterializedItem{item, relative, false, st.st_size,
                                                                    std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
        return static_cast<std::int64_t>(st.st_blocks) * 512;
    }

    testsupport::TestFolder folder_;
    std::shared_ptr<platform::DomainManager> domains_;
    fs::path root_;
    SteppedExecutors steps_;
};

TEST_F(LocalStorageModel, MeasuresOnceAtATimeAndAFreeingHidesARunningMeasurement) {
    const auto bytes = place("1", "Space B/a.txt") + place("2", "Space B/b.txt");
    OrvLocalStorageModel model(drive(), steps_.executors(), {});
    int changes = 0;
    QObject::connect(&model, &OrvLocalStorageModel::changed, [&] { ++changes; });

    model.measure();
    model.measure();  // one runs already
    EXPECT_TRUE(model.measuring());
    EXPECT_EQ(steps_.background.size(), 1u);
    EXPECT_EQ(OrvStorageScan::downloadedSummary(model.state(), OrvLocalStorageModel::byteText).text, "Measuring…");
    steps_.settle();
    EXPECT_FALSE(model.measuring());
    EXPECT_EQ(model.downloadedBytes(), bytes);
    EXPECT_GT(changes, 1);

    // A measurement running when a freeing starts ends without touching the totals; measuring
    // while freeing does nothing.
    model.measure();
    model.makeOnlineOnly();
    model.makeOnlineOnly();
    model.measure();
    EXPECT_EQ(steps_.background.size(), 2u);
    EXPECT_EQ(model.result(), "Removing downloads…");
    SteppedExecutors::runAll(steps_.background);  // the measurement reads both files, then the freeing
    SteppedExecutors::runAll(steps_.main);
    EXPECT_FALSE(model.freeing());
    EXPECT_FALSE(model.measuring());
    EXPECT_EQ(model.downloadedBytes(), 0);  // from the scan after the freeing
    EXPECT_EQ(model.result(), "Freed " + OrvLocalStorageModel::byteText(bytes) + ".");
    EXPECT_TRUE(steps_.background.empty());  // the scan after served: no measurement follows
    EXPECT_FALSE(fs::exists(root_ / "Space B" / "a.txt"));
}

TEST_F(LocalStorageModel, AnotherAccountOrAQuitStopsAFreeingWithEveryFileWhole) {
    place("1", "a.txt");
    place("2", "b.txt");
    OrvLocalStorageModel model(drive(), steps_.executors(), {});
    model.measure();
    steps_.settle();
    ASSERT_TRUE(model.downloadedBytes());

    model.makeOnlineOnly();
    model.accountChanged();  // before the freeing's first file
    EXPECT_FALSE(model.downloadedBytes());
    steps_.settle();
    EXPECT_FALSE(model.freeing());
    EXPECT_EQ(model.result(), "");  // the old account's outcome is dropped
    EXPECT_FALSE(model.downloadedBytes());
    EXPECT_TRUE(fs::exists(root_ / "a.txt"));
    EXPECT_TRUE(fs::exists(root_ / "b.txt"));
    EXPECT_EQ(domains_->materializedItems(account).size(), 2u);

    // A quit during the walk: the file being evicted goes with its record, the next is kept whole.
    auto stopping = drive();
    OrvLocalStorageModel* quitting = nullptr;
    stopping.stopped = [&, asked = 0]() mutable {
        if (++asked == 2) quitting->stop();
        return false;
    };
    OrvLocalStorageModel second(stopping, steps_.executors(), {});
    quitting = &second;
    second.makeOnlineOnly();
    steps_.settle();
    const auto left = domains_->materializedItems(account);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].itemIdentifier, "2");
    EXPECT_FALSE(fs::exists(root_ / "a.txt"));
    EXPECT_TRUE(fs::exists(root_ / "b.txt"));
}

TEST_F(LocalStorageModel, FailuresAndResultsAfterTheModelIsGone) {
    auto noDrive = drive();
    noDrive.isAccountDomain = [](const std::string&) { return false; };
    {
        OrvLocalStorageModel model(noDrive, steps_.executors(), {});
        model.makeOnlineOnly();
        steps_.settle();  // the failure, then the measurement it starts
        EXPECT_EQ(model.result(), "The Orvale drive isn't set up on this computer yet.");
        EXPECT_EQ(model.measureError(), "The Orvale drive isn't set up on this computer yet.");
        EXPECT_FALSE(model.downloadedBytes());
        model.measure();
    }
    steps_.settle();  // the model went before its measurement came back: nothing is touched

    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(OrvLocalStorageModel::byteText(2'400'000), "2,4 MB");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(OrvLocalStorageModel::byteText(2'400'000), "2.4 MB");
}

}  // namespace
